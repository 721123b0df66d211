// The stages in their general forms, for the tests (see plane_stages.h).
#include "plane_stages.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "common/limits.h"
#include "conditioning/block_mean.h"
#include "conditioning/kernel_filter.h"

namespace quorvel {

// Passed with divisor 9.0, this is what IsMeanKernel3x3 recognises, so FilterByKernel takes the
// library's row routine instead of its general loop.
const std::int32_t kMeanKernel3x3[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};

namespace {

// Any block size. The sums are integers, so the order in which a block's
// samples are added does not matter: each output row is formed a chunk at a
// time, one input row after another, which vectorises.
void ReduceRows(const std::uint16_t* image, std::int32_t width, std::int32_t cols, std::int32_t rows,
                std::int32_t block, std::uint16_t* out) {
    const std::int32_t b = block;
    // The product is formed in 64 bits, since a block of 65536 already gives an area of 2^32.
    const std::uint64_t area = std::uint64_t(std::int64_t(b) * b);
    const std::size_t stride = std::size_t(width);
    constexpr std::int32_t kChunk = 256;
    std::uint64_t sums[kChunk];
    for (std::int32_t y = 0; y < rows; ++y) {
        for (std::int32_t x0 = 0; x0 < cols; x0 += kChunk) {
            // The last chunk may be shorter: 600 output columns are formed as 256, 256 and 88.
            const std::int32_t n = std::min(kChunk, cols - x0);
            std::fill_n(sums, n, std::uint64_t{0});
            for (std::int32_t r = 0; r < b; ++r) {
                // Start of the chunk's first block in input row y * b + r. With b = 3, y = 2, r =
                // 1 and x0 = 256 that is row 7, column 768.
                const std::uint16_t* src = image + (std::size_t(y) * std::size_t(b) + std::size_t(r)) * stride +
                                           std::size_t(x0) * std::size_t(b);
                for (std::int32_t i = 0; i < n; ++i) {
                    std::uint64_t s = 0;
                    for (std::int32_t c = 0; c < b; ++c) s += src[std::size_t(i) * std::size_t(b) + std::size_t(c)];
                    sums[i] += s;
                }
            }
            std::uint16_t* dst = out + std::size_t(y) * std::size_t(cols) + std::size_t(x0);
            // Integer division truncates, so a 3 x 3 block summing to 26 gives 2. A mean never
            // exceeds the largest sample, so the narrowing loses nothing.
            for (std::int32_t i = 0; i < n; ++i) dst[i] = std::uint16_t(sums[i] / area);
        }
    }
}

}  // namespace

Buffer<std::uint16_t> ReduceByBlockMean(const std::uint16_t* image, std::int32_t width, std::int32_t height,
                                        std::int32_t block, StorageSource& storage, VectorPath path) {
    // Has to come before the divisions below, which a block of 0 would break.
    if (width < 0 || height < 0 || block < 1) return {};
    const std::int32_t cols = width / block;
    const std::int32_t rows = height / block;
    Buffer<std::uint16_t> out(storage, std::uint64_t(cols) * std::uint64_t(rows));
    if (!out) return out;
    // Output row y takes input rows 2y and 2y + 1. Both exist because rows is height / 2 rounded
    // down: height 7 gives 3 rows, the last from input rows 4 and 5.
    if (block == 2) {
        const std::size_t stride = std::size_t(width);
        for (std::int32_t y = 0; y < rows; ++y) {
            const std::uint16_t* top = image + std::size_t(2 * y) * stride;
            ReduceRowByBlockMean2(top, top + stride, cols, out.get() + std::size_t(y) * std::size_t(cols), path);
        }
    } else {
        ReduceRows(image, width, cols, rows, block, out.get());
    }
    return out;
}

bool IsMeanKernel3x3(const std::int32_t* kernel, std::int32_t kernelWidth, std::int32_t kernelHeight,
                     double divisor) noexcept {
    // The size is tested before any weight is read, so a kernel of fewer than nine entries is not
    // read past its end. The divisor must equal 9.0 exactly.
    if (kernelWidth != 3 || kernelHeight != 3 || divisor != 9.0) return false;
    for (int i = 0; i < 9; ++i)
        if (kernel[i] != 1) return false;
    return true;
}

void FilterByKernel(std::uint16_t* image, std::int32_t cols, std::int32_t rows, const std::int32_t* kernel,
                    std::int32_t kernelWidth, std::int32_t kernelHeight, double divisor, StorageSource& storage,
                    VectorPath path) {
    if (cols <= 0 || rows <= 0 || kernelWidth < 1 || kernelHeight < 1 || divisor == 0.0) return;
    const std::size_t count = std::size_t(cols) * std::size_t(rows);
    Buffer<std::uint16_t> copy(storage, count);
    if (!copy) return;
    std::memcpy(copy.get(), image, count * sizeof(std::uint16_t));

    if (IsMeanKernel3x3(kernel, kernelWidth, kernelHeight, divisor)) {
        const std::size_t stride = std::size_t(cols);
        // Starts at 1 and stops before rows - 1 so that the rows above and below exist; with fewer
        // than three rows nothing is written.
        for (std::int32_t y = 1; y < rows - 1; ++y) {
            const std::uint16_t* same = copy.get() + std::size_t(y) * stride;
            MeanFilterRow3x3(same - stride, same, same + stride, cols, image + std::size_t(y) * stride, false, path);
        }
        return;
    }

    // Halves round down, so an even kernel reaches one sample further left than right: width 4
    // gives hw = 2 and a window from x - 2 to x + 1.
    const std::int32_t hw = kernelWidth / 2;
    const std::int32_t hh = kernelHeight / 2;
    const std::size_t stride = std::size_t(cols);
    // Each output row is formed in chunks: every sum gains its products in the
    // same kernel order as a sample-by-sample loop would add them, so the result
    // is identical, but the chunk's sums are independent and vectorise.
    constexpr std::int32_t kChunk = 256;
    double sums[kChunk];
    for (std::int32_t y = hh; y < rows - hh; ++y) {
        for (std::int32_t x0 = hw; x0 < cols - hw; x0 += kChunk) {
            // The columns written run from hw to cols - hw - 1. With cols = 600 and hw = 1 the
            // chunks start at 1, 257 and 513 and hold 256, 256 and 86 samples.
            const std::int32_t n = std::min(kChunk, cols - hw - x0);
            std::fill_n(sums, n, 0.0);
            for (std::int32_t r = 0; r < kernelHeight; ++r) {
                // Shifted left by hw, so that src[c + i] is the sample under weight c for output
                // column x0 + i.
                const std::uint16_t* src = copy.get() + std::size_t(y - hh + r) * stride + std::size_t(x0 - hw);
                const std::int32_t* weights = kernel + std::size_t(r) * std::size_t(kernelWidth);
                for (std::int32_t c = 0; c < kernelWidth; ++c) {
                    const std::int32_t w = weights[c];
                    // The product is formed in 32 bits and only then widened, so it must fit
                    // there: a sample of 65535 allows weights up to 32768.
                    for (std::int32_t i = 0; i < n; ++i) sums[i] += double(std::int32_t(src[c + i]) * w);
                }
            }
            std::uint16_t* out = image + std::size_t(y) * stride + std::size_t(x0);
            for (std::int32_t i = 0; i < n; ++i) {
                // Divided once, on the finished sum: 26 / 9.0 is about 2.89 and is stored as 2. A
                // NaN divisor passes the test at the top and ends as 0 here.
                const double q = sums[i] / divisor;
                // Negative quotients (and NaN) have no tone; the top of the scale caps.
                out[i] = !(q > 0.0) ? std::uint16_t(0) : q >= 4095.0 ? std::uint16_t(4095) : std::uint16_t(q);
            }
        }
    }
}

// Right column minus left, the middle row counting twice: a step from 10 on the left to 20 on the
// right gives 4 * 20 - 4 * 10 = 40.
const Kernel3x3 kSobelHorizontal = {-1, 0, 1, -2, 0, 2, -1, 0, 1};
const Kernel3x3 kSobelVertical = {1, 2, 1, 0, 0, 0, -1, -2, -1};

// The plane must have at least the rows and columns of the source, whose size alone sets the
// loops. Below 10 rows or columns nothing is written.
void Convolve3x3(ImageView source, View<double> plane, const Kernel3x3& kernel) noexcept {
    const std::int32_t k0 = kernel[0], k1 = kernel[1], k2 = kernel[2];
    const std::int32_t k3 = kernel[3], k4 = kernel[4], k5 = kernel[5];
    const std::int32_t k6 = kernel[6], k7 = kernel[7], k8 = kernel[8];
    for (std::int32_t y = 5; y < source.rows - 4; ++y) {
        const std::uint16_t* above = source.row(y - 1);
        const std::uint16_t* same = source.row(y);
        const std::uint16_t* below = source.row(y + 1);
        double* out = plane.row(y);
        for (std::int32_t x = 5; x < source.cols - 4; ++x) {
            // Integer arithmetic: the order of the nine terms does not matter.
            const std::int32_t sum = k0 * above[x - 1] + k1 * above[x] + k2 * above[x + 1] + k3 * same[x - 1] +
                                     k4 * same[x] + k5 * same[x + 1] + k6 * below[x - 1] + k7 * below[x] +
                                     k8 * below[x + 1];
            // Every 32-bit integer is exact in a double, so nothing is rounded. A Sobel sum stays
            // within 4 * 65535 = 262140 either way.
            out[x] = double(sum);
        }
    }
}

double ComputeMagnitude(PlaneView gradientX, PlaneView gradientY, View<double> magnitude) noexcept {
    const std::int32_t m = kMagnitudeMargin;
    const std::int32_t cols = magnitude.cols, rows = magnitude.rows;
    // Keeps the count below from being zero or negative: with a margin of 30, 60 columns leave
    // none and 61 leave one.
    if (cols <= 2 * m || rows <= 2 * m) return 0.0;
    double sum = 0.0;
    for (std::int32_t y = m; y < rows - m; ++y) {
        const double* gxRow = gradientX.row(y);
        const double* gyRow = gradientY.row(y);
        double* out = magnitude.row(y);
        for (std::int32_t x = m; x < cols - m; ++x) {
            const double gx = gxRow[x];
            const double gy = gyRow[x];
            out[x] = std::sqrt(gx * gx + gy * gy);
            // Floating-point addition rounds, so another order of summing could change the mean,
            // and with it which pixels pass the strict test in VoteHough.
            sum += out[x];
        }
    }
    const std::int32_t n = (rows - 2 * m) * (cols - 2 * m);
    return sum / double(n);
}

HoughLayout FullLayout(std::int32_t radius) noexcept {
    HoughLayout layout;
    layout.radius = radius;
    layout.nDist = 2 * radius + 1;
    for (std::int32_t a = 0; a < kAngleRows; ++a) {
        layout.first[a] = 0;
        layout.end[a] = layout.nDist;
        // The offset is taken before the row's own cells are counted, so each row starts where the
        // one before ended. Radius 100 gives rows of 201 cells.
        layout.offset[a] = layout.cells;
        layout.cells += std::uint64_t(layout.nDist);
    }
    return layout;
}

double VoteHough(const GradientField& field, HoughAccumulator accumulator) noexcept {
    const std::int32_t m = kMagnitudeMargin;
    const std::int32_t cols = field.magnitude.cols, rows = field.magnitude.rows;
    double total = 0.0;
    for (std::int32_t y = m; y < rows - m; ++y) {
        const double* gxRow = field.gradientX.row(y);
        const double* gyRow = field.gradientY.row(y);
        const double* mRow = field.magnitude.row(y);
        for (std::int32_t x = m; x < cols - m; ++x) {
            const double weight = mRow[x];
            // Written as a negation so that a NaN weight is skipped too. In a flat field every
            // magnitude equals the mean of 0, so nothing votes and the total is 0.
            if (!(weight > field.meanMagnitude)) continue;
            const VoteCell cell = VoteCellOf(x, y, gxRow[x], gyRow[x]);
            // rho is signed; adding the radius turns it into a column. With radius 100, rho -100
            // falls in column 0 and rho 100 in column 200.
            AddVote(accumulator, cell.angleRow, cell.rho + accumulator.radius(), weight);
            total += weight;
        }
    }
    return total;
}

double VoteHough(const GradientField& field, View<double> accumulator) noexcept {
    // Inverts nDist = 2R + 1: 201 columns give radius 100. The column count must be odd and the
    // rows packed without gaps, or the layout's offsets would not match the view. The accumulator
    // holds a pointer to this local layout, so it must not outlive the call.
    const HoughLayout layout = FullLayout((accumulator.cols - 1) / 2);
    return VoteHough(field, HoughAccumulator{accumulator.data, &layout});
}

double PeakWindowSum(View<const double> accumulator, std::int32_t angle, std::int32_t column) noexcept {
    const HoughLayout layout = FullLayout((accumulator.cols - 1) / 2);
    // HoughAccumulator takes a pointer to mutable cells, so the const is cast away; this form
    // relies on the library's PeakWindowSum only reading them.
    return PeakWindowSum(HoughAccumulator{const_cast<double*>(accumulator.data), &layout}, angle, column);
}

void SuppressPeak(View<double> accumulator, std::int32_t angle, std::int32_t column) noexcept {
    const HoughLayout layout = FullLayout((accumulator.cols - 1) / 2);
    // Works on the caller's cells in place, through the same layout as the vote, so angle and
    // column mean the same cell in both.
    SuppressPeak(HoughAccumulator{accumulator.data, &layout}, angle, column);
}

CandidateList FindBorderCandidates(View<double> accumulator, std::int32_t cols, std::int32_t rows, double totalVote,
                                   StorageSource& storage) noexcept {
    const HoughLayout layout = FullLayout((accumulator.cols - 1) / 2);
    // The cells are passed without a copy, so whatever the search changes in them stays changed
    // for the caller.
    return FindBorderCandidates(HoughAccumulator{accumulator.data, &layout}, cols, rows, totalVote, storage);
}

}  // namespace quorvel
