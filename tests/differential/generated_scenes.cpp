#include "generated_scenes.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <random>

namespace quorvel::differential {
namespace {

using Rng = std::mt19937;

// lo..hi inclusive, from the engine's raw output only.
std::int64_t Pick(Rng& rng, std::int64_t lo, std::int64_t hi) {
    return lo + std::int64_t(rng() % std::uint32_t(hi - lo + 1));
}
bool Chance(Rng& rng, int percent) { return Pick(rng, 0, 99) < percent; }
template <typename T, std::size_t N>
T OneOf(Rng& rng, const T (&options)[N]) {
    return options[Pick(rng, 0, std::int64_t(N) - 1)];
}

// Bit depths handed to the detector for samples generated with `bits` bits:
// every branch of the tone mapping, values outside 1 to 16 included.
std::int64_t DepthFor(Rng& rng, std::int64_t bits) {
    if (bits == 16) {
        const std::int64_t d[] = {16, 16, 15, 17, 99, INT_MAX};
        return OneOf(rng, d);
    }
    if (bits == 14) return 14;
    const std::int64_t d[] = {bits, bits, bits, 13, 0, -1, INT_MIN};
    return OneOf(rng, d);
}

// A phantom of the given size with random blades (some of them beyond the
// image, leaving the side open), tilts in quarter degrees, noise and content.
Scene RandomPhantom(Rng& rng, std::int64_t w, std::int64_t h, std::int64_t bits, std::int64_t depth) {
    Scene s("phantom");
    s.Set("w", w).Set("h", h).Set("bits", bits).Set("depth", depth);
    auto edge = [&](std::int64_t size, bool low) {
        if (Chance(rng, 12)) return low ? -double(Pick(rng, 1, 40)) : double(size + Pick(rng, 1, 40));  // open side
        const std::int64_t margin = Pick(rng, size * 4 / 100, size * 32 / 100);
        return double(low ? margin : size - margin);
    };
    s.Set("fl", edge(w, true)).Set("fr", edge(w, false)).Set("ft", edge(h, true)).Set("fb", edge(h, false));
    auto tilt = [&] { return Chance(rng, 30) ? 0.0 : double(Pick(rng, -28, 28)) / 4.0; };
    s.Set("tl", tilt()).Set("tr", tilt()).Set("tt", tilt()).Set("tb", tilt());
    // The logarithmic tone scale magnifies the margin's noise at 14 and 16 bits.
    s.Set("noise", bits >= 14 ? double(Pick(rng, 1, 10)) / 1000.0 : double(Pick(rng, 0, 30)) / 1000.0);
    s.Set("anatomy", Pick(rng, 0, 1));
    s.Set("shadow", double(Pick(rng, 2, 20)) / 100.0).Set("level", double(Pick(rng, 40, 95)) / 100.0);
    s.Set("penumbra", double(Pick(rng, 0, 8)) / 2.0).Set("seed", Pick(rng, 1, 1000000));
    return s;
}

Scene RandomPhantom(Rng& rng, std::int64_t w, std::int64_t h) {
    const std::int64_t b[] = {8, 10, 12, 12, 14, 16, 16};
    const std::int64_t bits = OneOf(rng, b);
    return RandomPhantom(rng, w, h, bits, DepthFor(rng, bits));
}

// Exact blade edges: random positions, slopes num/den, ramp and noise.
Scene RandomBlades(Rng& rng, std::int64_t w, std::int64_t h, std::int64_t bits, std::int64_t depth) {
    const std::int64_t top = (std::int64_t{1} << bits) - 1;
    Scene s("blades");
    s.Set("w", w).Set("h", h).Set("bits", bits).Set("depth", depth);
    const std::int64_t lo = Pick(rng, 0, top / 5), hi = Pick(rng, top / 3, top);
    s.Set("lo", lo).Set("hi", hi);
    s.Set("l", Pick(rng, -w / 10, w * 4 / 10)).Set("r", Pick(rng, w * 6 / 10, w + w / 10));
    s.Set("t", Pick(rng, -h / 10, h * 4 / 10)).Set("b", Pick(rng, h * 6 / 10, h + h / 10));
    for (const char* side : {"l", "r", "t", "b"}) {
        if (Chance(rng, 40)) continue;
        s.Set(std::string(side) + "n", Pick(rng, -120, 120)).Set(std::string(side) + "d", Pick(rng, 800, 1200));
    }
    s.Set("ramp", Pick(rng, 0, 4)).Set("noise", Pick(rng, 0, top / 60)).Set("seed", Pick(rng, 1, 1000000));
    return s;
}

Scene RandomBlades(Rng& rng, std::int64_t w, std::int64_t h) {
    const std::int64_t b[] = {10, 12, 14, 16};
    const std::int64_t bits = OneOf(rng, b);
    return RandomBlades(rng, w, h, bits, DepthFor(rng, bits));
}

Scene RandomScene(Rng& rng, std::int64_t w, std::int64_t h) {
    return Chance(rng, 50) ? RandomPhantom(rng, w, h) : RandomBlades(rng, w, h);
}

// 32 images whose working image has fewer than 31 columns or rows (or none):
// the default rectangle, whatever they hold.
std::vector<Scene> Tiny() {
    Rng rng(101);
    const std::int64_t sizes[][2] = {{0, 0},    {1, 1},    {2, 2},     {3, 5},    {5, 3},   {1, 400},
                                     {400, 1},  {2, 700},  {20, 20},   {30, 30},  {60, 60}, {61, 61},
                                     {61, 400}, {400, 61}, {60, 1000}, {1000, 60}};
    std::vector<Scene> out;
    for (const auto& size : sizes) {
        out.push_back(Scene("noise")
                          .Set("w", size[0])
                          .Set("h", size[1])
                          .Set("depth", DepthFor(rng, 12))
                          .Set("lo", 0)
                          .Set("hi", Pick(rng, 100, 65535))
                          .Set("seed", Pick(rng, 1, 1000000)));
        out.push_back(RandomScene(rng, std::max<std::int64_t>(size[0], 1), std::max<std::int64_t>(size[1], 1)));
    }
    return out;
}

// 40 images of 31 to 61 working columns and rows: the magnitude window is
// empty up to 60 and a single row or column at 61. Half of the sides are
// the edge sizes 62, 63, 120, 121, 122 and 123.
std::vector<Scene> Small() {
    Rng rng(102);
    const std::int64_t edges[] = {62, 63, 120, 121, 122, 123};
    auto side = [&] { return Chance(rng, 50) ? OneOf(rng, edges) : Pick(rng, 62, 123); };
    std::vector<Scene> out;
    for (int i = 0; i < 40; ++i) {
        const std::int64_t w = side(), h = side();
        out.push_back(RandomScene(rng, w, h));
    }
    return out;
}

// 20 images of 62 to 95 working columns and rows: a magnitude window of 2 to
// 35 samples a side, where every vote lies near the margins.
std::vector<Scene> Window() {
    Rng rng(112);
    std::vector<Scene> out;
    for (int i = 0; i < 20; ++i) {
        const std::int64_t w = Pick(rng, 124, 191), h = Pick(rng, 124, 191);
        out.push_back(RandomScene(rng, w, h));
    }
    return out;
}

// 40 images with an odd width, height or both, whose last column or row is
// never read.
std::vector<Scene> Odd() {
    Rng rng(103);
    std::vector<Scene> out;
    for (int i = 0; i < 40; ++i) {
        std::int64_t w = Pick(rng, 124, 1400), h = Pick(rng, 124, 1400);
        if (i % 3 != 1) w |= 1;
        if (i % 3 != 0) h |= 1;
        out.push_back(RandomScene(rng, w, h));
    }
    return out;
}

// 24 images of 7:1 to 10:1, wide and tall, where a corrected position can
// leave the image.
std::vector<Scene> Elongated() {
    Rng rng(104);
    std::vector<Scene> out;
    for (int i = 0; i < 24; ++i) {
        const std::int64_t shortSide = Pick(rng, 130, 360);
        const std::int64_t ratio[] = {7, 8, 8, 8, 9, 10};
        const std::int64_t longSide = shortSide * OneOf(rng, ratio) + Pick(rng, 0, 1);
        Scene s = i % 2 == 0 ? RandomScene(rng, longSide, shortSide) : RandomScene(rng, shortSide, longSide);
        out.push_back(s);
    }
    return out;
}

// 120 images of everyday sizes with every kind of blade and content.
std::vector<Scene> Typical() {
    Rng rng(105);
    std::vector<Scene> out;
    for (int i = 0; i < 120; ++i) out.push_back(RandomScene(rng, Pick(rng, 200, 1400), Pick(rng, 200, 1400)));
    return out;
}

// 4 large images, up to 3000 x 3000.
std::vector<Scene> Large() {
    Rng rng(106);
    return {RandomPhantom(rng, 3000, 3000, 16, 16), RandomBlades(rng, 2000, 2400, 14, 14),
            RandomPhantom(rng, 2999, 2001, 12, 12), RandomBlades(rng, 2400, 3000, 16, 15)};
}

// 2 scenes read at each of 15 bit depths (30 images): every branch of the tone
// mapping and values far outside 1 to 16.
std::vector<Scene> Depths() {
    Rng rng(107);
    const Scene base[] = {RandomPhantom(rng, 800, 640, 16, 16), RandomBlades(rng, 700, 900, 12, 12)};
    const std::int64_t depths[] = {INT_MIN, -1, 0, 1, 8, 10, 12, 13, 14, 15, 16, 17, 99, 1000, INT_MAX};
    std::vector<Scene> out;
    for (const Scene& b : base)
        for (const std::int64_t d : depths) out.push_back(Scene(b).Set("depth", d));
    return out;
}

// 30 images with samples at the top of their range or beyond what bitDepth
// names: 16-bit fields in 65514..65535 (where ToneTable16 gives 0), 16-bit
// samples read as 14 bits (16384 and more), and as 12 bits or fewer (above
// 4095, where the threshold cannot be formed).
std::vector<Scene> Saturation() {
    Rng rng(108);
    std::vector<Scene> out;
    for (int i = 0; i < 10; ++i) {
        Scene s = RandomBlades(rng, Pick(rng, 300, 1000), Pick(rng, 300, 1000), 16, OneOf(rng, {16ll, 15ll, 17ll}));
        s.Set("hi", Pick(rng, 65500, 65535)).Set("noise", Pick(rng, 0, 25));
        if (i % 2 == 0) s.Set("spots", Pick(rng, 1, 12)).Set("spot", Pick(rng, 65514, 65535));
        out.push_back(s);
    }
    for (int i = 0; i < 4; ++i) {
        Scene s = RandomPhantom(rng, Pick(rng, 300, 1000), Pick(rng, 300, 1000), 16, 16);
        s.Set("level", double(Pick(rng, 98, 100)) / 100.0);
        out.push_back(s);
    }
    for (int i = 0; i < 8; ++i) {
        Scene s = RandomBlades(rng, Pick(rng, 300, 1000), Pick(rng, 300, 1000), 16, 14);
        s.Set("lo", Pick(rng, 0, 12000)).Set("hi", Pick(rng, 16384, 65535)).Set("noise", Pick(rng, 0, 400));
        if (i % 2 == 0) s.Set("spots", Pick(rng, 1, 8)).Set("spot", Pick(rng, 16384, 65535));
        out.push_back(s);
    }
    for (int i = 0; i < 8; ++i) {
        const std::int64_t d[] = {12, 10, 13, 0, -1};
        Scene s = RandomBlades(rng, Pick(rng, 300, 1000), Pick(rng, 300, 1000), 16, OneOf(rng, d));
        if (i < 4) {
            s.Set("lo", Pick(rng, 0, 1000)).Set("hi", Pick(rng, 2500, 4000)).Set("noise", Pick(rng, 0, 40));
            s.Set("spots", Pick(rng, 1, 6)).Set("spot", Pick(rng, 4096, 65535));  // only a few samples above 4095
        } else {
            // The field reaches the left edge, whose samples the smoothing keeps.
            s.Set("lo", Pick(rng, 0, 3000)).Set("hi", Pick(rng, 4096, 65535)).Set("l", -Pick(rng, 1, 20));
        }
        out.push_back(s);
    }
    return out;
}

// 24 uniform images: the values at the edges of the tables and the scale.
std::vector<Scene> Uniform() {
    Rng rng(109);
    const std::int64_t values[] = {0, 1, 22, 23, 4094, 4095, 4096, 16383, 16384, 65513, 65514, 65535};
    std::vector<Scene> out;
    for (const std::int64_t v : values) {
        for (int k = 0; k < 2; ++k) {
            const std::int64_t d[] = {16, 15, 14, 12, 13, 0};
            out.push_back(Scene("uniform")
                              .Set("w", Pick(rng, 100, 1200))
                              .Set("h", Pick(rng, 100, 1200))
                              .Set("depth", OneOf(rng, d))
                              .Set("value", v));
        }
    }
    return out;
}

// 16 images of pure noise over narrow and wide ranges.
std::vector<Scene> Noise() {
    Rng rng(110);
    std::vector<Scene> out;
    for (int i = 0; i < 16; ++i) {
        const std::int64_t lo = Pick(rng, 0, 30000), hi = std::min<std::int64_t>(65535, lo + Pick(rng, 1, 40000));
        const std::int64_t d[] = {16, 14, 12, 8, 0};
        out.push_back(Scene("noise")
                          .Set("w", Pick(rng, 130, 900))
                          .Set("h", Pick(rng, 130, 900))
                          .Set("depth", OneOf(rng, d))
                          .Set("lo", lo)
                          .Set("hi", hi)
                          .Set("seed", Pick(rng, 1, 1000000)));
    }
    return out;
}

// 48 images with sharp, noiseless blade edges whose slopes are tan(a) for
// angles a on and between whole degrees (k and k + 0.5, up to 9.5, both
// signs), as num/10000: gradient angles land beside the rounding boundaries
// of the angle rows, and the tilted lines' distances run through every
// fraction, half-integers included.
std::vector<Scene> Slopes() {
    Rng rng(111);
    std::vector<Scene> out;
    for (int i = 0; i < 48; ++i) {
        const std::int64_t w = Pick(rng, 300, 1100), h = Pick(rng, 300, 1100);
        Scene s("blades");
        s.Set("w", w)
            .Set("h", h)
            .Set("bits", 12)
            .Set("depth", 12)
            .Set("lo", Pick(rng, 100, 800))
            .Set("hi", Pick(rng, 2000, 4000));
        s.Set("l", Pick(rng, w / 10, w * 3 / 10)).Set("r", Pick(rng, w * 7 / 10, w * 9 / 10));
        s.Set("t", Pick(rng, h / 10, h * 3 / 10)).Set("b", Pick(rng, h * 7 / 10, h * 9 / 10));
        for (const char* side : {"l", "r", "t", "b"}) {
            const double degrees = double(Pick(rng, 0, 19)) / 2.0 * (Chance(rng, 50) ? 1 : -1);
            const std::int64_t num = std::llround(std::tan(degrees * 3.14159265358979323846 / 180.0) * 10000.0);
            s.Set(std::string(side) + "n", num).Set(std::string(side) + "d", 10000);
        }
        if (i % 4 == 3) s.Set("noise", Pick(rng, 1, 20)).Set("seed", Pick(rng, 1, 1000000));
        out.push_back(s);
    }
    return out;
}

}  // namespace

const std::vector<SceneClass>& SceneClasses() {
    static const std::vector<SceneClass> classes = {
        {"Tiny", "working image below 31 columns or rows", Tiny},
        {"Small", "working image of 31 to 61 columns and rows", Small},
        {"Window", "working image of 62 to 95 columns and rows", Window},
        {"Odd", "odd widths and heights", Odd},
        {"Elongated", "7:1 to 10:1, both ways", Elongated},
        {"Typical", "200 to 1400 pixels a side", Typical},
        {"Large", "up to 3000 x 3000", Large},
        {"Depths", "one scene at 15 bit depths", Depths},
        {"Saturation", "samples at or beyond the top of the range", Saturation},
        {"Uniform", "uniform images", Uniform},
        {"Noise", "pure noise", Noise},
        {"Slopes", "sharp edges at slopes on and between whole degrees", Slopes},
    };
    return classes;
}

}  // namespace quorvel::differential
