// The vote: each strong edge pixel adds its magnitude to the one line through
// it across its gradient.
#include "detection/hough.h"

#include <cmath>
#include <cstddef>

#include "common/limits.h"
#include "common/numeric.h"

namespace quorvel {

std::int32_t HoughRadius(std::int32_t cols, std::int32_t rows) noexcept {
    const std::int64_t s = std::int64_t(cols) * cols + std::int64_t(rows) * rows;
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
    return {RoundHalfAway(theta) % kAngleRows, rho};
}

double VoteHough(const GradientField& field, std::int32_t radius, View<double> accumulator) noexcept {
    const std::int32_t m = kMagnitudeMargin;
    const std::int32_t cols = field.magnitude.cols, rows = field.magnitude.rows;
    double total = 0.0;
    for (std::int32_t y = m; y < rows - m; ++y) {
        const double* gxRow = field.gradientX.row(y);
        const double* gyRow = field.gradientY.row(y);
        const double* mRow = field.magnitude.row(y);
        for (std::int32_t x = m; x < cols - m; ++x) {
            const double weight = mRow[x];
            if (!(weight > field.meanMagnitude)) continue;
            const VoteCell cell = VoteCellOf(x, y, gxRow[x], gyRow[x]);
            accumulator.at(cell.rho + radius, cell.angleRow) += weight;
            total += weight;
        }
    }
    return total;
}

}  // namespace quorvel
