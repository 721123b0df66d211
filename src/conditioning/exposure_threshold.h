// Exposure threshold: the grey level above which a sample counts as exposed.
//
// ExposureThreshold builds the histogram of the cols x rows image (levels 0 to
// 4095) and returns lower + 2*(upper - lower)/3, where lower is the first level
// from 0 up to 4094 at which the share of samples at or below it exceeds 5 %,
// and upper the first level from 4095 down to 1 at which the share at or above
// it exceeds 5 % (0 when none does). Returns -1 when any sample exceeds 4095,
// when the image is empty, or when no lower point exists. Needs no allocation.
#ifndef QUORVEL_CONDITIONING_EXPOSURE_THRESHOLD_H
#define QUORVEL_CONDITIONING_EXPOSURE_THRESHOLD_H

#include <cstddef>
#include <cstdint>

namespace quorvel {

// The histogram of the levels 0 to 4095, filled a stretch of samples at a time
// in any order (it only counts), and the threshold it gives.
class ExposureHistogram {
public:
    // withinScale says that no sample exceeds 4095 (a tone-mapped image).
    void Add(const std::uint16_t* samples, std::size_t count, bool withinScale = false) noexcept;
    std::int32_t Threshold() const noexcept;
    // No sample added so far is greater than this: 4095 for stretches said
    // to be within the scale, otherwise the largest of theirs.
    std::uint16_t LargestBound() const noexcept { return largest_; }
    std::uint64_t Count() const noexcept { return count_; }

private:
    void Fold() noexcept;

    // Four interleaved tables, so that runs of one level do not wait on one
    // counter; their 16-bit counters keep the four in the 32 KB that two
    // 32-bit ones took, and are folded into totals_ before any could
    // overflow. A sample above 4095 is only noted.
    std::uint16_t bins_[4][4096] = {};
    std::uint32_t totals_[4096] = {};
    // No 16-bit counter holds more than this.
    std::uint32_t pending_ = 0;
    std::uint64_t count_ = 0;
    bool aboveScale_ = false;
    std::uint16_t largest_ = 0;
};

std::int32_t ExposureThreshold(const std::uint16_t* image, std::int32_t cols, std::int32_t rows) noexcept;

}  // namespace quorvel

#endif
