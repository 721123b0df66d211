// Border score: how well a crop rectangle and one border line fit the image.
//
// Score = 100 * E + S. S sums the samples of rows top..bottom-1 and columns
// left..right-1. E sums squared magnitudes along three sides of the rectangle
// (read on the coordinates themselves) and along the line, which stands in for
// the fourth side: the side of the band whose scored angles hold the line's
// angle (right 0-9 and 355-359, top 85-94, left 175-184, bottom 265-274); a line
// of any other angle adds no edge energy. The traced coordinate is clamped into
// the image on both sides.
//
// The caller keeps 0 <= left, right <= cols-1 and 0 <= top, bottom <= rows-1.
#ifndef QUORVEL_DECISION_BORDER_SCORE_H
#define QUORVEL_DECISION_BORDER_SCORE_H

#include <cstdint>

#include "common/candidate.h"
#include "common/geometry.h"

namespace quorvel {

double BorderScore(ImageView workImage, PlaneView magnitude, const CropRect& rect,
                   const BorderCandidate& line) noexcept;

// The column (right and left bands) or row (top and bottom bands) that the
// line's trace reads at row or column `at`, after the clamp; `at` itself when
// the angle is in no band.
std::int32_t TracedCoordinate(std::int32_t angle, std::int32_t distance, std::int32_t at,
                              std::int32_t cols, std::int32_t rows) noexcept;

}  // namespace quorvel

#endif
