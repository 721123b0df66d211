// How each border of a reported rectangle was settled, and the rule that puts
// the borders no blade line settled on the image edge instead of the
// detector's default inset (--open-sides keep).
#ifndef QUORVEL_TOOLS_CLI_BORDERS_H
#define QUORVEL_TOOLS_CLI_BORDERS_H

#include <cstdint>

#include "boundary/internal_api.h"

namespace quorvel::tool {

// Line: a detected blade line settled the border. Inset: none did, and the
// border stayed at the detector's default, 60 pixels inside the edge. Edge:
// none did, and --open-sides keep moved it onto the image edge. Hand: set by a
// person's correction, not by the detector.
enum class BorderRule { Line, Inset, Edge, Hand };

// "line", "inset", "edge", "hand": the names the reports use.
const char* RuleName(BorderRule rule);

// The border band of a candidate line's angle: right 0-9 and 355-359, top
// 85-94, left 175-184, bottom 265-274; "none" otherwise.
const char* BandName(std::int32_t angle);

// One rule per border, in CropRect's field order.
struct BorderRules {
    BorderRule left = BorderRule::Inset;
    BorderRule top = BorderRule::Inset;
    BorderRule right = BorderRule::Inset;
    BorderRule bottom = BorderRule::Inset;
};

// What to do with a border no line settled: keep the detector's inset, or
// put it on the image edge so that nothing is cut where no blade was seen.
enum class OpenSides { Inset, Edge };

// The tool's default, which every host of the tool's readers follows: on the
// labelled radiographs a border no line settled lies at or near the image edge
// far more often than 60 pixels in, so the inset cuts anatomy where the edge
// cuts nothing.
constexpr OpenSides kDefaultOpenSides = OpenSides::Edge;

// "inset" or "keep": the words of --open-sides.
const char* OpenSidesName(OpenSides open);

struct SettledRect {
    CropRect rect;
    BorderRules rules;
};

// The rectangle to report for the detector's `detected` one: borders that a
// line settled (`found`) stay; the others stay too (rule Inset) or go to
// column 0, row 0, column `width` or row `height` (rule Edge).
SettledRect SettleBorders(const CropRect& detected, const BorderFlags& found, OpenSides open, std::int32_t width,
                          std::int32_t height);

}  // namespace quorvel::tool

#endif
