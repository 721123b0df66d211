// Kernel filter: in-place integer-kernel filtering capped at 4095.
//
// FilterByKernel replaces every sample that has a full kernel window (the first
// and last kernelHeight/2 rows and kernelWidth/2 columns keep their values) by
// the weighted sum of the unfiltered window divided by `divisor`, truncated and
// capped at 4095. All windows read a working copy, so the order of writing does
// not matter. If the copy cannot be obtained the image is left unchanged. A
// negative quotient (possible only with negative weights) is stored as 0; a
// divisor of 0 or a kernel size below 1 leaves the image unchanged.
#ifndef QUORVEL_CONDITIONING_KERNEL_FILTER_H
#define QUORVEL_CONDITIONING_KERNEL_FILTER_H

#include <cstdint>

#include "common/storage.h"
#include "common/vector_path.h"

namespace quorvel {

// The pipeline's kernel: nine weights 1, divisor 9.0.
bool IsMeanKernel3x3(const std::int32_t* kernel, std::int32_t kernelWidth, std::int32_t kernelHeight,
                     double divisor) noexcept;

// One row of the 3 x 3 mean: out[x] for x in 1..cols-2 is the sum of the nine
// unfiltered samples around column x of the rows above, same and below,
// divided by 9 and truncated, capped at 4095; out[0] and out[cols-1] keep
// same[0] and same[cols-1]. The integer quotient is the truncated double
// quotient sum / 9.0 for every sum of nine 16-bit samples: sum / 9 is never
// closer than 1/9 below a whole number, far beyond the rounding of a double.
// withinScale says that no sample exceeds 4095 (a tone-mapped image): the sums
// then fit 16 bits and are formed in 16-bit lanes.
void MeanFilterRow3x3(const std::uint16_t* above, const std::uint16_t* same, const std::uint16_t* below,
                      std::int32_t cols, std::uint16_t* out, bool withinScale = false) noexcept;
// The same on the given vector path (one this processor runs); every path
// gives the same row.
void MeanFilterRow3x3(const std::uint16_t* above, const std::uint16_t* same, const std::uint16_t* below,
                      std::int32_t cols, std::uint16_t* out, bool withinScale, VectorPath path) noexcept;

void FilterByKernel(std::uint16_t* image, std::int32_t cols, std::int32_t rows, const std::int32_t* kernel,
                    std::int32_t kernelWidth, std::int32_t kernelHeight, double divisor,
                    StorageSource& storage = DefaultStorage());

}  // namespace quorvel

#endif
