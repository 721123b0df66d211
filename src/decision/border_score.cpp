// The border score: the rectangle's pixel sum plus 100 times the edge energy
// along three of its sides and the traced line.
#include "decision/border_score.h"

#include <algorithm>
#include <cmath>

#include "common/bands.h"
#include "common/numeric.h"
#include "common/vector_lanes.h"

namespace quorvel {
namespace {

// Each numerator is stored to a double before the division, as written.
std::int32_t Trace(Side side, double sinA, double cosA, double distance, std::int32_t at, std::int32_t cols,
                   std::int32_t rows) noexcept {
    const double t = double(at);
    double numerator;
    double denominator;
    std::int32_t limit;
    // Solves the line's equation for the coordinate across the walk: a column for right and left,
    // a row for top and bottom. At 180 degrees and distance 40 the left case gives (0 - 40) / -1 =
    // 40, so the minus sign cancels the negative cosine; the bottom case does the same with the
    // sine. Within the scored bands the denominator stays close to 1 or -1, so the division cannot
    // blow up.
    switch (side) {
        case Side::Right:
            numerator = t * sinA + distance;
            denominator = cosA;
            limit = cols;
            break;
        case Side::Top:
            numerator = t * cosA + distance;
            denominator = sinA;
            limit = rows;
            break;
        case Side::Left:
            numerator = t * sinA - distance;
            denominator = cosA;
            limit = cols;
            break;
        case Side::Bottom:
            numerator = t * cosA - distance;
            denominator = sinA;
            limit = rows;
            break;
        default:
            return at;
    }
    const std::int32_t v = RoundHalfAway(numerator / denominator);
    // With 100 columns, 103 becomes 99 and -2 becomes 0. The limit must be at least 1, as
    // std::clamp needs its bounds in order.
    return std::clamp(v, 0, limit - 1);
}

}  // namespace

// Goes through the same Trace as BorderScore, with the same sine and cosine of the whole-degree
// angle, so it reports the coordinate the score reads.
std::int32_t TracedCoordinate(std::int32_t angle, std::int32_t distance, std::int32_t at, std::int32_t cols,
                              std::int32_t rows) noexcept {
    const Band* band = ScoredBand(angle);
    if (band == nullptr) return at;
    const double a = Radians(double(angle));
    return Trace(band->side, std::sin(a), std::cos(a), double(distance), at, cols, rows);
}

namespace {

// The bodies use std::min and ImageView but include nothing themselves, so the headers above have
// to come first.
#define QUORVEL_PATH_BODIES "decision/border_paths.h"
#include "common/foreach_path.h"

bool IsEmpty(const CropRect& r) noexcept { return r.right <= r.left || r.bottom <= r.top; }

}  // namespace

std::uint64_t SampleSum(ImageView image, std::int32_t x0, std::int32_t x1, std::int32_t y0, std::int32_t y1,
                        VectorPath path) noexcept {
    return QUORVEL_ON_PATH(path, RegionSum)(image, x0, x1, y0, y1);
}

std::int64_t CountAbove(ImageView image, std::int32_t x0, std::int32_t x1, std::int32_t y0, std::int32_t y1,
                        std::uint16_t level, VectorPath path) noexcept {
    return QUORVEL_ON_PATH(path, RegionCountAbove)(image, x0, x1, y0, y1, level);
}

std::uint64_t PixelSum(ImageView workImage, const CropRect& rect, VectorPath path) noexcept {
    return SampleSum(workImage, rect.left, rect.right, rect.top, rect.bottom, path);
}

// The remembered sum is tied to the rectangle but not to the image, so one object must serve a
// single image whose samples do not change between calls.
std::uint64_t PixelSums::Of(ImageView image, const CropRect& rect) noexcept {
    const CropRect& last = rect_;
    const int moved = int(rect.left != last.left) + int(rect.right != last.right) + int(rect.top != last.top) +
                      int(rect.bottom != last.bottom);
    std::uint64_t sum;
    // An empty rectangle rules out the shortcut because its borders may be crossed. From left 10,
    // right 5 (sum 0) to right 20, the strip would be columns 5 to 19, while the new rectangle
    // holds just 10 to 19.
    if (!known_ || moved > 1 || IsEmpty(rect) || IsEmpty(last)) {
        sum = PixelSum(image, rect, path_);
    } else if (rect.right != last.right) {
        // The other three borders are equal here, so the strip has the full height of both
        // rectangles. Moving right from 200 to 203 adds columns 200 to 202; moving it back
        // subtracts the same three.
        sum = rect.right > last.right ? sum_ + SampleSum(image, last.right, rect.right, rect.top, rect.bottom, path_)
                                      : sum_ - SampleSum(image, rect.right, last.right, rect.top, rect.bottom, path_);
    } else if (rect.left != last.left) {
        sum = rect.left < last.left ? sum_ + SampleSum(image, rect.left, last.left, rect.top, rect.bottom, path_)
                                    : sum_ - SampleSum(image, last.left, rect.left, rect.top, rect.bottom, path_);
    } else if (rect.bottom != last.bottom) {
        sum = rect.bottom > last.bottom
                  ? sum_ + SampleSum(image, rect.left, rect.right, last.bottom, rect.bottom, path_)
                  : sum_ - SampleSum(image, rect.left, rect.right, rect.bottom, last.bottom, path_);
    } else if (rect.top != last.top) {
        sum = rect.top < last.top ? sum_ + SampleSum(image, rect.left, rect.right, rect.top, last.top, path_)
                                  : sum_ - SampleSum(image, rect.left, rect.right, last.top, rect.top, path_);
    } else {
        sum = sum_;
    }
    // Stored after a full sum as well as after a strip, so the next call compares with the
    // rectangle just scored.
    known_ = true;
    rect_ = rect;
    sum_ = sum;
    return sum;
}

double BorderScore(ImageView workImage, const MagnitudeField& magnitude, const CropRect& rect,
                   const BorderCandidate& line, PixelSums* sums) noexcept {
    const std::int32_t left = rect.left, top = rect.top, right = rect.right, bottom = rect.bottom;
    // Without `sums` the full sum runs on the widest path available; with it, on the path the
    // object was built with. The number is the same.
    const std::uint64_t pixelSum = sums != nullptr ? sums->Of(workImage, rect) : PixelSum(workImage, rect);

    // The energy is summed one value at a time, in the order of the sides and
    // of the line, as written.
    double energy = 0.0;
    auto add = [&](std::int32_t x, std::int32_t y) {
        const double m = magnitude.At(x, y);
        energy += m * m;
    };
    auto column = [&](std::int32_t x) {
        for (std::int32_t y = top; y < bottom; ++y) add(x, y);
    };
    // Both branches add the squares from left to right, so the order of the floating-point
    // additions does not depend on where the magnitudes come from.
    auto row = [&](std::int32_t y) {
        if (magnitude.plane.data != nullptr) {
            for (std::int32_t x = left; x < right; ++x) add(x, y);
            return;
        }
        // A row is worked off in pieces that fit this stack buffer, so a wide rectangle needs no
        // allocation.
        double values[kMagnitudeChunk];
        for (std::int32_t x0 = left; x0 < right; x0 += kMagnitudeChunk) {
            const std::int32_t n = std::min(kMagnitudeChunk, right - x0);
            MagnitudeRow(magnitude.image, y, x0, n, values);
            for (std::int32_t i = 0; i < n; ++i) energy += values[i] * values[i];
        }
    };

    const Band* band = ScoredBand(line.angle);
    // The energy is still 0 at this point, so the score is the pixel sum alone.
    if (band == nullptr) return 100.0 * energy + double(pixelSum);

    // The three sides first, each from its lower end, then the line itself.
    switch (band->side) {
        // Each case leaves out the side that the line replaces. The order within a case matters:
        // floating-point sums round differently when reordered, which could change the score's
        // last bits. A corner shared by a row and a column, such as (left, top) here, is added by
        // both.
        case Side::Right:
            column(left);
            row(top);
            row(bottom);
            break;
        case Side::Top:
            row(bottom);
            column(left);
            column(right);
            break;
        case Side::Left:
            row(top);
            row(bottom);
            column(right);
            break;
        case Side::Bottom:
            row(top);
            column(left);
            column(right);
            break;
    }
    const double a = Radians(double(line.angle));
    const double sinA = std::sin(a);
    const double cosA = std::cos(a);
    const double distance = double(line.distance);
    const std::int32_t cols = workImage.cols, rows = workImage.rows;
    // The walk follows the side being replaced: along x for a horizontal band, where Trace yields
    // the row, otherwise along y, where it yields the column. Like the sides, it stops before
    // right or bottom.
    if (band->horizontal) {
        for (std::int32_t x = left; x < right; ++x) add(x, Trace(band->side, sinA, cosA, distance, x, cols, rows));
    } else {
        for (std::int32_t y = top; y < bottom; ++y) add(Trace(band->side, sinA, cosA, distance, y, cols, rows), y);
    }
    // An energy of 2.5 and a pixel sum of 1000 score 1250.
    return 100.0 * energy + double(pixelSum);
}

}  // namespace quorvel
