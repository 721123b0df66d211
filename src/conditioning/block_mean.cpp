#include "conditioning/block_mean.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "common/vector_path.h"

namespace quorvel {
namespace {

// Any block size. The sums are integers, so the order in which a block's
// samples are added does not matter: each output row is formed a chunk at a
// time, one input row after another, which vectorises.
void ReduceRows(const std::uint16_t* image, std::int32_t width, std::int32_t cols, std::int32_t rows,
                std::int32_t block, std::uint16_t* out) {
    const std::int32_t b = block;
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

namespace {

QUORVEL_PATH_INLINE void ReduceRow2Body(const std::uint16_t* top, const std::uint16_t* bottom, std::int32_t cols,
                                        std::uint16_t* out) noexcept {
    // Integer sums: any order gives the same mean. Each pair of neighbouring
    // samples is read as one 32-bit word and its halves added, which
    // vectorises without shuffles (whichever half holds which sample).
    for (std::int32_t x = 0; x < cols; ++x) {
        std::uint32_t a, b;
        std::memcpy(&a, top + 2 * x, sizeof a);
        std::memcpy(&b, bottom + 2 * x, sizeof b);
        const std::uint32_t sum = (a & 0xFFFFu) + (a >> 16) + (b & 0xFFFFu) + (b >> 16);
        out[x] = std::uint16_t(sum / 4);
    }
}

void ReduceRow2(const std::uint16_t* top, const std::uint16_t* bottom, std::int32_t cols, std::uint16_t* out) noexcept {
    ReduceRow2Body(top, bottom, cols, out);
}

QUORVEL_TARGET_AVX2 void ReduceRow2Avx2(const std::uint16_t* top, const std::uint16_t* bottom, std::int32_t cols,
                                        std::uint16_t* out) noexcept {
    ReduceRow2Body(top, bottom, cols, out);
}

QUORVEL_TARGET_AVX512 void ReduceRow2Avx512(const std::uint16_t* top, const std::uint16_t* bottom, std::int32_t cols,
                                            std::uint16_t* out) noexcept {
    ReduceRow2Body(top, bottom, cols, out);
}

}  // namespace

void ReduceRowByBlockMean2(const std::uint16_t* top, const std::uint16_t* bottom, std::int32_t cols,
                           std::uint16_t* out) noexcept {
    ReduceRowByBlockMean2(top, bottom, cols, out, BestVectorPath());
}

void ReduceRowByBlockMean2(const std::uint16_t* top, const std::uint16_t* bottom, std::int32_t cols, std::uint16_t* out,
                           VectorPath path) noexcept {
    if (path == VectorPath::Avx512 && QUORVEL_HAS_AVX2_PATH) {
        ReduceRow2Avx512(top, bottom, cols, out);
    } else if (path == VectorPath::Avx2 && QUORVEL_HAS_AVX2_PATH) {
        ReduceRow2Avx2(top, bottom, cols, out);
    } else {
        ReduceRow2(top, bottom, cols, out);
    }
}

Buffer<std::uint16_t> ReduceByBlockMean(const std::uint16_t* image, std::int32_t width, std::int32_t height,
                                        std::int32_t block, StorageSource& storage) {
    if (width < 0 || height < 0 || block < 1) return {};
    const std::int32_t cols = width / block;
    const std::int32_t rows = height / block;
    Buffer<std::uint16_t> out(storage, std::uint64_t(cols) * std::uint64_t(rows));
    if (!out) return out;
    if (block == 2) {
        const std::size_t stride = std::size_t(width);
        for (std::int32_t y = 0; y < rows; ++y) {
            const std::uint16_t* top = image + std::size_t(2 * y) * stride;
            ReduceRowByBlockMean2(top, top + stride, cols, out.get() + std::size_t(y) * std::size_t(cols));
        }
    } else {
        ReduceRows(image, width, cols, rows, block, out.get());
    }
    return out;
}

}  // namespace quorvel
