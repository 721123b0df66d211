/*
 * Counts 12-bit grey levels and places a threshold two thirds of the way from the dark 5 % point
 * to the bright one. Add spreads samples over four tables of 16-bit counters, and Fold moves these
 * into 32-bit totals before a counter can wrap. Threshold adds totals and unfolded counters
 * together, so it can be asked between calls to Add without folding first.
 */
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
    constexpr std::uint32_t kCounterMax = 65535;
    while (count > 0) {
        if (pending_ == kCounterMax) Fold();
        // Each table counts at most a quarter of the stretch, rounded up.
        const std::size_t n = std::min<std::size_t>(count, 4 * std::size_t(kCounterMax - pending_));
        // Rounded up because the first table takes the odd samples: n = 5 puts two in table 0, so
        // pending_ grows by 2.
        pending_ += std::uint32_t((n + 3) / 4);
        std::size_t i = 0;
        for (; i + 4 <= n; i += 4) {
            ++bins_[0][samples[i] & 4095];
            ++bins_[1][samples[i + 1] & 4095];
            ++bins_[2][samples[i + 2] & 4095];
            ++bins_[3][samples[i + 3] & 4095];
        }
        for (; i < n; ++i) ++bins_[i % 4][samples[i] & 4095];
        samples += n;
        count -= n;
    }
}

void ExposureHistogram::Fold() noexcept {
    for (std::size_t v = 0; v < 4096; ++v) {
        totals_[v] += std::uint32_t(bins_[0][v]) + bins_[1][v] + bins_[2][v] + bins_[3][v];
        bins_[0][v] = bins_[1][v] = bins_[2][v] = bins_[3][v] = 0;
    }
    pending_ = 0;
}

std::int32_t ExposureHistogram::Threshold() const noexcept {
    constexpr double kTail = 0.05;
    if (aboveScale_ || count_ == 0) return -1;
    const double n = double(count_);
    auto bin = [&](std::int32_t i) {
        return std::uint64_t(totals_[i]) + bins_[0][i] + bins_[1][i] + bins_[2][i] + bins_[3][i];
    };

    std::int32_t lower = -1;
    std::uint64_t cum = 0;
    for (std::int32_t i = 0; i <= 4094; ++i) {
        cum += bin(i);
        if (double(cum) / n > kTail) {
            lower = i;
            break;
        }
    }
    // Reached when at least 95 % of the samples sit at 4095, a level the loop above leaves out.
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
    // With lower = 100 and upper = 1000 this gives 100 + 1800 / 3 = 700. Upper is not below lower
    // here, since at least 95 % of the samples lie at or above lower.
    return lower + (2 * (upper - lower)) / 3;
}

std::int32_t ExposureThreshold(const std::uint16_t* image, std::int32_t cols, std::int32_t rows) noexcept {
    const std::size_t count = (cols > 0 && rows > 0) ? std::size_t(cols) * std::size_t(rows) : 0;
    ExposureHistogram histogram;
    histogram.Add(image, count);
    return histogram.Threshold();
}

}  // namespace quorvel
