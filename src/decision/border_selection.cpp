// The five selection passes: the outside test and the score comparison for each
// candidate of each pass's band.
#include "decision/border_selection.h"

#include "common/bands.h"
#include "common/limits.h"
#include "decision/border_score.h"

namespace quorvel {
namespace {

// Returns a reference into the rectangle, so one piece of code can read or move whichever border a
// band names. The final return is reached only for a value outside the four sides.
std::int32_t& BorderOf(CropRect& rect, Side side) noexcept {
    switch (side) {
        case Side::Right:
            return rect.right;
        case Side::Top:
            return rect.top;
        case Side::Left:
            return rect.left;
        case Side::Bottom:
            return rect.bottom;
    }
    return rect.right;
}

// Pairs with BorderOf: the same side picks the flag that reports its border as found.
bool& FlagOf(BorderFlags& flags, Side side) noexcept {
    switch (side) {
        case Side::Right:
            return flags.right;
        case Side::Top:
            return flags.top;
        case Side::Left:
            return flags.left;
        case Side::Bottom:
            return flags.bottom;
    }
    return flags.right;
}

// The size is kept apart from the ranges because it decides whether anything is counted at all,
// and is the divisor of the exposed fraction.
struct Region {
    std::int32_t x0, x1, y0, y1;  // inclusive column and row ranges to count
    std::int32_t size;            // as the product of the pass; may be <= 0
};

// Gap 29 toward the image edge beyond the border; the upper regions end at p-30.
Region OutsideRegion(Side side, std::int32_t p, std::int32_t cols, std::int32_t rows) noexcept {
    switch (side) {
        case Side::Right:
            // With cols 200 and p 100 the region is columns 129 to 199, and 200 - 100 - 29 = 71
            // columns. At p 180 the factor is -9, so the size is negative and the region empty.
            return {p + 29, cols - 1, 0, rows - 1, (cols - p - 29) * rows};
        case Side::Top:
            return {0, cols - 1, 0, p - 30, (p - 29) * cols};
        case Side::Left:
            return {0, p - 30, 0, rows - 1, (p - 29) * rows};
        case Side::Bottom:
            return {0, cols - 1, p + 29, rows - 1, (rows - p - 29) * cols};
    }
    return {0, -1, 0, -1, 0};
}

std::int32_t CountExposed(ImageView image, const Region& region, std::int32_t threshold, VectorPath path) noexcept {
    if (region.x1 < region.x0 || region.y1 < region.y0) return 0;
    // Every sample exceeds a negative threshold, none exceeds 65535 or more; in
    // between the test is one comparison of 16-bit values, which vectorises.
    if (threshold < 0) return (region.x1 - region.x0 + 1) * (region.y1 - region.y0 + 1);
    if (threshold >= 65535) return 0;
    // The region's ends are inclusive; adding 1 turns them into the exclusive ends passed here.
    return std::int32_t(
        CountAbove(image, region.x0, region.x1 + 1, region.y0, region.y1 + 1, std::uint16_t(threshold), path));
}

}  // namespace

// Each pass moves one border while the other three keep what earlier passes settled, so the order
// of passes affects the scores. The fifth pass scores the right border again, now against the
// settled top, left and bottom.
Selection SelectBorders(ImageView workImage, const MagnitudeField& magnitude, std::int32_t threshold,
                        const BorderCandidate* candidates, SelectionTrace* trace, VectorPath path) {
    const std::int32_t cols = workImage.cols, rows = workImage.rows;
    Selection selection{{kDefaultInset, kDefaultInset, cols - kDefaultInset, rows - kDefaultInset}, {}};
    CropRect& rect = selection.rect;
    if (cols <= kDefaultInset || rows <= kDefaultInset) {
        if (trace != nullptr) {
            for (int i = 0; i < 5; ++i) {
                trace->baseline[i] = 0.0;
                trace->after[i] = rect;
            }
        }
        return selection;
    }

    constexpr float kOutsideLimit = 0.15f;
    PixelSums sums(path);
    for (int passIndex = 0; passIndex < 5; ++passIndex) {
        const Band& band = BandOf(kSelectionPasses[passIndex]);
        // A reference into rect: a win changes the rectangle that later passes, the trace and the
        // result see.
        std::int32_t& border = BorderOf(rect, band.side);
        const BorderCandidate baseline{band.centre, border, border, nullptr};
        double best = BorderScore(workImage, magnitude, rect, baseline, &sums);
        if (trace != nullptr) trace->baseline[passIndex] = best;

        const std::int32_t limit = band.horizontal ? rows : cols;
        for (const BorderCandidate* c = candidates; c != nullptr; c = c->next) {
            if (!band.Selects(c->angle)) continue;
            // Copies the line with a null next, so the trace holds no pointer into the candidate
            // list, whose records may be released before the trace is read. The best score is
            // taken before this candidate can raise it.
            SelectionStep step{
                passIndex + 1, {c->angle, c->distance, c->position, nullptr}, false, 0, 0, false, 0.0, best, false};
            const std::int32_t p = c->position;
            step.inImage = p >= 0 && p <= limit - 1;
            if (step.inImage) {
                const Region region = OutsideRegion(band.side, p, cols, rows);
                step.regionSize = region.size;
                // An empty region has nothing to expose, so the candidate passes; this also keeps
                // a zero size out of the division below.
                if (region.size <= 0) {
                    step.outsidePassed = true;
                } else {
                    step.exposed = CountExposed(workImage, region, threshold, path);
                    const double fraction = double(step.exposed) / double(region.size);
                    // 15 exposed samples of 100 pass, 16 of 100 do not.
                    step.outsidePassed = !(fraction > double(kOutsideLimit));
                }
            }
            if (step.outsidePassed) {
                // Scored on a copy, so a losing candidate leaves the current rectangle untouched.
                CropRect scored = rect;
                BorderOf(scored, band.side) = p;
                step.score = BorderScore(workImage, magnitude, scored, *c, &sums);
                // On equal scores the earlier holder stays: with a baseline of 5 and two
                // candidates at 7, the first in the list wins.
                if (step.score > best) {
                    border = p;
                    best = step.score;
                    step.won = true;
                    // Never reset, so a right border won in the first pass stays reported even if
                    // no candidate wins in the fifth.
                    FlagOf(selection.found, band.side) = true;
                }
            }
            if (trace != nullptr) trace->steps.push_back(step);
        }
        if (trace != nullptr) trace->after[passIndex] = rect;
    }
    return selection;
}

}  // namespace quorvel
