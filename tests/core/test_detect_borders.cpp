#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/storage.h"
#include "counting_storage.h"
#include "detection/detect_borders.h"

namespace quorvel {
namespace {

constexpr std::int32_t kCols = 500, kRows = 400;  // R = 640, nDist = 1281
constexpr std::int32_t kUntouched = -777;

// Dark (1000) left of column 250, bright (3000) from it on.
std::vector<std::uint16_t> VerticalStep() {
    std::vector<std::uint16_t> image(kCols * kRows);
    for (int y = 0; y < kRows; ++y)
        for (int x = 0; x < kCols; ++x) image[y * kCols + x] = x < 250 ? 1000 : 3000;
    return image;
}

struct Outputs {
    std::int32_t topLeft[2] = {kUntouched, kUntouched};
    std::int32_t bottomRight[2] = {kUntouched, kUntouched};
    bool untouched() const {
        return topLeft[0] == kUntouched && topLeft[1] == kUntouched && bottomRight[0] == kUntouched &&
               bottomRight[1] == kUntouched;
    }
};

TEST(DetectBorders, UniformImageHasNoGradientAndNoVotes) {
    const std::vector<std::uint16_t> image(kCols * kRows, 2000);
    Outputs out;
    DetectionTrace trace;
    DetectBorders(ImageView{image.data(), kCols, kRows}, 1000, out.topLeft, out.bottomRight, DefaultStorage(), &trace);
    ASSERT_TRUE(trace.completed);
    EXPECT_EQ(trace.radius, 640);
    EXPECT_EQ(trace.meanMagnitude, 0.0);
    EXPECT_EQ(trace.totalVote, 0.0);
    EXPECT_TRUE(trace.candidates.empty());
    // Its rectangle, the default, is checked end to end with the other uniform images.
}

// The step gives gx = 8000 in columns 249 and 250 only; in the 340 x 440
// magnitude window that is 680 samples, so the mean is 680 x 8000 / 149600 and
// all 680 vote. Brighter on the right means angle 180 and rho = -x: two cells
// of 340 x 8000 each, at distances 249 and 250. The first maximum is the lower
// column, distance 250, exactly cols/2 and so still a left border; its
// suppression clears the other cell, and no other band holds a vote.
TEST(DetectBorders, VerticalStepBecomesOneLeftCandidate) {
    const std::vector<std::uint16_t> image = VerticalStep();
    Outputs out;
    DetectionTrace trace;
    DetectBorders(ImageView{image.data(), kCols, kRows}, 1500, out.topLeft, out.bottomRight, DefaultStorage(), &trace);
    ASSERT_TRUE(trace.completed);
    EXPECT_EQ(trace.radius, 640);
    EXPECT_EQ(trace.meanMagnitude, 5440000.0 / 149600.0);
    EXPECT_EQ(trace.totalVote, 5440000.0);
    ASSERT_EQ(trace.candidates.size(), 1u);
    EXPECT_EQ(trace.candidates[0].angle, 180);
    EXPECT_EQ(trace.candidates[0].distance, 250);
    EXPECT_EQ(trace.candidates[0].position, 250);
    EXPECT_FALSE(out.untouched());
}

// The detector holds no gradient planes and stores only the accumulator cells
// that a vote can reach in the 81 rows the candidate search reads (rows 0-13,
// 80-98, 170-188, 260-278, 350-359): one request of doubles, fewer than
// 81 x nDist. Sizes for which three full gradient planes (cols x rows doubles)
// or a whole accumulator (360 x nDist doubles) would be refused are refused before
// any request, without reading the image: 65536 x 65537 samples would wrap to
// 65536 in 32 bits.
TEST(DetectBorders, RequestsOnlyTheReadRowsOfTheAccumulator) {
    const std::vector<std::uint16_t> image = VerticalStep();
    {
        test::CountingStorage storage;
        storage.FailFrom(1);
        Outputs out;
        EXPECT_FALSE(DetectBorders(ImageView{image.data(), kCols, kRows}, 0, out.topLeft, out.bottomRight, storage));
        EXPECT_TRUE(out.untouched());
        ASSERT_EQ(storage.requests().size(), 1u);
        EXPECT_EQ(storage.requests()[0].elementSize, sizeof(double));
        EXPECT_GT(storage.requests()[0].count, 0u);
        EXPECT_LT(storage.requests()[0].count, 81u * 1281u);
    }
    {
        test::CountingStorage storage;
        Outputs out;
        EXPECT_FALSE(DetectBorders(ImageView{nullptr, 65536, 65537}, 0, out.topLeft, out.bottomRight, storage));
        EXPECT_TRUE(out.untouched());
        EXPECT_TRUE(storage.requests().empty());
    }
}

// Refusing the accumulator, or the candidate record, leaves the outputs as the
// caller set them and releases everything that was obtained.
TEST(DetectBorders, FailedRequestLeavesOutputsAndHoldsNoStorage) {
    const std::vector<std::uint16_t> image = VerticalStep();
    for (int failing = 0; failing <= 2; ++failing) {
        SCOPED_TRACE(failing == 0 ? testing::Message() << "nothing refused"
                                  : testing::Message() << "request " << failing << " refused");
        test::CountingStorage storage;
        storage.FailRequest(failing);
        Outputs out;
        DetectionTrace trace;
        DetectBorders(ImageView{image.data(), kCols, kRows}, 1500, out.topLeft, out.bottomRight, storage, &trace);
        EXPECT_EQ(out.untouched(), failing != 0);
        EXPECT_EQ(trace.completed, failing == 0);
        // The accumulator, then the one candidate's record.
        EXPECT_EQ(storage.requests().size(), failing == 1 ? 1u : 2u);
        EXPECT_EQ(storage.releases(), storage.granted());
        EXPECT_EQ(storage.outstanding(), 0u);
        EXPECT_EQ(storage.strayReleases(), 0);
    }
}

// A working image of 745654 x 1 samples would need an accumulator of
// 360 x 1491309 = 536871240 doubles, just past 2^29: the detection stops
// although the planes are small and the cells actually stored would be few.
TEST(DetectBorders, AccumulatorOfTwoTo29ElementsOrMoreIsRefused) {
    const std::int32_t cols = 745654, rows = 1;
    const std::vector<std::uint16_t> image(cols, 1000);
    {
        Outputs out;
        EXPECT_FALSE(DetectBorders(ImageView{image.data(), cols, rows}, 0, out.topLeft, out.bottomRight));
        EXPECT_TRUE(out.untouched());
    }
    test::CountingStorage storage;
    Outputs out;
    DetectBorders(ImageView{image.data(), cols, rows}, 0, out.topLeft, out.bottomRight, storage);
    EXPECT_TRUE(out.untouched());
    EXPECT_EQ(storage.outstanding(), 0u);
    // One short of the limit, 745653 x 1: R = 745653, 360 x 1491307 =
    // 536870520 < 2^29, so the detector runs (no candidate: the default
    // rectangle of a working image too small for it).
    const std::vector<std::uint16_t> smaller(745653, 1000);
    Outputs ran;
    EXPECT_TRUE(DetectBorders(ImageView{smaller.data(), 745653, 1}, 0, ran.topLeft, ran.bottomRight));
    EXPECT_FALSE(ran.untouched());
}

// The limit is on the exact element count, whatever the element size and
// however the byte count would wrap.
TEST(DefaultStorage, RefusesTwoTo29ElementsOrMore) {
    struct Case {
        std::uint64_t count;
        std::size_t elementSize;
    };
    const Case refused[] = {
        {kMaxElements, 1},
        {kMaxElements, 8},
        {kMaxElements + 1, 8},
        {(std::uint64_t{1} << 32) + 1, 8},  // 8 bytes in 32-bit arithmetic
        {(std::uint64_t{1} << 61) + 1, 8},  // 8 bytes in 64-bit arithmetic
        {~std::uint64_t{0}, 1},
    };
    for (const Case& c : refused)
        EXPECT_EQ(DefaultStorage().Obtain(c.count, c.elementSize), nullptr) << c.count << " x " << c.elementSize;

    // One element fewer is granted: 512 MiB of address space, never touched.
    void* block = DefaultStorage().Obtain(kMaxElements - 1, 1);
    EXPECT_NE(block, nullptr);
    DefaultStorage().Release(block);
}

}  // namespace
}  // namespace quorvel
