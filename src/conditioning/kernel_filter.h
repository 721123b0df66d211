// Kernel filter: the pipeline's 3 x 3 mean, capped at 4095, a row at a time
// (the pipeline runs it row by row with the other conditioning stages, over
// row buffers that hold the unfiltered rows).
#ifndef QUORVEL_CONDITIONING_KERNEL_FILTER_H
#define QUORVEL_CONDITIONING_KERNEL_FILTER_H

#include <cstdint>

#include "common/vector_path.h"

namespace quorvel {

// One row of the 3 x 3 mean: out[x] for x in 1..cols-2 is the sum of the nine
// unfiltered samples around column x of the rows above, same and below,
// divided by 9 and truncated, capped at 4095; out[0] and out[cols-1] keep
// same[0] and same[cols-1]. The integer quotient is the truncated double
// quotient sum / 9.0 for every sum of nine 16-bit samples: sum / 9 is never
// closer than 1/9 below a whole number, far beyond the rounding of a double.
// withinScale says that no sample exceeds 4095 (a tone-mapped image): the sums
// then fit 16 bits and are formed in 16-bit lanes. `path` is one this
// processor runs; every path gives the same row.
void MeanFilterRow3x3(const std::uint16_t* above, const std::uint16_t* same, const std::uint16_t* below,
                      std::int32_t cols, std::uint16_t* out, bool withinScale, VectorPath path) noexcept;

}  // namespace quorvel

#endif
