#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>

#include "crop_outputs.h"
#include "radiographs.h"

namespace quorvel {
namespace {

TEST(Radiographs, EveryImageGivesEvenBordersInsideIt) {
    const auto raws = test::RadiographFiles(QUORVEL_RADIOGRAPHS_DIR);
    if (raws.empty()) GTEST_SKIP() << "no radiographs at " << QUORVEL_RADIOGRAPHS_DIR;

    for (const std::filesystem::path& raw : raws) {
        SCOPED_TRACE(raw.filename().string());
        const test::Radiograph image = test::LoadRadiograph(raw);
        ASSERT_GT(image.width, 0);
        ASSERT_GT(image.height, 0);
        ASSERT_GT(image.bitDepth, 0);
        ASSERT_FALSE(image.samples.empty()) << "the raw file must hold width x height samples";
        const std::int32_t width = image.width, height = image.height;

        const CropRect got = test::CallAutoCropDect(image.samples.data(), width, height, image.bitDepth);
        // Each border is the default, 30 working pixels in, or a candidate
        // position, which is passed over unless it lies in the working image:
        // so every output is even and at most twice the last working column or
        // row.
        const std::int32_t cols = width / 2, rows = height / 2;
        if (cols < 31 || rows < 31) {
            // Too small for a line: the default, whatever the samples.
            EXPECT_EQ(got, (CropRect{60, 60, 2 * (cols - 30), 2 * (rows - 30)}));
            continue;
        }
        for (const std::int32_t column : {got.left, got.right}) {
            EXPECT_EQ(column % 2, 0) << got;
            EXPECT_GE(column, 0) << got;
            EXPECT_LE(column, 2 * (cols - 1)) << got;
        }
        for (const std::int32_t row : {got.top, got.bottom}) {
            EXPECT_EQ(row % 2, 0) << got;
            EXPECT_GE(row, 0) << got;
            EXPECT_LE(row, 2 * (rows - 1)) << got;
        }
    }
}

}  // namespace
}  // namespace quorvel
