// Magnitudes of a stretch of one row, for the stages that read many in a row.
#include "common/gradient.h"

#include <algorithm>

#include "common/vector_path.h"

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

namespace {

QUORVEL_PATH_INLINE std::uint16_t LargestSampleBody(ImageView image) noexcept {
    std::uint16_t top = 0;
    for (std::int32_t y = 0; y < image.rows; ++y) {
        const std::uint16_t* row = image.row(y);
        for (std::int32_t x = 0; x < image.cols; ++x) top = std::max(top, row[x]);
    }
    return top;
}

std::uint16_t LargestSample(ImageView image) noexcept { return LargestSampleBody(image); }

// The baseline has no unsigned 16-bit maximum instruction; AVX2 has.
QUORVEL_TARGET_AVX2 std::uint16_t LargestSampleAvx2(ImageView image) noexcept { return LargestSampleBody(image); }

}  // namespace

bool FitsNarrowGradients(ImageView image) noexcept {
    const std::uint16_t top = Avx2Available() ? LargestSampleAvx2(image) : LargestSample(image);
    return top <= kNarrowSampleLimit;
}

}  // namespace quorvel
