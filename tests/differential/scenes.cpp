/*
 * Turns a one-line description, a kind followed by key=value tokens, into a 16-bit test image.
 * Parse and Set collect the pairs as text in the order given, and Build picks the builder by the
 * kind. The builders read their settings through Number and Integer, which fall back to a default
 * when a key is absent and throw when its value is malformed. Text writes the scene back as such a
 * line, and errors quote it, so that a failing case can be repeated. ImageHash gives an image a
 * short fingerprint, and WriteRaw and ReadRaw move bare samples to and from disk.
 */
#include "scenes.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>

#include "phantom/phantom.h"

namespace quorvel::differential {
namespace {

std::string Format(double v) {
    char buffer[64];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, v);  // shortest text that reads back exactly
    return std::string(buffer, r.ptr);
}

[[noreturn]] void Refuse(const Scene& s, const std::string& why) {
    throw std::invalid_argument("scene \"" + s.Text() + "\": " + why);
}

// The fallback of -1 sends a missing key into the same refusal as a negative size. Zero is allowed
// and gives an image without samples.
std::int32_t Size(const Scene& s, const char* key) {
    const std::int64_t v = s.Integer(key, -1);
    if (v < 0 || v > 100000) Refuse(s, std::string("needs ") + key + " from 0 to 100000");
    return std::int32_t(v);
}

// Limits the value before narrowing it; a plain cast would wrap 65536 to 0.
std::uint16_t Clamp(std::int64_t v, std::int64_t top) { return std::uint16_t(std::clamp<std::int64_t>(v, 0, top)); }

Image BuildPhantom(const Scene& s) {
    phantom::Params p;
    p.width = Size(s, "w");
    p.height = Size(s, "h");
    p.bitDepth = std::int32_t(s.Integer("bits", 12));
    // The field defaults to the whole image, so width and height must be set before this line.
    p.field = {s.Number("fl", 0), s.Number("fr", p.width), s.Number("ft", 0), s.Number("fb", p.height)};
    p.tilt = {s.Number("tl", 0), s.Number("tr", 0), s.Number("tt", 0), s.Number("tb", 0)};
    // Passing the current member as the fallback keeps the default of phantom::Params when the key
    // is absent.
    p.noise = s.Number("noise", p.noise);
    p.anatomy = s.Integer("anatomy", 1) != 0;
    p.shadowLevel = s.Number("shadow", p.shadowLevel);
    p.fieldLevel = s.Number("level", p.fieldLevel);
    p.penumbra = s.Number("penumbra", p.penumbra);
    p.seed = std::uint64_t(s.Integer("seed", 1));
    phantom::Image generated = phantom::Generate(p);
    Image image;
    image.width = generated.width;
    image.height = generated.height;
    // The depth declared to the detector can be set apart from the depth used for generating:
    // bits=12 depth=10 keeps the 12-bit samples but declares 10.
    image.bitDepth = std::int32_t(s.Integer("depth", p.bitDepth));
    image.samples = std::move(generated.samples);
    return image;
}

// Weight of one edge, in 1/4096: `inside` is the distance inside the edge
// times `den`; a ramp of `ramp` pixels blends linearly, none cuts sharply
// (the edge's own line counts as inside when `closed`).
std::int64_t EdgeWeight(std::int64_t inside, std::int64_t den, std::int64_t ramp, bool closed) {
    // The left and top edges are closed, the right and bottom ones open, so a sharp l=10 r=20
    // covers exactly the columns 10 to 19.
    if (ramp <= 0) return (closed ? inside >= 0 : inside > 0) ? 4096 : 0;
    // With den 1 and ramp 4, a pixel 1 inside the edge gets 1024 and one 4 or more inside gets the
    // full 4096.
    return std::clamp<std::int64_t>(inside * 4096 / (den * ramp), 0, 4096);
}

// All arithmetic is on integers, so the image does not depend on floating-point rounding.
Image BuildBlades(const Scene& s) {
    Image image;
    image.width = Size(s, "w");
    image.height = Size(s, "h");
    const std::int64_t bits = s.Integer("bits", 12);
    if (bits < 1 || bits > 16) Refuse(s, "bits must be 1 to 16");
    image.bitDepth = std::int32_t(s.Integer("depth", bits));
    const std::int64_t top = (std::int64_t{1} << bits) - 1;
    const std::int64_t lo = s.Integer("lo", 0), hi = s.Integer("hi", top);
    // Blades default to the image's edges, so an omitted one covers nothing.
    const std::int64_t l = s.Integer("l", 0), r = s.Integer("r", image.width);
    const std::int64_t t = s.Integer("t", 0), b = s.Integer("b", image.height);
    const std::int64_t ln = s.Integer("ln", 0), ld = s.Integer("ld", 1), rn = s.Integer("rn", 0),
                       rd = s.Integer("rd", 1);
    const std::int64_t tn = s.Integer("tn", 0), td = s.Integer("td", 1), bn = s.Integer("bn", 0),
                       bd = s.Integer("bd", 1);
    // A zero denominator would divide by zero in EdgeWeight when there is a ramp, and a negative
    // one would swap inside and outside.
    if (ld < 1 || rd < 1 || td < 1 || bd < 1) Refuse(s, "slope denominators must be at least 1");
    const std::int64_t ramp = s.Integer("ramp", 0), noise = s.Integer("noise", 0);
    const std::int64_t spots = s.Integer("spots", 0), spot = s.Integer("spot", top);
    std::mt19937 random(std::uint32_t(s.Integer("seed", 1)));
    const std::int64_t w = image.width, h = image.height, cx = w / 2, cy = h / 2;

    image.samples.assign(std::size_t(w) * std::size_t(h), 0);
    for (std::int64_t y = 0; y < h; ++y) {
        for (std::int64_t x = 0; x < w; ++x) {
            // 4096 stands for a weight of one, and each product is scaled back by it. Two edges at
            // half weight give 2048 * 2048 / 4096 = 1024.
            std::int64_t weight = 4096;
            // Edges turn about the image's centre row or column. With l=10, ln=1, ld=10 and cy=50,
            // the edge at row 70 lies at x=12, where 120 - 100 - 20 is 0.
            weight = weight * EdgeWeight(x * ld - l * ld - ln * (y - cy), ld, ramp, true) / 4096;
            // A positive rn moves this edge to the right below the centre, as ln does for the left
            // one, so equal slopes keep the two parallel.
            weight = weight * EdgeWeight(r * rd + rn * (y - cy) - x * rd, rd, ramp, false) / 4096;
            weight = weight * EdgeWeight(y * td - t * td - tn * (x - cx), td, ramp, true) / 4096;
            weight = weight * EdgeWeight(b * bd + bn * (x - cx) - y * bd, bd, ramp, false) / 4096;
            image.samples[std::size_t(y * w + x)] = Clamp(lo + (hi - lo) * weight / 4096, top);
        }
    }
    // Squares of 6 x 6 somewhere between the blades' centre positions.
    const std::int64_t x0 = std::max<std::int64_t>(0, l), x1 = std::min<std::int64_t>(w, r) - 6;
    const std::int64_t y0 = std::max<std::int64_t>(0, t), y1 = std::min<std::int64_t>(h, b) - 6;
    // The 6 taken off x1 and y1 keeps each square inside the image, and the two comparisons keep
    // the modulus below from being zero. Blades too close together get no spots.
    for (std::int64_t i = 0; i < spots && x1 > x0 && y1 > y0; ++i) {
        // Each draw has its own statement, which fixes their order. Taking the engine's output
        // modulo the range avoids the standard distributions, whose results differ between library
        // implementations.
        const std::int64_t sx = x0 + std::int64_t(random() % std::uint32_t(x1 - x0));
        const std::int64_t sy = y0 + std::int64_t(random() % std::uint32_t(y1 - y0));
        for (std::int64_t y = sy; y < sy + 6; ++y)
            for (std::int64_t x = sx; x < sx + 6; ++x) image.samples[std::size_t(y * w + x)] = Clamp(spot, top);
    }
    // noise=3 draws 0 to 6 and shifts it to -3 to 3. The generator is shared with the spots, so a
    // different number of spots also changes the noise.
    if (noise > 0) {
        for (std::uint16_t& v : image.samples)
            v = Clamp(std::int64_t(v) + std::int64_t(random() % std::uint32_t(2 * noise + 1)) - noise, top);
    }
    return image;
}

Image BuildUniform(const Scene& s) {
    Image image;
    image.width = Size(s, "w");
    image.height = Size(s, "h");
    image.bitDepth = std::int32_t(s.Integer("depth", 12));
    // The limit is that of the 16-bit sample, not of the declared depth, so a scene can hold
    // values above its depth.
    image.samples.assign(std::size_t(image.width) * std::size_t(image.height), Clamp(s.Integer("value", 0), 65535));
    return image;
}

Image BuildNoise(const Scene& s) {
    Image image;
    image.width = Size(s, "w");
    image.height = Size(s, "h");
    image.bitDepth = std::int32_t(s.Integer("depth", 12));
    const std::int64_t lo = s.Integer("lo", 0), hi = s.Integer("hi", 4095);
    // Guarantees that hi - lo + 1 lies between 1 and 65536, so the modulus below is never zero and
    // every sample fits 16 bits.
    if (lo < 0 || hi > 65535 || hi < lo) Refuse(s, "needs 0 <= lo <= hi <= 65535");
    std::mt19937 random(std::uint32_t(s.Integer("seed", 1)));
    image.samples.resize(std::size_t(image.width) * std::size_t(image.height));
    for (std::uint16_t& v : image.samples) v = std::uint16_t(lo + std::int64_t(random() % std::uint32_t(hi - lo + 1)));
    return image;
}

}  // namespace

