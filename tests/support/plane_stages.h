// The stages in their general forms, over whole planes and for any kernel or
// block size, which the pipeline itself never runs: it forms the gradients row
// by row and keeps no plane, stores only the accumulator cells the candidate
// search reads, and reduces and smooths with its fixed 2 x 2 block and 3 x 3
// mean, a row at a time. The tests compare these forms with the frozen
// reference stage by stage; where the pipeline has the same step (the 2 x 2
// row, the 3 x 3 mean row, the vote cell, the candidate search) they run the
// library's own.
#ifndef QUORVEL_TESTS_SUPPORT_PLANE_STAGES_H
#define QUORVEL_TESTS_SUPPORT_PLANE_STAGES_H

#include <cstdint>

#include "common/geometry.h"
#include "common/storage.h"
#include "common/vector_path.h"
#include "detection/border_candidates.h"
#include "detection/hough.h"

namespace quorvel {

// ---- Conditioning ---------------------------------------------------------

// The smoothing kernel of the pipeline: nine weights 1, divided by 9.
extern const std::int32_t kMeanKernel3x3[9];

// Divides `image` (width x height samples, row-major) into block x block
// squares and returns a new cols x rows image, cols = width / block and
// rows = height / block, each sample the truncated mean of its block. The last
// width % block columns and height % block rows are never read. A result of
// zero samples is valid (non-null). Returns nullptr when the storage cannot be
// obtained, or when width or height is negative or block is below 1. Block 2
// runs the pipeline's row on `path`.
Buffer<std::uint16_t> ReduceByBlockMean(const std::uint16_t* image, std::int32_t width, std::int32_t height,
                                        std::int32_t block, StorageSource& storage = DefaultStorage(),
                                        VectorPath path = BestVectorPath());

// The pipeline's kernel: nine weights 1, divisor 9.0.
bool IsMeanKernel3x3(const std::int32_t* kernel, std::int32_t kernelWidth, std::int32_t kernelHeight,
                     double divisor) noexcept;

// Replaces every sample that has a full kernel window (the first and last
// kernelHeight/2 rows and kernelWidth/2 columns keep their values) by the
// weighted sum of the unfiltered window divided by `divisor`, truncated and
// capped at 4095. All windows read a working copy, so the order of writing
// does not matter. If the copy cannot be obtained the image is left unchanged.
// A negative quotient (possible only with negative weights) is stored as 0; a
// divisor of 0 or a kernel size below 1 leaves the image unchanged. The mean
// kernel runs the pipeline's row on `path`.
void FilterByKernel(std::uint16_t* image, std::int32_t cols, std::int32_t rows, const std::int32_t* kernel,
                    std::int32_t kernelWidth, std::int32_t kernelHeight, double divisor,
                    StorageSource& storage = DefaultStorage(), VectorPath path = BestVectorPath());

// ---- Gradient planes ------------------------------------------------------

using Kernel3x3 = std::int32_t[9];

extern const Kernel3x3 kSobelHorizontal;  // fills gradientX: positive where it brightens to the right
extern const Kernel3x3 kSobelVertical;    // fills gradientY: positive where it brightens upward

// plane(x, y) = sum of kernel[r*3+c] * source(x+c-1, y+r-1) for rows and
// columns 5 to n-5 inclusive (five untouched edge rows or columns at the top
// and left, four at the bottom and right) and no other cell; the weights are
// applied as stored, not mirrored, in 32-bit integer arithmetic.
void Convolve3x3(ImageView source, View<double> plane, const Kernel3x3& kernel) noexcept;

// Fills magnitude = sqrt(gx*gx + gy*gy) inside the window 30 <= x < cols-30,
// 30 <= y < rows-30 (other cells are left as they are) and returns the mean
// over that window, summed one term at a time in scan order; 0 when the
// window is empty.
double ComputeMagnitude(PlaneView gradientX, PlaneView gradientY, View<double> magnitude) noexcept;

// The three planes and the mean magnitude.
struct GradientField {
    PlaneView gradientX;
    PlaneView gradientY;
    PlaneView magnitude;
    double meanMagnitude = 0.0;
};

// ---- The accumulator over every cell --------------------------------------

// Every cell of every row of a 360 x (2 * radius + 1) accumulator.
HoughLayout FullLayout(std::int32_t radius) noexcept;

// The vote over filled planes, with the library's vote cell (VoteCellOf):
// each pixel of the window whose magnitude is strictly greater than the mean
// adds it to its cell and to the returned total, in scan order.
double VoteHough(const GradientField& field, HoughAccumulator accumulator) noexcept;
// The same into a whole accumulator of 360 rows of nDist = 2R + 1 cells (its
// cols).
double VoteHough(const GradientField& field, View<double> accumulator) noexcept;

// The library's candidate search, peak window and suppression over a whole
// accumulator of 360 rows of nDist cells (its cols).
double PeakWindowSum(View<const double> accumulator, std::int32_t angle, std::int32_t column) noexcept;
void SuppressPeak(View<double> accumulator, std::int32_t angle, std::int32_t column) noexcept;
CandidateList FindBorderCandidates(View<double> accumulator, std::int32_t cols, std::int32_t rows, double totalVote,
                                   StorageSource& storage = DefaultStorage()) noexcept;

}  // namespace quorvel

#endif
