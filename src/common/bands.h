// The four angle bands, named once: which accumulator rows each border's
// candidates are searched in, which angles the border score traces as that
// border, which the selection takes, which get a tilt-corrected position, and
// where an accepted distance may lie.
//
// The bands agree on everything but one angle: 355 is searched and scored as a
// right-border line, but the selection never takes it and its position is
// never tilt-corrected. The table makes that difference visible in one place.
#ifndef QUORVEL_COMMON_BANDS_H
#define QUORVEL_COMMON_BANDS_H

#include <cstdint>

namespace quorvel {

// The border a band belongs to; it indexes kBands. The order in which the
// stages visit the bands is kSearchOrder and kSelectionPasses.
enum class Side { Right, Top, Left, Bottom };

// Whole degrees, both ends included; an empty range has first > last.
struct AngleRange {
    std::int32_t first;
    std::int32_t last;
    constexpr bool Contains(std::int32_t angle) const noexcept { return first <= angle && angle <= last; }
};

constexpr AngleRange kNoAngles{1, 0};

// How a tilted line's position is turned into an integer.
enum class TiltRounding {
    RoundProduct,  // position = distance +/- RoundHalfAway(sin(tilt) * extent), in integers
    TruncateSum,   // position = truncate(distance +/- sin(tilt) * extent), in double
};

struct Band {
    Side side;
    const char* name;
    std::int32_t centre;     // 0, 90, 180 or 270: the baseline line's angle
    AngleRange rows[2];      // accumulator rows searched, in this order
    AngleRange scored[2];    // angles the border score traces as this border
    AngleRange selected[2];  // angles the selection takes for this border
    AngleRange tilted;       // angles whose position is tilt-corrected
    bool horizontal;         // the border is a row (top, bottom), not a column
    bool far;                // the border lies toward the high coordinates (right, bottom)
    std::int32_t tiltSign;   // +1: the tilt moves the position inward from the near side
    TiltRounding rounding;
    bool tiltFromCentre;  // tilt = angle - centre; otherwise centre' - angle (centre' 360 for right)

    constexpr bool Searches(std::int32_t a) const noexcept { return rows[0].Contains(a) || rows[1].Contains(a); }
    constexpr bool Scores(std::int32_t a) const noexcept { return scored[0].Contains(a) || scored[1].Contains(a); }
    constexpr bool Selects(std::int32_t a) const noexcept { return selected[0].Contains(a) || selected[1].Contains(a); }
    // The tilt in whole degrees of a tilt-corrected angle.
    constexpr std::int32_t Tilt(std::int32_t a) const noexcept {
        return tiltFromCentre ? a - centre : (centre == 0 ? 360 : centre) - a;
    }
};

// Indexed by Side.
constexpr Band kBands[4] = {
    {Side::Right,
     "right",
     0,
     {{0, 9}, {355, 359}},
     {{0, 9}, {355, 359}},
     {{0, 9}, {356, 359}},
     {356, 359},
     false,
     true,
     -1,
     TiltRounding::RoundProduct,
     false},
    {Side::Top,
     "top",
     90,
     {{85, 94}, kNoAngles},
     {{85, 94}, kNoAngles},
     {{85, 94}, kNoAngles},
     {85, 89},
     true,
     false,
     +1,
     TiltRounding::RoundProduct,
     false},
    {Side::Left,
     "left",
     180,
     {{175, 184}, kNoAngles},
     {{175, 184}, kNoAngles},
     {{175, 184}, kNoAngles},
     {181, 184},
     false,
     false,
     +1,
     TiltRounding::TruncateSum,
     true},
    {Side::Bottom,
     "bottom",
     270,
     {{265, 274}, kNoAngles},
     {{265, 274}, kNoAngles},
     {{265, 274}, kNoAngles},
     {271, 274},
     true,
     true,
     -1,
     TiltRounding::TruncateSum,
     true},
};

constexpr const Band& BandOf(Side side) noexcept { return kBands[int(side)]; }

// The band whose scored angles hold `angle`, or null: the border score reads a
// line of any other angle as no border at all.
constexpr const Band* ScoredBand(std::int32_t angle) noexcept {
    for (const Band& band : kBands)
        if (band.Scores(angle)) return &band;
    return nullptr;
}

// The candidate search visits the bands in this order; the selection settles the
// borders in the order of its five passes.
constexpr Side kSearchOrder[4] = {Side::Bottom, Side::Left, Side::Top, Side::Right};
constexpr Side kSelectionPasses[5] = {Side::Right, Side::Top, Side::Left, Side::Bottom, Side::Right};

// Accepted distances of a band, both ends included: from half the image's
// extent across the border out to 5 short of it for a far border, from 5 up to
// half the extent for a near one.
constexpr bool AcceptsDistance(const Band& band, std::int32_t distance, std::int32_t cols, std::int32_t rows) noexcept {
    const std::int32_t extent = band.horizontal ? rows : cols;
    return band.far ? (extent / 2 <= distance && distance <= extent - 5) : (5 <= distance && distance <= extent / 2);
}

}  // namespace quorvel

#endif
