/*
 * Draws a synthetic collimated radiograph: a bright field bounded by four blade edges that may be
 * tilted and blurred, with optional anatomy and clutter inside. Generate places the clutter bars
 * first, then computes each pixel from how far the blades are open there, how much the objects let
 * through, and noise. Levels are fractions of full scale until the last step, which rounds and
 * clamps them to the bit depth. Clutter and noise draw from separate Random objects, so adding
 * bars does not use up numbers from the noise sequence.
 */
#include "phantom/phantom.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>

namespace quorvel::phantom {
namespace {

// splitmix64: small, fast and fully specified, so every build draws the same.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    // The state advances by a fixed step and the shifts and multiplications only mix a copy of it.
    // Unsigned overflow is intended: all arithmetic is modulo 2^64.
    std::uint64_t Next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Keeps the top 53 bits, as many as a double holds exactly, and divides by 2^53, so the result
    // is at least 0 and always below 1.
    double Uniform() { return double(Next() >> 11) * (1.0 / 9007199254740992.0); }
    // Irwin-Hall sum of four uniforms: near-Gaussian, unit variance, no libm.
    double Normal() { return (Uniform() + Uniform() + Uniform() + Uniform() - 2.0) * 1.7320508075688772; }

private:
    std::uint64_t state_;
};

// 0 outside, 1 inside, a smooth ramp of `width` pixels across the edge.
double Ramp(double inside, double width) {
    // A width of 0 means a hard edge, and also has to avoid the division below.
    if (width <= 0.0) return inside >= 0.0 ? 1.0 : 0.0;
    // The ramp is centred on the edge: with a width of 4, it gives 0 at -2, 0.5 at 0, 0.84375 at 1
    // and 1 at 2.
    const double t = std::clamp(inside / width + 0.5, 0.0, 1.0);
    return t * t * (3.0 - 2.0 * t);
}

double Radians(double degrees) { return degrees * 3.14159265358979323846 / 180.0; }

}  // namespace

