// Writes the golden files from the frozen reference. Run once, when the files
// were made; a change to the library is checked against the files and never
// regenerates them.
//
//   quorvel_golden_writer generated OUT          the generated set
//   quorvel_golden_writer radiographs DIR OUT    the radiographs of DIR
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "generated_scenes.h"
#include "observation.h"
#include "radiographs.h"
#include "reference/boundary/pipeline.h"
#include "scenes.h"

namespace {

using namespace quorvel::differential;

// Each line starts with #, which GoldenLines skips, so the text can sit in the file beside the
// data.
const char* const kHeader =
    "# Outputs of the frozen reference (tests/reference) for each image, written once by\n"
    "# quorvel_golden_writer (tests/differential/golden_writer.cpp) when the reference was frozen.\n"
    "# The library must reproduce every line; a change never rewrites this file.\n";

// Images of each class taken into the generated set, spread over the class.
struct Take {
    // Must equal a SceneClass name exactly, since WriteGenerated finds the class by comparing the
    // strings.
    const char* name;
    std::size_t count;
};
// The counts add up to 88 images, each below its class's size. The order here is the order of the
// lines in the file.
const Take kTakes[] = {{"Tiny", 6},       {"Small", 6},    {"Window", 4}, {"Odd", 8},
                       {"Elongated", 6},  {"Typical", 24}, {"Large", 1},  {"Depths", 10},
                       {"Saturation", 8}, {"Uniform", 4},  {"Noise", 3},  {"Slopes", 8}};

// The order left, right, top, bottom is the one both golden readers extract, so it must change
// together with them.
std::string Line(const quorvel_ref::CropResult& r) {
    return std::to_string(r.left) + " " + std::to_string(r.right) + " " + std::to_string(r.top) + " " +
           std::to_string(r.bottom);
}

int WriteGenerated(const std::string& path) {
    std::ofstream out(path);
    out << kHeader
        << "# Generated images: left right top bottom, the image's hash, then the scene that makes it\n"
           "# (tests/differential/scenes.h).\n";
    int n = 0;
    for (const Take& take : kTakes) {
        for (const SceneClass& c : SceneClasses()) {
            if (std::string(c.name) != take.name) continue;
            // The whole class is made even when few images are taken: its scenes draw from one
            // generator in sequence, so each depends on the draws before it.
            const std::vector<Scene> scenes = c.make();
            out << "# " << c.name << ": " << c.what << "\n";
            for (std::size_t k = 0; k < take.count && k < scenes.size(); ++k) {
                // Multiplying before dividing spreads the picks evenly: 10 of the 30 Depths scenes
                // are numbers 0, 3, 6 up to 27, which covers both base scenes, and 6 of the 32
                // Tiny scenes are 0, 5, 10, 16, 21 and 26.
                const Scene& scene = scenes[k * scenes.size() / take.count];
                const Image image = Build(scene);
                const quorvel_ref::CropResult r =
                    quorvel_ref::RunPipeline(image.data(), image.width, image.height, image.bitDepth);
                // The scene comes last because the reader takes five fields and parses the rest of
                // the line as the scene. The hash lets a reader tell a changed image generator
                // from a changed detection result.
                out << Line(r) << " " << ImageHash(image) << " " << scene.Text() << "\n";
                ++n;
            }
        }
    }
    std::cerr << "wrote " << n << " generated images to " << path << "\n";
    // A failed open leaves the stream false from then on, so this test at the end covers it too.
    return out ? 0 : 1;
}

int WriteRadiographs(const std::string& dir, const std::string& path) {
    const auto raws = quorvel::test::RadiographFiles(dir);
    // Tested before the output is opened, because opening truncates: a wrong directory leaves an
    // existing file as it was.
    if (raws.empty()) {
        std::cerr << "no radiographs in " << dir << "\n";
        return 1;
    }
    std::ofstream out(path);
    out << kHeader
        << "# Shipped radiographs at their own bit depth: name width height bitDepth left right top bottom.\n";
    for (const auto& raw : raws) {
        const quorvel::test::Radiograph image = quorvel::test::LoadRadiograph(raw);
        // Empty samples count as a failed read and end the run with 1. The lines written up to
        // then stay in the file.
        if (image.samples.empty()) {
            std::cerr << "cannot read " << raw << "\n";
            return 1;
        }
        const quorvel_ref::CropResult r =
            quorvel_ref::RunPipeline(image.samples.data(), image.width, image.height, image.bitDepth);
        // The name is read back up to the first white space, so it must not contain any.
        out << image.name << " " << image.width << " " << image.height << " " << image.bitDepth << " " << Line(r)
            << "\n";
    }
    std::cerr << "wrote " << raws.size() << " radiographs to " << path << "\n";
    return out ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "generated") return WriteGenerated(args[1]);
    if (args.size() == 3 && args[0] == "radiographs") return WriteRadiographs(args[1], args[2]);
    std::cerr << "usage: quorvel_golden_writer generated OUT | radiographs DIR OUT\n";
    return 2;
}
