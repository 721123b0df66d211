// Magnitudes of a stretch of one row, for the stages that read many in a row.
#include "common/gradient.h"

#include <algorithm>

namespace quorvel {

void MagnitudeRow(ImageView image, std::int32_t y, std::int32_t x0, std::int32_t n, double* out) noexcept {
    std::fill_n(out, n, 0.0);
    if (y < kMagnitudeMargin || y >= image.rows - kMagnitudeMargin) return;
    const std::int32_t lo = std::max(x0, kMagnitudeMargin);
    const std::int32_t hi = std::min(x0 + n, image.cols - kMagnitudeMargin);
    if (lo >= hi) return;
    std::int32_t gx[kMagnitudeChunk], gy[kMagnitudeChunk];
    SobelRow<std::int32_t>(image, y, lo, hi - lo, gx, gy);
    double* dst = out + (lo - x0);
    for (std::int32_t i = 0; i < hi - lo; ++i) dst[i] = std::sqrt(SquareSum(gx[i], gy[i]));
}

}  // namespace quorvel
