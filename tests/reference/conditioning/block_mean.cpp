#include "reference/conditioning/block_mean.h"

#include <algorithm>
#include <cstddef>

namespace quorvel_ref {
namespace {

// The sums are integers, so the order in which a block's samples are added does
// not matter: each output row is formed a chunk at a time, one input row after
// another, which vectorises. kBlock is the block size when known at compile
// time (the pipeline's 2), or 0 to use `block`.
template <std::int32_t kBlock>
void ReduceRows(const std::uint16_t* image, std::int32_t width, std::int32_t cols, std::int32_t rows,
                std::int32_t block, std::uint16_t* out) {
    const std::int32_t b = kBlock != 0 ? kBlock : block;
    const std::uint64_t area = std::uint64_t(std::int64_t(b) * b);
    const std::size_t stride = std::size_t(width);
    constexpr std::int32_t kChunk = 256;
    std::uint64_t sums[kChunk];
    for (std::int32_t y = 0; y < rows; ++y) {
        for (std::int32_t x0 = 0; x0 < cols; x0 += kChunk) {
            const std::int32_t n = std::min(kChunk, cols - x0);
            std::fill_n(sums, n, std::uint64_t{0});
            for (std::int32_t r = 0; r < b; ++r) {
                const std::uint16_t* src = image + (std::size_t(y) * std::size_t(b) + std::size_t(r)) * stride +
                                           std::size_t(x0) * std::size_t(b);
                for (std::int32_t i = 0; i < n; ++i) {
                    std::uint64_t s = 0;
                    for (std::int32_t c = 0; c < b; ++c) s += src[std::size_t(i) * std::size_t(b) + std::size_t(c)];
                    sums[i] += s;
                }
            }
            std::uint16_t* dst = out + std::size_t(y) * std::size_t(cols) + std::size_t(x0);
            for (std::int32_t i = 0; i < n; ++i) dst[i] = std::uint16_t(sums[i] / area);
        }
    }
}

}  // namespace

Buffer<std::uint16_t> ReduceByBlockMean(const std::uint16_t* image, std::int32_t width,
                                        std::int32_t height, std::int32_t block,
                                        StorageSource& storage) {
    if (width < 0 || height < 0 || block < 1) return {};
    const std::int32_t cols = width / block;
    const std::int32_t rows = height / block;
    Buffer<std::uint16_t> out(storage, std::uint64_t(cols) * std::uint64_t(rows));
    if (!out) return out;
    if (block == 2) {
        ReduceRows<2>(image, width, cols, rows, block, out.get());
    } else {
        ReduceRows<0>(image, width, cols, rows, block, out.get());
    }
    return out;
}

}  // namespace quorvel_ref
