// The mean gradient magnitude of the working image's window, in scan order.
#include "detection/gradient_field.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "common/gradient.h"
#include "common/limits.h"
#include "common/vector_path.h"

namespace quorvel {

namespace {

template <typename G>
QUORVEL_PATH_INLINE double WindowMagnitudeSumBody(ImageView image) noexcept {
    const std::int32_t m = kMagnitudeMargin;
    const std::int32_t cols = image.cols, rows = image.rows;
    G gx[kMagnitudeChunk], gy[kMagnitudeChunk];
    double squares[kMagnitudeChunk];
    double sum = 0.0;
    for (std::int32_t y = m; y < rows - m; ++y) {
        for (std::int32_t x0 = m; x0 < cols - m; x0 += kMagnitudeChunk) {
            const std::int32_t n = std::min(kMagnitudeChunk, cols - m - x0);
            SobelRow<G>(image, y, x0, n, gx, gy);
            if constexpr (sizeof(G) == 2) {
                for (std::int32_t i = 0; i < n; ++i) squares[i] = double(NarrowSquareSum(gx[i], gy[i]));
            } else {
                for (std::int32_t i = 0; i < n; ++i) squares[i] = SquareSum(gx[i], gy[i]);
            }
            // One term at a time, in scan order; the square roots overlap the
            // chain of additions.
            for (std::int32_t i = 0; i < n; ++i) sum += std::sqrt(squares[i]);
        }
    }
    return sum;
}

template <typename G>
double WindowMagnitudeSum(ImageView image) noexcept {
    return WindowMagnitudeSumBody<G>(image);
}

template <typename G>
QUORVEL_TARGET_AVX2 double WindowMagnitudeSumAvx2(ImageView image) noexcept {
    return WindowMagnitudeSumBody<G>(image);
}

template <typename G>
QUORVEL_TARGET_AVX512 double WindowMagnitudeSumAvx512(ImageView image) noexcept {
    return WindowMagnitudeSumBody<G>(image);
}

}  // namespace

double MeanMagnitude(ImageView image, bool narrowGradients, VectorPath path) noexcept {
    const std::int32_t m = kMagnitudeMargin;
    if (image.cols <= 2 * m || image.rows <= 2 * m) return 0.0;
    double sum;
    if (path == VectorPath::Avx512 && QUORVEL_HAS_AVX2_PATH)
        sum = narrowGradients ? WindowMagnitudeSumAvx512<std::int16_t>(image)
                              : WindowMagnitudeSumAvx512<std::int32_t>(image);
    else if (path == VectorPath::Avx2 && QUORVEL_HAS_AVX2_PATH)
        sum =
            narrowGradients ? WindowMagnitudeSumAvx2<std::int16_t>(image) : WindowMagnitudeSumAvx2<std::int32_t>(image);
    else
        sum = narrowGradients ? WindowMagnitudeSum<std::int16_t>(image) : WindowMagnitudeSum<std::int32_t>(image);
    const std::int32_t n = (image.rows - 2 * m) * (image.cols - 2 * m);
    return sum / double(n);
}

}  // namespace quorvel
