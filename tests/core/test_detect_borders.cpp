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

// The three planes, then the accumulator, each as an exact 64-bit element count
// of doubles: 65536 x 65537 samples would wrap to 65536 in 32 bits. Every
// request is made before any is tested, so all four are seen even though each
// is refused; nothing is read or written.
TEST(DetectBorders, RequestsFourBuffersInOrderWithExactCounts) {
    struct Case {
        std::int32_t cols, rows;
        std::uint64_t planeCount, accumulatorCount;
    };
    const Case cases[] = {
        {kCols, kRows, 200000, 360 * 1281},
        {65536, 65537, 4295032832u, 360 * 185367},  // R = 92683
    };
    const std::vector<std::uint16_t> image = VerticalStep();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cols << "x" << c.rows);
        test::CountingStorage storage;
        storage.FailFrom(1);
        Outputs out;
        DetectBorders(ImageView{image.data(), c.cols, c.rows}, 0, out.topLeft, out.bottomRight, storage);
        EXPECT_TRUE(out.untouched());
        ASSERT_EQ(storage.requests().size(), 4u);
        const std::uint64_t counts[] = {c.planeCount, c.planeCount, c.planeCount, c.accumulatorCount};
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(storage.requests()[i].count, counts[i]) << "request " << i + 1;
            EXPECT_EQ(storage.requests()[i].elementSize, sizeof(double)) << "request " << i + 1;
        }
    }
}

// Refusing any one of the four buffers, or the candidate record, leaves the
// outputs as the caller set them and releases everything that was obtained.
TEST(DetectBorders, FailedRequestLeavesOutputsAndHoldsNoStorage) {
    const std::vector<std::uint16_t> image = VerticalStep();
    for (int failing = 0; failing <= 5; ++failing) {
        SCOPED_TRACE(failing == 0 ? testing::Message() << "nothing refused"
                                  : testing::Message() << "request " << failing << " refused");
        test::CountingStorage storage;
        storage.FailRequest(failing);
        Outputs out;
        DetectionTrace trace;
        DetectBorders(ImageView{image.data(), kCols, kRows}, 1500, out.topLeft, out.bottomRight, storage, &trace);
        EXPECT_EQ(out.untouched(), failing != 0);
        EXPECT_EQ(trace.completed, failing == 0);
        // The four buffers are all requested even when the first is refused.
        EXPECT_EQ(storage.requests().size(), failing >= 1 && failing <= 4 ? 4u : 5u);
        EXPECT_EQ(storage.releases(), storage.granted());
        EXPECT_EQ(storage.outstanding(), 0u);
        EXPECT_EQ(storage.strayReleases(), 0);
    }
}

// A working image of 745654 x 1 samples needs an accumulator of
// 360 x 1491309 = 536871240 doubles, just past 2^29: the request fails with
// the library's own storage although the planes are small.
TEST(DetectBorders, AccumulatorOfTwoTo29ElementsOrMoreIsRefused) {
    const std::int32_t cols = 745654, rows = 1;
    const std::vector<std::uint16_t> image(cols, 1000);
    {
        Outputs out;
        DetectBorders(ImageView{image.data(), cols, rows}, 0, out.topLeft, out.bottomRight);
        EXPECT_TRUE(out.untouched());
    }
    test::CountingStorage storage;  // refuses nothing itself: only the element limit
    Outputs out;
    DetectBorders(ImageView{image.data(), cols, rows}, 0, out.topLeft, out.bottomRight, storage);
    EXPECT_TRUE(out.untouched());
    ASSERT_EQ(storage.requests().size(), 4u);
    EXPECT_EQ(storage.requests()[3].count, 536871240u);
    EXPECT_FALSE(storage.requests()[3].granted);
    EXPECT_EQ(storage.granted(), 3);
    EXPECT_EQ(storage.releases(), 3);
    EXPECT_EQ(storage.outstanding(), 0u);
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
        {(std::uint64_t{1} << 32) + 1, 8},   // 8 bytes in 32-bit arithmetic
        {(std::uint64_t{1} << 61) + 1, 8},   // 8 bytes in 64-bit arithmetic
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
