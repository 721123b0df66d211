// Gradient field: the mean Sobel gradient magnitude of the working image, the
// first phase of the detector.
//
// MeanMagnitude is the mean of sqrt(gx*gx + gy*gy) over the window
// 30 <= x < cols-30, 30 <= y < rows-30, summed one term at a time in scan
// order; 0 when the window is empty. The gradients and magnitudes are formed
// row by row from the working image (common/gradient.h); no plane is kept.
#ifndef QUORVEL_DETECTION_GRADIENT_FIELD_H
#define QUORVEL_DETECTION_GRADIENT_FIELD_H

#include <cstdint>

#include "common/geometry.h"
#include "common/vector_path.h"

namespace quorvel {

// True when every sample is at most kNarrowSampleLimit (common/gradient.h), so
// that the gradients fit 16 bits.
bool FitsNarrowGradients(ImageView image, VectorPath path) noexcept;

// narrowGradients is FitsNarrowGradients(image) and `path` one this processor
// runs; every path gives the same result.
double MeanMagnitude(ImageView image, bool narrowGradients, VectorPath path) noexcept;

}  // namespace quorvel

#endif
