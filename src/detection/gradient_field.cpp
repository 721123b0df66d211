// Sobel convolution and gradient magnitude over plain planes.
#include "detection/gradient_field.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "common/gradient.h"
#include "common/limits.h"
#include "common/vector_path.h"

namespace quorvel {

const Kernel3x3 kSobelHorizontal = {-1, 0, 1, -2, 0, 2, -1, 0, 1};
const Kernel3x3 kSobelVertical = {1, 2, 1, 0, 0, 0, -1, -2, -1};

void Convolve3x3(ImageView source, View<double> plane, const Kernel3x3& kernel) noexcept {
    const std::int32_t k0 = kernel[0], k1 = kernel[1], k2 = kernel[2];
    const std::int32_t k3 = kernel[3], k4 = kernel[4], k5 = kernel[5];
    const std::int32_t k6 = kernel[6], k7 = kernel[7], k8 = kernel[8];
    for (std::int32_t y = 5; y < source.rows - 4; ++y) {
        const std::uint16_t* above = source.row(y - 1);
        const std::uint16_t* same = source.row(y);
        const std::uint16_t* below = source.row(y + 1);
        double* out = plane.row(y);
        for (std::int32_t x = 5; x < source.cols - 4; ++x) {
            // Integer arithmetic: the order of the nine terms does not matter.
            const std::int32_t sum = k0 * above[x - 1] + k1 * above[x] + k2 * above[x + 1] + k3 * same[x - 1] +
                                     k4 * same[x] + k5 * same[x + 1] + k6 * below[x - 1] + k7 * below[x] +
                                     k8 * below[x + 1];
            out[x] = double(sum);
        }
    }
}

double ComputeMagnitude(PlaneView gradientX, PlaneView gradientY, View<double> magnitude) noexcept {
    const std::int32_t m = kMagnitudeMargin;
    const std::int32_t cols = magnitude.cols, rows = magnitude.rows;
    if (cols <= 2 * m || rows <= 2 * m) return 0.0;
    double sum = 0.0;
    for (std::int32_t y = m; y < rows - m; ++y) {
        const double* gxRow = gradientX.row(y);
        const double* gyRow = gradientY.row(y);
        double* out = magnitude.row(y);
        for (std::int32_t x = m; x < cols - m; ++x) {
            const double gx = gxRow[x];
            const double gy = gyRow[x];
            out[x] = std::sqrt(gx * gx + gy * gy);
            sum += out[x];
        }
    }
    const std::int32_t n = (rows - 2 * m) * (cols - 2 * m);
    return sum / double(n);
}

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

double MeanMagnitude(ImageView image) noexcept {
    return MeanMagnitude(image, FitsNarrowGradients(image), BestVectorPath());
}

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
