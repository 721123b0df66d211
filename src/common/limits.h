// The library's fixed sizes and limits, named once for the stages, the tool and
// the bindings.
#ifndef QUORVEL_COMMON_LIMITS_H
#define QUORVEL_COMMON_LIMITS_H

#include <cstdint>

namespace quorvel {

// No storage request of this many elements or more is granted, on any
// platform, so that a size one build could allocate never gives another build a
// different result. The working image (width/2 x height/2) is refused at this
// size before any work.
constexpr std::uint64_t kMaxElements = std::uint64_t{1} << 29;

// The default rectangle lies this many working-image pixels inside each edge,
// and the magnitude window leaves out a frame of the same width.
constexpr std::int32_t kDefaultInset = 30;
constexpr std::int32_t kMagnitudeMargin = 30;

// The smallest caller width or height for which the default rectangle is not
// empty: the working size must exceed twice the inset.
constexpr std::int32_t kMinUsableSize = 2 * (2 * kDefaultInset + 1);

// Angle rows of the Hough accumulator: one per whole degree.
constexpr std::int32_t kAngleRows = 360;

}  // namespace quorvel

#endif
