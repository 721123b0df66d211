// The Sobel gradient and its magnitude at any pixel of the working image, as the
// detector's vote and the border score both read them.
//
// The detector keeps no gradient or magnitude planes: a gradient is nine
// samples' integer sum, cheaper to form again than to store and read back, so
// every stage that needs one recomputes it from the working image.
//
// gx = (above[x+1] - above[x-1]) + 2 (same[x+1] - same[x-1]) + (below[x+1] - below[x-1])
// gy = (above[x-1] + 2 above[x] + above[x+1]) - (below[x-1] + 2 below[x] + below[x+1])
// which is the horizontal and the vertical Sobel kernel applied as stored; with
// samples of at most 16 bits |gx|, |gy| <= 262140, so the 32-bit sums are exact
// and gx^2 + gy^2 < 2^38 is exact in a double. The magnitude
// sqrt(double(gx) * gx + double(gy) * gy) is therefore the same double however
// and wherever it is formed (the square root is correctly rounded).
//
// Magnitudes exist only in the window 30 <= x < cols-30, 30 <= y < rows-30;
// everywhere else the magnitude reads as 0, as the detector defines it.
#ifndef QUORVEL_COMMON_GRADIENT_H
#define QUORVEL_COMMON_GRADIENT_H

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "common/geometry.h"
#include "common/limits.h"

namespace quorvel {

// Gradients of row y at columns x0 .. x0+n-1; the three rows y-1..y+1 and the
// columns x0-1 .. x0+n must lie inside the image. G is std::int32_t for any
// image, or std::int16_t where every sample is at most kNarrowSampleLimit:
// then |gx|, |gy| <= 4 x 8191 fit 16 bits, and the sums, formed in 16-bit
// lanes, are the same integers.
constexpr std::uint16_t kNarrowSampleLimit = 8191;

template <typename G>
inline void SobelRow(ImageView image, std::int32_t y, std::int32_t x0, std::int32_t n, G* gx, G* gy) noexcept {
    const std::uint16_t* above = image.row(y - 1) + x0;
    const std::uint16_t* same = image.row(y) + x0;
    const std::uint16_t* below = image.row(y + 1) + x0;
    for (std::int32_t i = 0; i < n; ++i) {
        const G a0 = G(above[i - 1]), a1 = G(above[i]), a2 = G(above[i + 1]);
        const G b0 = G(below[i - 1]), b1 = G(below[i]), b2 = G(below[i + 1]);
        const G s0 = G(same[i - 1]), s2 = G(same[i + 1]);
        gx[i] = G((a2 - a0) + 2 * (s2 - s0) + (b2 - b0));
        gy[i] = G((a0 + 2 * a1 + a2) - (b0 + 2 * b1 + b2));
    }
}

// gx^2 + gy^2 as the exact double the magnitude is the square root of.
inline double SquareSum(std::int32_t gx, std::int32_t gy) noexcept {
    const double x = double(gx), y = double(gy);
    return x * x + y * y;
}

// The same from 16-bit gradients, exactly, in 32 bits: at most 2 x 32764^2 < 2^31.
inline std::int32_t NarrowSquareSum(std::int16_t gx, std::int16_t gy) noexcept {
    return std::int32_t(gx) * gx + std::int32_t(gy) * gy;
}

inline bool InMagnitudeWindow(std::int32_t cols, std::int32_t rows, std::int32_t x, std::int32_t y) noexcept {
    return x >= kMagnitudeMargin && x < cols - kMagnitudeMargin && y >= kMagnitudeMargin && y < rows - kMagnitudeMargin;
}

// The magnitude at (x, y): 0 outside the window.
inline double MagnitudeAt(ImageView image, std::int32_t x, std::int32_t y) noexcept {
    if (!InMagnitudeWindow(image.cols, image.rows, x, y)) return 0.0;
    std::int32_t gx, gy;
    SobelRow<std::int32_t>(image, y, x, 1, &gx, &gy);
    return std::sqrt(SquareSum(gx, gy));
}

// The magnitudes of row y at columns x0 .. x0+n-1, 0 outside the window; n at
// most kMagnitudeChunk.
constexpr std::int32_t kMagnitudeChunk = 256;
void MagnitudeRow(ImageView image, std::int32_t y, std::int32_t x0, std::int32_t n, double* out) noexcept;

// Where the border score reads magnitudes: a filled plane when the caller holds
// one, otherwise recomputed from the working image.
struct MagnitudeField {
    MagnitudeField(PlaneView p) noexcept : plane(p) {}  // NOLINT: a plane is a field
    explicit MagnitudeField(ImageView i) noexcept : image(i) {}

    PlaneView plane{};
    ImageView image{};

    double At(std::int32_t x, std::int32_t y) const noexcept {
        return plane.data != nullptr ? plane.at(x, y) : MagnitudeAt(image, x, y);
    }
};

}  // namespace quorvel

#endif
