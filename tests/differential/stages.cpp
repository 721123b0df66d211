// The stage-by-stage comparison: images and planes element by element,
// doubles by their bits, in the pipeline's order.
#include "stages.h"

#include <cstring>
#include <iomanip>
#include <sstream>

namespace quorvel::differential {
namespace {

bool Same(std::uint16_t a, std::uint16_t b) { return a == b; }
// Comparing bytes tells 0.0 from -0.0, which == would call equal, and lets a NaN match another NaN
// of the same bits, which == never would.
bool Same(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::string Show(std::uint16_t v) { return std::to_string(v); }
std::string Show(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    std::ostringstream os;
    // Seventeen significant digits are enough to tell any two finite doubles apart; the bit
    // pattern also separates NaNs that print alike. The value goes out before std::hex, and setw
    // pads only the bits that follow it.
    os << std::setprecision(17) << v << " (bits " << std::hex << std::setw(16) << std::setfill('0') << bits << ")";
    return os.str();
}

// The first differing element of two images or planes of `cols` columns, as
// "what at (x, y)"; an accumulator is shown by angle row and distance.
template <typename T>
std::string FirstElement(const char* what, const std::vector<T>& r, const std::vector<T>& l, std::int32_t cols,
                         std::int32_t radius = -1) {
    // Unequal sizes end the comparison here, so the loop can index both vectors by one i. Two
    // empty planes pass without cols ever being used as a divisor.
    if (r.size() != l.size())
        return std::string(what) + ": reference has " + std::to_string(r.size()) + " elements, library " +
               std::to_string(l.size());
    for (std::size_t i = 0; i < r.size(); ++i) {
        if (Same(r[i], l[i])) continue;
        // Planes are stored row by row: with cols 5, element 13 is x 3, y 2. cols must be positive
        // once an element differs.
        const std::size_t x = i % std::size_t(cols), y = i / std::size_t(cols);
        // A negative radius means an image. Otherwise column `radius` holds distance 0, so with
        // radius 10 column 7 is distance -3; the signed cast keeps that subtraction from wrapping.
        const std::string at = radius < 0 ? " at (x " + std::to_string(x) + ", y " + std::to_string(y) + ")"
                                          : " at angle row " + std::to_string(y) + ", distance " +
                                                std::to_string(std::int64_t(x) - radius);
        return std::string(what) + at + ": reference " + Show(r[i]) + ", library " + Show(l[i]);
    }
    return {};
}

}  // namespace

std::string FirstDifference(const Stages& r, const Stages& l) {
    std::string d;
    // Keeps the earliest finding only. The argument is still evaluated on later calls, so those
    // comparisons run but cannot replace d.
    auto check = [&d](std::string found) {
        if (d.empty()) d = std::move(found);
    };
    if (r.conditioned && l.conditioned) {
        const std::int32_t cols = r.cols > 0 ? r.cols : 1;
        check(FirstElement("block means", r.reduced, l.reduced, cols));
        check(FirstElement("tone-mapped working image", r.toned, l.toned, cols));
        check(FirstElement("smoothed working image", r.filtered, l.filtered, cols));
        if (d.empty() && r.threshold != l.threshold)
            d = "exposure threshold: reference " + std::to_string(r.threshold) + ", library " +
                std::to_string(l.threshold);
    }
    // If just one side's block mean was refused, its empty `reduced` has already been reported
    // above as a size difference.
    if (!r.detected || !l.detected) return d;
    check(FirstElement("horizontal gradient", r.gradientX, l.gradientX, r.cols));
    check(FirstElement("vertical gradient", r.gradientY, l.gradientY, r.cols));
    check(FirstElement("gradient magnitude", r.magnitude, l.magnitude, r.cols));
    if (d.empty() && !Same(r.meanMagnitude, l.meanMagnitude))
        d = "mean magnitude: reference " + Show(r.meanMagnitude) + ", library " + Show(l.meanMagnitude);
    // Checked before the accumulators because their row length, 2 * radius + 1, and the distances
    // reported for their cells come from r.radius alone.
    if (d.empty() && r.radius != l.radius)
        d = "Hough radius: reference " + std::to_string(r.radius) + ", library " + std::to_string(l.radius);
    const std::int32_t nDist = 2 * r.radius + 1;
    check(FirstElement("Hough accumulator after the voting", r.votes, l.votes, nDist, r.radius));
    if (d.empty() && !Same(r.totalVote, l.totalVote))
        d = "total vote: reference " + Show(r.totalVote) + ", library " + Show(l.totalVote);
    // RunDetectorStages starts `suppressed` as a copy of `votes`, so a first difference here arose
    // in the candidate search, not in the voting.
    check(FirstElement("Hough accumulator after the candidate search", r.suppressed, l.suppressed, nDist, r.radius));
    for (std::size_t i = 0; d.empty() && i < r.candidates.size() && i < l.candidates.size(); ++i) {
        const Line a = r.candidates[i], b = l.candidates[i];
        if (a.angle != b.angle || a.distance != b.distance || a.position != b.position)
            d = "candidate " + std::to_string(i) + ": reference (angle " + std::to_string(a.angle) + ", distance " +
                std::to_string(a.distance) + ", position " + std::to_string(a.position) + "), library (angle " +
                std::to_string(b.angle) + ", distance " + std::to_string(b.distance) + ", position " +
                std::to_string(b.position) + ")";
    }
    // Reached with d empty only when the shared leading candidates agree: lists of 3 and 4 with
    // the same first three are reported by their lengths.
    if (d.empty() && r.candidates.size() != l.candidates.size())
        d = "number of candidates: reference " + std::to_string(r.candidates.size()) + ", library " +
            std::to_string(l.candidates.size());
    return d;
}

}  // namespace quorvel::differential