// An existing key is overwritten in place, so it keeps its position in Text.
Scene& Scene::Set(const std::string& key, double value) {
    for (auto& kv : values_)
        if (kv.first == key) return kv.second = Format(value), *this;
    values_.emplace_back(key, Format(value));
    return *this;
}

Scene& Scene::Set(const std::string& key, std::int64_t value) {
    for (auto& kv : values_)
        if (kv.first == key) return kv.second = std::to_string(value), *this;
    values_.emplace_back(key, std::to_string(value));
    return *this;
}

bool Scene::Has(const std::string& key) const {
    for (const auto& kv : values_)
        if (kv.first == key) return true;
    return false;
}

double Scene::Number(const std::string& key, double fallback) const {
    for (const auto& kv : values_) {
        if (kv.first != key) continue;
        double v = 0;
        const auto r = std::from_chars(kv.second.data(), kv.second.data() + kv.second.size(), v);
        // The whole text must be used up: "12x" stops at the x and is refused, as is an empty
        // value. The fallback covers absent keys only.
        if (r.ec != std::errc() || r.ptr != kv.second.data() + kv.second.size())
            Refuse(*this, key + " is not a number");
        return v;
    }
    return fallback;
}

std::int64_t Scene::Integer(const std::string& key, std::int64_t fallback) const {
    for (const auto& kv : values_) {
        if (kv.first != key) continue;
        std::int64_t v = 0;
        const auto r = std::from_chars(kv.second.data(), kv.second.data() + kv.second.size(), v);
        // Text such as "1.5" or "1e3" is refused too, because parsing stops after the first digit.
        if (r.ec != std::errc() || r.ptr != kv.second.data() + kv.second.size())
            Refuse(*this, key + " is not an integer");
        return v;
    }
    return fallback;
}