Image Generate(const Params& p) {
    if (p.width < 1 || p.height < 1) throw std::invalid_argument("phantom size must be at least 1 x 1");
    if (p.bitDepth < 1 || p.bitDepth > 16) throw std::invalid_argument("phantom bit depth must be 1 to 16");
    // Multiplied in 64 bits, since the product of two 32-bit sides could overflow before the
    // comparison.
    if (std::int64_t(p.width) * p.height > (std::int64_t(1) << 28))
        throw std::invalid_argument("phantom of more than 2^28 samples");

    Image image;
    image.width = p.width;
    image.height = p.height;
    image.bitDepth = p.bitDepth;
    image.samples.resize(std::size_t(p.width) * std::size_t(p.height));

    const double full = double((1u << p.bitDepth) - 1u);
    const Field& f = p.field;
    const double midX = 0.5 * (f.left + f.right);
    const double midY = 0.5 * (f.top + f.bottom);
    // The tangent moves an edge sideways as it runs away from its midpoint; the cosine turns the
    // axis-parallel distance into a perpendicular one, so the penumbra keeps its width on a tilted
    // blade.
    const double tanL = std::tan(Radians(p.tilt.left)), cosL = std::cos(Radians(p.tilt.left));
    const double tanR = std::tan(Radians(p.tilt.right)), cosR = std::cos(Radians(p.tilt.right));
    const double tanT = std::tan(Radians(p.tilt.top)), cosT = std::cos(Radians(p.tilt.top));
    const double tanB = std::tan(Radians(p.tilt.bottom)), cosB = std::cos(Radians(p.tilt.bottom));
    // At least 1, because the anatomy divides by these and a field may have no width or height.
    const double halfW = std::max(1.0, 0.5 * (f.right - f.left));
    const double halfH = std::max(1.0, 0.5 * (f.bottom - f.top));

    // Clutter: bars turned up to 15 degrees off an axis, like implants and the
    // edges of a cast, which give straight edges inside the field.
    struct Bar {
        // Centre and half sizes are in pixels, cosA and sinA give the direction of the long axis,
        // and attenuation is subtracted from the transmission.
        double cx, cy, cosA, sinA, halfLength, halfWidth, attenuation;
    };
    std::vector<Bar> bars;
    Random place(p.seed ^ 0xC1077E5ull);
    for (int i = 0; i < p.clutter; ++i) {
        Bar b;
        // Centres stay within the middle 60% of the field: for edges at 100 and 600 they fall
        // between 200 and 500.
        b.cx = f.left + (f.right - f.left) * (0.2 + 0.6 * place.Uniform());
        b.cy = f.top + (f.bottom - f.top) * (0.2 + 0.6 * place.Uniform());
        const double angle = Radians((place.Uniform() < 0.5 ? 0.0 : 90.0) + (place.Uniform() - 0.5) * 30.0);
        b.cosA = std::cos(angle);
        b.sinA = std::sin(angle);
        // Between 0.15 and 0.4 of the shorter field side: 45 to 120 pixels for a field of 400 x
        // 300.
        b.halfLength = 0.5 * std::min(f.right - f.left, f.bottom - f.top) * (0.3 + 0.5 * place.Uniform());
        b.halfWidth = 2.0 + 8.0 * place.Uniform();
        b.attenuation = 0.3 + 0.3 * place.Uniform();
        bars.push_back(b);
    }

    Random random(p.seed);
    for (std::int32_t y = 0; y < p.height; ++y) {
        // Pixels are sampled at their centres, so an untilted left edge at 100 lies between pixel
        // 99, half a pixel outside, and pixel 100, half a pixel inside.
        const double cy = y + 0.5;
        for (std::int32_t x = 0; x < p.width; ++x) {
            const double cx = x + 0.5;
            // Distance inside each blade edge, each edge turned about its midpoint.
            const double inLeft = (cx - (f.left + (cy - midY) * tanL)) * cosL;
            const double inRight = ((f.right - (cy - midY) * tanR) - cx) * cosR;
            const double inTop = (cy - (f.top + (cx - midX) * tanT)) * cosT;
            const double inBottom = ((f.bottom - (cx - midX) * tanB) - cy) * cosB;
            // Multiplying the four ramps requires all blades to be open; near a corner both edges
            // darken the pixel.
            const double open = Ramp(inLeft, p.penumbra) * Ramp(inRight, p.penumbra) * Ramp(inTop, p.penumbra) *
                                Ramp(inBottom, p.penumbra);

            double transmission = 1.0;
            if (p.anatomy) {
                // A soft-tissue ellipse with two bone-like bars and a joint gap.
                const double u = (cx - midX) / halfW;
                const double v = (cy - midY) / halfH;
                // Positive inside an ellipse reaching 0.6 of the half width and 0.8 of the half
                // height. The factor of 3 below makes the tissue thin out towards its rim and
                // reach its full 0.35 where this value is at least 1/3.
                const double tissue = 1.0 - (u * u) / 0.36 - (v * v) / 0.64;
                if (tissue > 0.0) transmission -= 0.35 * std::min(1.0, 3.0 * tissue);
                // Two upright bars of slightly different width, interrupted where v lies between
                // 0.07 and 0.13. In full tissue they lower the transmission from 0.65 to 0.40.
                const bool bar = (std::abs(u + 0.12) < 0.07 || std::abs(u - 0.12) < 0.06) && std::abs(v) < 0.7 &&
                                 std::abs(v - 0.1) > 0.03;
                if (bar) transmission -= 0.25;
            }
            for (const Bar& b : bars) {
                // Rotates the pixel into the bar's own axes, u along it and v across it, so that
                // the test below is a plain rectangle.
                const double u = (cx - b.cx) * b.cosA + (cy - b.cy) * b.sinA;
                const double v = (cy - b.cy) * b.cosA - (cx - b.cx) * b.sinA;
                if (std::abs(u) < b.halfLength && std::abs(v) < b.halfWidth) transmission -= b.attenuation;
            }
            // Overlapping bars each subtract their share, so the sum can fall below zero.
            transmission = std::max(0.0, transmission);
            // A negative maskLevel turns masking off. Otherwise pixels less than half open get one
            // flat value without noise, and skip the noise draw as well.
            if (p.maskLevel >= 0.0 && open < 0.5) {
                image.samples[std::size_t(y) * std::size_t(p.width) + std::size_t(x)] =
                    std::uint16_t(std::clamp(std::floor(p.maskLevel * full + 0.5), 0.0, full));
                continue;
            }
            // Blends from the shadow level to the attenuated field level. With a shadow of 0.05, a
            // field of 0.8, full transmission and open at 0.5, the level is 0.425, which is stored
            // as 1740 at 12 bits without noise.
            const double level = p.shadowLevel + (p.fieldLevel * transmission - p.shadowLevel) * open;
            // Noise is scaled to full scale like the levels and is not weakened in the shadow.
            // Normal stays within about 3.46 either way, so values can leave the range and are
            // clamped below.
            const double value = (level + p.noise * random.Normal()) * full;
            image.samples[std::size_t(y) * std::size_t(p.width) + std::size_t(x)] =
                std::uint16_t(std::clamp(std::floor(value + 0.5), 0.0, full));
        }
    }
    return image;
}

}  // namespace quorvel::phantom
