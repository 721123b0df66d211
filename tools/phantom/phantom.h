// Synthetic collimated radiographs, for trying the tool without patient data
// and for end-to-end tests.
//
// A phantom is a dark shadowed margin with noise around a bright exposed field
// bounded by four straight blade edges, each optionally tilted, with optional
// anatomy-like content inside the field. Samples grow with exposure. The same
// parameters and seed give the same samples: the generator uses its own integer
// random source, not <random>'s distributions, whose output differs between
// standard libraries. The golden outputs of tests/golden/generated.txt hold the
// hash of each phantom they were made from, so the samples for given
// parameters must stay exactly as they are.
#ifndef QUORVEL_TOOLS_PHANTOM_H
#define QUORVEL_TOOLS_PHANTOM_H

#include <cstdint>
#include <vector>

namespace quorvel::phantom {

struct Field {
    // Edges in pixels of the image, at the centre of each blade before tilt:
    // the field covers columns left..right-1 and rows top..bottom-1.
    double left = 0, right = 0, top = 0, bottom = 0;
};

struct Tilt {
    // Degrees each blade edge is turned about its own midpoint.
    double left = 0, right = 0, top = 0, bottom = 0;
};

struct Params {
    std::int32_t width = 1200;
    std::int32_t height = 1000;
    std::int32_t bitDepth = 12;  // 1 to 16; samples span 0 .. 2^bitDepth - 1
    Field field{200, 1000, 150, 850};
    Tilt tilt{};
    double noise = 0.02;        // standard deviation as a fraction of full scale
    bool anatomy = true;        // soft tissue and bone-like shapes inside the field
    double shadowLevel = 0.08;  // mean of the margin, fraction of full scale
    double fieldLevel = 0.75;   // mean of the open field, fraction of full scale
    double penumbra = 2.0;      // width in pixels of the blurred blade edge
    std::uint64_t seed = 1;
    // Below 0: none. Otherwise every sample outside the field (where the blades
    // let through less than half) is this fraction of full scale, without
    // noise, as some modalities mask the collimator shadow.
    double maskLevel = -1.0;
    // Straight bars inside the field (plates, wires, cast edges), placed from
    // their own random source so that the noise stays as it is without them.
    int clutter = 0;
};

struct Image {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t bitDepth = 0;
    std::vector<std::uint16_t> samples;  // row-major, top row first
};

// Throws std::invalid_argument for sizes below 1, a bit depth outside 1..16 or
// an image of more than 2^28 samples.
Image Generate(const Params& params);

}  // namespace quorvel::phantom

#endif
