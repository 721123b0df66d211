// Hough accumulator: gradient-weighted voting over 360 one-degree angles, the
// second phase of the detector.
//
// The accumulator has 360 rows (the angle a of a line's normal) by nDist = 2R+1
// columns (the signed distance rho = column - R). Cell (a, c) stands for the
// points (x, y) with x*cos(a) - y*sin(a) = c - R, y growing downward; at 0 the
// brighter side is on the left (a right border), at 90 below (top), at 180 on
// the right (left border), at 270 above (bottom).
//
// Only some cells can ever be read. The candidate search reads the band rows
// and, around a peak, the strength window (peak-5 .. peak+4, no wrap), and the
// suppression writes within peak-2 .. peak+2; so rows 0-13, 80-98, 170-188,
// 260-278 and 350-359 are all that the later phases see (kReadRows). Within a
// row, a vote can only reach the distances that the magnitude window's pixels
// have at that angle, about cols or rows wide instead of 2R+1. The detector
// stores just those cells (HoughLayout); every other cell of the accumulator
// is 0 for good and reads as 0. The layout carries R, computed once for the
// call.
//
// VoteHough scans the magnitude window in scan order; every pixel whose
// magnitude is strictly greater than the mean adds its magnitude to the
// returned total, and to its cell when the layout stores it, both in scan
// order. The stored cells must be zeroed by the caller.
#ifndef QUORVEL_DETECTION_HOUGH_H
#define QUORVEL_DETECTION_HOUGH_H

#include <cstdint>

#include "common/geometry.h"
#include "common/limits.h"
#include "common/vector_path.h"

namespace quorvel {

// R = RoundHalfAway(sqrt(cols^2 + rows^2)), the square sum formed in 64 bits.
std::int32_t HoughRadius(std::int32_t cols, std::int32_t rows) noexcept;

// True for the angle rows that the candidate search can read or write.
bool IsReadRow(std::int32_t angleRow) noexcept;

// Which cells of the 360 x nDist accumulator are stored, and where: row a holds
// columns first[a] .. end[a]-1 (none when they are equal), cell (a, c) at
// offset[a] + c - first[a] of the stored cells. Column c stands for the signed
// distance c - radius.
struct HoughLayout {
    std::int32_t radius = 0;
    std::int32_t nDist = 0;  // 2 * radius + 1
    std::int32_t first[kAngleRows];
    std::int32_t end[kAngleRows];
    std::uint64_t offset[kAngleRows];
    std::uint64_t cells = 0;  // stored cells in all

    // The cells that a cols x rows image's votes can reach in the rows the
    // candidate search reads.
    static HoughLayout ForImage(std::int32_t cols, std::int32_t rows) noexcept;
};

// The stored cells under a layout; a cell that is not stored reads as 0.
struct HoughAccumulator {
    double* cells = nullptr;
    const HoughLayout* layout = nullptr;

    std::int32_t radius() const noexcept { return layout->radius; }
    std::int32_t nDist() const noexcept { return layout->nDist; }
    std::int32_t first(std::int32_t a) const noexcept { return layout->first[a]; }
    std::int32_t end(std::int32_t a) const noexcept { return layout->end[a]; }
    // The stored cells of row a start here; index with c - first(a).
    double* row(std::int32_t a) const noexcept { return cells + layout->offset[a]; }
    double at(std::int32_t a, std::int32_t c) const noexcept {
        return c >= first(a) && c < end(a) ? row(a)[c - first(a)] : 0.0;
    }
};

// The direction in degrees in which the image grows darker, 0 to 360, by the
// four quadrant cases; gx and gy must not both be 0.
double GradientAngle(double gx, double gy) noexcept;

// The accumulator cell (angle row, signed distance) of a voting pixel, computed
// as written: arc tangent, cosine and sine.
struct VoteCell {
    std::int32_t angleRow;
    std::int32_t rho;
};
VoteCell VoteCellOf(std::int32_t x, std::int32_t y, double gx, double gy) noexcept;

// The same cell, formed faster: the angle row from the gradient quotient
// against tangent bounds and the distance from the quotient by square roots,
// each kept only where a proven error bound shows it equal to VoteCellOf's; an
// angle row that no later phase reads comes back as -1 with no distance.
// Exactly VoteCellOf's result otherwise, for every input. It is the vote's own
// computation for one voter, as the baseline path makes it.
VoteCell FastVoteCell(std::int32_t x, std::int32_t y, std::int32_t gx, std::int32_t gy) noexcept;

// The stored cell (row, column), or null when the layout does not store it.
inline double* CellAddress(HoughAccumulator accumulator, std::int32_t row, std::int32_t column) noexcept {
    if (column < accumulator.first(row) || column >= accumulator.end(row)) return nullptr;
    return accumulator.row(row) + (column - accumulator.first(row));
}

// Adds `weight` to cell (row, column) when the layout stores it.
inline void AddVote(HoughAccumulator accumulator, std::int32_t row, std::int32_t column, double weight) noexcept {
    if (double* const at = CellAddress(accumulator, row, column)) *at += weight;
}

// Over the working image, with the gradients formed row by row.
// meanMagnitude is MeanMagnitude(image), narrowGradients
// FitsNarrowGradients(image), and `path` one this processor runs; every path
// gives the same votes.
double VoteHough(ImageView image, double meanMagnitude, HoughAccumulator accumulator, bool narrowGradients,
                 VectorPath path) noexcept;

// The same vote with the pixels whose square sum gx^2 + gy^2 is greater than
// squareSumAbove voting: VoteHough is this with
// LargestSquareSumNotAbove(meanMagnitude) (detection/gradient_field.h).
double VoteHoughAbove(ImageView image, double squareSumAbove, HoughAccumulator accumulator, bool narrowGradients,
                      VectorPath path) noexcept;

}  // namespace quorvel

#endif
