// The numeric helpers every stage shares: the detector's rounding and its
// degree conversion.
//
// RoundHalfAway: halves go away from zero (2.5 -> 3, -2.5 -> -3, -0.5 -> -1);
// the function is symmetric about 0 and never decreases. The difference from
// the truncated value is formed and compared with 0.5 in double precision,
// which is not the same as std::round for every input near a half, so it is
// written out here. The argument must lie within the 32-bit range; every
// caller's does.
//
// Degrees become radians with the constant 3.1415926 exactly as written, not
// the full-precision pi: results near the axis angles depend on it.
#ifndef QUORVEL_COMMON_NUMERIC_H
#define QUORVEL_COMMON_NUMERIC_H

#include <cstdint>

namespace quorvel {

inline std::int32_t RoundHalfAway(double v) noexcept {
    const std::int32_t t = static_cast<std::int32_t>(v);
    if (v > 0.0) return (v - double(t) >= 0.5) ? t + 1 : t;
    return (double(t) - v >= 0.5) ? t - 1 : t;
}

constexpr double kPi = 3.1415926;

// Degrees to radians, the product first.
inline double Radians(double degrees) noexcept { return degrees * kPi / 180.0; }

}  // namespace quorvel

#endif
