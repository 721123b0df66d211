#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "decision/border_score.h"

namespace quorvel {
namespace {

BorderCandidate Line(std::int32_t angle, std::int32_t distance) { return {angle, distance, distance, nullptr}; }

struct Rect {
    std::int32_t left, top, right, bottom;
};

// A working image and magnitude plane of one size, exactly as large as the
// size says, so that a read outside them is a fault under AddressSanitizer.
struct Planes {
    std::int32_t cols, rows;
    std::vector<std::uint16_t> image;
    std::vector<double> magnitude;
    Planes(std::int32_t c, std::int32_t r, std::uint16_t sample, double m)
        : cols(c), rows(r), image(std::size_t(c) * std::size_t(r), sample), magnitude(image.size(), m) {}
    double& At(std::int32_t x, std::int32_t y) {
        return magnitude[std::size_t(y) * std::size_t(cols) + std::size_t(x)];
    }
    double Score(const Rect& r, const BorderCandidate& line) const {
        return BorderScore(ImageView{image.data(), cols, rows}, PlaneView{magnitude.data(), cols, rows},
                           CropRect{r.left, r.top, r.right, r.bottom}, line);
    }
};

TEST(BorderScore, WorkedExampleAndTheAngleBands) {
    // 6 x 6, every sample 10, every magnitude 1: S = 9 * 10 = 90 for the
    // rectangle 1, 1, 4, 4, and each of the three sides and the line adds 3.
    // Every angle of a band reads 12 values (its trace is clamped into the
    // plane); every other angle adds no edge energy.
    const Planes p(6, 6, 10, 1.0);
    const Rect r{1, 1, 4, 4};
    EXPECT_EQ(p.Score(r, Line(0, 4)), 1290.0);
    EXPECT_EQ(p.Score(r, Line(90, 1)), 1290.0);
    EXPECT_EQ(p.Score(r, Line(45, 4)), 90.0);
    for (std::int32_t angle : {355, 359, 9, 85, 94, 175, 184, 265, 274})
        EXPECT_EQ(p.Score(r, Line(angle, 4)), 1290.0) << "angle " << angle;
    for (std::int32_t angle : {354, 10, 84, 95, 174, 185, 264, 275})
        EXPECT_EQ(p.Score(r, Line(angle, 4)), 90.0) << "angle " << angle;
}

TEST(BorderScore, TiltedLinesReadTheirTracedCells) {
    // The traced column (right and left bands) or row (top and bottom bands)
    // at rows or columns 0 to 11.
    struct Case {
        std::int32_t angle, distance;
        std::int32_t traced[12];
    };
    const Case cases[] = {
        {5, 60, {60, 60, 60, 60, 61, 61, 61, 61, 61, 61, 61, 61}},
        {356, 60, {60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 59, 59}},
        {85, 40, {40, 40, 40, 40, 41, 41, 41, 41, 41, 41, 41, 41}},
        {94, 40, {40, 40, 40, 40, 40, 40, 40, 40, 40, 39, 39, 39}},
        {175, 40, {40, 40, 40, 40, 40, 40, 40, 40, 39, 39, 39, 39}},
        {184, 40, {40, 40, 40, 40, 40, 40, 41, 41, 41, 41, 41, 41}},
        {265, 60, {60, 60, 60, 60, 61, 61, 61, 61, 61, 61, 61, 61}},
        {274, 60, {60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 59, 59}},
    };
    constexpr std::int32_t kSize = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "angle " << c.angle << ", distance " << c.distance);
        const bool upright = c.angle < 10 || c.angle >= 355 || (c.angle >= 175 && c.angle < 185);
        // Only the expected cells carry energy, and the rectangle's own sides
        // run far from them: the score is 100 per traced cell that is hit.
        Planes p(kSize, kSize, 0, 0.0);
        for (std::int32_t i = 0; i < 12; ++i) {
            EXPECT_EQ(TracedCoordinate(c.angle, c.distance, i, kSize, kSize), c.traced[i]) << "at " << i;
            if (upright)
                p.At(c.traced[i], i) = 1.0;
            else
                p.At(i, c.traced[i]) = 1.0;
        }
        const Rect r = upright ? Rect{100, 0, 200, 12} : Rect{0, 100, 12, 200};
        EXPECT_EQ(p.Score(r, Line(c.angle, c.distance)), 1200.0);
    }
}

TEST(BorderScore, BaselinesTraceTheirBorderExactly) {
    // The constant 3.1415926 leaves cos 90, sin 180 and cos 270 slightly off
    // zero, too little to move the rounded coordinate at any index.
    struct Case {
        std::int32_t angle, distance;
    };
    for (const Case c : {Case{0, 470}, Case{90, 30}, Case{180, 30}, Case{270, 370}}) {
        for (std::int32_t at = 0; at <= 100000; ++at) {
            const std::int32_t traced = TracedCoordinate(c.angle, c.distance, at, 1000, 1000);
            if (traced != c.distance) {
                ADD_FAILURE() << "angle " << c.angle << " at " << at << " traces " << traced;
                break;
            }
        }
    }
}

