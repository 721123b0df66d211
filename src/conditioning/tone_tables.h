// Tone tables: the fixed logarithmic 12-bit tone scale (0 to 4095).
//
// ToneTable14 has 16384 entries for 14-bit samples (the pointer returned reads
// 65536 entries, 4095 from index 16384 on), ToneTable16 65536 entries
// for samples of more than 14 bits. Both never decrease over their whole range;
// ToneTable16 maps its top 22 entries (65514 to 65535, saturated samples) to
// 4095. The tables are computed once, on first use (thread-safe), and never
// written afterwards.
//
// ApplyToneTable maps every sample in place, one lookup per sample, choosing the
// table by bitDepth: above 14 ToneTable16, exactly 14 ToneTable14 (a sample of
// 16384 or more becomes 4095), otherwise nothing.
#ifndef QUORVEL_CONDITIONING_TONE_TABLES_H
#define QUORVEL_CONDITIONING_TONE_TABLES_H

#include <cstddef>
#include <cstdint>

namespace quorvel {

constexpr std::size_t kToneTable14Size = 16384;
constexpr std::size_t kToneTable16Size = 65536;

const std::uint16_t* ToneTable14() noexcept;
const std::uint16_t* ToneTable16() noexcept;

// The table ApplyToneTable maps with for bitDepth, 65536 entries; null where
// it maps nothing.
const std::uint16_t* ToneTableFor(std::int32_t bitDepth) noexcept;

void ApplyToneTable(std::uint16_t* samples, std::size_t count, std::int32_t bitDepth) noexcept;

// Every sample replaced by table[sample], in place; `table` has 65536 entries.
void MapThroughToneTable(std::uint16_t* samples, std::size_t count, const std::uint16_t* table) noexcept;

}  // namespace quorvel

#endif
