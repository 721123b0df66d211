#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "common/numeric.h"

namespace quorvel {
namespace {

TEST(RoundHalfAway, HalvesGoAwayFromZero) {
    struct Case {
        double v;
        std::int32_t expected;
    };
    const Case cases[] = {
        {2.5, 3},
        {-2.5, -3},
        {-0.5, -1},
        {0.5, 1},
        {1.5, 2},
        {-1.5, -2},
        {2.4999999999999996, 2},
        // The largest double below one half: adding 0.5 and flooring would give 1.
        {0.49999999999999994, 0},
        {-0.49999999999999994, 0},
        {0.0, 0},
        {-0.0, 0},
        {640.3124237432849, 640},
        {-100.00000267948951, -100},
        {2147483646.5, 2147483647},
        {-2147483647.5, -2147483647 - 1},
    };
    for (const Case& c : cases) EXPECT_EQ(RoundHalfAway(c.v), c.expected) << c.v;
}

// Symmetric about 0, never decreasing, and equal to the C library's
// half-away rounding, over a sweep that steps through every quarter and the
// doubles right beside each half.
TEST(RoundHalfAway, SymmetricMonotonicSweep) {
    std::int32_t previous = RoundHalfAway(-1000.0);
    for (int q = -4000; q <= 4000; ++q) {
        const double base = q / 4.0;
        for (double v : {std::nextafter(base, -1e9), base, std::nextafter(base, 1e9)}) {
            const std::int32_t r = RoundHalfAway(v);
            EXPECT_EQ(r, RoundHalfAway(-v) * -1) << v;
            EXPECT_EQ(r, std::lround(v)) << v;
            EXPECT_GE(r, previous) << v;
            previous = r;
        }
    }
}

}  // namespace
}  // namespace quorvel
