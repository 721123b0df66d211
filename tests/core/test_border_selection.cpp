#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "decision/border_selection.h"

namespace quorvel {
namespace {

// A rectangle as left, top, right, bottom, for comparing and printing.
using Box = std::array<std::int32_t, 4>;
Box B(const CropRect& r) { return {r.left, r.top, r.right, r.bottom}; }

constexpr std::int32_t kCols = 500, kRows = 400;
constexpr CropRect kDefault{30, 30, 470, 370};

enum Side { kRight, kTop, kLeft, kBottom };

// The band centre of each side: its lines trace their position exactly.
std::int32_t CentreAngle(Side side) {
    switch (side) {
        case kRight:
            return 0;
        case kTop:
            return 90;
        case kLeft:
            return 180;
        case kBottom:
            return 270;
    }
    return 0;
}

bool Upright(Side side) { return side == kRight || side == kLeft; }

CropRect WithBorder(CropRect r, Side side, std::int32_t p) {
    switch (side) {
        case kRight:
            r.right = p;
            break;
        case kTop:
            r.top = p;
            break;
        case kLeft:
            r.left = p;
            break;
        case kBottom:
            r.bottom = p;
            break;
    }
    return r;
}

// A working image and magnitude plane of exactly cols x rows.
struct Planes {
    std::int32_t cols = kCols, rows = kRows;
    std::vector<std::uint16_t> image;
    std::vector<double> magnitude;
    explicit Planes(std::uint16_t sample = 0, double m = 0.0, std::int32_t c = kCols, std::int32_t r = kRows)
        : cols(c), rows(r), image(std::size_t(c) * std::size_t(r), sample), magnitude(image.size(), m) {}
    std::size_t Index(std::int32_t x, std::int32_t y) const {
        return std::size_t(y) * std::size_t(cols) + std::size_t(x);
    }
    // Magnitude m on column x (upright) or row y, between `from` and `to` inclusive.
    void MarkLine(bool upright, std::int32_t at, double m, std::int32_t from, std::int32_t to) {
        for (std::int32_t i = from; i <= to; ++i) magnitude[upright ? Index(at, i) : Index(i, at)] = m;
    }
    void MarkLine(bool upright, std::int32_t at, double m) { MarkLine(upright, at, m, 0, (upright ? rows : cols) - 1); }
    CropRect Select(std::int32_t threshold, const std::vector<BorderCandidate>& list,
                    SelectionTrace* trace = nullptr) const {
        std::vector<BorderCandidate> linked = list;
        for (std::size_t i = 0; i + 1 < linked.size(); ++i) linked[i].next = &linked[i + 1];
        // Every path the processor runs counts and sums the same samples.
        const ImageView view{image.data(), cols, rows};
        const PlaneView plane{magnitude.data(), cols, rows};
        const BorderCandidate* head = linked.empty() ? nullptr : linked.data();
        const CropRect rect = SelectBorders(view, plane, threshold, head, trace, VectorPath::Baseline).rect;
        for (const VectorPath path : AvailableVectorPaths())
            EXPECT_EQ(B(SelectBorders(view, plane, threshold, head, nullptr, path).rect), B(rect))
                << VectorPathName(path);
        return rect;
    }
};

BorderCandidate Candidate(std::int32_t angle, std::int32_t position, std::int32_t distance) {
    return {angle, distance, position, nullptr};
}
BorderCandidate Candidate(Side side, std::int32_t position) { return Candidate(CentreAngle(side), position, position); }

TEST(BorderSelection, EmptyListKeepsTheRectangleThirtyInside) {
    const Planes p(1000, 0.0);
    EXPECT_EQ(B(p.Select(0, {})), B(kDefault));
}

TEST(BorderSelection, OutsideFractionOfFifteenPercentStillPasses) {
    // Each candidate's outside region is 30 lines beyond a gap of 29 (p+29 on
    // for right and bottom, up to p-30 for top and left): 30 x 400 = 12000
    // or 30 x 500 = 15000 samples, of which 15 % may be exposed. The exposed
    // samples fill the region from its inner line outward; the whole line just
    // inside the gap is exposed too and must not count, and the rest of the
    // image sits exactly at the threshold, which is not exposed.
    struct Case {
        Side side;
        std::int32_t p, innermost, step, allowed;
    };
    const Case cases[] = {
        {kRight, 441, 470, +1, 1800},
        {kTop, 59, 29, -1, 2250},
        {kLeft, 59, 29, -1, 1800},
        {kBottom, 341, 370, +1, 2250},
    };
    constexpr std::int32_t kThreshold = 100;
    for (const Case& c : cases) {
        for (const std::int32_t exposed : {c.allowed, c.allowed + 1}) {
            SCOPED_TRACE(testing::Message() << "side " << c.side << ", " << exposed << " exposed");
            Planes p(kThreshold);
            const bool upright = Upright(c.side);
            const std::int32_t length = upright ? kRows : kCols;
            for (std::int32_t i = 0; i < length; ++i) {
                const std::int32_t gap = c.innermost - c.step;
                p.image[upright ? p.Index(gap, i) : p.Index(i, gap)] = kThreshold + 1;
            }
            for (std::int32_t n = 0; n < exposed; ++n) {
                const std::int32_t line = c.innermost + c.step * (n / length), i = n % length;
                p.image[upright ? p.Index(line, i) : p.Index(i, line)] = kThreshold + 1;
            }
            // The candidate's line carries far more energy than the baseline.
            p.MarkLine(upright, c.p, 100.0);
            const CropRect got = p.Select(kThreshold, {Candidate(c.side, c.p)});
            EXPECT_EQ(B(got), B(exposed == c.allowed ? WithBorder(kDefault, c.side, c.p) : kDefault));
        }
    }
}

TEST(BorderSelection, OutsideLimitIsTheSinglePrecisionFifteenPercent) {
    // 0.15f is 0.15 + 5.96e-9, so a fraction above 0.15 by 1/(20 n) still
    // passes once the region has n >= 2^23 samples. Here n = 4193 x 2001 and
    // k = (3n + 1) / 20 exposed samples.
    constexpr std::int32_t kP = 100, kWidth = 4193, kHeight = 2001;
    constexpr std::int32_t kRegion = kWidth * kHeight, kAllowed = (3 * kRegion + 1) / 20;
    static_assert(kRegion >= (1 << 23) && (3 * kRegion + 1) % 20 == 0, "just above 0.15, within 0.15f");
    Planes p(0, 0.0, kP + 29 + kWidth, kHeight);
    p.MarkLine(true, kP, 100.0);
    std::int32_t exposed = 0;
    for (std::int32_t x = kP + 29; x < p.cols && exposed < kAllowed; ++x)
        for (std::int32_t y = 0; y < kHeight && exposed < kAllowed; ++y, ++exposed) p.image[p.Index(x, y)] = 1;
    EXPECT_EQ(p.Select(0, {Candidate(kRight, kP)}).right, kP);
    p.image[p.Index(p.cols - 1, kHeight - 1)] = 1;
    EXPECT_EQ(p.Select(0, {Candidate(kRight, kP)}).right, p.cols - 30);
}

TEST(BorderSelection, PassesRunRightTopLeftBottomRight) {
    // Right candidate A (column 441) carries its energy in rows 30 to 100, B
    // (column 420) in rows 150 to 300: over the default rows A wins pass 1.
    // The top candidate at row 140 then wins pass 2, and over rows 140 to 369
    // pass 5 settles the right border on B.
    Planes p;
    p.MarkLine(true, 441, 25.0, 30, 100);
    p.MarkLine(true, 420, 15.0, 150, 300);
    p.MarkLine(false, 140, 30.0, 30, 460);
    SelectionTrace trace;
    const CropRect got = p.Select(0, {Candidate(kRight, 420), Candidate(kTop, 140), Candidate(kRight, 441)}, &trace);
    EXPECT_EQ(B(trace.after[0]), (Box{30, 30, 441, 370}));
    for (int pass = 1; pass < 4; ++pass)
        EXPECT_EQ(B(trace.after[pass]), (Box{30, 140, 441, 370})) << "pass " << pass + 1;
    EXPECT_EQ(B(got), (Box{30, 140, 420, 370}));
}

TEST(BorderSelection, EmptyOutsideRegionAlwaysPasses) {
    // With threshold -1 every sample counts as exposed, so only a candidate
    // whose outside region is empty (size 0 or below) is scored; its strong
    // line then wins.
    struct Case {
        Side side;
        std::int32_t p;
        bool scored;
    };
    const Case cases[] = {
        {kRight, 471, true}, {kRight, 499, true},  {kRight, 469, false}, {kTop, 29, true},
        {kTop, 0, true},     {kTop, 31, false},    {kLeft, 29, true},    {kLeft, 0, true},
        {kLeft, 31, false},  {kBottom, 371, true}, {kBottom, 399, true}, {kBottom, 369, false},
    };
    for (const Case& c : cases) {
        Planes p;
        p.MarkLine(Upright(c.side), c.p, 100.0);
        EXPECT_EQ(B(p.Select(-1, {Candidate(c.side, c.p)})), B(c.scored ? WithBorder(kDefault, c.side, c.p) : kDefault))
            << "side " << c.side << ", p " << c.p;
    }
}

TEST(BorderSelection, AngleThreeFiftyFiveIsNeverARightCandidate) {
    // Columns 380 to 460 carry energy, so either slanted line at 430 beats the
    // empty baseline column 470 if it is considered at all.
    for (const std::int32_t angle : {355, 356}) {
        Planes p;
        for (std::int32_t x = 380; x <= 460; ++x) p.MarkLine(true, x, 100.0);
        SelectionTrace trace;
        const CropRect got = p.Select(0, {Candidate(angle, 430, 430)}, &trace);
        EXPECT_EQ(got.right, angle == 355 ? 470 : 430) << "angle " << angle;
        if (angle == 355) {
            EXPECT_TRUE(trace.steps.empty());
        }
    }
}

TEST(BorderSelection, TiesGoToTheCurrentBorderAndThenToTheHeadOfTheList) {
    {
        // Nothing carries energy and every sample is 0: each candidate ties
        // with its baseline and no border moves.
        const Planes p;
        EXPECT_EQ(B(p.Select(
                      0, {Candidate(kRight, 441), Candidate(kTop, 59), Candidate(kLeft, 59), Candidate(kBottom, 341)})),
                  B(kDefault));
    }
    // Columns 420 and 441 carry energy between the default top and bottom
    // rows. With the same energy the candidate nearer the head of the list
    // wins; a later candidate wins only with more.
    struct Case {
        double m420, m441;
        std::int32_t first, second, expected;
    };
    for (const Case& c : {Case{10, 10, 441, 420, 441}, Case{10, 10, 420, 441, 420}, Case{10, 11, 420, 441, 441}}) {
        Planes p;
        p.MarkLine(true, 420, c.m420, 31, 369);
        p.MarkLine(true, 441, c.m441, 31, 369);
        EXPECT_EQ(p.Select(0, {Candidate(kRight, c.first), Candidate(kRight, c.second)}).right, c.expected)
            << "list " << c.first << ", " << c.second << " with " << c.m420 << " and " << c.m441;
    }
}

TEST(BorderSelection, BaselineIsTheScoreOfTheUnchangedRectangle) {
    // The baseline line lies on the border being settled, so each pass's
    // baseline scores the whole perimeter of the default rectangle. Small
    // whole numbers keep every sum exact.
    Planes p;
    std::uint32_t state = 99;
    auto next = [&] { return (state = state * 1103515245u + 12345u) >> 16; };
    for (std::size_t i = 0; i < p.image.size(); ++i) {
        p.image[i] = std::uint16_t(next() % 4096);
        p.magnitude[i] = double(next() % 50);
    }
    double s = 0.0, e = 0.0;
    auto m2 = [&](std::int32_t x, std::int32_t y) { return p.magnitude[p.Index(x, y)] * p.magnitude[p.Index(x, y)]; };
    for (std::int32_t y = 30; y < 370; ++y) {
        for (std::int32_t x = 30; x < 470; ++x) s += p.image[p.Index(x, y)];
        e += m2(30, y) + m2(470, y);
    }
    for (std::int32_t x = 30; x < 470; ++x) e += m2(x, 30) + m2(x, 370);
    SelectionTrace trace;
    EXPECT_EQ(B(p.Select(0, {}, &trace)), B(kDefault));
    for (int pass = 0; pass < 5; ++pass) EXPECT_EQ(trace.baseline[pass], 100.0 * e + s) << "pass " << pass + 1;
}

TEST(BorderSelection, CandidateOnTheCurrentBorderWinsWithMoreEnergy) {
    // A line at 1 degree traced from column 451 to 457 carries more energy
    // than the baseline column 470 (none) and than column 441. Placed on the
    // current border it wins, so 441 no longer beats the best score.
    Planes p;
    for (std::int32_t x = 451; x <= 457; ++x) p.MarkLine(true, x, 20.0, 31, 369);
    p.MarkLine(true, 441, 10.0, 31, 369);
    EXPECT_EQ(p.Select(0, {Candidate(1, 470, 450), Candidate(kRight, 441)}).right, 470);
    EXPECT_EQ(p.Select(0, {Candidate(kRight, 441)}).right, 441);
}

TEST(BorderSelection, PositionsOutsideTheImageArePassedOver) {
    // Unit magnitudes everywhere: a larger rectangle has a longer perimeter,
    // so every candidate that is considered wins, and the ones outside the
    // image would otherwise read outside the planes.
    struct Case {
        Side side;
        std::int32_t p;
        bool inImage;
    };
    const Case cases[] = {
        {kRight, 500, false}, {kRight, -1, false},   {kRight, 499, true},  {kTop, -1, false},
        {kTop, 400, false},   {kTop, 0, true},       {kLeft, -1, false},   {kLeft, 500, false},
        {kLeft, 0, true},     {kBottom, 400, false}, {kBottom, -1, false}, {kBottom, 399, true},
    };
    const Planes p(0, 1.0);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "side " << c.side << ", p " << c.p);
        SelectionTrace trace;
        const CropRect got = p.Select(0, {Candidate(CentreAngle(c.side), c.p, c.p < 0 ? -c.p : c.p)}, &trace);
        EXPECT_EQ(B(got), B(c.inImage ? WithBorder(kDefault, c.side, c.p) : kDefault));
        ASSERT_FALSE(trace.steps.empty());
        EXPECT_EQ(trace.steps[0].inImage, c.inImage);
        if (!c.inImage) {
            EXPECT_FALSE(trace.steps[0].outsidePassed);
        }
    }
}