std::string Scene::Text() const {
    std::string text = kind_;
    for (const auto& kv : values_) text += " " + kv.first + "=" + kv.second;
    return text;
}

// Values are not checked here but only when a builder reads them. A key given twice is stored
// twice, and the lookups take the first.
Scene Scene::Parse(const std::string& line) {
    std::istringstream in(line);
    std::string kind, token;
    if (!(in >> kind)) throw std::invalid_argument("empty scene");
    Scene s(kind);
    while (in >> token) {
        const std::size_t eq = token.find('=');
        if (eq == std::string::npos || eq == 0)
            throw std::invalid_argument("scene \"" + line + "\": bad token " + token);
        s.values_.emplace_back(token.substr(0, eq), token.substr(eq + 1));
    }
    return s;
}

Image Build(const Scene& s) {
    if (s.kind() == "phantom") return BuildPhantom(s);
    if (s.kind() == "blades") return BuildBlades(s);
    if (s.kind() == "uniform") return BuildUniform(s);
    if (s.kind() == "noise") return BuildNoise(s);
    // Refuse never returns, so no return statement has to follow.
    Refuse(s, "unknown kind");
}

std::string ImageHash(const Image& image) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    auto add = [&h](std::uint32_t byte) {
        h ^= byte & 0xFF;
        h *= 0x100000001b3ull;
    };
    // The sizes go in first, so that a 2 x 3 and a 3 x 2 image with the same samples differ. The
    // bit depth does not enter the hash.
    for (const std::int32_t v : {image.width, image.height})
        for (int shift = 0; shift < 32; shift += 8) add(std::uint32_t(v) >> shift);
    for (const std::uint16_t v : image.samples) {
        // add keeps only the low byte, so this takes the low half and the next line the high half,
        // in the same order on every machine.
        add(v);
        add(v >> 8);
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return text;
}

// Each sample is written low byte first whatever the machine's byte order: 0x1234 becomes 34 12.
// There is no header, so the reader must know the image's size from elsewhere.
void WriteRaw(const std::string& path, const std::vector<std::uint16_t>& samples) {
    std::vector<unsigned char> bytes(2 * samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        bytes[2 * i] = static_cast<unsigned char>(samples[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<unsigned char>(samples[i] >> 8);
    }
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    // A failed open leaves the stream in a failed state, so this check covers that as well as the
    // write.
    if (!out) throw std::runtime_error("cannot write " + path);
}

// Reverses WriteRaw. A file that cannot be opened gives an empty result rather than an exception,
// and an odd last byte is dropped.
std::vector<std::uint16_t> ReadRaw(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::uint16_t> samples(bytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::uint16_t(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return samples;
}

}  // namespace quorvel::differential
