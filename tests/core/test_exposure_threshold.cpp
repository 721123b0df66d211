#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "conditioning/exposure_threshold.h"

namespace quorvel {
namespace {

using Levels = std::vector<std::pair<int, int>>;  // (sample value, how many)

std::vector<std::uint16_t> Image(const Levels& levels) {
    std::vector<std::uint16_t> image;
    for (const auto& [value, count] : levels) image.insert(image.end(), std::size_t(count), std::uint16_t(value));
    return image;
}

TEST(ExposureThreshold, TwoThirdsBetweenTheFivePercentPoints) {
    struct Case {
        const char* name;
        Levels levels;  // 100 samples, as a 10 x 10 image
        std::int32_t threshold;
    };
    const Case cases[] = {
        {"uniform 1", {{1, 100}}, 1},
        {"uniform 2500", {{2500, 100}}, 2500},
        {"uniform 4094", {{4094, 100}}, 4094},
        {"uniform 0: upper point 0", {{0, 100}}, 0},
        {"uniform 4095: no lower point", {{4095, 100}}, -1},
        {"halves at 500 and 3500", {{500, 50}, {3500, 50}}, 2500},
        {"lower 100, upper 201: 202 / 3 truncates", {{100, 50}, {201, 50}}, 167},
        {"exactly 5 % at 0 does not make the lower point", {{0, 5}, {1000, 95}}, 1000},
        {"6 % at 0 makes the lower point", {{0, 6}, {1000, 94}}, 666},
        {"6 % at 4000 makes the upper point", {{1000, 94}, {4000, 6}}, 3000},
        {"exactly 5 % at 4000 does not make the upper point", {{1000, 95}, {4000, 5}}, 1000},
        {"a sample of 4095 counts in bin 4095", {{1000, 94}, {4095, 6}}, 1000 + (2 * 3095) / 3},
        {"5 % below 4095: no lower point", {{10, 5}, {4095, 95}}, -1},
        {"6 % below 4095", {{10, 6}, {4095, 94}}, 10 + (2 * 4085) / 3},
        {"4096 at the end", {{1000, 99}, {4096, 1}}, -1},
        {"65535 at the start", {{65535, 1}, {1000, 99}}, -1},
    };
    for (const Case& c : cases) {
        const std::vector<std::uint16_t> image = Image(c.levels);
        ASSERT_EQ(image.size(), 100u) << c.name;
        EXPECT_EQ(ExposureThreshold(image.data(), 10, 10), c.threshold) << c.name;
        EXPECT_EQ(ExposureThreshold(image.data(), 25, 4), c.threshold) << c.name << " (25 x 4)";
    }
}

// 280000 samples at level 10 are 41 % of the 680000 and make the lower point;
// counted modulo 2^16 in any way they would fall to 5 % or less and leave it
// to level 2000: 10 + 2 * 1990 / 3 = 1336, where lost counts would give 2000.
TEST(ExposureThreshold, CountsMoreOfOneLevelThanA16BitCounterHolds) {
    const std::vector<std::uint16_t> image = Image({{10, 280000}, {2000, 400000}});
    EXPECT_EQ(ExposureThreshold(image.data(), 1000, 680), 1336);
    EXPECT_EQ(ExposureThreshold(image.data(), 680, 1000), 1336);
    // The same samples added a stretch at a time, of odd lengths.
    for (const std::size_t stretch : {std::size_t(1), std::size_t(3), std::size_t(1001), std::size_t(65537)}) {
        ExposureHistogram histogram;
        for (std::size_t at = 0; at < image.size(); at += stretch)
            histogram.Add(image.data() + at, std::min(stretch, image.size() - at));
        EXPECT_EQ(histogram.Threshold(), 1336) << "stretches of " << stretch;
        EXPECT_EQ(histogram.Count(), image.size());
    }
}

TEST(ExposureThreshold, ReadsExactlyColsTimesRowsSamples) {
    // The sample just past the image would end the operation with -1 if read.
    std::vector<std::uint16_t> image = Image({{0, 6}, {1000, 94}, {4096, 1}});
    EXPECT_EQ(ExposureThreshold(image.data(), 20, 5), 666);
}

TEST(ExposureThreshold, EmptyImageHasNoThreshold) {
    const std::uint16_t one = 1000;
    for (const auto& [cols, rows] :
         {std::pair{0, 0}, std::pair{0, 5}, std::pair{5, 0}, std::pair{-1, 1}, std::pair{1, -1}}) {
        EXPECT_EQ(ExposureThreshold(&one, cols, rows), -1) << cols << " x " << rows;
    }
}

// The bound the detector may take in place of a pass of its own: the largest
// sample, also of stretches added after one above the scale, or 4095 for
// stretches said to be within the scale.
TEST(ExposureThreshold, HistogramBoundsItsLargestSample) {
    const std::vector<std::uint16_t> low = Image({{7, 3}, {812, 1}, {3, 2}});
    const std::vector<std::uint16_t> high = Image({{9000, 1}, {5, 1}});
    const std::vector<std::uint16_t> higher = Image({{20, 2}, {65535, 1}});
    ExposureHistogram histogram;
    EXPECT_EQ(histogram.LargestBound(), 0);
    histogram.Add(low.data(), low.size());
    EXPECT_EQ(histogram.LargestBound(), 812);
    histogram.Add(high.data(), high.size());
    EXPECT_EQ(histogram.LargestBound(), 9000);
    histogram.Add(higher.data(), higher.size());
    EXPECT_EQ(histogram.LargestBound(), 65535);
    EXPECT_EQ(histogram.Count(), low.size() + high.size() + higher.size());

    ExposureHistogram toned;
    toned.Add(low.data(), low.size(), true);
    EXPECT_EQ(toned.LargestBound(), 4095);
}

}  // namespace
}  // namespace quorvel
