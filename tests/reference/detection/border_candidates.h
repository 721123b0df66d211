// Border candidates: the strongest lines of the four axis bands.
//
// FindBorderCandidates visits the bands bottom (265-274), left (175-184), top
// (85-94) and right (0-9, then 355-359), two attempts each. An attempt takes the
// first cell holding the band's greatest positive value; it ends the band when
// there is none or when its window strength divided by totalVote is below the
// single-precision 0.01. Otherwise a peak whose distance |column - R| lies within
// the band's inclusive limits becomes a record at the front of the list, with a
// tilt-corrected position, and the peak is suppressed either way.
//
// PeakWindowSum sums rows peak-5..peak+4 and columns peak-10..peak+9, clipped,
// never wrapping. SuppressPeak zeroes columns peak-50..peak+49 (clipped) in rows
// peak-2..peak+1 modulo 360, or peak-2..peak+2 when the window passes row 359.
#ifndef QUORVEL_REFERENCE_DETECTION_BORDER_CANDIDATES_H
#define QUORVEL_REFERENCE_DETECTION_BORDER_CANDIDATES_H

#include <cstdint>

#include "reference/boundary/storage.h"

namespace quorvel_ref {

struct BorderCandidate {
    std::int32_t angle;     // angle row of the peak, whole degrees
    std::int32_t distance;  // |peak column - R|, 0 to R
    std::int32_t position;  // border coordinate after tilt correction; not clamped
    BorderCandidate* next;
};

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

double PeakWindowSum(const double* accumulator, std::int32_t angle, std::int32_t column,
                     std::int32_t nDist) noexcept;

void SuppressPeak(double* accumulator, std::int32_t angle, std::int32_t column, std::int32_t nDist) noexcept;

// The list is empty and failed() is true when a record could not be obtained:
// the detection must then stop as for any other storage failure.
CandidateList FindBorderCandidates(double* accumulator, std::int32_t nDist, std::int32_t cols,
                                   std::int32_t rows, double totalVote,
                                   StorageSource& storage = DefaultStorage()) noexcept;

}  // namespace quorvel_ref

#endif
