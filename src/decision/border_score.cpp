// The border score: the rectangle's pixel sum plus 100 times the edge energy
// along three of its sides and the traced line.
#include "decision/border_score.h"

#include <algorithm>
#include <cmath>

#include "common/bands.h"
#include "common/numeric.h"

namespace quorvel {
namespace {

// Each numerator is stored to a double before the division, as written.
std::int32_t Trace(Side side, double sinA, double cosA, double distance, std::int32_t at, std::int32_t cols,
                   std::int32_t rows) noexcept {
    const double t = double(at);
    double numerator;
    double denominator;
    std::int32_t limit;
    switch (side) {
        case Side::Right: numerator = t * sinA + distance; denominator = cosA; limit = cols; break;
        case Side::Top: numerator = t * cosA + distance; denominator = sinA; limit = rows; break;
        case Side::Left: numerator = t * sinA - distance; denominator = cosA; limit = cols; break;
        case Side::Bottom: numerator = t * cosA - distance; denominator = sinA; limit = rows; break;
        default: return at;
    }
    const std::int32_t v = RoundHalfAway(numerator / denominator);
    return std::clamp(v, 0, limit - 1);
}

}  // namespace

std::int32_t TracedCoordinate(std::int32_t angle, std::int32_t distance, std::int32_t at, std::int32_t cols,
                              std::int32_t rows) noexcept {
    const Band* band = ScoredBand(angle);
    if (band == nullptr) return at;
    const double a = Radians(double(angle));
    return Trace(band->side, std::sin(a), std::cos(a), double(distance), at, cols, rows);
}

double BorderScore(ImageView workImage, PlaneView magnitude, const CropRect& rect,
                   const BorderCandidate& line) noexcept {
    const std::int32_t left = rect.left, top = rect.top, right = rect.right, bottom = rect.bottom;
    // Fewer than 2^29 samples of at most 16 bits: the sum is exact in 53 bits,
    // so integer arithmetic gives the double sum of any order.
    std::uint64_t pixelSum = 0;
    for (std::int32_t y = top; y < bottom; ++y) {
        const std::uint16_t* row = workImage.row(y);
        for (std::int32_t x = left; x < right; ++x) pixelSum += row[x];
    }

    double energy = 0.0;
    auto add = [&](std::int32_t x, std::int32_t y) {
        const double m = magnitude.at(x, y);
        energy += m * m;
    };
    auto column = [&](std::int32_t x) {
        for (std::int32_t y = top; y < bottom; ++y) add(x, y);
    };
    auto row = [&](std::int32_t y) {
        for (std::int32_t x = left; x < right; ++x) add(x, y);
    };

    const Band* band = ScoredBand(line.angle);
    if (band == nullptr) return 100.0 * energy + double(pixelSum);

    // The three sides first, each from its lower end, then the line itself.
    switch (band->side) {
        case Side::Right: column(left); row(top); row(bottom); break;
        case Side::Top: row(bottom); column(left); column(right); break;
        case Side::Left: row(top); row(bottom); column(right); break;
        case Side::Bottom: row(top); column(left); column(right); break;
    }
    const double a = Radians(double(line.angle));
    const double sinA = std::sin(a);
    const double cosA = std::cos(a);
    const double distance = double(line.distance);
    const std::int32_t cols = workImage.cols, rows = workImage.rows;
    if (band->horizontal) {
        for (std::int32_t x = left; x < right; ++x) add(x, Trace(band->side, sinA, cosA, distance, x, cols, rows));
    } else {
        for (std::int32_t y = top; y < bottom; ++y) add(Trace(band->side, sinA, cosA, distance, y, cols, rows), y);
    }
    return 100.0 * energy + double(pixelSum);
}

}  // namespace quorvel
