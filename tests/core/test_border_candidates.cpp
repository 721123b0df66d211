#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <set>
#include <vector>

#include "counting_storage.h"
#include "detection/border_candidates.h"
#include "detection/hough.h"
#include "plane_stages.h"

namespace quorvel {
namespace {

struct Record {
    std::int32_t angle, distance, position;
    bool operator==(const Record& o) const {
        return angle == o.angle && distance == o.distance && position == o.position;
    }
};
std::ostream& operator<<(std::ostream& os, const Record& r) {
    return os << "{" << r.angle << ", " << r.distance << ", " << r.position << "}";
}

std::vector<Record> Records(const CandidateList& list) {
    std::vector<Record> out;
    for (const BorderCandidate* c = list.head(); c != nullptr; c = c->next)
        out.push_back({c->angle, c->distance, c->position});
    return out;
}

// A hand-built accumulator for a cols x rows working image, addressed by angle
// row and signed distance.
struct Accumulator {
    Accumulator(std::int32_t c, std::int32_t r)
        : cols(c),
          rows(r),
          radius(HoughRadius(c, r)),
          nDist(2 * radius + 1),
          cells(std::size_t(kAngleRows) * nDist, 0.0) {}
    double& at(int angle, int rho) { return cells[std::size_t(angle) * nDist + rho + radius]; }
    CandidateList Find(double totalVote, StorageSource& storage = DefaultStorage()) {
        return FindBorderCandidates(View<double>{cells.data(), nDist, 360}, cols, rows, totalVote, storage);
    }
    std::int32_t cols, rows, radius, nDist;
    std::vector<double> cells;
};

// 500 x 400: R = 640. Limits: bottom 200..395, left 5..250, top 5..200,
// right 250..495.
constexpr std::int32_t kCols = 500, kRows = 400;

TEST(FindBorderCandidates, EmptyAccumulatorGivesEmptyList) {
    Accumulator acc(kCols, kRows);
    const CandidateList list = acc.Find(0.0);
    EXPECT_EQ(list.head(), nullptr);
    EXPECT_FALSE(list.failed());
}

// Rows just outside each band are never searched: nothing is found and nothing
// suppressed, however strong.
TEST(FindBorderCandidates, RowsOutsideTheBandsAreNotSearched) {
    Accumulator acc(kCols, kRows);
    for (int angle : {264, 275, 174, 185, 84, 95, 10, 354, 45, 135}) acc.at(angle, angle % 2 ? 300 : -300) = 100.0;
    const std::vector<double> before = acc.cells;
    const CandidateList list = acc.Find(1000.0);
    EXPECT_EQ(list.head(), nullptr);
    EXPECT_EQ(acc.cells, before);
}

// Two equal cells: the first in search order is the first peak, so it is the
// record at the back of the list; the other, found by the second attempt, is
// at the front.
TEST(FindBorderCandidates, FirstMaximumWins) {
    struct Cell {
        int angle, rho;
    };
    struct Case {
        const char* name;
        Cell a, b;
        std::vector<Record> expected;
    };
    const Case cases[] = {
        {"lower row wins", {178, -200}, {176, -100}, {{178, 200, 200}, {176, 100, 100}}},
        {"same row, lower column wins", {180, -100}, {180, -200}, {{180, 100, 100}, {180, 200, 200}}},
        {"right band: rows 0-9 before 355-359", {355, 300}, {9, 400}, {{355, 300, 300}, {9, 400, 400}}},
        {"bottom band: lower row wins", {270, 300}, {266, 210}, {{270, 300, 300}, {266, 210, 210}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Accumulator acc(kCols, kRows);
        acc.at(c.a.angle, c.a.rho) = 10.0;
        acc.at(c.b.angle, c.b.rho) = 10.0;
        EXPECT_EQ(Records(acc.Find(20.0)), c.expected);
    }
}

// 0.01 in single precision is 10737418 / 2^30. A peak whose window holds
// exactly that share of the votes goes on; a hair less ends the band at once:
// no record, no suppression, no second attempt. The top band is processed
// either way.
TEST(FindBorderCandidates, StrengthTestAgainstSinglePrecisionOnePercent) {
    const double twoTo30 = 1073741824.0;
    struct Case {
        double totalVote;
        std::vector<Record> expected;
    };
    const Case cases[] = {
        {twoTo30, {{90, 50, 50}, {180, 200, 200}, {180, 100, 100}}},
        {twoTo30 + 1.0, {{90, 50, 50}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "totalVote " << c.totalVote);
        Accumulator acc(kCols, kRows);
        acc.at(180, -100) = 10737418.0;  // alone in its strength window
        acc.at(180, -200) = 10000000.0;  // with its neighbour, over 1 % either way
        acc.at(180, -199) = 1000000.0;
        acc.at(90, -50) = 20000000.0;
        EXPECT_EQ(Records(acc.Find(c.totalVote)), c.expected);
        const bool leftSuppressed = c.expected.size() == 3;
        EXPECT_EQ(acc.at(180, -100), leftSuppressed ? 0.0 : 10737418.0);
        EXPECT_EQ(acc.at(180, -200), leftSuppressed ? 0.0 : 10000000.0);
        EXPECT_EQ(acc.at(90, -50), 0.0);
    }
}

// Every band's limits are inclusive; a rejected peak gives no record but is
// suppressed all the same. Each signed distance is the one that band's lines
// have by the line convention.
TEST(FindBorderCandidates, AcceptanceLimitsAreInclusive) {
    struct Case {
        int angle, rho;
        bool accepted;
    };
    const Case cases[] = {
        // bottom: rows/2 .. rows-5
        {270, 199, false},
        {270, 200, true},
        {270, 395, true},
        {270, 396, false},
        // left: 5 .. cols/2
        {180, -4, false},
        {180, -5, true},
        {180, -250, true},
        {180, -251, false},
        // top: 5 .. rows/2
        {90, -4, false},
        {90, -5, true},
        {90, -200, true},
        {90, -201, false},
        // right: cols/2 .. cols-5
        {0, 249, false},
        {0, 250, true},
        {0, 495, true},
        {0, 496, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "angle " << c.angle << " rho " << c.rho);
        Accumulator acc(kCols, kRows);
        acc.at(c.angle, c.rho) = 10.0;
        const int distance = std::abs(c.rho);
        const std::vector<Record> expected =
            c.accepted ? std::vector<Record>{{c.angle, distance, distance}} : std::vector<Record>{};
        EXPECT_EQ(Records(acc.Find(10.0)), expected);
        EXPECT_EQ(acc.at(c.angle, c.rho), 0.0);
    }
}

// The rejected first peak (distance 300 > cols/2) and its rejected neighbour
// are cleared, so the second attempt reaches the weaker line at 100.
TEST(FindBorderCandidates, RejectedPeakIsSuppressedForTheSecondAttempt) {
    Accumulator acc(kCols, kRows);
    acc.at(180, -300) = 10.0;
    acc.at(181, -290) = 9.0;
    acc.at(178, -100) = 5.0;
    EXPECT_EQ(Records(acc.Find(24.0)), (std::vector<Record>{{178, 100, 100}}));
    EXPECT_EQ(acc.at(180, -300), 0.0);
    EXPECT_EQ(acc.at(181, -290), 0.0);
}

// The tilt corrections, written out from their definition: bottom and left
// truncate the whole double; top and right round only the product and add or
// subtract in integers. The shapes are chosen so that the two roundings differ
// for some of the angles of every band. 355 is not corrected.
TEST(FindBorderCandidates, TiltCorrectedPositions) {
    const auto sinDegrees = [](int degrees) { return std::sin(double(degrees) * 3.1415926 / 180.0); };
    const auto expectedPosition = [&](int cols, int rows, int angle, int d) -> std::int32_t {
        if (angle >= 271 && angle <= 274) return std::int32_t(double(d) - sinDegrees(angle - 270) * cols);
        if (angle >= 181 && angle <= 184) return std::int32_t(double(d) + sinDegrees(angle - 180) * rows);
        if (angle >= 85 && angle <= 89) return d + std::int32_t(std::lround(sinDegrees(90 - angle) * cols));
        if (angle >= 356 && angle <= 359) return d - std::int32_t(std::lround(sinDegrees(360 - angle) * rows));
        return d;
    };
    // Anchors for the formula above: 500 x sin 5 deg = 43.58, 350 x sin 4 deg = 24.41.
    EXPECT_EQ(expectedPosition(500, 400, 85, 100), 144);
    EXPECT_EQ(expectedPosition(500, 350, 356, 300), 276);
    EXPECT_EQ(expectedPosition(500, 400, 272, 300), 282);  // 300 - 17.45, truncated
    EXPECT_EQ(expectedPosition(500, 400, 181, 100), 106);  // 100 + 6.98, truncated

    struct Case {
        int cols, rows, angle, rho;
    };
    const Case cases[] = {
        {500, 400, 265, 300},  {500, 400, 270, 300},  {500, 400, 271, 300},  {500, 400, 272, 300},
        {500, 400, 273, 300},  {500, 400, 274, 300},  {500, 400, 175, -100}, {500, 400, 180, -100},
        {500, 400, 181, -100}, {500, 400, 182, -100}, {500, 400, 183, -100}, {500, 400, 184, -100},
        {500, 400, 85, -100},  {500, 400, 86, -100},  {500, 400, 87, -100},  {500, 400, 88, -100},
        {500, 400, 89, -100},  {500, 400, 90, -100},  {500, 400, 94, -100},  {500, 350, 0, 300},
        {500, 350, 9, 300},    {500, 350, 355, 300},  {500, 350, 356, 300},  {500, 350, 357, 300},
        {500, 350, 358, 300},  {500, 350, 359, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cols << "x" << c.rows << " angle " << c.angle);
        Accumulator acc(c.cols, c.rows);
        acc.at(c.angle, c.rho) = 10.0;
        const int d = std::abs(c.rho);
        EXPECT_EQ(Records(acc.Find(10.0)),
                  (std::vector<Record>{{c.angle, d, expectedPosition(c.cols, c.rows, c.angle, d)}}));
    }
}

// Two accepted peaks in every band, the stronger one first.
Accumulator EightLines() {
    Accumulator acc(kCols, kRows);
    acc.at(270, 300) = 10.0;
    acc.at(268, 210) = 9.0;
    acc.at(180, -100) = 10.0;
    acc.at(176, -200) = 9.0;
    acc.at(90, -50) = 10.0;
    acc.at(94, -150) = 9.0;
    acc.at(0, 300) = 10.0;
    acc.at(5, 400) = 9.0;
    return acc;
}

TEST(FindBorderCandidates, EachAcceptedRecordGoesToTheFront) {
    Accumulator acc = EightLines();
    test::CountingStorage storage;
    {
        const CandidateList list = acc.Find(76.0, storage);
        EXPECT_EQ(Records(list), (std::vector<Record>{{5, 400, 400},
                                                      {0, 300, 300},
                                                      {94, 150, 150},
                                                      {90, 50, 50},
                                                      {176, 200, 200},
                                                      {180, 100, 100},
                                                      {268, 210, 210},
                                                      {270, 300, 300}}));
        EXPECT_EQ(storage.requests().size(), 8u);
        for (const auto& r : storage.requests()) {
            EXPECT_EQ(r.count, 1u);
            EXPECT_EQ(r.elementSize, sizeof(BorderCandidate));
        }
    }
    EXPECT_EQ(storage.releases(), 8);
    EXPECT_EQ(storage.outstanding(), 0u);
}

// A record that cannot be obtained stops the extraction at once: the list comes
// back empty and failed, with every earlier record released.
TEST(FindBorderCandidates, RecordThatCannotBeObtainedStopsAndReleasesAll) {
    for (int failing = 1; failing <= 8; ++failing) {
        SCOPED_TRACE(testing::Message() << "record " << failing << " refused");
        Accumulator acc = EightLines();
        test::CountingStorage storage;
        storage.FailRequest(failing);
        {
            const CandidateList list = acc.Find(76.0, storage);
            EXPECT_TRUE(list.failed());
            EXPECT_EQ(list.head(), nullptr);
            EXPECT_EQ(storage.requests().size(), std::size_t(failing));
        }
        EXPECT_EQ(storage.releases(), failing - 1);
        EXPECT_EQ(storage.outstanding(), 0u);
        EXPECT_EQ(storage.strayReleases(), 0);
    }
}

// The strength window is rows a-5..a+4 and columns c-10..c+9, clipped at the
// accumulator's edges and never wrapping. Cells inside it hold 1 and all others
// 1000, so the sum is the window's size only if nothing else was read.
TEST(PeakWindowSum, ClippedWindowWithoutWrap) {
    const std::int32_t nDist = 101;
    struct Case {
        int angle, column;
        double cells;
    };
    const Case cases[] = {
        {180, 50, 200},    {0, 50, 5 * 20},     {4, 50, 9 * 20},   {5, 50, 200},
        {355, 50, 200},    {356, 50, 9 * 20},   {359, 50, 6 * 20}, {180, 0, 10 * 10},
        {180, 9, 10 * 19}, {180, 100, 10 * 11}, {0, 0, 5 * 10},    {359, 100, 6 * 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "peak (" << c.angle << ", " << c.column << ")");
        std::vector<double> acc(std::size_t(kAngleRows) * nDist);
        for (int a = 0; a < kAngleRows; ++a) {
            for (int col = 0; col < nDist; ++col) {
                const bool inWindow =
                    a >= c.angle - 5 && a < c.angle + 5 && col >= c.column - 10 && col < c.column + 10;
                acc[std::size_t(a) * nDist + col] = inWindow ? 1.0 : 1000.0;
            }
        }
        const std::vector<double> before = acc;
        EXPECT_EQ(PeakWindowSum(View<const double>{acc.data(), nDist, 360}, c.angle, c.column), c.cells);
        EXPECT_EQ(acc, before);
    }
}

// The cleared window wraps: four rows a-2..a+1 modulo 360, five when it passes
// row 359; columns c-50..c+49 clipped.
TEST(SuppressPeak, ClearedRowsAndColumns) {
    const std::int32_t nDist = 301;
    struct Case {
        int angle, column;
        std::set<int> rows;
        int colBegin, colEnd;
    };
    const Case cases[] = {
        {0, 150, {358, 359, 0, 1}, 100, 200},
        {1, 150, {359, 0, 1, 2}, 100, 200},
        {2, 150, {0, 1, 2, 3}, 100, 200},
        {180, 150, {178, 179, 180, 181}, 100, 200},
        {357, 150, {355, 356, 357, 358}, 100, 200},
        {358, 150, {356, 357, 358, 359, 0}, 100, 200},
        {359, 150, {357, 358, 359, 0, 1}, 100, 200},
        {180, 0, {178, 179, 180, 181}, 0, 50},
        {180, 300, {178, 179, 180, 181}, 250, 301},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "peak (" << c.angle << ", " << c.column << ")");
        std::vector<double> acc(std::size_t(kAngleRows) * nDist, 1.0);
        SuppressPeak(View<double>{acc.data(), nDist, 360}, c.angle, c.column);
        for (int a = 0; a < kAngleRows; ++a) {
            for (int col = 0; col < nDist; ++col) {
                const bool cleared = c.rows.count(a) != 0 && col >= c.colBegin && col < c.colEnd;
                ASSERT_EQ(acc[std::size_t(a) * nDist + col], cleared ? 0.0 : 1.0) << "row " << a << " column " << col;
            }
        }
    }
}

}  // namespace
}  // namespace quorvel
