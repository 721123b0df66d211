// DetectBorders: the detector core, from the conditioned working image to the
// crop rectangle.
//
// Its phases, in order: the accumulator's stored cells (one request; sizes for
// which three cols x rows planes of doubles or the whole 360 x (2R+1)
// accumulator would be refused are refused first), which gradient magnitudes
// lie above their mean (the mean itself is formed only for a trace), the
// vote, the border candidates, and the border selection; the
// gradients are formed from the working image wherever a phase needs them,
// and no plane is kept. On success it writes
// topLeft = (2*left, 2*top) and bottomRight = (2*right, 2*bottom), sets `found`
// when given, and returns true. When any storage, a candidate record included,
// cannot be obtained it releases everything and returns false without writing
// either pair. It releases all of its storage before it returns on every path.
#ifndef QUORVEL_DETECTION_DETECT_BORDERS_H
#define QUORVEL_DETECTION_DETECT_BORDERS_H

#include <cstdint>
#include <vector>

#include "common/candidate.h"
#include "common/geometry.h"
#include "common/storage.h"
#include "common/vector_path.h"
#include "decision/border_selection.h"

namespace quorvel {

// What a run of the detector saw, for traces and previews.
struct DetectionTrace {
    bool completed = false;
    std::int32_t radius = 0;
    double meanMagnitude = 0.0;
    double totalVote = 0.0;
    std::vector<BorderCandidate> candidates;  // in list order; next is null
    SelectionTrace selection{};
};

// `trace` may be null (the library's own calls); filling it may throw. The
// hot loops run on `path`, one this processor runs; every path gives the same
// result. `largestBound` is a value no sample of the working image exceeds,
// where the caller knows one (the conditioning does), which can spare the
// detector a pass over the image.
bool DetectBorders(ImageView workImage, std::int32_t threshold, std::int32_t topLeft[2], std::int32_t bottomRight[2],
                   StorageSource& storage = DefaultStorage(), DetectionTrace* trace = nullptr,
                   BorderFlags* found = nullptr, VectorPath path = BestVectorPath(),
                   std::uint16_t largestBound = 65535);

}  // namespace quorvel

#endif
