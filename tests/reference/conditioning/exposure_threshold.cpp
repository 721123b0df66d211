/*
 * Builds a histogram of 12-bit samples, finds the level at which more than 5% of them have been
 * counted from each end, and returns the point two thirds of the way from the lower level to the
 * upper; -1 means no threshold.
 */
#include "reference/conditioning/exposure_threshold.h"

#include <array>
#include <cstddef>

namespace quorvel_ref {

std::int32_t ExposureThreshold(const std::uint16_t* image, std::int32_t cols, std::int32_t rows) noexcept {
    constexpr double kTail = 0.05;
    std::array<std::int64_t, 4096> bins{};
    std::int64_t n = 0;
    const std::int64_t count = (cols > 0 && rows > 0) ? std::int64_t(cols) * rows : 0;
    for (std::int64_t i = 0; i < count; ++i) {
        const std::uint16_t s = image[i];
        // A larger sample would index past the 4096 bins.
        if (s > 4095) return -1;
        ++bins[s];
        ++n;
    }

    if (n == 0) return -1;

    std::int32_t lower = -1;
    std::int64_t cum = 0;
    for (std::int32_t i = 0; i <= 4094; ++i) {
        cum += bins[std::size_t(i)];
        // The comparison is strict: of 100 samples, the sixth decides, not the fifth.
        if (double(cum) / double(n) > kTail) {
            lower = i;
            break;
        }
    }
    // Reached when 95% or more of the samples are 4095, the one level this scan leaves out.
    if (lower < 0) return -1;

    std::int32_t upper = 0;
    cum = 0;
    for (std::int32_t i = 4095; i >= 1; --i) {
        cum += bins[std::size_t(i)];
        if (double(cum) / double(n) > kTail) {
            upper = i;
            break;
        }
    }
    // Levels 300 and 3300 give 300 + 6000 / 3 = 2300.
    return lower + (2 * (upper - lower)) / 3;
}

}  // namespace quorvel_ref
