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

double PeakWindowSum(View<const double> accumulator, std::int32_t angle, std::int32_t column) noexcept {
    const std::int32_t rowEnd = std::min(kAngleRows, angle + 5);
    const std::int32_t colBegin = std::max(0, column - 10);
    const std::int32_t colEnd = std::min(accumulator.cols, column + 10);
    double sum = 0.0;
    for (std::int32_t a = std::max(0, angle - 5); a < rowEnd; ++a) {
        const double* row = accumulator.row(a);
        for (std::int32_t c = colBegin; c < colEnd; ++c) sum += row[c];
    }
    return sum;
}

void SuppressPeak(View<double> accumulator, std::int32_t angle, std::int32_t column) noexcept {
    const std::int32_t colBegin = std::max(0, column - 50);
    const std::int32_t colEnd = std::min(accumulator.cols, column + 50);
    // Four rows, angle-2 to angle+1 modulo 360; five when the window passes
    // row 359, so that angle+2 wraps too.
    const std::int32_t last = (angle + 2 >= kAngleRows) ? angle + 2 : angle + 1;
    for (std::int32_t a = angle - 2; a <= last; ++a) {
        double* cells = accumulator.row((a + kAngleRows) % kAngleRows);
        for (std::int32_t c = colBegin; c < colEnd; ++c) cells[c] = 0.0;
    }
}

namespace {

struct Peak {
    std::int32_t angle = -1;
    std::int32_t column = -1;
    double value = 0.0;
};

// One running maximum over the band's row ranges in their order: the first
// cell holding the greatest value wins.
Peak SearchBand(View<const double> accumulator, const Band& band) noexcept {
    Peak peak;
    for (const AngleRange& range : band.rows) {
        for (std::int32_t a = range.first; a <= range.last; ++a) {
            const double* row = accumulator.row(a);
            for (std::int32_t c = 0; c < accumulator.cols; ++c) {
                if (row[c] > peak.value) peak = Peak{a, c, row[c]};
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

CandidateList FindBorderCandidates(View<double> accumulator, std::int32_t cols, std::int32_t rows,
                                   double totalVote, StorageSource& storage) noexcept {
    constexpr float kStrength = 0.01f;
    const std::int32_t radius = HoughRadius(cols, rows);
    const View<const double> cells{accumulator.data, accumulator.cols, accumulator.rows};
    CandidateList list(storage);
    for (Side side : kSearchOrder) {
        const Band& band = BandOf(side);
        for (int attempt = 0; attempt < 2; ++attempt) {
            const Peak peak = SearchBand(cells, band);
            if (peak.angle < 0) break;
            const double strength = PeakWindowSum(cells, peak.angle, peak.column);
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
