/*
 * Scores a crop rectangle with one side replaced by a candidate line: the pixel sum inside the
 * rectangle plus 100 times the squared gradient magnitude along its border. The candidate's angle
 * selects a band, and the band decides which three sides are read straight and whether the fourth
 * is traced row by row or column by column. The scorer and the single-coordinate entry point share
 * the tracing code, so both land on the same samples.
 */
#include "reference/decision/border_score.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "reference/detection/round_half_away.h"

namespace quorvel_ref {
namespace {

enum class Band { None, Right, Top, Left, Bottom };

Band BandOf(std::int32_t angle) noexcept {
    if ((angle >= 0 && angle < 10) || (angle >= 355 && angle < 360)) return Band::Right;
    if (angle >= 85 && angle < 95) return Band::Top;
    if (angle >= 175 && angle < 185) return Band::Left;
    if (angle >= 265 && angle < 275) return Band::Bottom;
    return Band::None;
}

struct Plane {
    const double* values;
    std::size_t stride;
    double Energy(std::int32_t x, std::int32_t y) const noexcept {
        const double m = values[std::size_t(y) * stride + std::size_t(x)];
        return m * m;
    }
};

// Each numerator is stored to a double before the division, as written.
std::int32_t Trace(Band band, double sinA, double cosA, double distance, std::int32_t at, std::int32_t cols,
                   std::int32_t rows) noexcept {
    const double t = double(at);
    double numerator;
    double denominator;
    std::int32_t limit;
    // Solves x*cosA - y*sinA = rho, the relation used for voting, for the coordinate across the
    // band. Rho is +distance for right and bottom and -distance for left and top, hence the signs.
    // At angle 5, distance 700 and row 100: (100*0.0872 + 700) / 0.9962 = 711.4, so column 711.
    switch (band) {
        case Band::Right: numerator = t * sinA + distance; denominator = cosA; limit = cols; break;
        case Band::Top: numerator = t * cosA + distance; denominator = sinA; limit = rows; break;
        case Band::Left: numerator = t * sinA - distance; denominator = cosA; limit = cols; break;
        case Band::Bottom: numerator = t * cosA - distance; denominator = sinA; limit = rows; break;
        default: return at;
    }
    const std::int32_t v = RoundHalfAway(numerator / denominator);
    // A tilted line can leave the image; it is then read along the edge. The limit must be at
    // least 1 for the clamp range to be valid.
    return std::clamp(v, 0, limit - 1);
}

}  // namespace

// An angle outside the four bands returns `at` unchanged and unclamped.
std::int32_t TracedCoordinate(std::int32_t angle, std::int32_t distance, std::int32_t at, std::int32_t cols,
                              std::int32_t rows) noexcept {
    const double a = Radians(double(angle));
    return Trace(BandOf(angle), std::sin(a), std::cos(a), double(distance), at, cols, rows);
}

double BorderScore(const std::uint16_t* workImage, const double* magnitude, std::int32_t left,
                   std::int32_t top, std::int32_t right, std::int32_t bottom, std::int32_t cols,
                   std::int32_t rows, const BorderCandidate& line) noexcept {
    const std::size_t stride = std::size_t(cols);
    // Fewer than 2^29 samples of at most 16 bits: the sum is exact in 53 bits,
    // so integer arithmetic gives the double sum of any order.
    std::uint64_t pixelSum = 0;
    for (std::int32_t y = top; y < bottom; ++y) {
        const std::uint16_t* row = workImage + std::size_t(y) * stride;
        for (std::int32_t x = left; x < right; ++x) pixelSum += row[x];
    }

    const Plane plane{magnitude, stride};
    // One running double takes all the terms, so reordering the calls below can change the last
    // bits of the score.
    double energy = 0.0;
    // Sides are half open along their length, yet column(right) and row(bottom) read the index
    // just past the summed pixels, so both must still lie inside the image.
    auto column = [&](std::int32_t x) {
        for (std::int32_t y = top; y < bottom; ++y) energy += plane.Energy(x, y);
    };
    auto row = [&](std::int32_t y) {
        for (std::int32_t x = left; x < right; ++x) energy += plane.Energy(x, y);
    };

    const Band band = BandOf(line.angle);
    const double a = Radians(double(line.angle));
    const double sinA = std::sin(a);
    const double cosA = std::cos(a);
    const double distance = double(line.distance);
    // The three sides first, each from its lower end, then the line itself.
    switch (band) {
        case Band::Right: column(left); row(top); row(bottom); break;
        case Band::Top: row(bottom); column(left); column(right); break;
        case Band::Left: row(top); row(bottom); column(right); break;
        case Band::Bottom: row(top); column(left); column(right); break;
        // Without a band no energy is added and the score is the pixel sum alone.
        case Band::None: break;
    }
    if (band == Band::Right || band == Band::Left) {
        for (std::int32_t y = top; y < bottom; ++y)
            energy += plane.Energy(Trace(band, sinA, cosA, distance, y, cols, rows), y);
    } else if (band == Band::Top || band == Band::Bottom) {
        for (std::int32_t x = left; x < right; ++x)
            energy += plane.Energy(x, Trace(band, sinA, cosA, distance, x, cols, rows));
    }
    return 100.0 * energy + double(pixelSum);
}

}  // namespace quorvel_ref
