// The gradient planes of tests/support (Convolve3x3, ComputeMagnitude), which
// the differential tests hold against the reference stage by stage.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "detection/gradient_field.h"
#include "plane_stages.h"

namespace quorvel {
namespace {

// A value no convolution or magnitude here can produce, to see untouched cells.
constexpr double kSentinel = -12345.5;

bool InConvolutionRegion(int x, int y, int cols, int rows) {
    return x >= 5 && x <= cols - 5 && y >= 5 && y <= rows - 5;
}

// Steps from 1000 to 3000 (or back) across a column or a row boundary k: the
// two samples either side of the boundary see the full step through the 1-2-1
// weights, 2000 x 4 = 8000, with the sign of the kernel's orientation.
TEST(Convolve3x3, SobelStepResponses) {
    enum class Step { None, Vertical, Horizontal };
    struct Case {
        const char* name;
        Step step;
        bool brighterAfter;  // samples from k on are the bright ones
        const Kernel3x3* kernel;
        double onStep;  // expected in the two columns or rows beside k
    };
    const Case cases[] = {
        {"uniform, horizontal kernel", Step::None, true, &kSobelHorizontal, 0.0},
        {"uniform, vertical kernel", Step::None, true, &kSobelVertical, 0.0},
        {"brighter right", Step::Vertical, true, &kSobelHorizontal, 8000.0},
        {"brighter left", Step::Vertical, false, &kSobelHorizontal, -8000.0},
        {"upright step has no vertical gradient", Step::Vertical, true, &kSobelVertical, 0.0},
        {"brighter below", Step::Horizontal, true, &kSobelVertical, -8000.0},
        {"brighter above", Step::Horizontal, false, &kSobelVertical, 8000.0},
        {"level step has no horizontal gradient", Step::Horizontal, true, &kSobelHorizontal, 0.0},
    };
    const int cols = 40, rows = 30, k = 17;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint16_t> image(cols * rows);
        for (int y = 0; y < rows; ++y) {
            for (int x = 0; x < cols; ++x) {
                const int along = c.step == Step::Vertical ? x : y;
                const bool after = c.step != Step::None && along >= k;
                image[y * cols + x] = (after == c.brighterAfter) ? 3000 : 1000;
            }
        }
        std::vector<double> plane(cols * rows, kSentinel);
        Convolve3x3(ImageView{image.data(), cols, rows}, View<double>{plane.data(), cols, rows}, *c.kernel);
        for (int y = 0; y < rows; ++y) {
            for (int x = 0; x < cols; ++x) {
                const int along = c.step == Step::Vertical ? x : y;
                double expected = kSentinel;
                if (InConvolutionRegion(x, y, cols, rows))
                    expected = (c.step != Step::None && (along == k - 1 || along == k)) ? c.onStep : 0.0;
                ASSERT_EQ(plane[y * cols + x], expected) << "x=" << x << " y=" << y;
            }
        }
    }
}

// Weight r*3+c multiplies the sample at (x+c-1, y+r-1), as stored: a single
// bright sample at (10, 10) shows the kernel's weights turned half a turn.
TEST(Convolve3x3, WeightsAreAppliedAsStored) {
    const int cols = 21, rows = 21;
    const Kernel3x3 kernel = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    std::vector<std::uint16_t> image(cols * rows, 0);
    image[10 * cols + 10] = 65535;
    std::vector<double> plane(cols * rows, kSentinel);
    Convolve3x3(ImageView{image.data(), cols, rows}, View<double>{plane.data(), cols, rows}, kernel);
    for (int y = 5; y <= rows - 5; ++y) {
        for (int x = 5; x <= cols - 5; ++x) {
            const int r = 11 - y, c = 11 - x;
            const double expected = (r >= 0 && r < 3 && c >= 0 && c < 3) ? 65535.0 * kernel[r * 3 + c] : 0.0;
            EXPECT_EQ(plane[y * cols + x], expected) << "x=" << x << " y=" << y;
        }
    }
    EXPECT_EQ(plane[9 * cols + 9], 65535.0 * 9);
    EXPECT_EQ(plane[9 * cols + 11], 65535.0 * 7);
}

// Rows and columns 5 to n-5 are written, no others: five untouched at the top
// and left, four at the bottom and right; fewer than 10 leaves the plane alone.
TEST(Convolve3x3, WritesRowsAndColumnsFiveToNMinusFive) {
    struct Case {
        int cols, rows, written;
    };
    const Case cases[] = {{20, 20, 11 * 11}, {9, 9, 0}, {10, 10, 1}, {20, 12, 11 * 3}, {12, 20, 3 * 11}, {9, 40, 0}};
    const Kernel3x3 ones = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cols << "x" << c.rows);
        std::vector<std::uint16_t> image(c.cols * c.rows, 7);
        std::vector<double> plane(c.cols * c.rows, kSentinel);
        Convolve3x3(ImageView{image.data(), c.cols, c.rows}, View<double>{plane.data(), c.cols, c.rows}, ones);
        int written = 0;
        for (int y = 0; y < c.rows; ++y) {
            for (int x = 0; x < c.cols; ++x) {
                const double v = plane[y * c.cols + x];
                EXPECT_EQ(v, InConvolutionRegion(x, y, c.cols, c.rows) ? 63.0 : kSentinel) << x << "," << y;
                written += v == 63.0 ? 1 : 0;
            }
        }
        EXPECT_EQ(written, c.written);
    }
}

