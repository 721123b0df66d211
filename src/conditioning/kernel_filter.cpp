#include "conditioning/kernel_filter.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "common/vector_path.h"

namespace quorvel {

bool IsMeanKernel3x3(const std::int32_t* kernel, std::int32_t kernelWidth, std::int32_t kernelHeight,
                     double divisor) noexcept {
    if (kernelWidth != 3 || kernelHeight != 3 || divisor != 9.0) return false;
    for (int i = 0; i < 9; ++i)
        if (kernel[i] != 1) return false;
    return true;
}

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

void FilterByKernel(std::uint16_t* image, std::int32_t cols, std::int32_t rows, const std::int32_t* kernel,
                    std::int32_t kernelWidth, std::int32_t kernelHeight, double divisor, StorageSource& storage) {
    if (cols <= 0 || rows <= 0 || kernelWidth < 1 || kernelHeight < 1 || divisor == 0.0) return;
    const std::size_t count = std::size_t(cols) * std::size_t(rows);
    Buffer<std::uint16_t> copy(storage, count);
    if (!copy) return;
    std::memcpy(copy.get(), image, count * sizeof(std::uint16_t));

    if (IsMeanKernel3x3(kernel, kernelWidth, kernelHeight, divisor)) {
        const std::size_t stride = std::size_t(cols);
        for (std::int32_t y = 1; y < rows - 1; ++y) {
            const std::uint16_t* same = copy.get() + std::size_t(y) * stride;
            MeanFilterRow3x3(same - stride, same, same + stride, cols, image + std::size_t(y) * stride);
        }
        return;
    }

    const std::int32_t hw = kernelWidth / 2;
    const std::int32_t hh = kernelHeight / 2;
    const std::size_t stride = std::size_t(cols);
    // Each output row is formed in chunks: every sum gains its products in the
    // same kernel order as a sample-by-sample loop would add them, so the result
    // is identical, but the chunk's sums are independent and vectorise.
    constexpr std::int32_t kChunk = 256;
    double sums[kChunk];
    for (std::int32_t y = hh; y < rows - hh; ++y) {
        for (std::int32_t x0 = hw; x0 < cols - hw; x0 += kChunk) {
            const std::int32_t n = std::min(kChunk, cols - hw - x0);
            std::fill_n(sums, n, 0.0);
            for (std::int32_t r = 0; r < kernelHeight; ++r) {
                const std::uint16_t* src = copy.get() + std::size_t(y - hh + r) * stride + std::size_t(x0 - hw);
                const std::int32_t* weights = kernel + std::size_t(r) * std::size_t(kernelWidth);
                for (std::int32_t c = 0; c < kernelWidth; ++c) {
                    const std::int32_t w = weights[c];
                    for (std::int32_t i = 0; i < n; ++i) sums[i] += double(std::int32_t(src[c + i]) * w);
                }
            }
            std::uint16_t* out = image + std::size_t(y) * stride + std::size_t(x0);
            for (std::int32_t i = 0; i < n; ++i) {
                const double q = sums[i] / divisor;
                // Negative quotients (and NaN) have no tone; the top of the scale caps.
                out[i] = !(q > 0.0) ? std::uint16_t(0) : q >= 4095.0 ? std::uint16_t(4095) : std::uint16_t(q);
            }
        }
    }
}

}  // namespace quorvel
