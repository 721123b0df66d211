// Gradient field: Sobel gradients and their magnitude.
//
// Convolve3x3 writes plane(x, y) = sum of kernel[r*3+c] * source(x+c-1, y+r-1)
// for rows and columns 5 to n-5 inclusive (five untouched edge rows or columns at
// the top and left, four at the bottom and right) and no other cell; the weights
// are applied as stored, not mirrored, in 32-bit integer arithmetic.
//
// ComputeMagnitude fills magnitude = sqrt(gx*gx + gy*gy) inside the window
// 30 <= x < cols-30, 30 <= y < rows-30 (other cells are left as they are, which
// the detector has zeroed) and returns the mean over that window, summed one term
// at a time in scan order; 0 when the window is empty.
#ifndef QUORVEL_REFERENCE_DETECTION_GRADIENT_FIELD_H
#define QUORVEL_REFERENCE_DETECTION_GRADIENT_FIELD_H

#include <cstdint>

namespace quorvel_ref {

using Kernel3x3 = std::int32_t[9];

extern const Kernel3x3 kSobelHorizontal;  // fills gradientX: positive where it brightens to the right
extern const Kernel3x3 kSobelVertical;    // fills gradientY: positive where it brightens upward

// The frame, in samples, left out of the magnitude window on every side.
constexpr std::int32_t kMagnitudeMargin = 30;

void Convolve3x3(const std::uint16_t* source, std::int32_t cols, std::int32_t rows, double* plane,
                 const Kernel3x3& kernel) noexcept;

double ComputeMagnitude(const double* gradientX, const double* gradientY, std::int32_t cols,
                        std::int32_t rows, double* magnitude) noexcept;

}  // namespace quorvel_ref

#endif
