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

namespace quorvel {

Buffer<std::uint16_t> ReduceByBlockMean(const std::uint16_t* image, std::int32_t width,
                                        std::int32_t height, std::int32_t block,
                                        StorageSource& storage = DefaultStorage());

}  // namespace quorvel

#endif
