// The gradient field's loops, compiled once per vector path (see
// common/foreach_path.h); no include guard, on purpose.
namespace QUORVEL_PATH_NAMESPACE {

// The largest sample. (The baseline has no unsigned 16-bit maximum
// instruction; AVX2 has.)
std::uint16_t LargestSample(ImageView image) noexcept {
    std::uint16_t top = 0;
    for (std::int32_t y = 0; y < image.rows; ++y) {
        const std::uint16_t* row = image.row(y);
        for (std::int32_t x = 0; x < image.cols; ++x) top = std::max(top, row[x]);
    }
    return top;
}

// The window's gradients of type G (see SobelRow), a stretch of one row at a
// time in scan order: each(gx, gy, n).
template <typename G, typename Each>
inline void ForWindowStretches(ImageView image, Each&& each) noexcept {
    const std::int32_t m = kMagnitudeMargin;
    const std::int32_t cols = image.cols, rows = image.rows;
    G gx[kMagnitudeChunk], gy[kMagnitudeChunk];
    for (std::int32_t y = m; y < rows - m; ++y) {
        for (std::int32_t x0 = m; x0 < cols - m; x0 += kMagnitudeChunk) {
            const std::int32_t n = std::min(kMagnitudeChunk, cols - m - x0);
            SobelRow<G>(image, y, x0, n, gx, gy);
            each(gx, gy, n);
        }
    }
}

// The sum of the window's magnitudes in scan order, with gradients of type G.
template <typename G>
double WindowMagnitudeSum(ImageView image) noexcept {
    double squares[kMagnitudeChunk];
    double sum = 0.0;
    ForWindowStretches<G>(image, [&](const G* gx, const G* gy, std::int32_t n) {
        if constexpr (sizeof(G) == 2) {
            for (std::int32_t i = 0; i < n; ++i) squares[i] = double(NarrowSquareSum(gx[i], gy[i]));
        } else {
            for (std::int32_t i = 0; i < n; ++i) squares[i] = SquareSum(gx[i], gy[i]);
        }
        // One term at a time, in scan order; the square roots overlap the
        // chain of additions.
        for (std::int32_t i = 0; i < n; ++i) sum += std::sqrt(squares[i]);
    });
    return sum;
}

// The window's magnitudes, each rounded to single precision (whose square
// root is cheaper), summed in kSpreadSums double sums at once, the pixels of
// each stretch dealt out to them in turn, each sum in order, and the sums
// added at the end: an approximation of WindowMagnitudeSum whose additions
// overlap (the bound on its error is in gradient_field.cpp).
template <typename G>
double SpreadMagnitudeSum(ImageView image) noexcept {
    float magnitudes[kMagnitudeChunk];
    double sums[kSpreadSums] = {};
    ForWindowStretches<G>(image, [&](const G* gx, const G* gy, std::int32_t n) {
        if constexpr (sizeof(G) == 2) {
            for (std::int32_t i = 0; i < n; ++i) magnitudes[i] = std::sqrt(float(NarrowSquareSum(gx[i], gy[i])));
        } else {
            for (std::int32_t i = 0; i < n; ++i) magnitudes[i] = std::sqrt(float(SquareSum(gx[i], gy[i])));
        }
        std::int32_t i = 0;
        for (; i + kSpreadSums <= n; i += kSpreadSums)
            for (std::int32_t j = 0; j < kSpreadSums; ++j) sums[j] += double(magnitudes[i + j]);
        for (std::int32_t j = 0; i < n; ++i, ++j) sums[j] += double(magnitudes[i]);
    });
    double sum = 0.0;
    for (std::int32_t j = 0; j < kSpreadSums; ++j) sum += sums[j];
    return sum;
}

}  // namespace QUORVEL_PATH_NAMESPACE
