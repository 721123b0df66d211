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
// sets.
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
    int failures = 0;
    for (const std::size_t i : Chosen(c.name, scenes)) {
        const Image image = Build(scenes[i]);
        const Observation reference =
            ObserveReference(image.data(), image.width, image.height, image.bitDepth);
        const Observation library = ObserveLibrary(image.data(), image.width, image.height, image.bitDepth);
        const std::string stage =
            FirstDifference(ReferenceStages(image.data(), image.width, image.height, image.bitDepth),
                            LibraryStages(image.data(), image.width, image.height, image.bitDepth));
        const std::string traced = FirstDifference(reference, library);
        if (stage.empty() && traced.empty()) continue;
        ADD_FAILURE() << c.name << " image " << i << " (" << image.width << " x " << image.height << ", bitDepth "
                      << image.bitDepth << ")\n  stages run one by one, first difference: "
                      << (stage.empty() ? "none" : stage)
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
    const Case cases[] = {{nullptr, 100, 100, 16},   {&one, -1, 800, 12},       {&one, 1000, -1, 12},
                          {&one, INT_MIN, INT_MIN, 14}, {&one, 65536, 32768, 16}, {&one, INT_MAX, INT_MAX, 12},
                          {&one, INT_MAX, 4, 16}};
    for (const Case& c : cases) {
        const Observation reference = ObserveReference(c.image, c.width, c.height, c.bitDepth);
        const Observation library = ObserveLibrary(c.image, c.width, c.height, c.bitDepth);
        EXPECT_EQ(FirstDifference(reference, library), "") << c.width << " x " << c.height
                                                           << (c.image == nullptr ? ", null image" : "");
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
                out.push_back({name, cols, rows, 2048, Patches(*set.gradients, cols, rows, 2048, halfway),
                               set.rowsWithVotes});
            }
        }
    }
    // The same patches with every threshold sign and a dark base.
    out.push_back({"half degrees on 1200, threshold -1", 240, 220, -1, Patches(halves, 240, 220, 1200, false), 320});
    out.push_back({"half degrees on 1200, threshold 4095", 240, 220, 4095, Patches(halves, 240, 220, 1200, true), 320});
    out.push_back({"axes on 3000, threshold 0", 240, 220, 0, Patches(axes, 240, 220, 3000, true), 16});
    out.push_back({"whole degrees on 2500, threshold 2500", 300, 300, 2500, Patches(wholes, 300, 300, 2500, true), 360});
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

}  // namespace
}  // namespace quorvel::differential