TEST(BorderScore, TracedCoordinateIsClampedIntoThePlane) {
    // The first four pass the image edge beyond their border; the last four
    // pass the opposite edge, which is clamped as well. The comment gives the
    // unclamped coordinate.
    struct Case {
        std::int32_t angle, distance, at, cols, rows, expected;
    };
    const Case cases[] = {
        {5, 60, 200, 70, 300, 69},    // 78
        {265, 60, 200, 300, 70, 69},  // 78
        {94, 40, 600, 700, 100, 0},   // -2
        {175, 40, 600, 100, 700, 0},  // -12
        {356, 5, 200, 100, 300, 0},   // -9
        {85, 40, 600, 700, 80, 79},   // 93
        {184, 40, 600, 70, 700, 69},  // 82
        {274, 5, 200, 300, 100, 0},   // -9
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "angle " << c.angle << ", " << c.cols << " x " << c.rows);
        EXPECT_EQ(TracedCoordinate(c.angle, c.distance, c.at, c.cols, c.rows), c.expected);
        // Over the whole image every read lands inside the unit plane: three
        // sides and the line make twice the width plus twice the height.
        const Planes p(c.cols, c.rows, 0, 1.0);
        const Rect r{0, 0, c.cols - 1, c.rows - 1};
        EXPECT_EQ(p.Score(r, Line(c.angle, c.distance)), 100.0 * (2 * (c.cols - 1) + 2 * (c.rows - 1)));
    }
}

// The score written out from the rules on a plane of small whole numbers, so
// that every sum is exact whatever its order: S over the half-open interior,
// the three sides that the band keeps, read on the coordinates themselves, and
// one traced cell per row or column of the line.
double ReferenceScore(const Planes& p, const Rect& r, const BorderCandidate& line) {
    auto m2 = [&](std::int32_t x, std::int32_t y) {
        const double m = p.magnitude[std::size_t(y) * std::size_t(p.cols) + std::size_t(x)];
        return m * m;
    };
    double s = 0.0, e = 0.0;
    for (std::int32_t y = r.top; y < r.bottom; ++y)
        for (std::int32_t x = r.left; x < r.right; ++x)
            s += p.image[std::size_t(y) * std::size_t(p.cols) + std::size_t(x)];
    auto column = [&](std::int32_t x) {
        for (std::int32_t y = r.top; y < r.bottom; ++y) e += m2(x, y);
    };
    auto row = [&](std::int32_t y) {
        for (std::int32_t x = r.left; x < r.right; ++x) e += m2(x, y);
    };
    const std::int32_t a = line.angle;
    const bool right = a < 10 || a >= 355, top = a >= 85 && a < 95, left = a >= 175 && a < 185,
               bottom = a >= 265 && a < 275;
    // Each band leaves out the side it names.
    if (!top) row(r.top);
    if (!left) column(r.left);
    if (!bottom) row(r.bottom);
    if (!right) column(r.right);
    if (right || left) {
        for (std::int32_t y = r.top; y < r.bottom; ++y)
            e += m2(TracedCoordinate(a, line.distance, y, p.cols, p.rows), y);
    } else if (top || bottom) {
        for (std::int32_t x = r.left; x < r.right; ++x)
            e += m2(x, TracedCoordinate(a, line.distance, x, p.cols, p.rows));
    } else {
        e = 0.0;
    }
    return 100.0 * e + s;
}

TEST(BorderScore, AgreesWithTheRulesOnAnUnevenPlane) {
    Planes p(40, 30, 0, 0.0);
    std::uint32_t state = 12345;
    auto next = [&] { return (state = state * 1103515245u + 12345u) >> 16; };
    for (std::size_t i = 0; i < p.image.size(); ++i) {
        p.image[i] = std::uint16_t(next() % 4096);
        p.magnitude[i] = double(next() % 50);
    }
    // Baselines on the four borders, tilted lines, lines whose trace is
    // clamped, and rectangles that are empty or inverted (the right band
    // with bottom <= top still reads rows top and bottom, and S is 0).
    const BorderCandidate lines[] = {Line(0, 30),   Line(90, 5),   Line(180, 8),  Line(270, 22),
                                     Line(5, 35),   Line(356, 2),  Line(85, 28),  Line(94, 1),
                                     Line(175, 1),  Line(184, 36), Line(265, 27), Line(274, 1),
                                     Line(355, 20), Line(45, 10),  Line(0, 200),  Line(270, 200)};
    const Rect rects[] = {{8, 5, 30, 22}, {0, 0, 39, 29}, {3, 17, 35, 17}, {3, 20, 35, 9}, {25, 4, 10, 26}};
    for (const Rect& r : rects) {
        for (const BorderCandidate& line : lines) {
            EXPECT_EQ(p.Score(r, line), ReferenceScore(p, r, line))
                << "rect " << r.left << "," << r.top << "," << r.right << "," << r.bottom << " angle " << line.angle
                << " distance " << line.distance;
        }
    }
    // The right band with bottom <= top, written out: rows top and bottom.
    double rows = 0.0;
    for (std::int32_t x = 3; x < 35; ++x) rows += p.At(x, 20) * p.At(x, 20) + p.At(x, 9) * p.At(x, 9);
    EXPECT_EQ(p.Score({3, 20, 35, 9}, Line(0, 30)), 100.0 * rows);
}

}  // namespace
}  // namespace quorvel
