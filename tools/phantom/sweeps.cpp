#include "phantom/sweeps.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <stdexcept>

namespace quorvel::phantom {
namespace {

std::string Number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// One image per seed of the scene `change` makes from the base scene.
void Level(std::vector<SweepImage>& out, const std::string& group, const std::string& stem, int seeds,
           const std::function<void(Params&)>& change) {
    for (int seed = 1; seed <= seeds; ++seed) {
        SweepImage image;
        image.group = group;
        image.name = stem + "_s" + std::to_string(seed);
        image.params.seed = std::uint64_t(seed);
        change(image.params);
        SetTruth(image);
        out.push_back(std::move(image));
    }
}

// A field edge in whole pixels: the first column (row) inside is the smallest
// integer at or above the edge, as the generator's pixel centres give it.
std::int32_t Whole(double edge) { return std::int32_t(std::ceil(edge - 0.5)); }

double Radians(double degrees) { return degrees * 3.14159265358979323846 / 180.0; }

}  // namespace

void SetTruth(SweepImage& image) {
    const Params& p = image.params;
    const Field& f = p.field;
    // The blade edges as the generator draws them, each turned about its own
    // midpoint: x = left + (y - midY) tan(tilt.left) and so on.
    const double midX = 0.5 * (f.left + f.right), midY = 0.5 * (f.top + f.bottom);
    const double tl = std::tan(Radians(p.tilt.left)), tr = std::tan(Radians(p.tilt.right));
    const double tt = std::tan(Radians(p.tilt.top)), tb = std::tan(Radians(p.tilt.bottom));
    // A vertical edge x = x0 + (y - midY) tv meets a horizontal one
    // y = y0 + (x - midX) th where x = (x0 + (y0 - midX th - midY) tv) / (1 - th tv).
    const auto corner = [&](double x0, double tv, double y0, double th, double& x, double& y) {
        x = (x0 + (y0 - midX * th - midY) * tv) / (1.0 - th * tv);
        y = y0 + (x - midX) * th;
    };
    double xs[4], ys[4];
    corner(f.left, tl, f.top, tt, xs[0], ys[0]);
    corner(f.right, -tr, f.top, tt, xs[1], ys[1]);
    corner(f.left, tl, f.bottom, -tb, xs[2], ys[2]);
    corner(f.right, -tr, f.bottom, -tb, xs[3], ys[3]);
    const double left = std::min(xs[0], xs[2]), right = std::max(xs[1], xs[3]);
    const double top = std::min(ys[0], ys[1]), bottom = std::max(ys[2], ys[3]);
    image.open = {left <= 0, top <= 0, right >= p.width, bottom >= p.height};
    image.left = image.open[0] ? 0 : Whole(left);
    image.top = image.open[1] ? 0 : Whole(top);
    image.right = image.open[2] ? p.width : Whole(right);
    image.bottom = image.open[3] ? p.height : Whole(bottom);
}

const std::vector<std::string>& SweepNames() {
    static const std::vector<std::string> names = {"noise", "contrast", "tilt", "bit-depth", "field",
                                                   "edge",  "open",     "mask", "clutter"};
    return names;
}

std::vector<SweepImage> Sweep(const std::string& name, int seeds) {
    std::vector<SweepImage> out;
    const double w = 1200, h = 1000;
    if (name == "noise") {
        for (double noise : {0.0, 0.01, 0.02, 0.05, 0.1, 0.2})
            Level(out, "noise " + Number(noise), "noise" + Number(noise), seeds, [=](Params& p) { p.noise = noise; });
    } else if (name == "contrast") {
        // The margin's level rises toward the field's (0.75 x transmission).
        for (double shadow : {0.08, 0.3, 0.45, 0.55, 0.62, 0.68})
            Level(out, "contrast " + Number(0.75 - shadow), "contrast" + Number(0.75 - shadow), seeds,
                  [=](Params& p) { p.shadowLevel = shadow; });
    } else if (name == "tilt") {
        // Each blade turned by the same angle, alternately clockwise and not.
        for (double tilt : {0.0, 0.5, 1.0, 2.0, 3.0, 5.0, 8.0, 12.0})
            Level(out, "tilt " + Number(tilt) + " deg", "tilt" + Number(tilt), seeds, [=](Params& p) {
                p.tilt = {tilt, -tilt, -tilt, tilt};
            });
    } else if (name == "bit-depth") {
        for (int bits = 8; bits <= 16; ++bits)
            Level(out, std::to_string(bits) + " bits", "bits" + std::to_string(bits), seeds,
                  [=](Params& p) { p.bitDepth = bits; });
        // Above 13 bits the samples go through a logarithmic tone table, which
        // spreads the noise of the dark shadow: noisy images of 12, 14 and 16 bits.
        for (int bits : {12, 14, 16})
            Level(out, std::to_string(bits) + " bits, noise 0.2", "bits" + std::to_string(bits) + "_noisy", seeds,
                  [=](Params& p) {
                      p.bitDepth = bits;
                      p.noise = 0.2;
                  });
    } else if (name == "field") {
        for (double share : {0.2, 0.35, 0.5, 0.65, 0.8, 0.9})
            Level(out, "size " + Number(share * 100) + "%", "size" + Number(share * 100), seeds, [=](Params& p) {
                p.field = {w * (1 - share) / 2, w * (1 + share) / 2, h * (1 - share) / 2, h * (1 + share) / 2};
            });
        const struct {
            const char* where;
            double dx, dy;
        } offsets[] = {{"left", -0.2, 0}, {"right", 0.2, 0}, {"up", 0, -0.2}, {"down", 0, 0.2}};
        for (const auto& o : offsets)
            Level(out, std::string("half size, off ") + o.where, std::string("off_") + o.where, seeds, [=](Params& p) {
                p.field = {w * (0.25 + o.dx), w * (0.75 + o.dx), h * (0.25 + o.dy), h * (0.75 + o.dy)};
            });
    } else if (name == "edge") {
        // Every blade the same distance from its image edge.
        for (double d : {1.0, 3.0, 6.0, 10.0, 20.0, 30.0, 45.0, 60.0, 80.0, 120.0})
            Level(out, "blades " + Number(d) + " px in", "edge" + Number(d), seeds, [=](Params& p) {
                p.field = {d, w - d, d, h - d};
            });
    } else if (name == "open") {
        // An open side's blade lies 50 pixels beyond the image edge.
        const struct {
            const char* sides;
            bool l, t, r, b;
        } cases[] = {{"none", false, false, false, false},     {"left", true, false, false, false},
                     {"top", false, true, false, false},       {"left right", true, false, true, false},
                     {"top bottom", false, true, false, true}, {"three", true, true, true, false},
                     {"all four", true, true, true, true}};
        for (const auto& c : cases) {
            std::string stem = std::string("open_") + c.sides;
            std::replace(stem.begin(), stem.end(), ' ', '_');
            Level(out, std::string("open: ") + c.sides, stem, seeds, [=](Params& p) {
                p.field = {c.l ? -50.0 : 200.0, c.r ? w + 50 : 1000.0, c.t ? -50.0 : 150.0, c.b ? h + 50 : 850.0};
            });
        }
    } else if (name == "mask") {
        Level(out, "no mask", "mask_none", seeds, [](Params&) {});
        for (double level : {0.0, 0.5, 1.0})
            Level(out, "masked at " + Number(level) + (level == 1.0 ? " (as the wrist files)" : ""),
                  "mask" + Number(level), seeds, [=](Params& p) { p.maskLevel = level; });
    } else if (name == "clutter") {
        for (int bars : {0, 2, 4, 8})
            Level(out, std::to_string(bars) + " bars", "bars" + std::to_string(bars), seeds,
                  [=](Params& p) { p.clutter = bars; });
    } else {
        throw std::invalid_argument("unknown sweep '" + name + "'");
    }
    return out;
}

}  // namespace quorvel::phantom
