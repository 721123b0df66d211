// Test images described by one line of text, so that a failing image can be
// named exactly and the golden outputs can record how their images were made
// without storing a sample.
//
// A scene is a kind followed by key=value pairs, for instance
//   blades w=640 h=480 bits=12 depth=12 lo=300 hi=3600 l=100 r=540 t=80 b=400 seed=7
// Kinds:
//   phantom  the collimated phantom of tools/phantom (w h bits depth fl fr ft fb
//            tl tr tt tb noise anatomy shadow level penumbra seed); `bits` is the
//            generator's depth, `depth` the one passed to the detector.
//   blades   a field with straight blade edges in exact integer arithmetic: value
//            hi inside, lo outside, edges l r t b through the image centre with
//            slopes ln/ld, rn/rd (columns per row) and tn/td, bn/bd (rows per
//            column), a linear ramp of `ramp` pixels across each edge, `spots`
//            squares of value `spot` inside the field, uniform noise of +-noise
//            from std::mt19937(seed), clamped to 0..2^bits-1. An edge placed
//            beyond the image leaves that side open.
//   uniform  every sample `value` (w h depth value).
//   noise    every sample uniform in lo..hi from std::mt19937(seed) (w h depth lo hi seed).
// Random numbers come only from std::mt19937's raw output, which the standard
// fixes, never from a distribution, whose output the standard leaves open.
#ifndef QUORVEL_TESTS_DIFFERENTIAL_SCENES_H
#define QUORVEL_TESTS_DIFFERENTIAL_SCENES_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::differential {

class Scene {
public:
    explicit Scene(std::string kind) : kind_(std::move(kind)) {}

    Scene& Set(const std::string& key, double value);
    Scene& Set(const std::string& key, std::int64_t value);
    Scene& Set(const std::string& key, int value) { return Set(key, std::int64_t(value)); }

    const std::string& kind() const { return kind_; }
    bool Has(const std::string& key) const;
    double Number(const std::string& key, double fallback) const;
    std::int64_t Integer(const std::string& key, std::int64_t fallback) const;

    // "kind key=value ..." in the order the keys were set; Parse reads it back.
    std::string Text() const;
    // Throws std::invalid_argument on a malformed line.
    static Scene Parse(const std::string& line);

private:
    std::string kind_;
    std::vector<std::pair<std::string, std::string>> values_;
};

struct Image {
    std::int32_t width = 0, height = 0;
    std::int32_t bitDepth = 0;  // the value passed to the detector
    std::vector<std::uint16_t> samples;
    // Never null, also for an image of no samples: a null image is a refused
    // argument, which is not what an empty image tests.
    const std::uint16_t* data() const {
        static const std::uint16_t kNone = 0;
        return samples.empty() ? &kNone : samples.data();
    }
};

// Throws std::invalid_argument for an unknown kind or impossible values.
Image Build(const Scene& scene);

// An FNV-1a hash of the size and the samples, as 16 hexadecimal digits: the
// golden set records it so that an image whose generator changed is told apart
// from a library that changed.
std::string ImageHash(const Image& image);

// Little-endian uint16 samples, as the shipped radiographs and the Windows host read them.
void WriteRaw(const std::string& path, const std::vector<std::uint16_t>& samples);
std::vector<std::uint16_t> ReadRaw(const std::string& path);  // empty when unreadable

}  // namespace quorvel::differential

#endif
