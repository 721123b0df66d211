// The library against the frozen reference, image by image. For each image
// the stages are run one by one in both (block means, tone mapping,
// smoothing, threshold, gradient planes, magnitude and its mean, the Hough
// accumulator after the voting and after the candidate search, the total
// vote, the candidates) and must agree element by element; then the whole
// pipeline is run with its trace and without (the library through
// AutoCropDect), and the outputs and every traced result (threshold, mean
// magnitude, total vote, candidate list, each selection pass's baseline
// score, steps and rectangle) must be identical, as must the library's status
// and found borders with what the reference's trace shows. Doubles compare
// bit for bit.
//
// Images per class, through the whole pipeline (sanitizer builds run every
// other image of each class, and of the large ones only the smallest):
//   Tiny 32, Small 40, Window 20, Odd 40, Elongated 24, Typical 120, Large 4,
//   Depths 30, Saturation 30, Uniform 24, Noise 16, Slopes 48: 428 images.
// Through the detector alone: 16 working images whose pixels carry Sobel
// gradients nearest to every k + 0.5 and every whole degree, the axis
// pairs (gx or gy 0, gx = +-gy) and the wrap at 359.5, some moved to where
// their distance is nearest a half-integer. And every pixel's vote alone for
// about 340,000 gradient pairs at random positions, and 7 refused argument
// sets. And the detector's own vote over the working image, on every vector
// path the processor has, compared cell by cell: 52 images across the
// 256-column stretches and the 16/32-bit gradient switch, 3 of rows full of
// voters, 2 of gradients nearest every half degree, 1 of distances nearest a
// half-integer.
// QUORVEL_DIFFERENTIAL_FULL=1 runs the full set in any build.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <random>
#include <string>
#include <vector>

#include "convergents.h"
#include "generated_scenes.h"
#include "observation.h"
#include "sanitized.h"
#include "scenes.h"
#include "stages.h"

