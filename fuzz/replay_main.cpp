// Runs the fuzz target's body without libFuzzer, so that the ordinary build and
// the sanitizer build exercise it as a test.
//
//   quorvel_fuzz_replay                    replays the built-in inputs
//   quorvel_fuzz_replay FILE...            replays the given inputs (a crash or corpus)
//   quorvel_fuzz_replay --write-seeds DIR  writes the built-in inputs as a seed corpus
//
// The built-in inputs cover the size and bit-depth cases of the contract; those
// whose result the contract fixes are checked against it as well.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "boundary/internal_api.h"
#include "fuzz_input.h"
#include "phantom/phantom.h"
#include "quorvel.h"

// Turns named size, depth and sample choices into the fuzz byte layout and runs them, or the bytes
// of given files, through the fuzz target's entry function, which aborts the process when an
// invariant breaks. main picks one of three paths from the arguments: write the seeds, replay
// files or replay the seeds. Because seeds hold encoded bytes, a replay passes through the same
// decoding as a fuzzing run. A seed with a fixed result is also decoded here and compared
// directly, so that a mismatch is counted and the replay goes on.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using quorvel::fuzz::EncodeInput;

// Aggregate initialisers of CropRect go left, top, right, bottom.
using Expected = quorvel::CropRect;

struct Seed {
    std::string name;
    std::vector<std::uint8_t> bytes;
    // Empty when the contract fixes no result; ReplaySeeds then relies on the target's own
    // invariants.
    std::optional<Expected> expected;
};

// The inverse of DecodeSide for INT32_MIN, -1 to -16383 and 0 to 600: -5 becomes 0xC004, which
// decodes as -4 - 1. Outside these ranges the size changes: 601 decodes as 0, and -16384 gives
// 0xFFFF, the code of INT32_MIN.
std::uint16_t SideCode(std::int32_t side) {
    // Must come first, since negating INT32_MIN below would overflow.
    if (side == std::numeric_limits<std::int32_t>::min()) return 0xFFFF;
    if (side < 0) return std::uint16_t(0xC000 | (-side - 1));
    return std::uint16_t(side);
}

// An input whose samples all hold `value`, which may exceed the range of bitDepth: the 14-bit
// over-range seed uses 40000, above 16383.
Seed Uniform(std::string name, std::int32_t width, std::int32_t height, std::int32_t bitDepth, std::uint16_t value,
             std::optional<Expected> expected) {
    // A negative size reads nothing; a few samples stand in for its image.
    const std::size_t count = (width < 0 || height < 0) ? 16 : std::size_t(width) * std::size_t(height);
    return {std::move(name),
            EncodeInput(SideCode(width), SideCode(height), bitDepth, std::vector<std::uint16_t>(count, value)),
            expected};
}

// phantomDepth sets the range of the generated samples and bitDepth is what the header claims, so
// the two can disagree. keepSamples cuts the list short: MakeImage then repeats 1000 samples 200
// times to fill 500 x 400.
Seed Phantom(std::string name, std::int32_t width, std::int32_t height, std::int32_t phantomDepth,
             std::int32_t bitDepth, double fieldLevel = 0.75, std::size_t keepSamples = SIZE_MAX) {
    quorvel::phantom::Params p;
    p.width = width;
    p.height = height;
    p.bitDepth = phantomDepth;
    p.field = {0.2 * width, 0.85 * width, 0.15 * height, 0.8 * height};
    p.tilt = {1.5, -2.0, 0.5, -1.0};
    p.fieldLevel = fieldLevel;
    // Depends on the size alone, so a rerun generates from the same seed; 300 x 300 gives 2376000.
    p.seed = std::uint64_t(width) * 7919u + std::uint64_t(height);
    std::vector<std::uint16_t> samples = quorvel::phantom::Generate(p).samples;
    if (samples.size() > keepSamples) samples.resize(keepSamples);
    return {std::move(name), EncodeInput(SideCode(width), SideCode(height), bitDepth, samples), std::nullopt};
}

