// Block-mean reduction: the half-scale working image.
//
// ReduceByBlockMean divides `image` (width x height samples, row-major) into
// block x block squares and returns a new cols x rows image, cols = width / block
// and rows = height / block, each sample the truncated mean of its block. The
// last width % block columns and height % block rows are never read. A result of
// zero samples is valid (non-null). Returns nullptr when the storage cannot be
// obtained, or when width or height is negative or block is below 1; the result
// is released through the same StorageSource.
#ifndef QUORVEL_CONDITIONING_BLOCK_MEAN_H
#define QUORVEL_CONDITIONING_BLOCK_MEAN_H

#include <cstdint>

#include "common/storage.h"
#include "common/vector_path.h"

namespace quorvel {

// One output row of the pipeline's 2 x 2 reduction: out[x] is the truncated
// mean of top[2x], top[2x+1], bottom[2x], bottom[2x+1], for x below cols.
void ReduceRowByBlockMean2(const std::uint16_t* top, const std::uint16_t* bottom, std::int32_t cols,
                           std::uint16_t* out) noexcept;
// The same on the given vector path (one this processor runs); every path
// gives the same row.
void ReduceRowByBlockMean2(const std::uint16_t* top, const std::uint16_t* bottom, std::int32_t cols, std::uint16_t* out,
                           VectorPath path) noexcept;

Buffer<std::uint16_t> ReduceByBlockMean(const std::uint16_t* image, std::int32_t width, std::int32_t height,
                                        std::int32_t block, StorageSource& storage = DefaultStorage());

}  // namespace quorvel

#endif
