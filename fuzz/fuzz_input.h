// The byte layout of a fuzz input, shared by the fuzz target and the replay.
//
// Bytes 0-1 and 2-3 are little-endian codes for the width and the height,
// 4-7 the bit depth (any signed 32-bit value), the rest little-endian samples.
// A size code of 0xFFFF stands for INT32_MIN, a code with both top bits set for
// -1 to -16384, any other for 0 to 600, so that negative sizes turn up often but
// not mostly. Missing header bytes read as 0; when the input holds fewer samples
// than the image needs, they repeat from the first (or are 0 when there are none).
#ifndef QUORVEL_FUZZ_FUZZ_INPUT_H
#define QUORVEL_FUZZ_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace quorvel::fuzz {

constexpr std::int32_t kMaxSide = 600;
constexpr std::size_t kHeaderBytes = 8;

struct FuzzCase {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t bitDepth = 0;
    std::vector<std::uint16_t> samples;  // the samples present in the input
};

inline std::int32_t DecodeSide(std::uint16_t code) {
    if (code == 0xFFFF) return std::numeric_limits<std::int32_t>::min();
    if ((code & 0xC000) == 0xC000) return -std::int32_t(code & 0x3FFF) - 1;
    return std::int32_t(code % (kMaxSide + 1));
}

inline FuzzCase DecodeInput(const std::uint8_t* data, std::size_t size) {
    std::uint8_t header[kHeaderBytes] = {};
    for (std::size_t i = 0; i < kHeaderBytes && i < size; ++i) header[i] = data[i];
    FuzzCase c;
    c.width = DecodeSide(std::uint16_t(header[0] | header[1] << 8));
    c.height = DecodeSide(std::uint16_t(header[2] | header[3] << 8));
    c.bitDepth = std::int32_t(std::uint32_t(header[4]) | std::uint32_t(header[5]) << 8 |
                              std::uint32_t(header[6]) << 16 | std::uint32_t(header[7]) << 24);
    for (std::size_t i = kHeaderBytes; i + 1 < size; i += 2)
        c.samples.push_back(std::uint16_t(data[i] | data[i + 1] << 8));
    return c;
}

inline std::vector<std::uint8_t> EncodeInput(std::uint16_t widthCode, std::uint16_t heightCode, std::int32_t bitDepth,
                                             const std::vector<std::uint16_t>& samples) {
    const std::uint32_t depth = std::uint32_t(bitDepth);
    std::vector<std::uint8_t> bytes = {
        std::uint8_t(widthCode), std::uint8_t(widthCode >> 8), std::uint8_t(heightCode),  std::uint8_t(heightCode >> 8),
        std::uint8_t(depth),     std::uint8_t(depth >> 8),     std::uint8_t(depth >> 16), std::uint8_t(depth >> 24)};
    for (std::uint16_t s : samples) {
        bytes.push_back(std::uint8_t(s));
        bytes.push_back(std::uint8_t(s >> 8));
    }
    return bytes;
}

// The image of a case: exactly width x height samples in storage of its own, so
// that the address sanitizer sees any read past its end; empty for a negative size.
inline std::unique_ptr<std::uint16_t[]> MakeImage(const FuzzCase& c) {
    const std::size_t count = (c.width > 0 && c.height > 0) ? std::size_t(c.width) * std::size_t(c.height) : 0;
    std::unique_ptr<std::uint16_t[]> image(new std::uint16_t[count]);
    for (std::size_t i = 0; i < count; ++i) image[i] = c.samples.empty() ? 0 : c.samples[i % c.samples.size()];
    return image;
}

}  // namespace quorvel::fuzz

#endif
