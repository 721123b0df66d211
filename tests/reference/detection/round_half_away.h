// RoundHalfAway: the rounding that every coordinate of the detector uses.
//
// Halves go away from zero (2.5 -> 3, -2.5 -> -3, -0.5 -> -1); the function is
// symmetric about 0 and never decreases. The difference from the truncated value
// is formed and compared with 0.5 in double precision, which is not the same as
// std::round for every input near a half, so it is written out here. The
// argument must lie within the 32-bit range; every caller's does.
#ifndef QUORVEL_REFERENCE_DETECTION_ROUND_HALF_AWAY_H
#define QUORVEL_REFERENCE_DETECTION_ROUND_HALF_AWAY_H

#include <cstdint>

namespace quorvel_ref {

inline std::int32_t RoundHalfAway(double v) noexcept {
    const std::int32_t t = static_cast<std::int32_t>(v);
    if (v > 0.0) return (v - double(t) >= 0.5) ? t + 1 : t;
    return (double(t) - v >= 0.5) ? t - 1 : t;
}

// Degrees to radians with the detector's constant, the product first.
constexpr double kPi = 3.1415926;
inline double Radians(double degrees) noexcept { return degrees * kPi / 180.0; }

}  // namespace quorvel_ref

#endif
