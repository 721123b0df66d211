// The detector's phases in their fixed order, over storage it owns for the call.
#include "detection/detect_borders.h"

#include <algorithm>

#include "common/gradient.h"
#include "common/limits.h"
#include "detection/border_candidates.h"
#include "detection/gradient_field.h"
#include "detection/hough.h"

namespace quorvel {

bool DetectBorders(ImageView workImage, std::int32_t threshold, std::int32_t topLeft[2], std::int32_t bottomRight[2],
                   StorageSource& storage, DetectionTrace* trace, BorderFlags* found, VectorPath path,
                   std::uint16_t largestBound) {
    const std::int32_t cols = workImage.cols, rows = workImage.rows;
    // Where three gradient planes or the whole accumulator (360 x nDist) would
    // be refused, the detection stops, whatever this implementation actually
    // holds, so that every build refuses the same sizes. R is at least the
    // longer side, so a side that alone makes the accumulator too large ends
    // the detection before R is formed, and R and nDist stay within 32 bits.
    const std::uint64_t planeCount = std::uint64_t(cols) * std::uint64_t(rows);
    if (planeCount >= kMaxElements) return false;
    const std::uint64_t longer = std::uint64_t(std::max<std::int64_t>({cols, rows, 0}));
    if (std::uint64_t(kAngleRows) * (2 * longer + 1) >= kMaxElements) return false;
    // Only the accumulator cells that a vote can reach in the rows the
    // candidate search reads are stored; the gradients and magnitudes are
    // formed from the working image wherever they are needed.
    const HoughLayout layout = HoughLayout::ForImage(cols, rows);
    if (std::uint64_t(kAngleRows) * std::uint64_t(layout.nDist) >= kMaxElements) return false;

    Buffer<double> cells(storage, layout.cells);
    if (!cells) return false;
    std::fill_n(cells.get(), layout.cells, 0.0);
    const HoughAccumulator accumulator{cells.get(), &layout};

    const bool narrow = largestBound <= kNarrowSampleLimit || FitsNarrowGradients(workImage, path);
    // The vote needs only which square sums lie above the mean; the mean
    // itself is formed for the trace alone.
    const double squareSumAbove = VoteSquareSumBound(workImage, narrow, path);
    const double totalVote = VoteHoughAbove(workImage, squareSumAbove, accumulator, narrow, path);

    CandidateList candidates = FindBorderCandidates(accumulator, cols, rows, totalVote, storage);
    cells.reset();
    if (candidates.failed()) return false;

    if (trace != nullptr) {
        trace->radius = layout.radius;
        trace->meanMagnitude = MeanMagnitude(workImage, narrow, path);
        trace->totalVote = totalVote;
        trace->candidates.clear();
        for (const BorderCandidate* c = candidates.head(); c != nullptr; c = c->next)
            trace->candidates.push_back({c->angle, c->distance, c->position, nullptr});
    }

    const Selection selection = SelectBorders(workImage, MagnitudeField(workImage), threshold, candidates.head(),
                                              trace != nullptr ? &trace->selection : nullptr, path);
    topLeft[0] = 2 * selection.rect.left;
    topLeft[1] = 2 * selection.rect.top;
    bottomRight[0] = 2 * selection.rect.right;
    bottomRight[1] = 2 * selection.rect.bottom;
    if (found != nullptr) *found = selection.found;
    if (trace != nullptr) trace->completed = true;
    return true;
}

}  // namespace quorvel
