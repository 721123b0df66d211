#include "conditioning/kernel_filter.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "common/vector_path.h"

namespace quorvel {

namespace {

// T holds a column sum and a window sum: std::uint16_t for samples of at most
// 4095 (9 x 4095 < 65536), std::uint32_t for any.
template <typename T>
QUORVEL_PATH_INLINE void MeanFilterInteriorBody(const std::uint16_t* above, const std::uint16_t* same,
                                                const std::uint16_t* below, std::int32_t cols,
                                                std::uint16_t* out) noexcept {
    // Column sums first, then three neighbouring ones: integers, in any order.
    constexpr std::int32_t kChunk = 512;
    T column[kChunk + 2];
    for (std::int32_t x0 = 1; x0 < cols - 1; x0 += kChunk) {
        const std::int32_t n = std::min(kChunk, cols - 1 - x0);
        for (std::int32_t i = 0; i < n + 2; ++i) {
            const std::int32_t x = x0 - 1 + i;
            column[i] = T(T(above[x]) + T(same[x]) + T(below[x]));
        }
        for (std::int32_t i = 0; i < n; ++i) {
            const T q = T(T(column[i] + column[i + 1] + column[i + 2]) / 9);
            out[x0 + i] = std::uint16_t(q < 4095 ? q : 4095);
        }
    }
}

template <typename T>
void MeanFilterInteriorBaseline(const std::uint16_t* above, const std::uint16_t* same, const std::uint16_t* below,
                                std::int32_t cols, std::uint16_t* out) noexcept {
    MeanFilterInteriorBody<T>(above, same, below, cols, out);
}

template <typename T>
QUORVEL_TARGET_AVX2 void MeanFilterInteriorAvx2(const std::uint16_t* above, const std::uint16_t* same,
                                                const std::uint16_t* below, std::int32_t cols,
                                                std::uint16_t* out) noexcept {
    MeanFilterInteriorBody<T>(above, same, below, cols, out);
}

template <typename T>
QUORVEL_TARGET_AVX512 void MeanFilterInteriorAvx512(const std::uint16_t* above, const std::uint16_t* same,
                                                    const std::uint16_t* below, std::int32_t cols,
                                                    std::uint16_t* out) noexcept {
    MeanFilterInteriorBody<T>(above, same, below, cols, out);
}

template <typename T>
void MeanFilterInterior(const std::uint16_t* above, const std::uint16_t* same, const std::uint16_t* below,
                        std::int32_t cols, std::uint16_t* out, VectorPath path) noexcept {
    if (path == VectorPath::Avx512 && QUORVEL_HAS_AVX2_PATH) {
        MeanFilterInteriorAvx512<T>(above, same, below, cols, out);
    } else if (path == VectorPath::Avx2 && QUORVEL_HAS_AVX2_PATH) {
        MeanFilterInteriorAvx2<T>(above, same, below, cols, out);
    } else {
        MeanFilterInteriorBaseline<T>(above, same, below, cols, out);
    }
}

}  // namespace

void MeanFilterRow3x3(const std::uint16_t* above, const std::uint16_t* same, const std::uint16_t* below,
                      std::int32_t cols, std::uint16_t* out, bool withinScale) noexcept {
    MeanFilterRow3x3(above, same, below, cols, out, withinScale, BestVectorPath());
}

void MeanFilterRow3x3(const std::uint16_t* above, const std::uint16_t* same, const std::uint16_t* below,
                      std::int32_t cols, std::uint16_t* out, bool withinScale, VectorPath path) noexcept {
    if (cols <= 0) return;
    out[0] = same[0];
    if (cols == 1) return;
    out[cols - 1] = same[cols - 1];
    if (withinScale) {
        MeanFilterInterior<std::uint16_t>(above, same, below, cols, out, path);
    } else {
        MeanFilterInterior<std::uint32_t>(above, same, below, cols, out, path);
    }
}

}  // namespace quorvel