// Expected rectangles follow from the halved size: 599 x 501 halves to 299 x 250, giving 2 * (299
// - 30) = 538 and 2 * (250 - 30) = 440. Sides 61 and 62 halve to 30 and 31, the two sides of the
// target's size check.
std::vector<Seed> BuiltInSeeds() {
    const std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
    const std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    // A uniform image has no edge, so the result is the default rectangle.
    return {
        {"empty-input", {}, Expected{60, 60, -60, -60}},
        Uniform("one-by-one", 1, 1, 16, 1000, Expected{60, 60, -60, -60}),
        Uniform("negative-width", -5, 300, 16, 1000, Expected{0, 0, 0, 0}),
        Uniform("int32-min-height", 300, kMin, 16, 1000, Expected{0, 0, 0, 0}),
        Uniform("half-scale-30", 61, 61, 16, 20000, Expected{60, 60, 0, 0}),
        Uniform("half-scale-31", 62, 62, 16, 20000, Expected{60, 60, 2, 2}),
        Uniform("uniform-16bit", 600, 500, 16, 30000, Expected{60, 60, 540, 440}),
        Uniform("uniform-12bit-odd", 599, 501, 12, 3000, Expected{60, 60, 538, 440}),
        Uniform("uniform-14bit-over-range", 600, 500, 14, 40000, Expected{60, 60, 540, 440}),
        Phantom("phantom-16bit", 600, 600, 16, 16),
        Phantom("phantom-14bit-odd", 599, 577, 14, 14),
        Phantom("phantom-12bit", 400, 300, 12, 12),
        Phantom("phantom-16bit-as-13", 500, 400, 16, 13),
        Phantom("phantom-16bit-as-14", 500, 400, 16, 14),
        Phantom("phantom-saturated", 500, 400, 16, 16, 1.0),
        Phantom("phantom-depth-int32-max", 300, 300, 16, kMax),
        Phantom("phantom-depth-int32-min", 300, 300, 12, kMin),
        Phantom("phantom-truncated", 500, 400, 16, 16, 0.75, 1000),
    };
}

int ReplaySeeds() {
    int failures = 0;
    const std::vector<Seed> seeds = BuiltInSeeds();
    for (const Seed& seed : seeds) {
        LLVMFuzzerTestOneInput(seed.bytes.data(), seed.bytes.size());
        if (!seed.expected) continue;
        const quorvel::fuzz::FuzzCase input = quorvel::fuzz::DecodeInput(seed.bytes.data(), seed.bytes.size());
        const auto image = quorvel::fuzz::MakeImage(input);
        Expected got{};
        // The outputs are passed as left, right, top, bottom, unlike the order of the aggregate.
        AutoCropDect(image.get(), input.width, input.height, &got.left, &got.right, &got.top, &got.bottom,
                     input.bitDepth);
        const Expected& want = *seed.expected;
        if (got != want) {
            std::fprintf(stderr, "%s: got %d %d %d %d, expected %d %d %d %d\n", seed.name.c_str(), int(got.left),
                         int(got.right), int(got.top), int(got.bottom), int(want.left), int(want.right), int(want.top),
                         int(want.bottom));
            ++failures;
        }
    }
    std::printf("replayed %zu built-in inputs, %d with a wrong result\n", seeds.size(), failures);
    return failures == 0 ? 0 : 1;
}

// The folder must exist already, since opening a stream does not create it.
int WriteSeeds(const std::string& dir) {
    for (const Seed& seed : BuiltInSeeds()) {
        const std::string path = dir + "/" + seed.name;
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(seed.bytes.data()), std::streamsize(seed.bytes.size()));
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}

// Stops at the first file that cannot be opened; later ones are not replayed.
int ReplayFiles(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "cannot read %s\n", argv[i]);
            return 1;
        }
        const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    std::printf("replayed %d inputs\n", argc - 1);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // With any other argument count, --write-seeds is taken as a file name by the next line.
    if (argc == 3 && std::string(argv[1]) == "--write-seeds") return WriteSeeds(argv[2]);
    if (argc > 1) return ReplayFiles(argc, argv);
    return ReplaySeeds();
}
