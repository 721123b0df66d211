// Labelled sets of phantoms that vary one condition at a time, for measuring
// how often the detector finds the blades and under which conditions it fails.
//
// Every image starts from the same scene (1200 x 1000, 12 bits, the default
// field, noise 0.02, anatomy) and changes one thing. Its truth is defined as the
// labelled radiographs' is: the axis-aligned bounding box of the field as
// generated (a tilted field's outermost corners), in whole pixels, and a side
// whose blade lies outside the image is open, its border on the image edge.
#ifndef QUORVEL_TOOLS_PHANTOM_SWEEPS_H
#define QUORVEL_TOOLS_PHANTOM_SWEEPS_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "phantom/phantom.h"

namespace quorvel::phantom {

struct SweepImage {
    std::string name;   // file stem, unique in its sweep
    std::string group;  // the level of the condition, e.g. "noise 0.05"
    Params params;
    // The true field: left, top, right, bottom (right and bottom exclusive),
    // and which sides have no blade in the image.
    std::int32_t left = 0, top = 0, right = 0, bottom = 0;
    std::array<bool, 4> open{};  // left, top, right, bottom
};

// noise, contrast, tilt, bit-depth, field, edge, open, mask, clutter.
const std::vector<std::string>& SweepNames();

// The images of one sweep; throws std::invalid_argument for an unknown name.
// `seeds` images per level (the noise seeds 1..seeds).
std::vector<SweepImage> Sweep(const std::string& name, int seeds);

// The truth of a scene as SweepImage gives it.
void SetTruth(SweepImage& image);

}  // namespace quorvel::phantom

#endif
