// Peak search, strength test, acceptance and tilt correction of the border
// candidates, band by band as the band table describes them.
#include "detection/border_candidates.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "common/bands.h"
#include "common/limits.h"
#include "common/numeric.h"
#include "detection/hough.h"

namespace quorvel {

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

void CandidateList::Clear() noexcept {
    while (head_ != nullptr) {
        BorderCandidate* next = head_->next;
        storage_->Release(head_);
        head_ = next;
    }
}

double PeakWindowSum(HoughAccumulator accumulator, std::int32_t angle, std::int32_t column) noexcept {
    const std::int32_t rowEnd = std::min(kAngleRows, angle + 5);
    double sum = 0.0;
    for (std::int32_t a = std::max(0, angle - 5); a < rowEnd; ++a) {
        // Cells that are not stored are 0 and leave the sum as it is.
        const std::int32_t first = accumulator.first(a);
        const std::int32_t colBegin = std::max(first, column - 10);
        const std::int32_t colEnd = std::min(accumulator.end(a), column + 10);
        const double* row = accumulator.row(a);
        for (std::int32_t c = colBegin; c < colEnd; ++c) sum += row[c - first];
    }
    return sum;
}

void SuppressPeak(HoughAccumulator accumulator, std::int32_t angle, std::int32_t column) noexcept {
    // Four rows, angle-2 to angle+1 modulo 360; five when the window passes
    // row 359, so that angle+2 wraps too.
    const std::int32_t last = (angle + 2 >= kAngleRows) ? angle + 2 : angle + 1;
    for (std::int32_t a = angle - 2; a <= last; ++a) {
        const std::int32_t r = (a + kAngleRows) % kAngleRows;
        const std::int32_t first = accumulator.first(r);
        const std::int32_t colBegin = std::max(first, column - 50);
        const std::int32_t colEnd = std::min(accumulator.end(r), column + 50);
        double* cells = accumulator.row(r);
        for (std::int32_t c = colBegin; c < colEnd; ++c) cells[c - first] = 0.0;
    }
}

namespace {

struct Peak {
    std::int32_t angle = -1;
    std::int32_t column = -1;
    double value = 0.0;
};

// One running maximum over the band's row ranges in their order: the first
// cell holding the greatest value wins. Cells that are not stored are 0 and
// never replace the maximum.
Peak SearchBand(HoughAccumulator accumulator, const Band& band) noexcept {
    Peak peak;
    for (const AngleRange& range : band.rows) {
        for (std::int32_t a = range.first; a <= range.last; ++a) {
            const std::int32_t first = accumulator.first(a), n = accumulator.end(a) - first;
            const double* row = accumulator.row(a);
            for (std::int32_t i = 0; i < n; ++i) {
                if (row[i] > peak.value) peak = Peak{a, first + i, row[i]};
            }
        }
    }
    return peak;
}

// The border's coordinate at the far image edge, to first order in the tilt.
std::int32_t Position(const Band& band, std::int32_t angle, std::int32_t distance, std::int32_t cols,
                      std::int32_t rows) noexcept {
    if (!band.tilted.Contains(angle)) return distance;
    const double extent = double(band.horizontal ? cols : rows);
    const double product = std::sin(Radians(double(band.Tilt(angle)))) * extent;
    if (band.rounding == TiltRounding::RoundProduct)
        return band.tiltSign > 0 ? distance + RoundHalfAway(product) : distance - RoundHalfAway(product);
    return std::int32_t(band.tiltSign > 0 ? double(distance) + product : double(distance) - product);
}

}  // namespace

CandidateList FindBorderCandidates(HoughAccumulator accumulator, std::int32_t cols, std::int32_t rows, double totalVote,
                                   StorageSource& storage) noexcept {
    constexpr float kStrength = 0.01f;
    const std::int32_t radius = accumulator.radius();
    CandidateList list(storage);
    for (Side side : kSearchOrder) {
        const Band& band = BandOf(side);
        for (int attempt = 0; attempt < 2; ++attempt) {
            const Peak peak = SearchBand(accumulator, band);
            if (peak.angle < 0) break;
            const double strength = PeakWindowSum(accumulator, peak.angle, peak.column);
            if (strength / totalVote < double(kStrength)) break;
            const std::int32_t distance = std::abs(peak.column - radius);
            if (AcceptsDistance(band, distance, cols, rows)) {
                if (!list.PushFront(peak.angle, distance, Position(band, peak.angle, distance, cols, rows))) {
                    list.Clear();
                    return list;
                }
            }
            SuppressPeak(accumulator, peak.angle, peak.column);
        }
    }
    return list;
}

}  // namespace quorvel
