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

// The scan-order sum S adds the n magnitudes m_i (correctly rounded square
// roots, the same doubles on every path) with T their exact sum; the spread sum
// F adds d_i, the single-precision square roots of the square sums rounded to
// single precision. The rounding of the square sum (relative 2^-24) moves its
// root by at most 2^-25 relative, the root's own rounding adds 2^-24 and m_i
// is within 2^-53 of the exact root, so |d_i - m_i| <= e m_i with
// e < 0.7501 * 2^-23 and all terms are nonnegative. Any order of adding n
// nonnegative terms leaves its sum within g of their exact sum, relative,
// g = (n - 1) u / (1 - (n - 1) u), u = 2^-53 (adding a sum's starting 0 is
// exact); with n below 2^29, n u < 2^-24 and g < 1.0000001 n u. So
// |S - F| <= (2 g + e) T (1 + 2 g + 2 e) and T <= F (1 + 2 e + 2 g): less than
// (2.0001 n u + 0.7502 * 2^-23) F. The bounds below are (4 n u + 2^-23) F
// away from F, which leaves more than 2^-26 F for the rounding of their own
// few operations (under 4 u F). So lo <= S <= hi, and as a correctly rounded
// division never decreases when its dividend grows, the mean S / n lies
// between lo / n and hi / n; LargestSquareSumNotAbove never decreases either,
// so where it gives one value at both ends, that is its value at the mean.
// The bounds lie about 1.2e-7 of the mean apart, and neighbouring magnitudes
// sqrt(s) and sqrt(s + 1) about 1 / (2 mean): so for a mean near 100 about one
// image in two hundred leaves the scan-order sum to decide.
double VoteSquareSumBound(ImageView image, bool narrowGradients, VectorPath path) noexcept {
    const std::int32_t m = kMagnitudeMargin;
    if (image.cols <= 2 * m || image.rows <= 2 * m) return LargestSquareSumNotAbove(0.0);
    const double spread = narrowGradients ? QUORVEL_ON_PATH(path, SpreadMagnitudeSum<std::int16_t>)(image)
                                          : QUORVEL_ON_PATH(path, SpreadMagnitudeSum<std::int32_t>)(image);
    const std::int32_t n = (image.rows - 2 * m) * (image.cols - 2 * m);
    const double margin = (4.0 * double(n) * 0x1p-53 + 0x1p-23) * spread;
    const double lo = LargestSquareSumNotAbove((spread - margin) / double(n));
    const double hi = LargestSquareSumNotAbove((spread + margin) / double(n));
    if (lo == hi) return lo;
    return LargestSquareSumNotAbove(MeanMagnitude(image, narrowGradients, path));
}

}  // namespace quorvel
