#include "detection/gradient_field.h"

#include <cmath>
#include <cstddef>

namespace quorvel {

const Kernel3x3 kSobelHorizontal = {-1, 0, 1, -2, 0, 2, -1, 0, 1};
const Kernel3x3 kSobelVertical = {1, 2, 1, 0, 0, 0, -1, -2, -1};

void Convolve3x3(const std::uint16_t* source, std::int32_t cols, std::int32_t rows, double* plane,
                 const Kernel3x3& kernel) noexcept {
    const std::size_t stride = std::size_t(cols);
    for (std::int32_t y = 5; y < rows - 4; ++y) {
        for (std::int32_t x = 5; x < cols - 4; ++x) {
            std::int32_t sum = 0;
            for (std::int32_t r = 0; r < 3; ++r) {
                const std::uint16_t* src = source + std::size_t(y + r - 1) * stride + std::size_t(x - 1);
                for (std::int32_t c = 0; c < 3; ++c) sum += kernel[r * 3 + c] * std::int32_t(src[c]);
            }
            plane[std::size_t(y) * stride + std::size_t(x)] = double(sum);
        }
    }
}

double ComputeMagnitude(const double* gradientX, const double* gradientY, std::int32_t cols,
                        std::int32_t rows, double* magnitude) noexcept {
    const std::int32_t m = kMagnitudeMargin;
    if (cols <= 2 * m || rows <= 2 * m) return 0.0;
    const std::size_t stride = std::size_t(cols);
    double sum = 0.0;
    for (std::int32_t y = m; y < rows - m; ++y) {
        for (std::int32_t x = m; x < cols - m; ++x) {
            const std::size_t i = std::size_t(y) * stride + std::size_t(x);
            const double gx = gradientX[i];
            const double gy = gradientY[i];
            magnitude[i] = std::sqrt(gx * gx + gy * gy);
            sum += magnitude[i];
        }
    }
    const std::int32_t n = (rows - 2 * m) * (cols - 2 * m);
    return sum / double(n);
}

}  // namespace quorvel
