// Border selection: choosing the four borders from the candidate list, the last
// phase of the detector.
//
// SelectBorders starts from the rectangle 30 pixels inside each edge and settles
// the borders in the order of the selection passes (right, top, left, bottom,
// right again). In each pass the current border is scored with a baseline line
// on it; each candidate whose angle the pass's band selects (right 0-9 and
// 356-359, top 85-94, left 175-184, bottom 265-274), in list order, whose
// position lies inside the image, is scored if at most 15 % (single precision;
// an equal fraction passes) of the samples of its outside region exceed
// `threshold`, and wins only with a strictly greater score. A border that some
// candidate won is reported as found; the others stayed at the default inset.
//
// A working image with fewer than 31 columns or rows has no room for a line; the
// default rectangle is returned without reading the planes.
#ifndef QUORVEL_DECISION_BORDER_SELECTION_H
#define QUORVEL_DECISION_BORDER_SELECTION_H

#include <cstdint>
#include <vector>

#include "common/candidate.h"
#include "common/geometry.h"
#include "common/gradient.h"
#include "common/vector_path.h"

namespace quorvel {

// One candidate's treatment in one pass, for traces and previews.
struct SelectionStep {
    int pass;                 // 1 to 5
    BorderCandidate line;     // next is always null here
    bool inImage;             // false: position outside the image, passed over
    std::int32_t exposed;     // samples above threshold in the outside region
    std::int32_t regionSize;  // its size; <= 0 means an empty region
    bool outsidePassed;
    double score;  // valid when outsidePassed
    double best;   // the best score before this candidate
    bool won;
};

struct SelectionTrace {
    double baseline[5];  // the baseline score of each pass
    CropRect after[5];   // the rectangle after each pass
    std::vector<SelectionStep> steps;
};

// The chosen rectangle, in working-image pixels, and which borders a candidate
// line settled.
struct Selection {
    CropRect rect;
    BorderFlags found;
};

// `trace` may be null; filling it may throw std::bad_alloc (callers that pass
// one are C++ code that handles it). The sample sums and counts run on
// `path`, one this processor runs; every path gives the same result.
Selection SelectBorders(ImageView workImage, const MagnitudeField& magnitude, std::int32_t threshold,
                        const BorderCandidate* candidates, SelectionTrace* trace = nullptr,
                        VectorPath path = BestVectorPath());

}  // namespace quorvel

#endif
