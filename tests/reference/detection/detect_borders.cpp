/*
 * Runs the detection stages in order: gradients, magnitude, votes, candidates, selection. Each
 * stage works on what earlier ones filled in, and the gradient planes and the accumulator are
 * given back as soon as no later stage needs them. The magnitude plane and the candidate list stay
 * until the end, because the selection reads both.
 */
#include "reference/detection/detect_borders.h"

#include <algorithm>
#include <cstddef>

#include "reference/detection/gradient_field.h"
#include "reference/detection/hough.h"

namespace quorvel_ref {

void DetectBorders(const std::uint16_t* workImage, std::int32_t cols, std::int32_t rows,
                   std::int32_t threshold, std::int32_t topLeft[2], std::int32_t bottomRight[2],
                   StorageSource& storage, DetectionTrace* trace) {
    const std::int32_t radius = HoughRadius(cols, rows);
    // Formed in 64 bits, since 2R+1 can exceed the 32-bit range for a large radius.
    const std::int64_t nDist = 2 * std::int64_t(radius) + 1;
    const std::uint64_t planeCount = std::uint64_t(cols) * std::uint64_t(rows);
    const std::uint64_t accumulatorCount = std::uint64_t(kAngleRows) * std::uint64_t(nDist);

    // All four are requested before any is tested; Buffer releases whatever was
    // obtained on every return.
    Buffer<double> gradientX(storage, planeCount);
    Buffer<double> gradientY(storage, planeCount);
    Buffer<double> magnitude(storage, planeCount);
    Buffer<double> accumulator(storage, accumulatorCount);
    if (!gradientX || !gradientY || !magnitude || !accumulator) return;

    // The convolution leaves edge cells unwritten and the magnitude its 30-sample frame, yet the
    // selection can read magnitudes inside that frame. The accumulator is only ever added to. All
    // of them must therefore start at 0.
    std::fill_n(gradientX.get(), planeCount, 0.0);
    std::fill_n(gradientY.get(), planeCount, 0.0);
    std::fill_n(magnitude.get(), planeCount, 0.0);
    std::fill_n(accumulator.get(), accumulatorCount, 0.0);

    Convolve3x3(workImage, cols, rows, gradientX.get(), kSobelHorizontal);
    Convolve3x3(workImage, cols, rows, gradientY.get(), kSobelVertical);
    const double meanMagnitude = ComputeMagnitude(gradientX.get(), gradientY.get(), cols, rows, magnitude.get());

    // nDist fits in 32 bits whenever the accumulator was obtained.
    const std::int32_t columns = std::int32_t(nDist);
    const double totalVote = VoteHough(gradientX.get(), gradientY.get(), magnitude.get(), cols, rows,
                                       meanMagnitude, radius, columns, accumulator.get());
    gradientX.reset();
    gradientY.reset();

    CandidateList candidates = FindBorderCandidates(accumulator.get(), columns, cols, rows, totalVote, storage);
    accumulator.reset();
    // Tested before the trace is filled, so after a failed record the trace stays as the caller
    // passed it.
    if (candidates.failed()) return;

    if (trace != nullptr) {
        trace->radius = radius;
        trace->meanMagnitude = meanMagnitude;
        trace->totalVote = totalVote;
        trace->candidates.clear();
        // The copies get null links because the list's records are released when this function
        // returns, while the trace lives on.
        for (const BorderCandidate* c = candidates.head(); c != nullptr; c = c->next)
            trace->candidates.push_back({c->angle, c->distance, c->position, nullptr});
    }

    const CropRect rect = SelectBorders(workImage, magnitude.get(), cols, rows, threshold, candidates.head(),
                                        trace != nullptr ? &trace->selection : nullptr);
    // Working-image coordinates are doubled on output: a left border of 30 is written as 60.
    topLeft[0] = 2 * rect.left;
    topLeft[1] = 2 * rect.top;
    bottomRight[0] = 2 * rect.right;
    bottomRight[1] = 2 * rect.bottom;
    if (trace != nullptr) trace->completed = true;
}

}  // namespace quorvel_ref