// gx = 3, gy = 4 everywhere: magnitude 5 in the window 30 samples in from
// every edge, the other cells left as they were, and a mean of exactly 5,
// which holds only if the divisor is the window's own sample count.
TEST(ComputeMagnitude, WindowAndMean) {
    struct Case {
        int cols, rows;
        int windowSamples;
    };
    const Case cases[] = {
        {500, 400, 149600},  // rows 30..369, columns 30..469: 340 x 440
        {61, 61, 1},         // the single sample (30, 30)
        {62, 90, 2 * 30},   {60, 100, 0}, {100, 60, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cols << "x" << c.rows);
        const std::vector<double> gx(c.cols * c.rows, 3.0), gy(c.cols * c.rows, 4.0);
        std::vector<double> magnitude(c.cols * c.rows, kSentinel);
        const double mean = ComputeMagnitude(PlaneView{gx.data(), c.cols, c.rows}, PlaneView{gy.data(), c.cols, c.rows},
                                             View<double>{magnitude.data(), c.cols, c.rows});
        EXPECT_EQ(mean, c.windowSamples > 0 ? 5.0 : 0.0);
        int inside = 0;
        for (int y = 0; y < c.rows; ++y) {
            for (int x = 0; x < c.cols; ++x) {
                const bool inWindow = x >= 30 && x < c.cols - 30 && y >= 30 && y < c.rows - 30;
                ASSERT_EQ(magnitude[y * c.cols + x], inWindow ? 5.0 : kSentinel) << x << "," << y;
                inside += inWindow ? 1 : 0;
            }
        }
        EXPECT_EQ(inside, c.windowSamples);
    }
}

// The 2 x 2 window of a 62 x 62 plane, summed row by row: 1 + 2^53 rounds back
// to 2^53, which then swallows the next 1. Summed column by column the two
// ones would meet first and survive, giving (2^53 + 2) / 4.
TEST(ComputeMagnitude, MeanIsSummedInScanOrder) {
    const int n = 62;
    const double big = 9007199254740992.0;  // 2^53
    std::vector<double> gx(n * n, 0.0), gy(n * n, 0.0), magnitude(n * n, 0.0);
    gx[30 * n + 30] = 1.0;
    gx[30 * n + 31] = big;
    gx[31 * n + 30] = 1.0;
    EXPECT_EQ(
        ComputeMagnitude(PlaneView{gx.data(), n, n}, PlaneView{gy.data(), n, n}, View<double>{magnitude.data(), n, n}),
        big / 4.0);
}

}  // namespace
}  // namespace quorvel
