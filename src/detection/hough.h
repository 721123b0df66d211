// Hough accumulator: gradient-weighted voting over 360 one-degree angles, the
// second phase of the detector.
//
// The accumulator has 360 rows (the angle a of a line's normal) by nDist = 2R+1
// columns (the signed distance rho = column - R). Cell (a, c) stands for the
// points (x, y) with x*cos(a) - y*sin(a) = c - R, y growing downward; at 0 the
// brighter side is on the left (a right border), at 90 below (top), at 180 on
// the right (left border), at 270 above (bottom).
//
// VoteHough scans the magnitude window in scan order; every pixel whose
// magnitude is strictly greater than the mean adds its magnitude to one cell and
// to the returned total, both in scan order. The accumulator must be zeroed by
// the caller.
#ifndef QUORVEL_DETECTION_HOUGH_H
#define QUORVEL_DETECTION_HOUGH_H

#include <cstdint>

#include "common/geometry.h"
#include "detection/gradient_field.h"

namespace quorvel {

// R = RoundHalfAway(sqrt(cols^2 + rows^2)), the square sum formed in 64 bits.
std::int32_t HoughRadius(std::int32_t cols, std::int32_t rows) noexcept;

// The direction in degrees in which the image grows darker, 0 to 360, by the
// four quadrant cases; gx and gy must not both be 0.
double GradientAngle(double gx, double gy) noexcept;

// The accumulator cell (angle row, signed distance) of a voting pixel.
struct VoteCell {
    std::int32_t angleRow;
    std::int32_t rho;
};
VoteCell VoteCellOf(std::int32_t x, std::int32_t y, double gx, double gy) noexcept;

// `accumulator` is 360 rows of nDist = 2 * radius + 1 cells.
double VoteHough(const GradientField& field, std::int32_t radius, View<double> accumulator) noexcept;

}  // namespace quorvel

#endif
