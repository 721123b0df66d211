#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "conditioning/kernel_filter.h"
#include "counting_storage.h"
#include "plane_stages.h"

namespace quorvel {
namespace {

using Samples = std::vector<std::uint16_t>;

const std::int32_t kMean[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};

Samples Mean3x3(Samples image, std::int32_t cols, std::int32_t rows) {
    FilterByKernel(image.data(), cols, rows, kMean, 3, 3, 9.0);
    return image;
}

TEST(KernelFilter, CentreOfThreeByThreeTruncatesAndCaps) {
    struct Case {
        const char* name;
        Samples window;
        std::uint16_t centre;
    };
    const Case cases[] = {
        {"sum 17 gives 1, not 2", {1, 2, 2, 2, 2, 2, 2, 2, 2}, 1},
        {"sum 8 gives 0", {0, 1, 1, 1, 1, 1, 1, 1, 1}, 0},
        {"sum 36854 gives 4094", {4095, 4095, 4095, 4095, 4094, 4095, 4095, 4095, 4095}, 4094},
        {"nine 4095 give 4095", Samples(9, 4095), 4095},
        {"nine 4096 (mean exactly 4096) give 4095", Samples(9, 4096), 4095},
        {"nine 8191 give 4095", Samples(9, 8191), 4095},
        {"nine 65535 give 4095", Samples(9, 65535), 4095},
    };
    for (const Case& c : cases) {
        Samples expected = c.window;  // only the centre has a full window
        expected[4] = c.centre;
        EXPECT_EQ(Mean3x3(c.window, 3, 3), expected) << c.name;
    }
}

// The pipeline's filter is, by its definition, the integer sum of each 3 x 3
// neighbourhood divided by 9 and capped at 4095, with the outermost rows and
// columns kept as they were.
Samples IntegerMean3x3(const Samples& in, int cols, int rows) {
    Samples out = in;
    for (int y = 1; y < rows - 1; ++y) {
        for (int x = 1; x < cols - 1; ++x) {
            int sum = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) sum += in[(y + dy) * cols + x + dx];
            out[y * cols + x] = std::uint16_t(std::min(sum / 9, 4095));
        }
    }
    return out;
}

TEST(KernelFilter, MatchesIntegerMeanAndKeepsBordersAboveTheCap) {
    // Full-range samples, so the borders hold values far above 4095 and many
    // windows straddle samples rewritten earlier in the same call; and the same
    // reduced below 1200, so that most windows stay under the cap. The widths
    // give rows of interior samples shorter and longer than any fixed batch.
    std::uint32_t state = 12345;
    for (const auto& [cols, rows] :
         {std::pair{17, 11}, std::pair{258, 4}, std::pair{259, 3}, std::pair{600, 6}, std::pair{1027, 5}}) {
        Samples image(std::size_t(cols * rows));
        for (std::uint16_t& s : image) {
            state = state * 1664525u + 1013904223u;
            s = std::uint16_t(state >> 16);
        }
        EXPECT_EQ(Mean3x3(image, cols, rows), IntegerMean3x3(image, cols, rows)) << cols << " x " << rows;
        for (std::uint16_t& s : image) s %= 1200;
        EXPECT_EQ(Mean3x3(image, cols, rows), IntegerMean3x3(image, cols, rows)) << cols << " x " << rows;
    }
}

TEST(KernelFilter, WindowsReadTheUnfilteredImage) {
    // A single 900 in zeros: every window that holds it sees 900, not a value
    // rewritten earlier, so its whole neighbourhood becomes 100.
    Samples image(7 * 7, 0);
    image[3 * 7 + 3] = 900;
    Samples expected(7 * 7, 0);
    for (int y = 2; y <= 4; ++y)
        for (int x = 2; x <= 4; ++x) expected[y * 7 + x] = 100;
    EXPECT_EQ(Mean3x3(image, 7, 7), expected);
}

TEST(KernelFilter, ImagesWithoutAFullWindowDoNotChange) {
    for (const auto& [cols, rows] :
         {std::pair{2, 5}, std::pair{5, 2}, std::pair{2, 2}, std::pair{1, 7}, std::pair{7, 1}, std::pair{1, 1}}) {
        Samples image(std::size_t(cols * rows));
        for (std::size_t i = 0; i < image.size(); ++i) image[i] = std::uint16_t(1000 * i + 5000);
        EXPECT_EQ(Mean3x3(image, cols, rows), image) << cols << " x " << rows;
    }
}

TEST(KernelFilter, KernelSizeSetsTheUnwrittenFrame) {
    // Samples of 5000 filtered by a kernel of ones: a written sample becomes
    // 4095, an unwritten one keeps 5000, so the image shows the frame of
    // kernelHeight/2 rows and kernelWidth/2 columns on each side.
    struct Case {
        int kw, kh, cols, rows;
    };
    for (const Case& c :
         {Case{3, 3, 6, 5}, Case{5, 3, 9, 6}, Case{1, 5, 4, 7}, Case{3, 1, 5, 3}, Case{2, 2, 4, 4}, Case{1, 1, 3, 2}}) {
        const std::vector<std::int32_t> kernel(std::size_t(c.kw * c.kh), 1);
        Samples image(std::size_t(c.cols * c.rows), 5000);
        FilterByKernel(image.data(), c.cols, c.rows, kernel.data(), c.kw, c.kh, double(c.kw * c.kh));
        const int hw = c.kw / 2, hh = c.kh / 2;
        for (int y = 0; y < c.rows; ++y) {
            for (int x = 0; x < c.cols; ++x) {
                const bool written = x >= hw && x < c.cols - hw && y >= hh && y < c.rows - hh;
                EXPECT_EQ(image[y * c.cols + x], written ? 4095 : 5000)
                    << c.kw << "x" << c.kh << " kernel, sample (" << x << ", " << y << ")";
            }
        }
    }
}

TEST(KernelFilter, KernelIsAppliedAsStoredAndQuotientTruncates) {
    // Weight (r, c) = (0, 2) alone multiplies the sample at column x + 1 and row
    // y - 1: the interior shifts towards the lower left, unmirrored.
    const std::int32_t upperRight[9] = {0, 0, 3, 0, 0, 0, 0, 0, 0};
    Samples image = {
        0, 0,  0,  0,  //
        0, 10, 21, 0,  //
        0, 30, 40, 0,  //
        0, 0,  0,  0,
    };
    // 3 * sample / 2.0, truncated: 63 / 2 = 31.5 gives 31.
    FilterByKernel(image.data(), 4, 4, upperRight, 3, 3, 2.0);
    EXPECT_EQ(image, (Samples{
                         0,
                         0,
                         0,
                         0,  //
                         0,
                         0,
                         0,
                         0,  //
                         0,
                         31,
                         0,
                         0,  //
                         0,
                         0,
                         0,
                         0,
                     }));
}

TEST(KernelFilter, OutsideTheFilterDomain) {
    // Choices for inputs the pipeline never passes, as documented: a negative
    // quotient is stored as 0, a divisor of 0 or an empty kernel changes nothing.
    const Samples image(9, 7);
    const std::int32_t negative[9] = {-1, -1, -1, -1, -1, -1, -1, -1, -1};
    Samples filtered = image;
    FilterByKernel(filtered.data(), 3, 3, negative, 3, 3, 9.0);
    Samples expected = image;
    expected[4] = 0;
    EXPECT_EQ(filtered, expected);

    filtered = image;
    FilterByKernel(filtered.data(), 3, 3, kMean, 3, 3, 0.0);
    EXPECT_EQ(filtered, image);
    FilterByKernel(filtered.data(), 3, 3, kMean, 0, 3, 9.0);
    EXPECT_EQ(filtered, image);
    FilterByKernel(filtered.data(), 3, 3, kMean, 3, -1, 9.0);
    EXPECT_EQ(filtered, image);
}

TEST(KernelFilter, RefusedCopyLeavesImageUnchanged) {
    const Samples image = {1, 2, 3, 4, 500, 6, 7, 8, 9, 10, 11, 12};
    Samples filtered = image;
    test::CountingStorage refusing;
    refusing.FailRequest(1);
    FilterByKernel(filtered.data(), 4, 3, kMean, 3, 3, 9.0, refusing);
    EXPECT_EQ(filtered, image);
    ASSERT_EQ(refusing.requests().size(), 1u);
    EXPECT_EQ(refusing.requests()[0].count, 12u);

    test::CountingStorage counting;
    FilterByKernel(filtered.data(), 4, 3, kMean, 3, 3, 9.0, counting);
    EXPECT_EQ(filtered, IntegerMean3x3(image, 4, 3));
    EXPECT_EQ(counting.outstanding(), 0u);  // the copy is released
}

}  // namespace
}  // namespace quorvel
