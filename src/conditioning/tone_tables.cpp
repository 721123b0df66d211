#include "conditioning/tone_tables.h"

#include <array>
#include <cmath>

namespace quorvel {
namespace {

// ToneTable14 is held over the whole 16-bit range, 4095 above index 16383, so
// that the 14-bit mapping is a single lookup that cannot leave the table.
struct Tables {
    std::array<std::uint16_t, kToneTable16Size> t14;
    std::array<std::uint16_t, kToneTable16Size> t16;

    Tables() noexcept {
        const double lnRange = std::log(600.0);
        for (std::size_t x = 0; x < kToneTable14Size; ++x) {
            if (x <= 28) {
                t14[x] = 23;
                continue;
            }
            const double curve = 4095.0 * std::log(600.0 * double(x) / 16383.0) / lnRange;
            t14[x] = std::uint16_t(std::floor(curve));
        }
        // Two entries stand one above the curve, and the top entry is the whole
        // number 4095, which rounding error in the logarithm must not lower.
        t14[15879] = 4075;
        t14[16129] = 4085;
        t14[16383] = 4095;
        for (std::size_t x = kToneTable14Size; x < kToneTable16Size; ++x) t14[x] = 4095;

        for (std::size_t x = 0; x < kToneTable16Size; ++x) {
            const std::size_t s = x + 22;
            const std::size_t i = s / 4;
            const std::size_t r = s % 4;
            if (i >= kToneTable14Size) {
                // Saturated samples are the brightest, not the darkest tone.
                t16[x] = 4095;
                continue;
            }
            const int a = t14[i];
            const int b = (i == kToneTable14Size - 1) ? 4095 : t14[i + 1];
            t16[x] = std::uint16_t(a + ((b - a) * int(r)) / 4);
        }
    }
};

const Tables& GetTables() noexcept {
    static const Tables tables;
    return tables;
}

}  // namespace

const std::uint16_t* ToneTable14() noexcept { return GetTables().t14.data(); }
const std::uint16_t* ToneTable16() noexcept { return GetTables().t16.data(); }

const std::uint16_t* ToneTableFor(std::int32_t bitDepth) noexcept {
    return bitDepth > 14 ? ToneTable16() : bitDepth == 14 ? ToneTable14() : nullptr;
}

void ApplyToneTable(std::uint16_t* samples, std::size_t count, std::int32_t bitDepth) noexcept {
    const std::uint16_t* table = ToneTableFor(bitDepth);
    if (table != nullptr) MapThroughToneTable(samples, count, table);
}

void MapThroughToneTable(std::uint16_t* samples, std::size_t count, const std::uint16_t* table) noexcept {
    // Four lookups a step: independent loads, less loop overhead.
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const std::uint16_t a = table[samples[i]], b = table[samples[i + 1]];
        const std::uint16_t c = table[samples[i + 2]], d = table[samples[i + 3]];
        samples[i] = a;
        samples[i + 1] = b;
        samples[i + 2] = c;
        samples[i + 3] = d;
    }
    for (; i < count; ++i) samples[i] = table[samples[i]];
}

}  // namespace quorvel
