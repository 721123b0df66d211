// The detector's phases in their fixed order, over storage it owns for the call.
#include "detection/detect_borders.h"

#include <algorithm>

#include "common/limits.h"
#include "detection/border_candidates.h"
#include "detection/gradient_field.h"
#include "detection/hough.h"

namespace quorvel {

bool DetectBorders(ImageView workImage, std::int32_t threshold, std::int32_t topLeft[2],
                   std::int32_t bottomRight[2], StorageSource& storage, DetectionTrace* trace,
                   BorderFlags* found) {
    const std::int32_t cols = workImage.cols, rows = workImage.rows;
    const std::int32_t radius = HoughRadius(cols, rows);
    const std::int64_t nDist = 2 * std::int64_t(radius) + 1;
    const std::uint64_t planeCount = std::uint64_t(cols) * std::uint64_t(rows);
    const std::uint64_t accumulatorCount = std::uint64_t(kAngleRows) * std::uint64_t(nDist);

    // All four are requested before any is tested; Buffer releases whatever was
    // obtained on every return.
    Buffer<double> gradientX(storage, planeCount);
    Buffer<double> gradientY(storage, planeCount);
    Buffer<double> magnitude(storage, planeCount);
    Buffer<double> accumulator(storage, accumulatorCount);
    if (!gradientX || !gradientY || !magnitude || !accumulator) return false;

    std::fill_n(gradientX.get(), planeCount, 0.0);
    std::fill_n(gradientY.get(), planeCount, 0.0);
    std::fill_n(magnitude.get(), planeCount, 0.0);
    std::fill_n(accumulator.get(), accumulatorCount, 0.0);

    const View<double> gx{gradientX.get(), cols, rows};
    const View<double> gy{gradientY.get(), cols, rows};
    const View<double> m{magnitude.get(), cols, rows};
    Convolve3x3(workImage, gx, kSobelHorizontal);
    Convolve3x3(workImage, gy, kSobelVertical);
    GradientField field{{gx.data, cols, rows}, {gy.data, cols, rows}, {m.data, cols, rows}, 0.0};
    field.meanMagnitude = ComputeMagnitude(field.gradientX, field.gradientY, m);

    // nDist fits in 32 bits whenever the accumulator was obtained.
    const View<double> cells{accumulator.get(), std::int32_t(nDist), kAngleRows};
    const double totalVote = VoteHough(field, radius, cells);
    gradientX.reset();
    gradientY.reset();

    CandidateList candidates = FindBorderCandidates(cells, cols, rows, totalVote, storage);
    accumulator.reset();
    if (candidates.failed()) return false;

    if (trace != nullptr) {
        trace->radius = radius;
        trace->meanMagnitude = field.meanMagnitude;
        trace->totalVote = totalVote;
        trace->candidates.clear();
        for (const BorderCandidate* c = candidates.head(); c != nullptr; c = c->next)
            trace->candidates.push_back({c->angle, c->distance, c->position, nullptr});
    }

    const Selection selection = SelectBorders(workImage, field.magnitude, threshold, candidates.head(),
                                              trace != nullptr ? &trace->selection : nullptr);
    topLeft[0] = 2 * selection.rect.left;
    topLeft[1] = 2 * selection.rect.top;
    bottomRight[0] = 2 * selection.rect.right;
    bottomRight[1] = 2 * selection.rect.bottom;
    if (found != nullptr) *found = selection.found;
    if (trace != nullptr) trace->completed = true;
    return true;
}

}  // namespace quorvel
