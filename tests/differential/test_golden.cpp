// The library against the golden outputs that the frozen reference gave for
// the shipped radiographs and for a fixed set of generated images.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "boundary/pipeline.h"
#include "common/vector_path.h"
#include "crop_outputs.h"
#include "golden_files.h"
#include "radiographs.h"
#include "scenes.h"

namespace quorvel::differential {
namespace {

// Puts a recorded output into the type that the results are compared with. The values go in by
// position, so their order here must stay left, top, right, bottom.
CropRect AsCrop(const Outputs& o) { return {o.left, o.top, o.right, o.bottom}; }

// The exported function, and the pipeline on every vector path the processor
// runs, give the recorded rectangle.
void ExpectRecorded(const std::uint16_t* samples, std::int32_t width, std::int32_t height, std::int32_t bitDepth,
                    const CropRect& recorded, const std::string& what) {
    EXPECT_EQ(test::CallAutoCropDect(samples, width, height, bitDepth), recorded) << what;
    // A mismatch on one path does not end the loop, so a single run shows each path that differs,
    // by name.
    for (const VectorPath path : AvailableVectorPaths())
        EXPECT_EQ(RunPipeline(samples, width, height, bitDepth, DefaultStorage(), nullptr, path).rect, recorded)
            << what << ", on the " << VectorPathName(path) << " path";
}

TEST(Golden, GeneratedImagesGiveTheRecordedRectangles) {
    const std::vector<GeneratedGolden> goldens = ReadGeneratedGoldens(QUORVEL_GOLDEN_DIR "/generated.txt");
    // An empty or cut-off golden file would otherwise let the loop below pass with little or
    // nothing compared.
    ASSERT_GE(goldens.size(), 60u);
    for (std::size_t i = 0; i < goldens.size(); ++i) {
        const Image image = Build(goldens[i].scene);
        // The hash is checked before the library runs, so that a changed generator is not reported
        // as a wrong rectangle. The image is then skipped and the rest are still compared.
        if (ImageHash(image) != goldens[i].hash) {
            ADD_FAILURE() << "generated image " << i << " is not the image its golden outputs were made from "
                          << "(hash " << ImageHash(image) << ", recorded " << goldens[i].hash
                          << "): its generator changed, not necessarily the library: " << goldens[i].scene.Text();
            continue;
        }
        ExpectRecorded(image.data(), image.width, image.height, image.bitDepth, AsCrop(goldens[i].expected),
                       "generated image " + std::to_string(i) + ": " + goldens[i].scene.Text());
    }
}

TEST(Golden, RadiographsGiveTheRecordedRectangles) {
    const std::filesystem::path dir = QUORVEL_RADIOGRAPHS_DIR;
    // The test is skipped only when the directory holds no radiographs at all. Once it holds some,
    // each recorded one has to load with the recorded shape.
    if (test::RadiographFiles(dir).empty()) GTEST_SKIP() << "no radiographs at " << dir;
    const std::vector<RadiographGolden> goldens = ReadRadiographGoldens(QUORVEL_GOLDEN_DIR "/radiographs.txt");
    ASSERT_EQ(goldens.size(), 32u);
    for (const RadiographGolden& g : goldens) {
        // The assertions below carry no message of their own; this adds the radiograph's name to
        // their failures.
        SCOPED_TRACE(g.name);
        const test::Radiograph image = test::LoadRadiograph(dir / (g.name + ".raw"));
        ASSERT_EQ(image.width, g.width);
        ASSERT_EQ(image.height, g.height);
        ASSERT_EQ(image.bitDepth, g.bitDepth);
        // Checked before data() is passed on. Like the assertions above, a failure here ends the
        // whole test, not just this radiograph.
        ASSERT_FALSE(image.samples.empty());
        ExpectRecorded(image.samples.data(), image.width, image.height, image.bitDepth, AsCrop(g.expected), g.name);
    }
}

}  // namespace
}  // namespace quorvel::differential
