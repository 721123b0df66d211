// The detector's fast paths against the frozen reference, at the boundaries
// each one has of its own: the vote cell's row and distance bounds (gradients
// whose angle lies as near a half degree as 18-bit gradients allow, distances
// near a half-integer), the stored part of the accumulator, the row-streamed
// conditioning (its row buffers at the first, second and last rows, tiny and
// odd sizes, every bit-depth branch, samples above the tone scale), the mean
// and the vote formed without planes, and the border score reading
// magnitudes recomputed from the working image.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "boundary/pipeline.h"
#include "common/gradient.h"
#include "convergents.h"
#include "decision/border_score.h"
#include "detection/gradient_field.h"
#include "detection/hough.h"
#include "plane_stages.h"
#include "reference/conditioning/block_mean.h"
#include "reference/conditioning/exposure_threshold.h"
#include "reference/conditioning/kernel_filter.h"
#include "reference/conditioning/tone_tables.h"
#include "reference/decision/border_score.h"
#include "reference/detection/gradient_field.h"
#include "reference/detection/hough.h"

namespace quorvel {
namespace {

constexpr std::int32_t kMaxGradient = 262140;  // 4 x 65535

// The rows the candidate search reads: the bands 265-274, 175-184, 85-94, 0-9
// and 355-359 widened by the strength window (peak-5 .. peak+4, no wrap).
bool ReadByTheSearch(std::int32_t row) {
    return (row >= 0 && row <= 13) || (row >= 80 && row <= 98) || (row >= 170 && row <= 188) ||
           (row >= 260 && row <= 278) || (row >= 350 && row <= 359);
}

TEST(FastPaths, ReadRowsAreTheBandsWithTheirStrengthWindows) {
    for (std::int32_t a = 0; a < kAngleRows; ++a) EXPECT_EQ(IsReadRow(a), ReadByTheSearch(a)) << "row " << a;
}

// The reference's cell, or row -1 where the search never reads the row.
VoteCell Expected(std::int32_t x, std::int32_t y, std::int32_t gx, std::int32_t gy) {
    const quorvel_ref::VoteCell c = quorvel_ref::VoteCellOf(x, y, double(gx), double(gy));
    if (!ReadByTheSearch(c.angleRow)) return {-1, 0};
    return {c.angleRow, c.rho};
}

void ExpectSameCell(std::int32_t x, std::int32_t y, std::int32_t gx, std::int32_t gy) {
    const VoteCell want = Expected(x, y, gx, gy);
    const VoteCell got = FastVoteCell(x, y, gx, gy);
    EXPECT_EQ(got.angleRow, want.angleRow) << "x " << x << " y " << y << " gx " << gx << " gy " << gy;
    if (want.angleRow >= 0) {
        EXPECT_EQ(got.rho, want.rho) << "x " << x << " y " << y << " gx " << gx << " gy " << gy;
    }
}

// Quadrant case c's signs for a quotient of magnitude h / k: case 0 gx < 0,
// gy <= 0; 1 gx >= 0, gy < 0; 2 gx > 0, gy >= 0; 3 gx <= 0, gy > 0.
void GradientOf(int c, std::int32_t h, std::int32_t k, std::int32_t& gx, std::int32_t& gy) {
    switch (c) {
        case 0:
            gx = -k;
            gy = -h;
            break;
        case 1:
            gx = k;
            gy = -h;
            break;
        case 2:
            gx = k;
            gy = h;
            break;
        default:
            gx = -k;
            gy = h;
            break;
    }
}

// The gradients whose direction comes nearest to `target`.
std::vector<std::pair<std::int32_t, std::int32_t>> Convergents(double target) {
    return test::Convergents(target, kMaxGradient);
}

// Every half-degree boundary of every case: the gradients nearest to it,
// their neighbours, at positions across a large image. These lie well inside
// the row bounds' safety margin, so both sides of each bound and its fallback
// are taken.
TEST(FastPaths, VoteCellAtEveryHalfDegree) {
    const std::int32_t positions[][2] = {{30, 30}, {977, 31}, {31, 1169}, {1469, 1469}, {2999, 1777}};
    int nearBoundary = 0;
    for (int c = 0; c < 4; ++c) {
        const bool positive = c == 0 || c == 2;
        for (std::int32_t b = 0; b < 90; ++b) {
            const double t = positive ? b + 0.5 : -(b + 0.5);
            const double target = std::fabs(std::tan(t * 3.1415926 / 180.0));
            for (const auto& [h, k] : Convergents(target)) {
                for (std::int32_t dh = -1; dh <= 1; ++dh) {
                    const std::int32_t hh = h + dh;
                    if (hh < 0 || hh > kMaxGradient) continue;
                    std::int32_t gx, gy;
                    GradientOf(c, hh, k, gx, gy);
                    if (gx == 0 && gy == 0) continue;
                    if (std::fabs(double(hh) / k - target) < 1e-8 * target) ++nearBoundary;
                    for (const auto& p : positions) ExpectSameCell(p[0], p[1], gx, gy);
                }
            }
        }
    }
    EXPECT_GT(nearBoundary, 500);  // the bounds' margin really is reached
}

// Gradients of zero, small and extreme size in every pairing: the axes, where
// the quadrant cases meet, and the diagonals.
TEST(FastPaths, VoteCellOnTheAxesAndAtTheExtremes) {
    const std::int32_t values[] = {0,
                                   1,
                                   -1,
                                   2,
                                   -2,
                                   5,
                                   -5,
                                   9,
                                   -9,
                                   1000,
                                   -1000,
                                   8000,
                                   -8000,
                                   kMaxGradient,
                                   -kMaxGradient,
                                   kMaxGradient - 1,
                                   -(kMaxGradient - 1)};
    for (std::int32_t gx : values)
        for (std::int32_t gy : values)
            if (gx != 0 || gy != 0)
                for (std::int32_t x : {30, 100, 200, 2999})
                    for (std::int32_t y : {30, 50, 300, 2999}) ExpectSameCell(x, y, gx, gy);
}

// Positions where x cos - y sin lies nearest a half-integer, for a spread of
// directions in the read rows: the distance's own bound. Of the 4 million
// positions of a 2000 x 2000 window, the nearest come within about 1e-8 of a
// half, inside the bound's margin of (x + y + 1) 1e-11, where the reference's
// own functions decide.
TEST(FastPaths, VoteCellNearHalfIntegerDistances) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<std::int32_t> small(1, 4000), large(20000, kMaxGradient);
    int insideMargin = 0;
    for (int trial = 0; trial < 48; ++trial) {
        // Near an axis: one component much smaller than the other.
        const std::int32_t major = large(rng), minor = small(rng) % (major / 5 + 1);
        std::int32_t gx = (trial & 1) ? major : minor, gy = (trial & 1) ? minor : major;
        if (trial & 2) gx = -gx;
        if (trial & 4) gy = -gy;
        const double theta = quorvel_ref::GradientAngle(double(gx), double(gy));
        const double r = theta * 3.1415926 / 180.0;
        const double cs = std::cos(r), sn = std::sin(r);
        for (std::int32_t y = 30; y < 2000; ++y) {
            for (std::int32_t x = 30; x < 2000; ++x) {
                const double v = double(x) * cs - double(y) * sn;
                const double d = std::fabs(v - std::floor(v) - 0.5);
                if (d >= 1e-7) continue;
                ExpectSameCell(x, y, gx, gy);
                if (d <= double(x + y + 1) * 1e-11) ++insideMargin;
            }
        }
    }
    EXPECT_GT(insideMargin, 2);
}

TEST(FastPaths, VoteCellOnRandomGradients) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<std::int32_t> g(-kMaxGradient, kMaxGradient), small(-300, 300), pos(30, 4000);
    for (int i = 0; i < 200000; ++i) {
        const std::int32_t gx = (i % 3 == 0) ? small(rng) : g(rng), gy = (i % 5 == 0) ? small(rng) : g(rng);
        if (gx == 0 && gy == 0) continue;
        ExpectSameCell(pos(rng), pos(rng), gx, gy);
    }
}

