/*
 * Turns the vote accumulator into a linked list of candidate border lines. For each band the
 * search finds the strongest cell, the window sum around it decides whether it counts, and
 * suppression clears its neighbourhood so that the second attempt finds another peak. The
 * accumulator is therefore used up: a second run over it can give other results. Records go to the
 * front, so the list runs in reverse order of discovery, with the right band's candidates first.
 */
#include "reference/detection/border_candidates.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>

#include "reference/detection/hough.h"
#include "reference/detection/round_half_away.h"

namespace quorvel_ref {

bool CandidateList::PushFront(std::int32_t angle, std::int32_t distance, std::int32_t position) noexcept {
    auto* record = static_cast<BorderCandidate*>(storage_->Obtain(1, sizeof(BorderCandidate)));
    if (record == nullptr) {
        failed_ = true;
        return false;
    }
    *record = BorderCandidate{angle, distance, position, head_};
    head_ = record;
    return true;
}

// The link is read before its record is released. failed_ is left as it is, which lets
// FindBorderCandidates empty the list and still report the failure.
void CandidateList::Clear() noexcept {
    while (head_ != nullptr) {
        BorderCandidate* next = head_->next;
        storage_->Release(head_);
        head_ = next;
    }
}

double PeakWindowSum(const double* accumulator, std::int32_t angle, std::int32_t column,
                     std::int32_t nDist) noexcept {
    // A peak at row 2 sums rows 0 to 6; rows 357 to 359 do not count, although their angles are
    // neighbours.
    const std::int32_t rowEnd = std::min(kAngleRows, angle + 5);
    const std::int32_t colBegin = std::max(0, column - 10);
    const std::int32_t colEnd = std::min(nDist, column + 10);
    double sum = 0.0;
    for (std::int32_t a = std::max(0, angle - 5); a < rowEnd; ++a) {
        const double* row = accumulator + std::size_t(a) * std::size_t(nDist);
        for (std::int32_t c = colBegin; c < colEnd; ++c) sum += row[c];
    }
    return sum;
}

void SuppressPeak(double* accumulator, std::int32_t angle, std::int32_t column, std::int32_t nDist) noexcept {
    const std::int32_t colBegin = std::max(0, column - 50);
    const std::int32_t colEnd = std::min(nDist, column + 50);
    // Four rows, angle-2 to angle+1 modulo 360; five when the window passes
    // row 359, so that angle+2 wraps too.
    const std::int32_t last = (angle + 2 >= kAngleRows) ? angle + 2 : angle + 1;
    for (std::int32_t a = angle - 2; a <= last; ++a) {
        // Adding 360 first keeps the index from going negative: a peak at row 1 starts at -1,
        // which becomes row 359.
        const std::int32_t row = (a + kAngleRows) % kAngleRows;
        double* cells = accumulator + std::size_t(row) * std::size_t(nDist);
        for (std::int32_t c = colBegin; c < colEnd; ++c) cells[c] = 0.0;
    }
}

namespace {

enum class Band { Bottom, Left, Top, Right };

struct Peak {
    std::int32_t angle = -1;
    std::int32_t column = -1;
    double value = 0.0;
};

void SearchRows(const double* accumulator, std::int32_t nDist, std::int32_t first, std::int32_t last,
                Peak& peak) noexcept {
    for (std::int32_t a = first; a <= last; ++a) {
        const double* row = accumulator + std::size_t(a) * std::size_t(nDist);
        for (std::int32_t c = 0; c < nDist; ++c) {
            // Starting from 0 with a strict comparison, the search skips empty cells and keeps the
            // first of equal peaks. In the right band the peak carries over, so rows 355 to 359
            // must beat rows 0 to 9.
            if (row[c] > peak.value) peak = Peak{a, c, row[c]};
        }
    }
}

Peak SearchBand(const double* accumulator, std::int32_t nDist, Band band) noexcept {
    Peak peak;
    switch (band) {
        case Band::Bottom: SearchRows(accumulator, nDist, 265, 274, peak); break;
        case Band::Left: SearchRows(accumulator, nDist, 175, 184, peak); break;
        case Band::Top: SearchRows(accumulator, nDist, 85, 94, peak); break;
        case Band::Right:
            SearchRows(accumulator, nDist, 0, 9, peak);
            SearchRows(accumulator, nDist, 355, 359, peak);
            break;
    }
    return peak;
}

bool Accepted(Band band, std::int32_t distance, std::int32_t cols, std::int32_t rows) noexcept {
    switch (band) {
        // The halves are integer divisions: with 1001 rows, a distance of 500 is accepted for both
        // bottom and top.
        case Band::Bottom: return rows / 2 <= distance && distance <= rows - 5;
        case Band::Left: return 5 <= distance && distance <= cols / 2;
        case Band::Top: return 5 <= distance && distance <= rows / 2;
        case Band::Right: return cols / 2 <= distance && distance <= cols - 5;
    }
    return false;
}

double SinDegrees(std::int32_t degrees) noexcept { return std::sin(Radians(double(degrees))); }

// The border's coordinate at the far image edge, to first order in the tilt.
// Bottom and left form the whole sum in double and truncate it; top and right
// round only the product and add in integers.
std::int32_t Position(Band band, std::int32_t angle, std::int32_t distance, std::int32_t cols,
                      std::int32_t rows) noexcept {
    // The tilts corrected here carry the line toward the middle of the image along its length. Two
    // degrees across 1000 samples shift it by 34.9: left at 182 with distance 50 truncates 84.9 to
    // 84, while top at 88 with the same distance gives 50 + 35 = 85. The result can fall outside
    // the image; SelectBorders checks for that.
    switch (band) {
        case Band::Bottom:
            if (angle >= 271) return std::int32_t(double(distance) - SinDegrees(angle - 270) * double(cols));
            return distance;
        case Band::Left:
            if (angle >= 181) return std::int32_t(double(distance) + SinDegrees(angle - 180) * double(rows));
            return distance;
        case Band::Top:
            if (angle <= 89) return distance + RoundHalfAway(SinDegrees(90 - angle) * double(cols));
            return distance;
        case Band::Right:
            if (angle >= 356) return distance - RoundHalfAway(SinDegrees(360 - angle) * double(rows));
            return distance;
    }
    return distance;
}

}  // namespace

CandidateList FindBorderCandidates(double* accumulator, std::int32_t nDist, std::int32_t cols,
                                   std::int32_t rows, double totalVote, StorageSource& storage) noexcept {
    constexpr float kStrength = 0.01f;
    const std::int32_t radius = HoughRadius(cols, rows);
    CandidateList list(storage);
    for (Band band : {Band::Bottom, Band::Left, Band::Top, Band::Right}) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            const Peak peak = SearchBand(accumulator, nDist, band);
            // No positive cell is left. Without any votes the loop ends here, before a total of 0
            // could reach the division below.
            if (peak.angle < 0) break;
            const double strength = PeakWindowSum(accumulator, peak.angle, peak.column, nDist);
            if (strength / totalVote < double(kStrength)) break;
            // Column R stands for distance 0, so the difference is the signed distance. Its sign
            // is dropped because Trace restores it from the band.
            const std::int32_t distance = std::abs(peak.column - radius);
            if (Accepted(band, distance, cols, rows)) {
                if (!list.PushFront(peak.angle, distance, Position(band, peak.angle, distance, cols, rows))) {
                    // Records already stored are released as well, so a failure never yields a
                    // partial list.
                    list.Clear();
                    return list;
                }
            }
            // A rejected peak is cleared too and uses up one of the two attempts; otherwise the
            // next attempt would find the same cell again.
            SuppressPeak(accumulator, peak.angle, peak.column, nDist);
        }
    }
    return list;
}

}  // namespace quorvel_ref
