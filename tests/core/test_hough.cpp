#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "common/limits.h"
#include "detection/hough.h"
#include "plane_stages.h"

namespace quorvel {
namespace {

// R is the rounded length of (cols, rows), also where cols^2 + rows^2 passes
// 2^31 - 1. Besides the stated value, R is checked as the integer nearest to
// sqrt(s) in exact integers: (2R - 1)^2 <= 4s < (2R + 1)^2.
TEST(HoughRadius, RoundedLengthOfTheImageDiagonal) {
    struct Case {
        std::int32_t cols, rows, radius;
    };
    const Case cases[] = {
        {500, 400, 640},                           // sqrt(410000) = 640.31..., nDist 1281
        {1000, 800, 1281},                         // sqrt(1640000) = 1280.62..., nDist 2563
        {1000, 1200, 1562},    {46341, 1, 46341},  // s = 2147488282, past the 32-bit range
        {32768, 32768, 46341},                     // s = 2^31
        {65536, 65537, 92683}, {745654, 1, 745654}, {1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cols << "x" << c.rows);
        const std::int32_t r = HoughRadius(c.cols, c.rows);
        EXPECT_EQ(r, c.radius);
        const std::uint64_t s4 = 4 * (std::uint64_t(c.cols) * c.cols + std::uint64_t(c.rows) * c.rows);
        const std::uint64_t lo = 2 * std::uint64_t(r) - 1, hi = 2 * std::uint64_t(r) + 1;
        EXPECT_LE(lo * lo, s4);
        EXPECT_LT(s4, hi * hi);
    }
}

struct Planes {
    Planes(int c, int r) : cols(c), rows(r), gx(c * r, 0.0), gy(c * r, 0.0), magnitude(c * r, 0.0) {}
    void Set(int x, int y, double gxValue, double gyValue, double m) {
        gx[y * cols + x] = gxValue;
        gy[y * cols + x] = gyValue;
        magnitude[y * cols + x] = m;
    }
    int cols, rows;
    std::vector<double> gx, gy, magnitude;
};

struct Votes {
    std::int32_t radius, nDist;
    std::vector<double> cells;
    double total;
    double at(int angleRow, int rho) const { return cells[angleRow * nDist + rho + radius]; }
    int nonZero() const {
        int n = 0;
        for (double v : cells) n += v != 0.0 ? 1 : 0;
        return n;
    }
};

Votes Vote(const Planes& p, double meanMagnitude) {
    Votes v;
    v.radius = HoughRadius(p.cols, p.rows);
    v.nDist = 2 * v.radius + 1;
    v.cells.assign(std::size_t(kAngleRows) * v.nDist, 0.0);
    v.total = VoteHough(GradientField{{p.gx.data(), p.cols, p.rows},
                                      {p.gy.data(), p.cols, p.rows},
                                      {p.magnitude.data(), p.cols, p.rows},
                                      meanMagnitude},
                        View<double>{v.cells.data(), v.nDist, 360});
    return v;
}

// The angle carries the seven-digit pi (45.0000008 rather than 45), the two
// offsets show at gx = 0 (gy = -1 gives 90.0000558 only with 0.000001 added to
// gx, gy = 1 gives 270.000571 only with 0.00001 taken off), 359.5 and above go
// to row 0, and rho comes from the unrounded angle (201 at (200, 300), where
// the angle row's 0 degrees would give 200).
TEST(Voting, AngleRowAndDistanceOfOnePixel) {
    struct Case {
        int x, y;
        double gx, gy;
        double theta, tolerance;
        std::int32_t row, rho;
    };
    const Case cases[] = {
        {100, 50, -8000, 0, 0.0, 0.0, 0, 100},  // brighter on the left
        {100, 50, 8000, 0, 180.0, 1e-12, 180, -100},  {100, 50, 0, -8000, 89.9999985, 5e-8, 90, -50},
        {100, 50, 0, -1, 90.0000558, 5e-8, 90, -50},  {100, 50, 0, 8000, 269.9999985, 5e-8, 270, 50},
        {100, 50, 0, 1, 270.0005714, 5e-8, 270, 50},  {100, 50, -8000, -8000, 45.0000008, 5e-8, 45, 35},
        {100, 50, -1000, 5, 359.7135, 5e-5, 0, 100},  {100, 50, -1000, 9, 359.4844, 5e-5, 359, 100},
        {200, 300, -1000, 5, 359.7135, 5e-5, 0, 201},
    };
    Planes planes(260, 340);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "(" << c.x << "," << c.y << ") gx=" << c.gx << " gy=" << c.gy);
        EXPECT_NEAR(GradientAngle(c.gx, c.gy), c.theta, c.tolerance);
        const VoteCell cell = VoteCellOf(c.x, c.y, c.gx, c.gy);
        EXPECT_EQ(cell.angleRow, c.row);
        EXPECT_EQ(cell.rho, c.rho);