namespace quorvel::differential {
namespace {

using quorvel::test::kSanitized;

bool Lighter() {
    const char* full = std::getenv("QUORVEL_DIFFERENTIAL_FULL");
    return kSanitized && !(full != nullptr && std::string(full) == "1");
}

// Every other image; of the large ones only the smallest.
std::vector<std::size_t> Chosen(const std::string& name, const std::vector<Scene>& scenes) {
    std::vector<std::size_t> chosen;
    if (!Lighter()) {
        for (std::size_t i = 0; i < scenes.size(); ++i) chosen.push_back(i);
    } else if (name == "Large") {
        std::size_t smallest = 0;
        for (std::size_t i = 1; i < scenes.size(); ++i)
            if (scenes[i].Integer("w", 0) * scenes[i].Integer("h", 0) <
                scenes[smallest].Integer("w", 0) * scenes[smallest].Integer("h", 0))
                smallest = i;
        chosen.push_back(smallest);
    } else {
        const std::size_t step = scenes.size() >= 6 ? 2 : 1;
        for (std::size_t i = 0; i < scenes.size(); i += step) chosen.push_back(i);
    }
    return chosen;
}

class Differential : public testing::TestWithParam<SceneClass> {};

TEST_P(Differential, LibraryMatchesTheReference) {
    const SceneClass& c = GetParam();
    const std::vector<Scene> scenes = c.make();
    ASSERT_FALSE(scenes.empty());
    const std::vector<std::string> paths = LibraryVectorPaths();
    int failures = 0;
    for (const std::size_t i : Chosen(c.name, scenes)) {
        const Image image = Build(scenes[i]);
        const Observation reference = ObserveReference(image.data(), image.width, image.height, image.bitDepth);
        const std::string stage =
            FirstDifference(ReferenceStages(image.data(), image.width, image.height, image.bitDepth),
                            LibraryStages(image.data(), image.width, image.height, image.bitDepth));
        // The traced pipeline on every vector path the processor runs.
        std::string traced;
        for (std::size_t p = 0; p < paths.size() && traced.empty(); ++p) {
            const Observation library = ObserveLibrary(image.data(), image.width, image.height, image.bitDepth, p);
            traced = FirstDifference(reference, library);
            if (!traced.empty()) traced = "on the " + paths[p] + " path: " + traced;
        }
        if (stage.empty() && traced.empty()) continue;
        ADD_FAILURE() << c.name << " image " << i << " (" << image.width << " x " << image.height << ", bitDepth "
                      << image.bitDepth
                      << ")\n  stages run one by one, first difference: " << (stage.empty() ? "none" : stage)
                      << "\n  traced pipeline, first difference: " << (traced.empty() ? "none" : traced)
                      << "\n  scene: " << scenes[i].Text();
        if (++failures == 5) {
            ADD_FAILURE() << "stopping " << c.name << " after 5 differing images";
            break;
        }
    }
}

// Arguments refused before the image is read (a null image, negative sizes, a
// working image of 2^29 samples or more): the same zeros and the same trace.
TEST(DifferentialEntry, RefusedArgumentsMatchTheReference) {
    const std::uint16_t one = 1000;
    struct Case {
        const std::uint16_t* image;
        std::int32_t width, height, bitDepth;
    };
    const Case cases[] = {{nullptr, 100, 100, 16},      {&one, -1, 800, 12},      {&one, 1000, -1, 12},
                          {&one, INT_MIN, INT_MIN, 14}, {&one, 65536, 32768, 16}, {&one, INT_MAX, INT_MAX, 12},
                          {&one, INT_MAX, 4, 16}};
    for (const Case& c : cases) {
        const Observation reference = ObserveReference(c.image, c.width, c.height, c.bitDepth);
        for (std::size_t p = 0; p < LibraryVectorPaths().size(); ++p) {
            const Observation library = ObserveLibrary(c.image, c.width, c.height, c.bitDepth, p);
            EXPECT_EQ(FirstDifference(reference, library), "")
                << c.width << " x " << c.height << (c.image == nullptr ? ", null image" : "") << " on the "
                << LibraryVectorPaths()[p] << " path";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Classes, Differential, testing::ValuesIn(SceneClasses()),
                         [](const testing::TestParamInfo<SceneClass>& info) { return std::string(info.param.name); });

// ---- gradients on the rounding boundaries, through the detector alone --------

// The gradient angle of a voting pixel in degrees, by the four cases of the
// voting (used only to choose inputs that sit on the boundaries).
double VoteAngle(double gx, double gy) {
    const double pi = 3.1415926;
    if (gx < 0 && gy <= 0) return std::atan(gy / gx) * 180 / pi;
    if (gx >= 0 && gy < 0) return std::atan(gy / (gx + 0.000001)) * 180 / pi + 180;
    if (gx > 0 && gy >= 0) return std::atan(gy / gx) * 180 / pi + 180;
    return std::atan(gy / (gx - 0.00001)) * 180 / pi + 360;
}

struct Gradient {
    std::int32_t gx, gy;
};

// The Sobel gradient (gx, gy) of a pair of even sum, nearest in angle to
// `degrees` with a magnitude from 1200 to 2400: the sum gx + gy of a 3 x 3
// Sobel pair is always even.
Gradient NearestTo(double degrees) {
    const double r = degrees * 3.14159265358979323846 / 180.0;
    Gradient best{0, 0};
    double bestGap = 1e9;
    for (int m = 1200; m <= 2400; ++m) {
        for (int dx = -1; dx <= 1; ++dx) {
            for (int dy = -1; dy <= 1; ++dy) {
                const std::int32_t gx = std::int32_t(std::lround(-m * std::cos(r))) + dx;
                const std::int32_t gy = std::int32_t(std::lround(-m * std::sin(r))) + dy;
                if (((gx + gy) & 1) != 0 || (gx == 0 && gy == 0)) continue;
                double gap = std::abs(VoteAngle(gx, gy) - degrees);
                gap = std::min(gap, std::abs(gap - 360));
                if (gap < bestGap) {
                    bestGap = gap;
                    best = {gx, gy};
                }
            }
        }
    }
    return best;
}

// A working image of `base` with one small patch per gradient, 5 pixels apart
// in scan order over the magnitude window: the patch makes its centre's Sobel
// gradient exactly (gx, gy). Each centre is moved by up to 2 pixels along its
// row to where x cos a - y sin a lies nearest a half-integer, when `halfway`.
std::vector<std::uint16_t> Patches(const std::vector<Gradient>& gradients, std::int32_t cols, std::int32_t rows,
                                   std::int32_t base, bool halfway) {
    std::vector<std::uint16_t> image(std::size_t(cols) * std::size_t(rows), std::uint16_t(base));
    auto set = [&](std::int32_t x, std::int32_t y, std::int32_t v) {
        image[std::size_t(y) * std::size_t(cols) + std::size_t(x)] = std::uint16_t(std::clamp(v, 0, 65535));
    };
    std::size_t k = 0;
    for (std::int32_t y = 33; y + 3 < rows - 30 && k < gradients.size(); y += 5) {
        for (std::int32_t x = 33; x + 5 < cols - 30 && k < gradients.size(); x += 7, ++k) {
            const Gradient g = gradients[k];
            std::int32_t cx = x;
            if (halfway) {
                const double a = VoteAngle(g.gx, g.gy) * 3.1415926 / 180;
                double bestGap = 1;
                for (std::int32_t d = -2; d <= 2; ++d) {
                    const double rho = double(x + d) * std::cos(a) - double(y) * std::sin(a);
                    const double gap = std::abs(std::abs(rho - std::trunc(rho)) - 0.5);
                    if (gap < bestGap) bestGap = gap, cx = x + d;
                }
            }
            // gx = 2u + w and gy = 2v + w from the right, upper and upper-right neighbours.
            const std::int32_t w = g.gx & 1, u = (g.gx - w) / 2, v = (g.gy - w) / 2;
            set(cx + 1, y, base + u);
            set(cx, y - 1, base + v);
            set(cx + 1, y - 1, base + w);
        }
    }
    return image;
}

struct WorkScene {
    std::string name;
    std::int32_t cols, rows, threshold;
    std::vector<std::uint16_t> image;
    std::int32_t rowsWithVotes;  // at least this many angle rows must receive votes
};

std::vector<WorkScene> BoundaryScenes() {
    std::vector<Gradient> halves, wholes, axes;
    for (int k = 0; k < 360; ++k) halves.push_back(NearestTo(k + 0.5));
    for (int k = 0; k < 360; ++k) wholes.push_back(NearestTo(k));
    // gx = 0 or gy = 0 (the offsets of cases 2 and 4), gx = +-gy, and the
    // wrap: -1000, 5 gives 359.71 (row 0), -1000, 9 gives 359.48 (row 359).
    for (const std::int32_t m : {1, 2, 3, 8, 1000, 1999, 2400}) {
        for (const Gradient g : {Gradient{0, m}, Gradient{0, -m}, Gradient{m, 0}, Gradient{-m, 0}})
            if (((g.gx + g.gy) & 1) == 0) axes.push_back(g);
        axes.push_back({m, m});
        axes.push_back({-m, -m});
        axes.push_back({m, -m});
        axes.push_back({-m, m});
    }
    for (const std::int32_t gy : {1, 3, 5, 7, 9, 11, -1, -3, -5, -7, -9, -11})
        for (const std::int32_t gx : {-1000, -999, 1000, 999})
            if (((gx + gy) & 1) == 0) axes.push_back({gx, gy});
    std::vector<WorkScene> out;
    // Two neighbouring half degrees often round into one row; the axis pairs
    // reach rows 0, 45, 90, ..., 315, 359 and their neighbours.
    const struct {
        const char* name;
        const std::vector<Gradient>* gradients;
        std::int32_t rowsWithVotes;
    } sets[] = {{"half degrees", &halves, 320}, {"whole degrees", &wholes, 360}, {"axes and wrap", &axes, 16}};
    for (const auto& set : sets) {
        for (const bool halfway : {false, true}) {
            // Two sizes: a square one and a wider one (another R).
            for (const auto& [cols, rows] : {std::pair{240, 220}, std::pair{420, 160}}) {
                const std::string name = std::string(set.name) + (halfway ? ", distances near half-integers" : "") +
                                         ", " + std::to_string(cols) + " x " + std::to_string(rows);
                out.push_back(
                    {name, cols, rows, 2048, Patches(*set.gradients, cols, rows, 2048, halfway), set.rowsWithVotes});
            }
        }
    }
    // The same patches with every threshold sign and a dark base.
    out.push_back({"half degrees on 1200, threshold -1", 240, 220, -1, Patches(halves, 240, 220, 1200, false), 320});
    out.push_back({"half degrees on 1200, threshold 4095", 240, 220, 4095, Patches(halves, 240, 220, 1200, true), 320});
    out.push_back({"axes on 3000, threshold 0", 240, 220, 0, Patches(axes, 240, 220, 3000, true), 16});
    out.push_back(
        {"whole degrees on 2500, threshold 2500", 300, 300, 2500, Patches(wholes, 300, 300, 2500, true), 360});
    return out;
}

TEST(DifferentialDetector, GradientsOnRoundingBoundariesMatchTheReference) {
    const std::vector<WorkScene> scenes = BoundaryScenes();
    ASSERT_EQ(scenes.size(), 16u);
    for (const WorkScene& s : scenes) {
        const DetectorObservation reference = ObserveReferenceDetector(s.image.data(), s.cols, s.rows, s.threshold);
        ASSERT_TRUE(reference.detection.completed) << s.name;
        ASSERT_GT(reference.detection.totalVote, 0.0) << s.name << ": the patches must vote";
        const DetectorObservation library = ObserveLibraryDetector(s.image.data(), s.cols, s.rows, s.threshold);
        const Stages referenceStages = ReferenceDetectorStages(s.image.data(), s.cols, s.rows);
        // The patches must reach the voting, in as many angle rows as their
        // set covers.
        std::int32_t rowsWithVotes = 0;
        const std::size_t nDist = std::size_t(2 * referenceStages.radius + 1);
        for (std::size_t a = 0; a < 360; ++a)
            rowsWithVotes += std::any_of(referenceStages.votes.begin() + std::ptrdiff_t(a * nDist),
                                         referenceStages.votes.begin() + std::ptrdiff_t((a + 1) * nDist),
                                         [](double v) { return v != 0.0; });
        EXPECT_GE(rowsWithVotes, s.rowsWithVotes) << s.name << ": too few angle rows hold votes";
        const std::string stage =
            FirstDifference(referenceStages, LibraryDetectorStages(s.image.data(), s.cols, s.rows));
        EXPECT_EQ(stage, "") << s.name << ": the detector's stages run one by one differ";
        EXPECT_EQ(FirstDifference(reference, library), "") << s.name << ": the traced detector differs";
    }
}

// Every pixel's vote alone: the gradient angle bit for bit and the cell, for
// every Sobel pair of even sum with components up to 240 at a few positions,
// for large pairs, and for the axis pairs, where the offsets of the voting's
// cases decide the angle's last bits.
TEST(DifferentialDetector, EveryVoteMatchesTheReference) {
    std::mt19937 rng(113);
    std::vector<Gradient> pairs;
    for (std::int32_t gx = -240; gx <= 240; ++gx)
        for (std::int32_t gy = -240; gy <= 240; ++gy)
            if (((gx + gy) & 1) == 0 && (gx != 0 || gy != 0)) pairs.push_back({gx, gy});
    for (int i = 0; i < 200000; ++i) {
        const std::int32_t gx = std::int32_t(rng() % 65521) - 32760, gy = std::int32_t(rng() % 65521) - 32760;
        if (((gx + gy) & 1) == 0 && (gx != 0 || gy != 0)) pairs.push_back({gx, gy});
    }
    for (std::int32_t m = 1; m <= 32760; m += (m < 64 ? 1 : 97))
        for (const Gradient g : {Gradient{0, m}, Gradient{0, -m}, Gradient{m, 0}, Gradient{-m, 0}}) pairs.push_back(g);
    int failures = 0;
    for (const Gradient g : pairs) {
        for (int k = 0; k < 3 && failures < 5; ++k) {
            const std::int32_t x = 30 + std::int32_t(rng() % 2970), y = 30 + std::int32_t(rng() % 2970);
            const PixelVote r = ReferenceVote(x, y, g.gx, g.gy), l = LibraryVote(x, y, g.gx, g.gy);
            if (std::memcmp(&r.theta, &l.theta, sizeof r.theta) == 0 && r.angleRow == l.angleRow && r.rho == l.rho)
                continue;
            ++failures;
            ADD_FAILURE() << "pixel (" << x << ", " << y << ") with gx " << g.gx << ", gy " << g.gy
                          << std::setprecision(17) << ": reference angle " << r.theta << ", row " << r.angleRow
                          << ", distance " << r.rho << "; library angle " << l.theta << ", row " << l.angleRow
                          << ", distance " << l.rho;
        }
    }
}

// ---- the detector's own vote, at the boundaries of its fast paths ----------
//
// The vote inside a call forms gradients from the working image in stretches
// of 256 columns, gathers voters eight flags at a time, uses 16-bit gradients
// only when every sample is at most 8191, skips voters whose angle surely lies
// in a run of rows nothing reads, falls back to the arc tangent near a half
// degree and to the cosine and sine near a half-integer distance, and runs on
// every vector path the processor has (the baseline, AVX2, AVX-512). Each
// image below lands on one of those edges; the mean, the total and every read
// cell must be the reference's, on every path.

void ExpectVotesMatch(const std::string& name, const std::vector<std::uint16_t>& image, std::int32_t cols,
                      std::int32_t rows, int* narrowSeen = nullptr) {
    const Stages reference = ReferenceDetectorStages(image.data(), cols, rows);
    ASSERT_TRUE(reference.detected) << name;
    const std::vector<std::string> paths = LibraryVectorPaths();
    for (std::size_t path = 0; path < paths.size(); ++path) {
        const char* pathName = paths[path].c_str();
        const DetectorVotes library = LibraryDetectorVotes(image.data(), cols, rows, path);
        if (narrowSeen != nullptr && path == 0) *narrowSeen += library.narrowGradients ? 1 : 0;
        EXPECT_EQ(std::memcmp(&library.meanMagnitude, &reference.meanMagnitude, sizeof(double)), 0)
            << name << " (" << pathName << "): mean magnitude " << std::setprecision(17) << library.meanMagnitude
            << " against " << reference.meanMagnitude;
        EXPECT_EQ(std::memcmp(&library.totalVote, &reference.totalVote, sizeof(double)), 0)
            << name << " (" << pathName << "): total vote " << std::setprecision(17) << library.totalVote << " against "
            << reference.totalVote;
        ASSERT_EQ(library.votes.size(), reference.votes.size()) << name;
        const std::size_t nDist = reference.votes.size() / 360;
        int shown = 0;
        for (std::size_t a = 0; a < 360 && shown < 3; ++a) {
            if (!library.read[a]) continue;
            for (std::size_t c = 0; c < nDist && shown < 3; ++c) {
                const double want = reference.votes[a * nDist + c], got = library.votes[a * nDist + c];
                if (std::memcmp(&want, &got, sizeof want) == 0) continue;
                ++shown;
                ADD_FAILURE() << name << " (" << pathName << "): cell (" << a << ", " << c << ") "
                              << std::setprecision(17) << got << " against " << want;
            }
        }
    }
}

// Noise over two levels and vertical steps at the given columns, scaled to
// 0 .. top, and a bar of `corner` beside one of 0.
std::vector<std::uint16_t> StepScene(std::int32_t cols, std::int32_t rows, const std::vector<std::int32_t>& stepColumns,
                                     std::uint32_t seed, std::int32_t top, std::int32_t corner) {
    std::mt19937 rng(seed);
    std::vector<std::uint16_t> s(std::size_t(cols) * std::size_t(rows));
    for (std::int32_t y = 0; y < rows; ++y) {
        for (std::int32_t x = 0; x < cols; ++x) {
            std::int32_t steps = 0;
            for (const std::int32_t k : stepColumns) steps += x >= k ? 1 : 0;
            double v = 0.2 + 0.15 * (steps % 3) + (y >= rows / 2 ? 0.25 : 0.0) + 0.1 * double(rng() % 1000) / 1000.0;
            s[std::size_t(y) * cols + x] = std::uint16_t(std::lround(std::min(v, 1.0) * top));
        }
    }
    // Columns 38, 39 at 0 and 40, 41 at `corner`: gx = 4 corner in columns
    // 39 and 40, 32768 for a corner of 8192, one past what 16 bits hold.
    for (std::int32_t y = 0; y < rows; ++y)
        for (std::int32_t x = 38; x < 42 && x < cols; ++x)
            s[std::size_t(y) * cols + x] = std::uint16_t(x < 40 ? 0 : corner);
    return s;
}

TEST(DifferentialDetectorVote, StretchEdgesAndGradientWidthsMatchTheReference) {
    // Window widths (cols - 60) of one column, either side of 8 and of one and
    // two stretches of 256, with steps at the first, last and stretch-edge
    // columns of the window.
    int narrow = 0, scenes = 0;
    for (const std::int32_t window : {1, 7, 8, 9, 255, 256, 257, 263, 264, 265, 511, 512, 513}) {
        const std::int32_t cols = window + 60, rows = 64 + window % 7;
        std::vector<std::int32_t> steps = {30, 31, cols - 31};
        for (const std::int32_t edge : {286, 542})
            if (edge < cols - 30) steps.insert(steps.end(), {edge - 1, edge, edge + 1});
        // Every sample at most 8191 (16-bit gradients) with one of 8191 and
        // one of 8192 (32-bit); and samples up to 65535.
        const struct { std::int32_t top, corner; } ranges[] = {{8191, 8191}, {8191, 8192}, {4095, 0}, {65535, 65535}};
        for (const auto& range : ranges) {
            const std::string name = "cols " + std::to_string(cols) + ", rows " + std::to_string(rows) +
                                     ", samples to " + std::to_string(range.top) + ", corner " +
                                     std::to_string(range.corner);
            ExpectVotesMatch(name, StepScene(cols, rows, steps, std::uint32_t(cols), range.top, range.corner), cols,
                             rows, &narrow);
            ++scenes;
        }
    }
    // The narrow gradients were taken exactly where every sample is at most 8191.
    EXPECT_EQ(narrow, scenes / 2);
}

// Rows where nearly every pixel votes in a read row: vertical stripes (period
// 4, so every pixel has a horizontal gradient, nearly level) whose contrast
// grows row by row, under a flat top half that halves the mean. A stretch
// then holds more readers than the vote batches at once, so batches are
// emptied inside a row as well as at its end.
TEST(DifferentialDetectorVote, RowsFullOfReadersMatchTheReference) {
    for (const std::int32_t window : {300, 512, 700}) {
        const std::int32_t cols = window + 60, rows = 120;
        std::vector<std::uint16_t> image(std::size_t(cols) * rows, 2000);
        for (std::int32_t y = rows / 2; y < rows; ++y)
            for (std::int32_t x = 0; x < cols; ++x)
                image[std::size_t(y) * cols + x] = std::uint16_t((x / 2) % 2 == 0 ? 2000 : 2000 + 300 + 7 * y);
        ExpectVotesMatch("stripes " + std::to_string(cols) + " x " + std::to_string(rows), image, cols, rows);
    }
}

// The continued-fraction convergents h / k of the tangent, h, k <= limit, of
// denominator 16 or more, and their neighbours h +- 1: the gradients whose
// direction comes nearest to the angle.
std::vector<Gradient> NearestDirections(double degrees, std::int32_t limit) {
    const double r = degrees * 3.1415926 / 180.0;
    std::vector<Gradient> out;
    for (const auto& [h, k] : test::Convergents(std::fabs(std::tan(r)), limit)) {
        if (k < 16) continue;
        for (std::int32_t dh = -1; dh <= 1; ++dh) {
            const std::int32_t hh = h + dh;
            if (hh < 0 || hh > limit) continue;
            // The direction of darkening is that of (-gx, -gy), y up.
            const double c = std::cos(r), s = std::sin(r);
            const std::int32_t gx = c > 0 ? -k : k, gy = s > 0 ? -hh : hh;
            if (((gx + gy) & 1) == 0 && (gx != 0 || gy != 0)) out.push_back({gx, gy});
        }
    }
    return out;
}

TEST(DifferentialDetectorVote, AnglesAtTheRowBoundsMatchTheReference) {
    // Gradients as near every half degree as 16-bit (narrow) and as 32-bit
    // gradients of the patch allow, the ends of the unread runs among them;
    // the quotient then lies inside the row bounds' margin, where the vote
    // falls back to the arc tangent.
    for (const bool narrow : {true, false}) {
        const std::int32_t limit = narrow ? 7000 : 60000, base = narrow ? 4096 : 32768;
        std::vector<Gradient> gradients;
        int withinMargin = 0;
        for (int k = 0; k < 360; ++k) {
            for (const Gradient g : NearestDirections(k + 0.5, limit)) {
                gradients.push_back(g);
                const double theta = VoteAngle(g.gx, g.gy);
                withinMargin += std::fabs(theta - std::floor(theta) - 0.5) < 2e-7 ? 1 : 0;
            }
        }
        // Enough of them lie within 2e-7 degree of the half degree.
        EXPECT_GE(withinMargin, narrow ? 4 : 40);
        std::int32_t cols = 420, rows = 60;
        while ((rows - 76) / 5 * ((cols - 68) / 7) < std::int32_t(gradients.size())) rows += 20;
        const std::vector<std::uint16_t> image = Patches(gradients, cols, rows, base, true);
        ExpectVotesMatch(std::string(narrow ? "16-bit" : "32-bit") + " gradients nearest the half degrees", image, cols,
                         rows);
    }
}

TEST(DifferentialDetectorVote, DistancesNearestAHalfMatchTheReference) {
    // Pixels where x cos - y sin comes within 2e-8 of a half-integer, for
    // gradients near the axes, each made by a patch at that pixel: there the
    // vote's distance falls back to the reference's cosine and sine.
    constexpr std::int32_t cols = 1400, rows = 1400;
    std::mt19937 rng(29);
    std::vector<std::uint16_t> image(std::size_t(cols) * rows, 32768);
    std::vector<bool> taken(std::size_t(cols) * rows, false);
    int placed = 0, inside = 0;
    for (int trial = 0; trial < 96; ++trial) {
        const std::int32_t major = 20000 + std::int32_t(rng() % 40000), minor = std::int32_t(rng() % 3000);
        std::int32_t gx = (trial & 1) ? major : minor, gy = (trial & 1) ? minor : major;
        if (trial & 2) gx = -gx;
        if (trial & 4) gy = -gy;
        if (((gx + gy) & 1) != 0) gx += gx > 0 ? -1 : 1;
        const double a = VoteAngle(gx, gy) * 3.1415926 / 180;
        const double cs = std::cos(a), sn = std::sin(a);
        for (std::int32_t y = 33; y < rows - 33; ++y) {
            for (std::int32_t x = 32; x < cols - 33; ++x) {
                const double v = double(x) * cs - double(y) * sn;
                if (std::fabs(v - std::floor(v) - 0.5) >= 2e-8) continue;
                bool free = true;
                for (std::int32_t dy = -3; dy <= 3; ++dy)
                    for (std::int32_t dx = -3; dx <= 3; ++dx)
                        free = free && !taken[std::size_t(y + dy) * cols + x + dx];
                if (!free) continue;
                taken[std::size_t(y) * cols + x] = true;
                inside += std::fabs(v - std::floor(v) - 0.5) <= double(x + y + 1) * 1e-11 ? 1 : 0;
                const std::int32_t w = gx & 1, u = (gx - w) / 2, vv = (gy - w) / 2;
                image[std::size_t(y) * cols + x + 1] = std::uint16_t(32768 + u);
                image[std::size_t(y - 1) * cols + x] = std::uint16_t(32768 + vv);
                image[std::size_t(y - 1) * cols + x + 1] = std::uint16_t(32768 + w);
                ++placed;
            }
        }
    }
    ASSERT_GE(placed, 3);
    EXPECT_GE(inside, 1) << "no distance within (x + y + 1) 1e-11 of a half-integer";
    ExpectVotesMatch("distances within 2e-8 of a half-integer", image, cols, rows);
}

// The conditioning's rows on every vector path, against the reference's block
// mean and 3 x 3 mean of a six-row image: row lengths across the vector
// widths and their tails, samples up to 4095 (16-bit sums) and up to 65535.
TEST(DifferentialConditioning, RowsOnEveryVectorPathMatchTheReference) {
    std::mt19937 rng(41);
    for (std::int32_t cols = 1; cols <= 80; cols += (cols < 40 ? 1 : 7)) {
        for (const std::int32_t top : {4095, 65535}) {
            const std::int32_t width = 2 * cols, height = 6;
            std::vector<std::uint16_t> image(std::size_t(width) * height);
            for (auto& v : image) v = std::uint16_t(rng() % 5 == 0 ? top : rng() % (std::uint32_t(top) + 1));
            const Stages reference = ReferenceStages(image.data(), width, height, 12);
            ASSERT_TRUE(reference.conditioned);
            const std::vector<std::string> paths = LibraryVectorPaths();
            for (std::size_t path = 0; path < paths.size(); ++path) {
                const std::string name =
                    "cols " + std::to_string(cols) + ", samples to " + std::to_string(top) + " (" + paths[path] + ")";
                std::vector<std::uint16_t> reduced;
                for (std::int32_t y = 0; y < 3; ++y) {
                    const std::uint16_t* row = image.data() + std::size_t(2 * y) * width;
                    const std::vector<std::uint16_t> r = LibraryReducedRow(row, row + width, cols, path);
                    reduced.insert(reduced.end(), r.begin(), r.end());
                }
                ASSERT_EQ(reduced, reference.reduced) << name;
                // The reference's filter of the three rows (bitDepth 12 maps
                // nothing) keeps its first and last rows; its middle row is the
                // library's filtered row.
                for (const bool withinScale : {false, true}) {
                    if (withinScale && top > 4095) continue;
                    const std::vector<std::uint16_t> filtered = LibraryFilteredRow(
                        reduced.data(), reduced.data() + cols, reduced.data() + 2 * cols, cols, withinScale, path);
                    EXPECT_TRUE(std::equal(filtered.begin(), filtered.end(), reference.filtered.begin() + cols))
                        << name << (withinScale ? ", 16-bit sums" : ", 32-bit sums");
                }
            }
        }
    }
}

}  // namespace
}  // namespace quorvel::differential
