/*
 * Chooses the four crop borders greedily, one side per pass, in the order right, top, left, bottom
 * and right again. A pass starts from the current border as a straight line, then tries the
 * candidates in its angle range in list order; one takes over when it passes the exposure test and
 * scores above the best so far. The passes share one rectangle, so each is scored against the
 * borders chosen before it, and the last pass can revise the right border with the other three
 * settled.
 */
#include "reference/decision/border_selection.h"

#include <cstddef>

#include "reference/decision/border_score.h"

namespace quorvel_ref {
namespace {

enum class Side { Right, Top, Left, Bottom };

struct Pass {
    Side side;
    std::int32_t baselineAngle;
};

constexpr Pass kPasses[5] = {
    {Side::Right, 0}, {Side::Top, 90}, {Side::Left, 180}, {Side::Bottom, 270}, {Side::Right, 0}};

// The right passes take 356 to 359 but not 355.
bool InPass(Side side, std::int32_t angle) noexcept {
    switch (side) {
        case Side::Right: return (angle >= 0 && angle <= 9) || (angle >= 356 && angle <= 359);
        case Side::Top: return angle >= 85 && angle <= 94;
        case Side::Left: return angle >= 175 && angle <= 184;
        case Side::Bottom: return angle >= 265 && angle <= 274;
    }
    return false;
}

std::int32_t& BorderOf(CropRect& rect, Side side) noexcept {
    switch (side) {
        case Side::Right: return rect.right;
        case Side::Top: return rect.top;
        case Side::Left: return rect.left;
        case Side::Bottom: return rect.bottom;
    }
    return rect.right;
}

struct Region {
    std::int32_t x0, x1, y0, y1;  // inclusive column and row ranges to count
    std::int32_t size;            // as the product of the pass; may be <= 0
};

// Gap 29 toward the image edge beyond the border; the upper regions end at p-30.
Region OutsideRegion(Side side, std::int32_t p, std::int32_t cols, std::int32_t rows) noexcept {
    switch (side) {
        // Columns p+29 to cols-1 number cols-p-29: with cols 1000 and p 900 they are 929 to 999,
        // which is 71. For top and left, 0 to p-30 number p-29. A border too near the edge gives a
        // size of 0 or less and an empty range.
        case Side::Right: return {p + 29, cols - 1, 0, rows - 1, (cols - p - 29) * rows};
        case Side::Top: return {0, cols - 1, 0, p - 30, (p - 29) * cols};
        case Side::Left: return {0, p - 30, 0, rows - 1, (p - 29) * rows};
        case Side::Bottom: return {0, cols - 1, p + 29, rows - 1, (rows - p - 29) * cols};
    }
    return {0, -1, 0, -1, 0};
}

std::int32_t CountExposed(const std::uint16_t* image, std::int32_t cols, const Region& region,
                          std::int32_t threshold) noexcept {
    std::int32_t count = 0;
    for (std::int32_t y = region.y0; y <= region.y1; ++y) {
        const std::uint16_t* row = image + std::size_t(y) * std::size_t(cols);
        for (std::int32_t x = region.x0; x <= region.x1; ++x) count += std::int32_t(row[x]) > threshold;
    }
    return count;
}

}  // namespace

CropRect SelectBorders(const std::uint16_t* workImage, const double* magnitude, std::int32_t cols,
                       std::int32_t rows, std::int32_t threshold, const BorderCandidate* candidates,
                       SelectionTrace* trace) {
    CropRect rect{kDefaultInset, kDefaultInset, cols - kDefaultInset, rows - kDefaultInset};
    // An image this small gets the default rectangle unscored, although its right or bottom is
    // then 0 or less.
    if (cols <= kDefaultInset || rows <= kDefaultInset) {
        if (trace != nullptr) {
            for (int i = 0; i < 5; ++i) {
                trace->baseline[i] = 0.0;
                trace->after[i] = rect;
            }
        }
        return rect;
    }

    constexpr float kOutsideLimit = 0.15f;
    for (int passIndex = 0; passIndex < 5; ++passIndex) {
        const Pass& pass = kPasses[passIndex];
        // A reference into rect: assigning to it below changes the rectangle that later passes
        // start from.
        std::int32_t& border = BorderOf(rect, pass.side);
        // At the exact axis angle the trace gives the border coordinate itself, so the current
        // border competes as a straight line.
        const BorderCandidate baseline{pass.baselineAngle, border, border, nullptr};
        double best = BorderScore(workImage, magnitude, rect.left, rect.top, rect.right, rect.bottom, cols,
                                  rows, baseline);
        if (trace != nullptr) trace->baseline[passIndex] = best;

        const std::int32_t limit = (pass.side == Side::Right || pass.side == Side::Left) ? cols : rows;
        for (const BorderCandidate* c = candidates; c != nullptr; c = c->next) {
            if (!InPass(pass.side, c->angle)) continue;
            // The copied candidate has a null link and so does not point into the list. The step
            // also keeps the best score from before this candidate is tried.
            SelectionStep step{passIndex + 1, {c->angle, c->distance, c->position, nullptr}, false, 0, 0,
                               false, 0.0, best, false};
            const std::int32_t p = c->position;
            // A position outside the image is recorded but not scored. This matters after a win
            // too, because later passes read the border as a straight side of the magnitude plane.
            step.inImage = p >= 0 && p <= limit - 1;
            if (step.inImage) {
                const Region region = OutsideRegion(pass.side, p, cols, rows);
                step.regionSize = region.size;
                if (region.size <= 0) {
                    // With nothing beyond the gap to count, the test passes, and the division is
                    // never reached with a size of 0.
                    step.outsidePassed = true;
                } else {
                    step.exposed = CountExposed(workImage, cols, region, threshold);
                    const double fraction = double(step.exposed) / double(region.size);
                    // The limit itself passes: of 1000 samples, 150 exposed are accepted and 151
                    // are not.
                    step.outsidePassed = !(fraction > double(kOutsideLimit));
                }
            }
            if (step.outsidePassed) {
                CropRect scored = rect;
                BorderOf(scored, pass.side) = p;
                step.score = BorderScore(workImage, magnitude, scored.left, scored.top, scored.right,
                                         scored.bottom, cols, rows, *c);
                // Strict, so a tie keeps the current border or the earlier candidate.
                if (step.score > best) {
                    border = p;
                    best = step.score;
                    step.won = true;
                }
            }
            if (trace != nullptr) trace->steps.push_back(step);
        }
        if (trace != nullptr) trace->after[passIndex] = rect;
    }
    return rect;
}

}  // namespace quorvel_ref
