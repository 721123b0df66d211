// BorderCandidate: one candidate border line, as the candidate search makes it
// and the border decision reads it.
#ifndef QUORVEL_COMMON_CANDIDATE_H
#define QUORVEL_COMMON_CANDIDATE_H

#include <cstdint>

namespace quorvel {

struct BorderCandidate {
    std::int32_t angle;     // angle row of the peak, whole degrees
    std::int32_t distance;  // |peak column - R|, 0 to R
    std::int32_t position;  // border coordinate after tilt correction; not clamped
    BorderCandidate* next;  // the next record of the list; null in the last
};

}  // namespace quorvel

#endif
