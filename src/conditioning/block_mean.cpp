#include "conditioning/block_mean.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "common/vector_path.h"

namespace quorvel {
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

}  // namespace quorvel
