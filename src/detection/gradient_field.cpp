// The mean gradient magnitude of the working image's window, in scan order, on
// each vector path.
#include "detection/gradient_field.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "common/gradient.h"
#include "common/limits.h"
#include "common/vector_lanes.h"
#include "common/vector_path.h"

namespace quorvel {
namespace {

constexpr std::int32_t kSpreadSums = 32;

#define QUORVEL_PATH_BODIES "detection/gradient_field_paths.h"
#include "common/foreach_path.h"

}  // namespace

bool FitsNarrowGradients(ImageView image, VectorPath path) noexcept {
    return QUORVEL_ON_PATH(path, LargestSample)(image) <= kNarrowSampleLimit;
}

double MeanMagnitude(ImageView image, bool narrowGradients, VectorPath path) noexcept {
    const std::int32_t m = kMagnitudeMargin;
    if (image.cols <= 2 * m || image.rows <= 2 * m) return 0.0;
    const double sum = narrowGradients ? QUORVEL_ON_PATH(path, WindowMagnitudeSum<std::int16_t>)(image)
                                       : QUORVEL_ON_PATH(path, WindowMagnitudeSum<std::int32_t>)(image);
    const std::int32_t n = (image.rows - 2 * m) * (image.cols - 2 * m);
    return sum / double(n);
}

double LargestSquareSumNotAbove(double mean) noexcept {
    double s = std::floor(mean * mean);
    while (s >= 0.0 && std::sqrt(s) > mean) s -= 1.0;
    while (std::sqrt(s + 1.0) <= mean) s += 1.0;
    return s;
}

// The scan-order sum S and the spread sum F add the same n nonnegative terms
// (the same doubles: the square roots are correctly rounded on every path).
// Any order of adding n terms leaves its sum within g T of their exact sum T,
// g = (n - 1) u / (1 - (n - 1) u), u = 2^-53 (adding a sum's starting 0 is
// exact), and |S - F| <= 2 g T <= 2 g F / (1 - g). With n below 2^29,
// n u < 2^-24 and 2 g / (1 - g) < 2.000001 n u; the bounds below are 4 n u F
// away from F, which also covers the rounding of their own two operations
// (under 3 u F). So lo <= S <= hi, and as a correctly rounded division never
// decreases when its dividend grows, the mean S / n lies between lo / n and
// hi / n; LargestSquareSumNotAbove never decreases either, so where it gives
// one value at both ends, that is its value at the mean.
double VoteSquareSumBound(ImageView image, bool narrowGradients, VectorPath path) noexcept {
    const std::int32_t m = kMagnitudeMargin;
    if (image.cols <= 2 * m || image.rows <= 2 * m) return LargestSquareSumNotAbove(0.0);
    const double spread = narrowGradients ? QUORVEL_ON_PATH(path, SpreadMagnitudeSum<std::int16_t>)(image)
                                          : QUORVEL_ON_PATH(path, SpreadMagnitudeSum<std::int32_t>)(image);
    const std::int32_t n = (image.rows - 2 * m) * (image.cols - 2 * m);
    const double margin = 4.0 * double(n) * 0x1p-53 * spread;
    const double lo = LargestSquareSumNotAbove((spread - margin) / double(n));
    const double hi = LargestSquareSumNotAbove((spread + margin) / double(n));
    if (lo == hi) return lo;
    return LargestSquareSumNotAbove(MeanMagnitude(image, narrowGradients, path));
}

}  // namespace quorvel