// Every cell a window pixel can vote for in a read row is stored, for square,
// elongated and smallest images.
TEST(FastPaths, StoredCellsHoldEveryReachableVote) {
    const std::int32_t sizes[][2] = {{61, 61}, {100, 80}, {90, 720}, {720, 90}, {131, 77}};
    for (const auto& size : sizes) {
        const std::int32_t cols = size[0], rows = size[1];
        SCOPED_TRACE(testing::Message() << cols << "x" << rows);
        const HoughLayout layout = HoughLayout::ForImage(cols, rows);
        const std::int32_t radius = layout.radius;
        EXPECT_EQ(radius, HoughRadius(cols, rows));
        std::uint64_t full = 0;
        for (std::int32_t a = 0; a < kAngleRows; ++a) full += std::uint64_t(layout.end[a] - layout.first[a]);
        EXPECT_EQ(full, layout.cells);
        for (std::int32_t y = 30; y < rows - 30; y += 3) {
            for (std::int32_t x = 30; x < cols - 30; x += 3) {
                for (int step = 0; step < 1440; ++step) {
                    // Directions every quarter degree, and just either side of each half degree.
                    const double deg = step * 0.25 + ((step % 2) ? ((step % 4 == 1) ? 1e-6 : -1e-6) : 0.0);
                    const double rad = deg * 3.141592653589793 / 180.0;
                    const std::int32_t gx = std::int32_t(std::lround(-100000.0 * std::cos(rad)));
                    const std::int32_t gy = std::int32_t(std::lround(-100000.0 * std::sin(rad)));
                    if (gx == 0 && gy == 0) continue;
                    const VoteCell cell = VoteCellOf(x, y, double(gx), double(gy));
                    if (!IsReadRow(cell.angleRow)) continue;
                    const std::int32_t column = cell.rho + radius;
                    ASSERT_GE(column, layout.first[cell.angleRow]) << "row " << cell.angleRow;
                    ASSERT_LT(column, layout.end[cell.angleRow]) << "row " << cell.angleRow;
                }
            }
        }
    }
}

