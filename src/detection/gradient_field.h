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

// The greatest whole number s with sqrt(s) <= mean: since the square root is
// correctly rounded and so never decreases, sqrt(s) > mean exactly when s is
// greater, for every whole s. A pixel votes, its magnitude strictly greater
// than the mean, exactly when its square sum gx^2 + gy^2 is greater than this.
double LargestSquareSumNotAbove(double mean) noexcept;

// LargestSquareSumNotAbove(MeanMagnitude(image)), the same number, found from
// a sum of the window's magnitudes in another order, whose additions overlap,
// with a bound on how far it can lie from the scan-order sum: where the bound
// leaves one number possible, that is the result; otherwise the scan-order
// mean decides. The vote needs nothing else of the mean.
double VoteSquareSumBound(ImageView image, bool narrowGradients, VectorPath path) noexcept;

}  // namespace quorvel

#endif
