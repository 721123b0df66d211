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

namespace quorvel {

void FilterByKernel(std::uint16_t* image, std::int32_t cols, std::int32_t rows,
                    const std::int32_t* kernel, std::int32_t kernelWidth, std::int32_t kernelHeight,
                    double divisor, StorageSource& storage = DefaultStorage());

}  // namespace quorvel

#endif