// Samples of a test image: a ramp, noise, saturated blocks and a field edge,
// so that every tone branch and the filter's cap are reached.
std::vector<std::uint16_t> Scene(std::int32_t width, std::int32_t height, std::uint32_t seed, std::uint16_t top) {
    std::mt19937 rng(seed);
    std::vector<std::uint16_t> s(std::size_t(width) * std::size_t(height));
    for (std::int32_t y = 0; y < height; ++y) {
        for (std::int32_t x = 0; x < width; ++x) {
            std::uint32_t v = (x > width / 3 && y > height / 4) ? top - top / 5 : top / 10;
            v += rng() % (top / 20 + 1);
            if ((x / 7 + y / 5) % 11 == 0) v = top;
            s[std::size_t(y) * width + x] = std::uint16_t(std::min<std::uint32_t>(v, top));
        }
    }
    return s;
}

// The streamed conditioning against the reference's four stages, sample for
// sample and threshold, with and without the filter's row buffers, on every
// path.
TEST(FastPaths, StreamedConditioningEqualsTheStages) {
    const std::int32_t sizes[][2] = {{2, 2}, {3, 3},  {4, 4},  {5, 7},  {6, 6},    {7, 2},    {2, 9},
                                     {8, 6}, {9, 11}, {64, 3}, {3, 64}, {130, 97}, {257, 64}, {1031, 20}};
    const std::int32_t depths[] = {16, 15, 14, 13, 12, 8, 0, -1};
    std::uint32_t seed = 1;
    for (const auto& size : sizes) {
        for (std::int32_t depth : depths) {
            const std::int32_t width = size[0], height = size[1];
            const std::uint16_t top = depth >= 14 ? 65535 : (seed % 2 ? 65535 : 4095);
            const std::vector<std::uint16_t> image = Scene(width, height, seed++, top);
            SCOPED_TRACE(testing::Message() << width << "x" << height << " bitDepth " << depth);
            const std::int32_t cols = width / 2, rows = height / 2;
            for (bool smooth : {true, false}) {
                quorvel_ref::Buffer<std::uint16_t> ref = quorvel_ref::ReduceByBlockMean(image.data(), width, height, 2);
                quorvel_ref::ApplyToneTable(ref.get(), std::size_t(cols) * rows, depth);
                const std::int32_t ones[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
                if (smooth) quorvel_ref::FilterByKernel(ref.get(), cols, rows, ones, 3, 3, 9.0);
                const std::int32_t refThreshold = quorvel_ref::ExposureThreshold(ref.get(), cols, rows);

                struct RefuseSecond : StorageSource {
                    int n = 0;
                    void* Obtain(std::uint64_t count, std::size_t size) noexcept override {
                        return ++n == 2 ? nullptr : StorageSource::Obtain(count, size);
                    }
                };
                for (const VectorPath path : AvailableVectorPaths()) {
                    SCOPED_TRACE(VectorPathName(path));
                    RefuseSecond refusing;
                    ConditionedImage got;
                    ASSERT_EQ(ConditionImage(image.data(), width, height, depth, smooth ? DefaultStorage() : refusing,
                                             got, path),
                              Status::Ok);
                    EXPECT_EQ(got.threshold, refThreshold) << (smooth ? "smoothed" : "unsmoothed");
                    for (std::size_t i = 0; i < std::size_t(cols) * rows; ++i)
                        ASSERT_EQ(got.samples[i], ref[i]) << "sample " << i << (smooth ? " smoothed" : " unsmoothed");
                }
            }
        }
    }
}

// Working images for the detector's passes: steps, ramps, noise and values
// past 4095 (unmapped images), with odd sizes around the 60-pixel frame.
std::vector<std::uint16_t> WorkScene(std::int32_t cols, std::int32_t rows, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint16_t> s(std::size_t(cols) * std::size_t(rows));
    const std::uint32_t top = seed % 3 == 0 ? 65535 : 4095;
    for (std::int32_t y = 0; y < rows; ++y)
        for (std::int32_t x = 0; x < cols; ++x) {
            std::uint32_t v = (x * 7 + y * 3 > cols * 3) ? top * 3 / 4 : top / 8;
            v += rng() % (top / 16 + 1);
            s[std::size_t(y) * cols + x] = std::uint16_t(std::min(v, top));
        }
    return s;
}

TEST(FastPaths, MeanAndVoteWithoutPlanesEqualTheReference) {
    const std::int32_t sizes[][2] = {{60, 60}, {61, 61}, {61, 200}, {200, 61}, {93, 77}, {317, 290}, {640, 90}};
    std::uint32_t seed = 3;
    for (const auto& size : sizes) {
        const std::int32_t cols = size[0], rows = size[1];
        SCOPED_TRACE(testing::Message() << cols << "x" << rows);
        const std::vector<std::uint16_t> image = WorkScene(cols, rows, seed++);
        const std::size_t n = std::size_t(cols) * rows;
        std::vector<double> gx(n, 0.0), gy(n, 0.0), m(n, 0.0);
        quorvel_ref::Convolve3x3(image.data(), cols, rows, gx.data(), quorvel_ref::kSobelHorizontal);
        quorvel_ref::Convolve3x3(image.data(), cols, rows, gy.data(), quorvel_ref::kSobelVertical);
        const double refMean = quorvel_ref::ComputeMagnitude(gx.data(), gy.data(), cols, rows, m.data());
        const ImageView view{image.data(), cols, rows};
        const std::int32_t radius = HoughRadius(cols, rows), nDist = 2 * radius + 1;
        std::vector<double> refCells(std::size_t(kAngleRows) * nDist, 0.0);
        const double refTotal =
            quorvel_ref::VoteHough(gx.data(), gy.data(), m.data(), cols, rows, refMean, radius, nDist, refCells.data());
        const HoughLayout layout = HoughLayout::ForImage(cols, rows);
        for (const VectorPath path : AvailableVectorPaths()) {
            SCOPED_TRACE(VectorPathName(path));
            const bool narrow = FitsNarrowGradients(view, path);
            const double mean = MeanMagnitude(view, narrow, path);
            EXPECT_EQ(mean, refMean);
            std::vector<double> cells(layout.cells, 0.0);
            const HoughAccumulator accumulator{cells.data(), &layout};
            EXPECT_EQ(VoteHough(view, mean, accumulator, narrow, path), refTotal);
            for (std::int32_t a = 0; a < kAngleRows; ++a) {
                if (!ReadByTheSearch(a)) continue;
                for (std::int32_t c = 0; c < nDist; ++c)
                    ASSERT_EQ(accumulator.at(a, c), refCells[std::size_t(a) * nDist + c])
                        << "row " << a << " col " << c;
            }
        }

        // Magnitudes recomputed where the border score reads them.
        for (std::int32_t y = 0; y < rows; ++y)
            for (std::int32_t x = 0; x < cols; ++x)
                ASSERT_EQ(MagnitudeAt(view, x, y), m[std::size_t(y) * cols + x]) << x << "," << y;
        std::mt19937 rng(seed);
        const std::int32_t angles[] = {0, 4, 9, 355, 356, 359, 85, 89, 90, 94, 175, 180, 184, 265, 270, 274, 45};
        for (int i = 0; i < 200; ++i) {
            const std::int32_t l = rng() % cols, r = rng() % cols, t = rng() % rows, b = rng() % rows;
            const std::int32_t angle = angles[rng() % 17], distance = rng() % (cols + rows);
            const double want = quorvel_ref::BorderScore(image.data(), m.data(), l, t, r, b, cols, rows,
                                                         quorvel_ref::BorderCandidate{angle, distance, 0, nullptr});
            const double got = BorderScore(view, MagnitudeField(view), CropRect{l, t, r, b},
                                           BorderCandidate{angle, distance, 0, nullptr});
            ASSERT_EQ(got, want) << "rect " << l << "," << t << "," << r << "," << b << " line " << angle << "/"
                                 << distance;
        }
    }
}

// The vote's square-sum bound, taken from the magnitudes summed in another
// order where the error bound allows, against the bound of the reference's
// scan-order mean: on noisy scenes, where the bound settles it, and on ramps,
// whose magnitudes are all one whole number, so that the mean is exactly a
// magnitude and the scan-order mean must decide (also past 16-bit gradients).
TEST(FastPaths, VoteBoundEqualsTheBoundOfTheScanOrderMean) {
    struct Scene {
        std::int32_t cols, rows;
        std::vector<std::uint16_t> samples;
    };
    std::vector<Scene> scenes;
    std::uint32_t seed = 11;
    for (const auto& size : {std::array<std::int32_t, 2>{61, 61}, {200, 130}, {317, 290}, {640, 90}})
        scenes.push_back({size[0], size[1], WorkScene(size[0], size[1], seed++)});
    for (const std::int32_t slope : {1, 3, 40, 400}) {
        Scene ramp{150, 120, {}};
        for (std::int32_t y = 0; y < ramp.rows; ++y)
            for (std::int32_t x = 0; x < ramp.cols; ++x) ramp.samples.push_back(std::uint16_t(slope * x));
        scenes.push_back(ramp);
    }
    for (const Scene& scene : scenes) {
        const std::int32_t cols = scene.cols, rows = scene.rows;
        SCOPED_TRACE(testing::Message() << cols << "x" << rows << " top " << scene.samples.back());
        const std::size_t n = std::size_t(cols) * rows;
        std::vector<double> gx(n, 0.0), gy(n, 0.0), m(n, 0.0);
        quorvel_ref::Convolve3x3(scene.samples.data(), cols, rows, gx.data(), quorvel_ref::kSobelHorizontal);
        quorvel_ref::Convolve3x3(scene.samples.data(), cols, rows, gy.data(), quorvel_ref::kSobelVertical);
        const double refMean = quorvel_ref::ComputeMagnitude(gx.data(), gy.data(), cols, rows, m.data());
        const ImageView view{scene.samples.data(), cols, rows};
        for (const VectorPath path : AvailableVectorPaths()) {
            SCOPED_TRACE(VectorPathName(path));
            EXPECT_EQ(VoteSquareSumBound(view, FitsNarrowGradients(view, path), path),
                      LargestSquareSumNotAbove(refMean));
        }
    }
}

}  // namespace
}  // namespace quorvel
