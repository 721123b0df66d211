#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <set>
#include <vector>

#include "conditioning/tone_tables.h"

namespace quorvel {
namespace {

// The tables rebuilt from their rules, computed here in a different arrangement
// of the logarithms (ln 600 + ln x - ln 16383) so that a slip in the library's
// formula cannot hide behind the same slip in the test. Every value of the
// curve but the top one lies at least 0.00001 from a whole number, far beyond
// the rounding differences of the two arrangements.
std::vector<int> Rule14() {
    std::vector<int> t(16384);
    const double ln600 = std::log(600.0);
    for (int x = 0; x < 16384; ++x) {
        t[x] = x <= 28 ? 23 : int(std::floor(4095.0 * (ln600 + std::log(double(x)) - std::log(16383.0)) / ln600));
    }
    t[15879] = 4075;  // the two entries that stand one above the curve
    t[16129] = 4085;
    t[16383] = 4095;  // the curve's whole-number top, whatever the rounding
    return t;
}

// saturated: what the 22 entries from 65514 up hold.
std::vector<int> Rule16(int saturated) {
    const std::vector<int> t14 = Rule14();
    std::vector<int> t(65536);
    for (int x = 0; x < 65536; ++x) {
        const int i = (x + 22) / 4;
        const int r = (x + 22) % 4;
        if (i >= 16384) {
            t[x] = saturated;
            continue;
        }
        const int a = t14[i];
        const int b = i == 16383 ? 4095 : t14[i + 1];
        t[x] = a + ((b - a) * r) / 4;
    }
    return t;
}

std::size_t DistinctValues(const std::uint16_t* table, std::size_t n) { return std::set<int>(table, table + n).size(); }

TEST(ToneTables, EveryEntryEqualsTheRules) {
    const std::vector<int> t14 = Rule14();
    const std::vector<int> t16 = Rule16(4095);
    for (int x = 0; x < 16384; ++x) ASSERT_EQ(ToneTable14()[x], t14[x]) << "ToneTable14[" << x << "]";
    for (int x = 0; x < 65536; ++x) ASSERT_EQ(ToneTable16()[x], t16[x]) << "ToneTable16[" << x << "]";
}

TEST(ToneTables, TellingRows) {
    struct Row {
        int x;
        int value;
    };
    const Row rows14[] = {{0, 23},       {28, 23},      {29, 38},      {30, 60},     {32, 101},    {64, 545},
                          {256, 1432},   {1024, 2320},  {4096, 3207},  {7181, 3567}, {8192, 3651}, {12288, 3910},
                          {15879, 4075}, {16129, 4085}, {16382, 4094}, {16383, 4095}};
    for (const Row& r : rows14) EXPECT_EQ(ToneTable14()[r.x], r.value) << "ToneTable14[" << r.x << "]";

    const Row rows16[] = {
        {0, 23},
        {90, 23},
        {91, 26},
        {92, 30},
        {93, 34},
        {94, 38},
        {128, 202},
        {1024, 1446},
        {4096, 2323},
        {16384, 3208},
        {32768, 3651},
        {49152, 3911},
        {63494, 4075},
        {64494, 4085},
        {65509, 4094},
        {65510, 4095},
        {65513, 4095},
        // Saturated samples: the brightest tone, where the original rule had 0.
        {65514, 4095},
        {65535, 4095},
    };
    for (const Row& r : rows16) EXPECT_EQ(ToneTable16()[r.x], r.value) << "ToneTable16[" << r.x << "]";
}

TEST(ToneTables, NeverDecreaseAndStayOnTheTwelveBitScale) {
    const struct {
        const char* name;
        const std::uint16_t* table;
        std::size_t size;
        int largestStep;
    } tables[] = {{"ToneTable14", ToneTable14(), kToneTable14Size, 22},
                  {"ToneTable16", ToneTable16(), kToneTable16Size, 6}};
    for (const auto& t : tables) {
        int step = 0;
        EXPECT_EQ(t.table[0], 23) << t.name;
        EXPECT_EQ(t.table[t.size - 1], 4095) << t.name;
        for (std::size_t x = 1; x < t.size; ++x) {
            ASSERT_GE(t.table[x], t.table[x - 1]) << t.name << " decreases at " << x;
            step = std::max(step, t.table[x] - t.table[x - 1]);
        }
        EXPECT_EQ(step, t.largestStep) << t.name;
    }
}

TEST(ToneTables, CountsOfDistinctValues) {
    EXPECT_EQ(DistinctValues(ToneTable14(), kToneTable14Size), 2689u);
    // With 0 in its 22 top entries the 16-bit table held 3494 distinct values,
    // 0 among them (no other entry is 0). Mapping those entries to 4095, a
    // value already present, removes 0 from the set: 3493 remain.
    const std::vector<int> original = Rule16(0);
    EXPECT_EQ(std::set<int>(original.begin(), original.end()).size(), 3494u);
    EXPECT_EQ(DistinctValues(ToneTable16(), kToneTable16Size), 3493u);
}

TEST(ToneTables, MappingChoosesTheTableByBitDepth) {
    // Every 16-bit value once, so each lookup of the chosen table is checked,
    // including 14-bit lookups beyond the table, which give the brightest tone.
    std::vector<std::uint16_t> all(65536);
    for (int s = 0; s < 65536; ++s) all[s] = std::uint16_t(s);
    const std::vector<int> t14 = Rule14();
    const std::vector<int> t16 = Rule16(4095);

    for (const std::int32_t depth : {15, 16, 17, 32, INT_MAX, 14, 13, 12, 8, 0, -1, INT_MIN}) {
        std::vector<std::uint16_t> mapped = all;
        ApplyToneTable(mapped.data(), mapped.size(), depth);
        for (int s = 0; s < 65536; ++s) {
            const int expected = depth > 14 ? t16[s] : depth == 14 ? (s < 16384 ? t14[s] : 4095) : s;
            ASSERT_EQ(mapped[s], expected) << "bitDepth " << depth << ", sample " << s;
        }
    }
}

}  // namespace
}  // namespace quorvel
