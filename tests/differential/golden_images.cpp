// Writes the images of the generated golden set as raw files, with a manifest
// that the Windows test host reads:
//   quorvel_golden_images GOLDEN DIR
// writes DIR/NNN.raw (little-endian uint16) and DIR/manifest.txt, one line per
// image: file width height bitDepth left right top bottom. The images are made
// here, on Linux, so that the host checks the library and not its C runtime's
// floating-point functions.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "golden_files.h"
#include "scenes.h"

int main(int argc, char** argv) {
    using namespace quorvel::differential;
    if (argc != 3) {
        std::cerr << "usage: quorvel_golden_images GOLDEN DIR\n";
        return 2;
    }
    try {
        const std::string dir = argv[2];
        std::ofstream manifest(dir + "/manifest.txt");
        int n = 0;
        for (const GeneratedGolden& g : ReadGeneratedGoldens(argv[1])) {
            const Image image = Build(g.scene);
            if (ImageHash(image) != g.hash)
                throw std::runtime_error("image " + std::to_string(n) +
                                         " is not the one its golden outputs were made "
                                         "from (its generator changed): " +
                                         g.scene.Text());
            char file[16];
            std::snprintf(file, sizeof file, "%03d.raw", n++);
            WriteRaw(dir + "/" + file, image.samples);
            manifest << file << " " << image.width << " " << image.height << " " << image.bitDepth << " "
                     << g.expected.left << " " << g.expected.right << " " << g.expected.top << " " << g.expected.bottom
                     << "\n";
        }
        if (!manifest) throw std::runtime_error("cannot write " + dir + "/manifest.txt");
        std::cerr << "wrote " << n << " images to " << dir << "\n";
    } catch (const std::exception& e) {
        std::cerr << "quorvel_golden_images: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
