/*
 * Lets each pixel with an above-average gradient vote for the line through it, weighted by its
 * gradient magnitude. The gradient gives an angle over the full circle, the angle and the pixel
 * position give a signed distance, and the two pick the accumulator cell. The sum of the votes is
 * returned so that a peak's strength can be judged relative to it.
 */
#include "reference/detection/hough.h"

#include <cmath>
#include <cstddef>

#include "reference/detection/gradient_field.h"
#include "reference/detection/round_half_away.h"

namespace quorvel_ref {

std::int32_t HoughRadius(std::int32_t cols, std::int32_t rows) noexcept {
    const std::int64_t s = std::int64_t(cols) * cols + std::int64_t(rows) * rows;
    // No pixel lies farther from the origin than the diagonal, so rho stays within -R to R and rho
    // + R is a valid column. A 300 x 400 image gives 500.
    return RoundHalfAway(std::sqrt(double(s)));
}

double GradientAngle(double gx, double gy) noexcept {
    // Each case is written as the quotient, the arc tangent, the product with
    // 180, the division by the constant and then the offset, in that order.
    if (gx < 0.0 && gy <= 0.0) return std::atan(gy / gx) * 180.0 / kPi;
    if (gx >= 0.0 && gy < 0.0) return std::atan(gy / (gx + 0.000001)) * 180.0 / kPi + 180.0;
    if (gx > 0.0 && gy >= 0.0) return std::atan(gy / gx) * 180.0 / kPi + 180.0;
    return std::atan(gy / (gx - 0.00001)) * 180.0 / kPi + 360.0;
}

VoteCell VoteCellOf(std::int32_t x, std::int32_t y, double gx, double gy) noexcept {
    const double theta = GradientAngle(gx, gy);
    const double thetaRad = Radians(theta);
    // The distance comes from the unrounded angle, not from its row.
    const std::int32_t rho = RoundHalfAway(double(x) * std::cos(thetaRad) - double(y) * std::sin(thetaRad));
    // An angle of 359.6 rounds to 360, which the remainder brings back to row 0.
    return {RoundHalfAway(theta) % kAngleRows, rho};
}

double VoteHough(const double* gradientX, const double* gradientY, const double* magnitude,
                 std::int32_t cols, std::int32_t rows, double meanMagnitude, std::int32_t radius,
                 std::int32_t nDist, double* accumulator) noexcept {
    const std::int32_t m = kMagnitudeMargin;
    const std::size_t stride = std::size_t(cols);
    double total = 0.0;
    for (std::int32_t y = m; y < rows - m; ++y) {
        for (std::int32_t x = m; x < cols - m; ++x) {
            const std::size_t i = std::size_t(y) * stride + std::size_t(x);
            const double weight = magnitude[i];
            // A weight equal to the mean does not vote, so a plane of zero magnitudes leaves the
            // total at 0.
            if (!(weight > meanMagnitude)) continue;
            const VoteCell cell = VoteCellOf(x, y, gradientX[i], gradientY[i]);
            accumulator[std::size_t(cell.angleRow) * std::size_t(nDist) + std::size_t(cell.rho + radius)] += weight;
            total += weight;
        }
    }
    return total;
}

}  // namespace quorvel_ref