TEST(BorderSelection, TooSmallForALineGivesTheDefaultUnread) {
    // Below 31 columns or rows nothing is read: null planes must do.
    const std::vector<BorderCandidate> list = {Candidate(kRight, 10), Candidate(kTop, 10), Candidate(kLeft, 0),
                                               Candidate(kBottom, 10)};
    std::vector<BorderCandidate> linked = list;
    for (std::size_t i = 0; i + 1 < linked.size(); ++i) linked[i].next = &linked[i + 1];
    struct Size {
        std::int32_t cols, rows;
    };
    for (const Size s : {Size{30, 400}, Size{500, 30}, Size{30, 30}, Size{1, 1}, Size{0, 0}}) {
        EXPECT_EQ(
            B(SelectBorders(ImageView{nullptr, s.cols, s.rows}, PlaneView{nullptr, s.cols, s.rows}, 0, linked.data())
                  .rect),
            (Box{30, 30, s.cols - 30, s.rows - 30}))
            << s.cols << " x " << s.rows;
    }

    // At 31 x 31 the planes are read: a left candidate at 0 gives the
    // inverted default rectangle's rows 30 and 1 one cell of energy each.
    const Planes p(0, 1.0, 31, 31);
    EXPECT_EQ(B(p.Select(0, {Candidate(kLeft, 0)})), (Box{0, 30, 1, 1}));
}

}  // namespace
}  // namespace quorvel
