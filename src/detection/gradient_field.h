// Gradient field: the Sobel gradients of the working image and their magnitude,
// the first phase of the detector.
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
#ifndef QUORVEL_DETECTION_GRADIENT_FIELD_H
#define QUORVEL_DETECTION_GRADIENT_FIELD_H

#include <cstdint>

#include "common/geometry.h"
#include "common/vector_path.h"

namespace quorvel {

using Kernel3x3 = std::int32_t[9];

extern const Kernel3x3 kSobelHorizontal;  // fills gradientX: positive where it brightens to the right
extern const Kernel3x3 kSobelVertical;    // fills gradientY: positive where it brightens upward

void Convolve3x3(ImageView source, View<double> plane, const Kernel3x3& kernel) noexcept;

double ComputeMagnitude(PlaneView gradientX, PlaneView gradientY, View<double> magnitude) noexcept;

// The same mean, with the gradients and magnitudes formed row by row from the
// working image (common/gradient.h) instead of read from planes: the detector's
// form, which keeps no planes.
double MeanMagnitude(ImageView image) noexcept;
// The same when the caller knows FitsNarrowGradients(image) already, on the
// given vector path (which must be one this processor runs); every path gives
// the same result.
double MeanMagnitude(ImageView image, bool narrowGradients, VectorPath path) noexcept;

// The three planes and the mean magnitude, as the vote and the border score
// read them.
struct GradientField {
    PlaneView gradientX;
    PlaneView gradientY;
    PlaneView magnitude;
    double meanMagnitude = 0.0;
};

}  // namespace quorvel

#endif