        planes.Set(c.x, c.y, c.gx, c.gy, 8000.0);
        const Votes v = Vote(planes, 0.0);
        planes.Set(c.x, c.y, 0, 0, 0);
        EXPECT_EQ(v.at(c.row, c.rho), 8000.0);
        EXPECT_EQ(v.nonZero(), 1);
        EXPECT_EQ(v.total, 8000.0);
    }
}

TEST(Voting, OnlyMagnitudesAboveTheMeanVote) {
    Planes planes(100, 90);
    planes.Set(40, 40, -5.0, 0.0, 5.0);                       // exactly the mean
    planes.Set(50, 40, -5.0, 0.0, std::nextafter(5.0, 6.0));  // just above it
    const Votes v = Vote(planes, 5.0);
    EXPECT_EQ(v.at(0, 40), 0.0);
    EXPECT_EQ(v.at(0, 50), std::nextafter(5.0, 6.0));
    EXPECT_EQ(v.nonZero(), 1);
    EXPECT_EQ(v.total, std::nextafter(5.0, 6.0));
}

// Only the magnitude window 30 <= x < cols-30, 30 <= y < rows-30 votes.
TEST(Voting, PixelsOutsideTheMagnitudeWindowNeverVote) {
    const int cols = 100, rows = 90;
    struct Case {
        int x, y;
        bool votes;
    };
    const Case cases[] = {
        {29, 45, false}, {cols - 30, 45, false}, {50, 29, false}, {50, rows - 30, false},
        {30, 45, true},  {cols - 31, 45, true},  {50, 30, true},  {50, rows - 31, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "(" << c.x << "," << c.y << ")");
        Planes planes(cols, rows);
        planes.Set(c.x, c.y, -1000.0, 0.0, 1000.0);
        const Votes v = Vote(planes, 0.0);
        EXPECT_EQ(v.total, c.votes ? 1000.0 : 0.0);
        EXPECT_EQ(v.nonZero(), c.votes ? 1 : 0);
        if (c.votes) {
            EXPECT_EQ(v.at(0, c.x), 1000.0);
        }
    }
}

// Votes are added in scan order, rows first: 1 + 2^53 rounds back to 2^53 and
// swallows a later 1, while two ones added first would survive as 2^53 + 2.
TEST(Voting, CellsAndTotalAreSummedInScanOrder) {
    const double big = 9007199254740992.0;  // 2^53
    {
        // Row 30 holds 1 then 2^53; row 31 another 1, which a column-major
        // scan would add before the 2^53.
        Planes planes(100, 90);
        planes.Set(40, 30, -1.0, 0.0, 1.0);
        planes.Set(41, 30, -1.0, 0.0, big);
        planes.Set(40, 31, -1.0, 0.0, 1.0);
        const Votes v = Vote(planes, 0.0);
        EXPECT_EQ(v.total, big);
        EXPECT_EQ(v.at(0, 40), 2.0);
        EXPECT_EQ(v.at(0, 41), big);
    }
    {
        // Three votes into the cell (0, 45), the largest first.
        Planes planes(100, 90);
        planes.Set(45, 40, -1.0, 0.0, big);
        planes.Set(45, 41, -1.0, 0.0, 1.0);
        planes.Set(45, 42, -1.0, 0.0, 1.0);
        const Votes v = Vote(planes, 0.0);
        EXPECT_EQ(v.at(0, 45), big);
        EXPECT_EQ(v.total, big);
    }
}

}  // namespace
}  // namespace quorvel
