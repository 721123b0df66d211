// End-to-end behaviour of AutoCropDect: whole calls whose result follows from
// the image alone, and collimated phantoms whose borders are known from their
// geometry.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "boundary/pipeline.h"
#include "crop_outputs.h"
#include "phantom/phantom.h"

namespace quorvel {
namespace {

using test::CallAutoCropDect;

// Whole calls whose outcome any correct detector must give, in one table:
// uniform images, which hold no line, keep the default rectangle 30 working
// pixels inside each edge, doubled; their threshold is the tone their value
// maps to under the bit depth (13 bits or fewer leave it as it is), or -1 when
// no threshold can be formed.
TEST(EndToEnd, UniformImagesKeepTheDefaultRectangle) {
    constexpr std::int32_t kUnstated = -100;  // the case states no threshold
    struct Case {
        std::string name;
        std::int32_t width, height, bitDepth;
        std::uint16_t value;
        std::int32_t threshold;
    };
    std::vector<Case> cases = {
        {"12 bits", 1000, 800, 12, 2000, 2000},
        {"14 bits", 1000, 800, 14, 9000, kUnstated},
        {"16 bits", 1000, 800, 16, 40000, kUnstated},
        {"odd size: last column and row never read", 1001, 801, 12, 2000, 2000},
        {"odd size, 16 bits", 1001, 801, 16, 40000, kUnstated},
        {"14 bits, 0: ToneTable14[0] is 23", 1000, 800, 14, 0, 23},
        {"16 bits, 65513: ToneTable16 gives 4095, which leaves no lower point", 1000, 800, 16, 65513, -1},
        // Saturated 16-bit samples take the brightest tone, as the README states.
        {"16 bits, 65514: saturated, the brightest tone", 1000, 800, 16, 65514, -1},
        {"16 bits, 65535: saturated, the brightest tone", 1000, 800, 16, 65535, -1},
        {"12 bits, 5000: the outermost samples keep 5000 through the filter", 1000, 800, 12, 5000, -1},
        // Down to an empty working image, which is still a valid one.
        {"0 x 0: no samples", 0, 0, 12, 3000, -1},
        {"1 x 1: no working sample", 1, 1, 12, 3000, -1},
        {"3 x 2", 3, 2, 12, 3000, 3000},
        {"2 x 700", 2, 700, 12, 3000, 3000},
        {"60 x 60", 60, 60, 12, 3000, 3000},
        {"122 x 122", 122, 122, 12, 3000, 3000},
        {"123 x 401", 123, 401, 12, 3000, 3000},
    };
    // The bit depth chooses the tone table: ToneTable16[1024] is 1446 (above
    // 14 bits, however far), ToneTable14[1024] is 2320, and 13 bits or fewer,
    // zero and negative values included, leave 1024 as it is.
    const std::pair<std::int32_t, std::int32_t> depths[] = {{16, 1446}, {15, 1446},     {17, 1446}, {INT_MAX, 1446},
                                                            {14, 2320}, {13, 1024},     {12, 1024}, {0, 1024},
                                                            {-1, 1024}, {INT_MIN, 1024}};
    for (const auto& [w, h] : {std::pair{1000, 800}, std::pair{1001, 801}})
        for (const auto& [depth, tone] : depths)
            cases.push_back({"1024 at bitDepth " + std::to_string(depth), w, h, depth, 1024, tone});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " (" + std::to_string(c.width) + " x " + std::to_string(c.height) + ", bitDepth " +
                     std::to_string(c.bitDepth) + ")");
        const std::vector<std::uint16_t> image(std::size_t(c.width) * std::size_t(c.height) + 1, c.value);
        const std::int32_t cols = c.width / 2, rows = c.height / 2;
        EXPECT_EQ(CallAutoCropDect(image.data(), c.width, c.height, c.bitDepth),
                  (CropRect{60, 60, 2 * (cols - 30), 2 * (rows - 30)}));
        if (c.threshold == kUnstated) continue;
        PipelineTrace trace;
        RunPipeline(image.data(), c.width, c.height, c.bitDepth, DefaultStorage(), &trace);
        EXPECT_EQ(trace.threshold, c.threshold);
    }
}

struct Phantom {
    const char* name;
    phantom::Params params;
};

