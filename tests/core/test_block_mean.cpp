/*
 * Runs ReduceByBlockMean on small images whose block means can be worked out by hand. Where
 * samples are compared, Reduce makes the call, checks that a buffer came back and copies it into a
 * vector, so that a test can compare whole images at once. The tests of empty and refused results
 * call the function directly, since there the buffer's truth value is what is checked.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "conditioning/block_mean.h"
#include "counting_storage.h"
#include "plane_stages.h"

namespace quorvel {
namespace {

using Samples = std::vector<std::uint16_t>;

Samples Reduce(const Samples& image, std::int32_t width, std::int32_t height, std::int32_t block) {
    const Buffer<std::uint16_t> out = ReduceByBlockMean(image.data(), width, height, block);
    EXPECT_TRUE(out);
    // EXPECT_TRUE records a failure but carries on, so this return keeps a null buffer from being
    // read.
    if (!out) return {};
    // Integer division drops partial blocks: 5 x 3 with block 2 gives 2 * 1 samples.
    const std::size_t n = std::size_t(width / block) * std::size_t(height / block);
    return Samples(out.get(), out.get() + n);
}

struct BlockCase {
    const char* name;
    Samples block;  // one 2 x 2 block, row-major
    std::uint16_t mean;
};

TEST(BlockMean, MeansOfTwoByTwoBlocksTruncate) {
    const BlockCase cases[] = {
        {"7/4 gives 1, not 2", {1, 2, 2, 2}, 1},
        {"11/4 gives 2", {3, 3, 3, 2}, 2},
        {"3/4 gives 0", {0, 0, 0, 3}, 0},
        {"full scale does not wrap", {65535, 65535, 65535, 65535}, 65535},
        {"just below full scale", {65535, 65535, 65535, 65534}, 65534},
    };
    for (const BlockCase& c : cases) {
        // Braces make a vector of one sample; parentheses would make c.mean zeros.
        EXPECT_EQ(Reduce(c.block, 2, 2, 2), Samples{c.mean}) << c.name;
    }
}

TEST(BlockMean, OddSizesLeaveLastColumnAndRowUnread) {
    // 5 x 3 with block 2 covers columns 0..3 of rows 0..1; column 4 and row 2
    // hold full scale, which would show in any mean that read them.
    const Samples image = {
        10,    20,    100,   101,   65535,  //
        30,    41,    102,   103,   65535,  //
        65535, 65535, 65535, 65535, 65535,
    };
    // The sums 101 and 406 give 25 and 101.
    EXPECT_EQ(Reduce(image, 5, 3, 2), (Samples{(10 + 20 + 30 + 41) / 4, (100 + 101 + 102 + 103) / 4}));
}

TEST(BlockMean, OutputIsInStorageOrder) {
    // 4 x 4 with distinct blocks: output (x, y) at y * 2 + x.
    const Samples image = {
        0, 0, 4,  4,   //
        0, 0, 4,  4,   //
        8, 8, 12, 12,  //
        8, 8, 12, 12,
    };
    EXPECT_EQ(Reduce(image, 4, 4, 2), (Samples{0, 4, 8, 12}));
}

TEST(BlockMean, BlockOneCopiesAndLargeBlocksSumWithoutOverflow) {
    const Samples image = {7, 65535, 0, 3, 4, 5};
    EXPECT_EQ(Reduce(image, 3, 2, 1), image);

    // A 300 x 300 block of full scale sums to 65535 * 90000, beyond 32 bits.
    const Samples bright(300 * 300, 65535);
    EXPECT_EQ(Reduce(bright, 300, 300, 300), Samples{65535});
    // 3 x 3 blocks: (9 * 65535 - 1) / 9 truncates to 65534.
    Samples nine(9, 65535);
    nine[4] = 65534;
    EXPECT_EQ(Reduce(nine, 3, 3, 3), Samples{65534});
}

TEST(BlockMean, ImageSmallerThanBlockGivesValidEmptyResult) {
    const Samples image = {1, 2, 3};
    // At least one side is under 2, so cols x rows is 0: 3 x 1 gives 1 x 0.
    for (const auto& [w, h] : {std::pair{1, 1}, std::pair{3, 1}, std::pair{1, 3}, std::pair{0, 0}}) {
        const Buffer<std::uint16_t> out = ReduceByBlockMean(image.data(), w, h, 2);
        EXPECT_TRUE(out) << w << " x " << h;
    }
}

TEST(BlockMean, RefusedStorageAndInvalidArgumentsGiveNoImage) {
    const Samples image(16, 1);
    test::CountingStorage refusing;
    // The first request is refused yet still recorded, so its size can be checked below.
    refusing.FailRequest(1);
    EXPECT_FALSE(ReduceByBlockMean(image.data(), 4, 4, 2, refusing));
    // ASSERT, because the next lines index element 0.
    ASSERT_EQ(refusing.requests().size(), 1u);
    EXPECT_EQ(refusing.requests()[0].count, 4u);  // cols x rows samples
    EXPECT_EQ(refusing.requests()[0].elementSize, sizeof(std::uint16_t));
    EXPECT_FALSE(ReduceByBlockMean(image.data(), -4, 4, 2));
    EXPECT_FALSE(ReduceByBlockMean(image.data(), 4, -4, 2));
    EXPECT_FALSE(ReduceByBlockMean(image.data(), 4, 4, 0));
}

}  // namespace
}  // namespace quorvel
