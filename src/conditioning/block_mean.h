// Block-mean reduction: the half-scale working image, a row at a time (the
// pipeline runs it row by row with the other conditioning stages). The last
// column of an odd width and the last row of an odd height are never read.
#ifndef QUORVEL_CONDITIONING_BLOCK_MEAN_H
#define QUORVEL_CONDITIONING_BLOCK_MEAN_H

#include <cstdint>

#include "common/vector_path.h"

namespace quorvel {

// One output row of the pipeline's 2 x 2 reduction: out[x] is the truncated
// mean of top[2x], top[2x+1], bottom[2x], bottom[2x+1], for x below cols, on
// the given vector path (one this processor runs); every path gives the same
// row.
void ReduceRowByBlockMean2(const std::uint16_t* top, const std::uint16_t* bottom, std::int32_t cols, std::uint16_t* out,
                           VectorPath path) noexcept;

// The same row mapped through `table` (65536 entries, as ToneTableFor gives),
// out[x] = table[mean]; the row unmapped where the table is null.
void ReduceRowByBlockMean2(const std::uint16_t* top, const std::uint16_t* bottom, std::int32_t cols, std::uint16_t* out,
                           const std::uint16_t* table, VectorPath path) noexcept;

}  // namespace quorvel

#endif
