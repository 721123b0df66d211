// The open-sides rule and the names of the border rules.
#include "cli/borders.h"

namespace quorvel::tool {

const char* RuleName(BorderRule rule) {
    switch (rule) {
        case BorderRule::Line:
            return "line";
        case BorderRule::Inset:
            return "inset";
        case BorderRule::Edge:
            return "edge";
        case BorderRule::Hand:
            return "hand";
    }
    return "?";
}

// A null result from ScoredBand becomes the text "none", so callers can print the name without a
// check.
const char* BandName(std::int32_t angle) {
    const Band* band = ScoredBand(angle);
    return band != nullptr ? band->name : "none";
}

const char* OpenSidesName(OpenSides open) { return open == OpenSides::Edge ? "keep" : "inset"; }

// Starts from a copy of the detected rectangle and settles each side on its own. With width 1000
// and a right border of 940 that no line settled, Edge gives 1000; otherwise 940 stays and is
// labelled Inset.
SettledRect SettleBorders(const CropRect& detected, const BorderFlags& found, OpenSides open, std::int32_t width,
                          std::int32_t height) {
    SettledRect out{detected, {}};
    const auto settle = [open](bool line, std::int32_t& value, std::int32_t edge, BorderRule& rule) {
        if (line) {
            rule = BorderRule::Line;
        } else if (open == OpenSides::Edge) {
            value = edge;
            rule = BorderRule::Edge;
        } else {
            // The value stays as detected; only the rule records that no line settled it.
            rule = BorderRule::Inset;
        }
    };
    settle(found.left, out.rect.left, 0, out.rules.left);
    settle(found.top, out.rect.top, 0, out.rules.top);
    // The far edges are width and height themselves, not the last pixel's index.
    settle(found.right, out.rect.right, width, out.rules.right);
    settle(found.bottom, out.rect.bottom, height, out.rules.bottom);
    return out;
}

}  // namespace quorvel::tool