// Where the detector must put each border, in the caller's pixels.
//
// Working column x covers caller columns 2x and 2x+1, so a caller edge at X
// (between columns X-1 and X) lies at working coordinate (X-1)/2. A tilted
// line's position is, to first order, the point where it reaches furthest
// into the image over the whole image span (the first or last row for an
// upright edge, the first or last column for a level one), shortened by the
// cosine of the tilt. An edge outside the window in which gradients are
// computed (30 working pixels from each side) leaves the default border.
CropRect ExpectedBorders(const phantom::Params& p) {
    const double rad = 3.14159265358979323846 / 180.0;
    const phantom::Field& f = p.field;
    const phantom::Tilt& t = p.tilt;
    const double midX = 0.5 * (f.left + f.right), midY = 0.5 * (f.top + f.bottom);
    const std::int32_t cols = p.width / 2, rows = p.height / 2;
    // Caller edge coordinates at working row y or column x, then in working pixels.
    auto working = [](double edge) { return (edge - 1.0) / 2.0; };
    auto left = [&](double y) { return working(f.left + (2 * y + 1 - midY) * std::tan(t.left * rad)); };
    auto right = [&](double y) { return working(f.right - (2 * y + 1 - midY) * std::tan(t.right * rad)); };
    auto top = [&](double x) { return working(f.top + (2 * x + 1 - midX) * std::tan(t.top * rad)); };
    auto bottom = [&](double x) { return working(f.bottom - (2 * x + 1 - midX) * std::tan(t.bottom * rad)); };
    const double w[4] = {std::cos(t.left * rad) * std::max(left(0), left(rows)),
                         std::cos(t.right * rad) * std::min(right(0), right(rows)),
                         std::cos(t.top * rad) * std::max(top(0), top(cols)),
                         std::cos(t.bottom * rad) * std::min(bottom(0), bottom(cols))};
    auto border = [](double at, std::int32_t size, std::int32_t fallback) {
        // Cases keep clear of the window's edge, where it would not be plain.
        EXPECT_FALSE(std::abs(at - 30) < 6 || std::abs(at - (size - 31)) < 6) << "edge at " << at;
        return (at < 30 || at > size - 31) ? fallback : std::int32_t(std::lround(2 * at));
    };
    return {border(w[0], cols, 60), border(w[2], rows, 60), border(w[1], cols, 2 * (cols - 30)),
            border(w[3], rows, 2 * (rows - 30))};
}

// The stages' view of one case, for the failure message.
std::string Describe(const phantom::Image& image) {
    PipelineTrace trace;
    RunPipeline(image.samples.data(), image.width, image.height, image.bitDepth, DefaultStorage(), &trace);
    std::ostringstream os;
    os << "threshold " << trace.threshold << "; candidates (angle, distance, position):";
    for (const BorderCandidate& c : trace.detection.candidates)
        os << " (" << c.angle << ", " << c.distance << ", " << c.position << ")";
    for (const SelectionStep& s : trace.detection.selection.steps) {
        os << "\n  pass " << s.pass << " (" << s.line.angle << ", " << s.line.position << "): exposed " << s.exposed
           << "/" << s.regionSize << (s.outsidePassed ? " scored " : " passed over ") << s.score << " vs " << s.best
           << (s.won ? " won" : "");
    }
    return os.str();
}

phantom::Params Make(std::int32_t width, std::int32_t height, std::int32_t bitDepth, phantom::Field field,
                     phantom::Tilt tilt, double noise, bool anatomy, std::uint64_t seed) {
    phantom::Params p;
    p.width = width;
    p.height = height;
    p.bitDepth = bitDepth;
    p.field = field;
    p.tilt = tilt;
    p.noise = noise;
    p.anatomy = anatomy;
    p.seed = seed;
    return p;
}

TEST(EndToEnd, CollimatedPhantomsGiveTheirField) {
    // Tilts are whole degrees, the angle resolution of the line search. The
    // 14- and 16-bit cases have quieter margins: their logarithmic tone scale
    // magnifies the noise of the dark margin many times.
    const Phantom cases[] = {
        {"centred, anatomy", Make(1200, 1000, 12, {200, 1000, 150, 850}, {}, 0.02, true, 1)},
        {"small image", Make(320, 280, 12, {84, 236, 80, 206}, {}, 0.02, true, 2)},
        {"off centre, 14-bit", Make(1400, 1000, 14, {600, 1250, 120, 700}, {}, 0.01, true, 3)},
        {"large portrait, 16-bit", Make(1600, 2200, 16, {300, 1350, 250, 1900}, {}, 0.005, true, 4)},
        {"tilted, anatomy", Make(1200, 1000, 12, {200, 1000, 150, 850}, {2, -3, 1, -2}, 0.02, true, 5)},
        {"tilted, odd size", Make(1001, 851, 12, {151, 870, 131, 700}, {-1, 3, -3, 2}, 0.02, false, 6)},
        {"tilted, 14-bit", Make(1000, 1200, 14, {180, 820, 200, 1050}, {-2, 1, 2, -1}, 0.01, true, 7)},
        {"tilted, 16-bit", Make(1300, 900, 16, {250, 1100, 170, 720}, {1, -2, -1, 2}, 0.005, true, 8)},
        {"left blade off the image, top in the frame",
         Make(1200, 1000, 12, {-100, 1000, 30, 850}, {0, 2, 0, -1}, 0.02, true, 9)},
        {"right and bottom open, 16-bit", Make(1100, 900, 16, {200, 1100, 150, 900}, {-1, 0, 1, 0}, 0.005, true, 10)},
    };
    for (const Phantom& c : cases) {
        SCOPED_TRACE(c.name);
        const phantom::Image image = phantom::Generate(c.params);
        const CropRect got = CallAutoCropDect(image.samples.data(), image.width, image.height, image.bitDepth);
        const CropRect want = ExpectedBorders(c.params);
        constexpr std::int32_t kTolerance = 4;
        const bool near =
            std::abs(got.left - want.left) <= kTolerance && std::abs(got.right - want.right) <= kTolerance &&
            std::abs(got.top - want.top) <= kTolerance && std::abs(got.bottom - want.bottom) <= kTolerance;
        EXPECT_TRUE(near) << "got " << got << ", want " << want << "\n" << Describe(image);
    }
}

}  // namespace
}  // namespace quorvel
