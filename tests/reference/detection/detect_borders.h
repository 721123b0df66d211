// DetectBorders: the detector core, from the conditioned working image to the
// crop rectangle.
//
// It obtains three gradient planes of cols x rows doubles and a Hough
// accumulator of 360 x (2R+1) doubles (all four requested before any is tested),
// computes the Sobel gradients and their magnitude, votes, extracts the border
// candidates and selects the four borders. On success it writes
// topLeft = (2*left, 2*top) and bottomRight = (2*right, 2*bottom). When any
// storage, a candidate record included, cannot be obtained it releases
// everything and returns without writing either pair. It releases all of its
// storage before it returns on every path.
#ifndef QUORVEL_REFERENCE_DETECTION_DETECT_BORDERS_H
#define QUORVEL_REFERENCE_DETECTION_DETECT_BORDERS_H

#include <cstdint>
#include <vector>

#include "reference/boundary/storage.h"
#include "reference/decision/border_selection.h"
#include "reference/detection/border_candidates.h"

namespace quorvel_ref {

// What a run of the detector saw, for traces and previews.
struct DetectionTrace {
    bool completed = false;
    std::int32_t radius = 0;
    double meanMagnitude = 0.0;
    double totalVote = 0.0;
    std::vector<BorderCandidate> candidates;  // in list order; next is null
    SelectionTrace selection{};
};

// `trace` may be null (the library's own calls); filling it may throw.
void DetectBorders(const std::uint16_t* workImage, std::int32_t cols, std::int32_t rows,
                   std::int32_t threshold, std::int32_t topLeft[2], std::int32_t bottomRight[2],
                   StorageSource& storage = DefaultStorage(), DetectionTrace* trace = nullptr);

}  // namespace quorvel_ref

#endif
