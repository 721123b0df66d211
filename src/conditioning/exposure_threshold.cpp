#include "conditioning/exposure_threshold.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace quorvel {

void ExposureHistogram::Add(const std::uint16_t* samples, std::size_t count, bool withinScale) noexcept {
    count_ += count;
    if (withinScale) {
        largest_ = std::max<std::uint16_t>(largest_, 4095);
    } else {
        std::uint16_t top = 0;
        for (std::size_t i = 0; i < count; ++i) top = std::max(top, samples[i]);
        largest_ = std::max(largest_, top);
        if (top > 4095) aboveScale_ = true;
    }
    // Once a sample above the scale is seen the threshold is -1 whatever
    // follows, so nothing more needs counting.
    if (aboveScale_) return;
    std::size_t i = 0;
    for (; i + 1 < count; i += 2) {
        ++bins_[0][samples[i] & 4095];
        ++bins_[1][samples[i + 1] & 4095];
    }
    if (i < count) ++bins_[0][samples[i] & 4095];
}

std::int32_t ExposureHistogram::Threshold() const noexcept {
    constexpr double kTail = 0.05;
    if (aboveScale_ || count_ == 0) return -1;
    const double n = double(count_);
    auto bin = [&](std::int32_t i) { return std::uint64_t(bins_[0][i]) + bins_[1][i]; };

    std::int32_t lower = -1;
    std::uint64_t cum = 0;
    for (std::int32_t i = 0; i <= 4094; ++i) {
        cum += bin(i);
        if (double(cum) / n > kTail) {
            lower = i;
            break;
        }
    }
    if (lower < 0) return -1;

    std::int32_t upper = 0;
    cum = 0;
    for (std::int32_t i = 4095; i >= 1; --i) {
        cum += bin(i);
        if (double(cum) / n > kTail) {
            upper = i;
            break;
        }
    }
    return lower + (2 * (upper - lower)) / 3;
}

std::int32_t ExposureThreshold(const std::uint16_t* image, std::int32_t cols, std::int32_t rows) noexcept {
    const std::size_t count = (cols > 0 && rows > 0) ? std::size_t(cols) * std::size_t(rows) : 0;
    ExposureHistogram histogram;
    histogram.Add(image, count);
    return histogram.Threshold();
}

}  // namespace quorvel
