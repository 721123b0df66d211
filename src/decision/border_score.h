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
#include "common/gradient.h"
#include "common/vector_path.h"

namespace quorvel {

// The samples of columns x0..x1-1 and rows y0..y1-1 (0 when either range is
// empty), and how many of them are greater than `level`, on `path`, one this
// processor runs; every path gives the same numbers.
std::uint64_t SampleSum(ImageView image, std::int32_t x0, std::int32_t x1, std::int32_t y0, std::int32_t y1,
                        VectorPath path) noexcept;
std::int64_t CountAbove(ImageView image, std::int32_t x0, std::int32_t x1, std::int32_t y0, std::int32_t y1,
                        std::uint16_t level, VectorPath path) noexcept;

// S of a rectangle: the samples of rows top..bottom-1 and columns
// left..right-1, an integer (exact in a double: fewer than 2^29 samples).
std::uint64_t PixelSum(ImageView workImage, const CropRect& rect, VectorPath path = BestVectorPath()) noexcept;

// S for the rectangles that a selection pass scores in turn, most of which
// differ from the one before in one border only: S is then the last S plus or
// minus the strip between that border's two positions. The sums are integers,
// so this is the same S as PixelSum's.
class PixelSums {
public:
    explicit PixelSums(VectorPath path = BestVectorPath()) noexcept : path_(path) {}
    std::uint64_t Of(ImageView workImage, const CropRect& rect) noexcept;

private:
    VectorPath path_;
    bool known_ = false;
    CropRect rect_{};
    std::uint64_t sum_ = 0;
};

// The magnitudes come from a plane, or are recomputed from workImage where the
// caller holds none (the detector itself). `sums`, when given, forms S.
double BorderScore(ImageView workImage, const MagnitudeField& magnitude, const CropRect& rect,
                   const BorderCandidate& line, PixelSums* sums = nullptr) noexcept;

// The column (right and left bands) or row (top and bottom bands) that the
// line's trace reads at row or column `at`, after the clamp; `at` itself when
// the angle is in no band.
std::int32_t TracedCoordinate(std::int32_t angle, std::int32_t distance, std::int32_t at, std::int32_t cols,
                              std::int32_t rows) noexcept;

}  // namespace quorvel

#endif
