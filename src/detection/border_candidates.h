// Border candidates: the strongest lines of the four axis bands, the third
// phase of the detector.
//
// FindBorderCandidates visits the bands in search order (bottom, left, top,
// right), two attempts each, over the rows the band table names. An attempt
// takes the first cell holding the band's greatest positive value; it ends the
// band when there is none or when its window strength divided by totalVote is
// below the single-precision 0.01. Otherwise a peak whose distance |column - R|
// the band accepts (R is the accumulator's radius) becomes a record at the front of the list, with the band's
// tilt-corrected position, and the peak is suppressed either way.
//
// PeakWindowSum sums rows peak-5..peak+4 and columns peak-10..peak+9, clipped,
// never wrapping. SuppressPeak zeroes columns peak-50..peak+49 (clipped) in rows
// peak-2..peak+1 modulo 360, or peak-2..peak+2 when the window passes row 359.
#ifndef QUORVEL_DETECTION_BORDER_CANDIDATES_H
#define QUORVEL_DETECTION_BORDER_CANDIDATES_H

#include <cstdint>

#include "common/candidate.h"
#include "common/geometry.h"
#include "common/storage.h"
#include "detection/hough.h"

namespace quorvel {

// The singly linked candidate list; owns its records and releases them all.
class CandidateList {
public:
    explicit CandidateList(StorageSource& storage) noexcept : storage_(&storage) {}
    CandidateList(const CandidateList&) = delete;
    CandidateList& operator=(const CandidateList&) = delete;
    CandidateList(CandidateList&& other) noexcept
        : storage_(other.storage_), head_(other.head_), failed_(other.failed_) {
        other.head_ = nullptr;
    }
    CandidateList& operator=(CandidateList&&) = delete;
    ~CandidateList() { Clear(); }

    // Puts a new record at the front; false (and the list marked failed) when
    // the record cannot be obtained.
    bool PushFront(std::int32_t angle, std::int32_t distance, std::int32_t position) noexcept;
    void Clear() noexcept;

    const BorderCandidate* head() const noexcept { return head_; }
    bool failed() const noexcept { return failed_; }

private:
    StorageSource* storage_;
    BorderCandidate* head_ = nullptr;
    bool failed_ = false;
};

// Over the stored cells of an accumulator; a cell that is not stored reads as
// 0, is never a peak, adds nothing to a window and needs no clearing.
double PeakWindowSum(HoughAccumulator accumulator, std::int32_t angle, std::int32_t column) noexcept;
void SuppressPeak(HoughAccumulator accumulator, std::int32_t angle, std::int32_t column) noexcept;

// The list is empty and failed() is true when a record could not be obtained:
// the detection must then stop as for any other storage failure.
CandidateList FindBorderCandidates(HoughAccumulator accumulator, std::int32_t cols, std::int32_t rows, double totalVote,
                                   StorageSource& storage = DefaultStorage()) noexcept;

}  // namespace quorvel

#endif
