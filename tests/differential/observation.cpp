// The comparison of two observations: every integer exactly, every double by
// its bits (so that 0.0 and -0.0 differ, and a NaN equals only the same NaN),
// in the order in which the pipeline forms its results.
#include "observation.h"

#include <cstring>
#include <iomanip>
#include <sstream>

namespace quorvel::differential {
namespace {

// The copy through memcpy is the defined way to read a double's bits; reading it through an
// integer pointer would break the aliasing rules.
std::uint64_t Bits(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// Seventeen significant digits tell any two different finite doubles apart, and the bits also
// separate NaNs that print alike. For 1.0 the text is "1 (bits 3ff0000000000000)". The value must
// be written before std::hex, and setw stands right before Bits because it holds for one output
// only.
std::string Show(double v) {
    std::ostringstream os;
    os << std::setprecision(17) << v << " (bits " << std::hex << std::setw(16) << std::setfill('0') << Bits(v) << ")";
    return os.str();
}
// The overloads for plain values need an exact type: a std::size_t converts equally well to
// int32_t, bool and double, so the call would be ambiguous. That is why callers cast sizes to
// int32_t first.
std::string Show(std::int32_t v) { return std::to_string(v); }
std::string Show(bool v) { return v ? "true" : "false"; }
std::string Show(const Line& l) {
    return "(angle " + Show(l.angle) + ", distance " + Show(l.distance) + ", position " + Show(l.position) + ")";
}
std::string Show(const Rect& r) {
    return "(left " + Show(r.left) + ", top " + Show(r.top) + ", right " + Show(r.right) + ", bottom " +
           Show(r.bottom) + ")";
}
std::string Show(const Outputs& o) {
    return "(left " + Show(o.left) + ", right " + Show(o.right) + ", top " + Show(o.top) + ", bottom " +
           Show(o.bottom) + ")";
}

bool Same(double a, double b) { return Bits(a) == Bits(b); }
bool Same(std::int32_t a, std::int32_t b) { return a == b; }
bool Same(bool a, bool b) { return a == b; }
// Line, Rect and Outputs hold integers only, so plain == is exact here and needs no detour through
// Bits.
bool Same(const Line& a, const Line& b) {
    return a.angle == b.angle && a.distance == b.distance && a.position == b.position;
}
bool Same(const Rect& a, const Rect& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}
bool Same(const Outputs& a, const Outputs& b) {
    return a.left == b.left && a.right == b.right && a.top == b.top && a.bottom == b.bottom;
}

// Collects the first difference only; later checks are skipped once one is
// found.
class Diff {
public:
    // Both values share the one type T, so a call with two different types does not compile. T
    // also needs its own Same and Show.
    template <typename T>
    void Check(const std::string& what, const T& reference, const T& library) {
        // An empty found_ means that nothing has differed yet. The text stored below is never
        // empty, since it contains fixed words, so it serves as the flag as well.
        if (!found_.empty() || Same(reference, library)) return;
        found_ = what + ": reference " + Show(reference) + ", library " + Show(library);
    }
    bool found() const { return !found_.empty(); }
    const std::string& text() const { return found_; }

private:
    std::string found_;
};

// The region size is checked before the count of exposed samples in it, so a differing region is
// named rather than a count that differs because of it.
void CompareSteps(Diff& d, const std::string& at, const Step& r, const Step& l) {
    d.Check(at + " pass", std::int32_t(r.pass), std::int32_t(l.pass));
    d.Check(at + " candidate", r.line, l.line);
    d.Check(at + " position inside the image", r.inImage, l.inImage);
    d.Check(at + " outside region size", r.regionSize, l.regionSize);
    d.Check(at + " exposed samples in the outside region", r.exposed, l.exposed);
    d.Check(at + " outside test passed", r.outsidePassed, l.outsidePassed);
    d.Check(at + " best score before it", r.best, l.best);
    d.Check(at + " score", r.score, l.score);
    d.Check(at + " won", r.won, l.won);
}

void CompareDetection(Diff& d, const Detection& r, const Detection& l) {
    d.Check("detector completed", r.completed, l.completed);
    d.Check("Hough radius R", r.radius, l.radius);
    d.Check("mean magnitude", r.meanMagnitude, l.meanMagnitude);
    d.Check("total vote", r.totalVote, l.totalVote);
    // Entries are compared up to the shorter length, before the lengths themselves, so the first
    // differing entry is named. With 4 and 3 candidates whose first 3 agree, the count check
    // reports "reference 4, library 3".
    for (std::size_t i = 0; i < r.candidates.size() && i < l.candidates.size(); ++i)
        d.Check("candidate " + std::to_string(i) + " of the list", r.candidates[i], l.candidates[i]);
    d.Check("number of candidates", std::int32_t(r.candidates.size()), std::int32_t(l.candidates.size()));

    // Pass by pass: its baseline, its steps in order, the rectangle after it.
    std::size_t ri = 0, li = 0;
    // ri and li run on from pass to pass and only move forward, so the steps must be stored in
    // ascending order of pass.
    for (int pass = 1; pass <= 5 && !d.found(); ++pass) {
        const std::string p = "selection pass " + std::to_string(pass);
        d.Check(p + " baseline score", r.baseline[pass - 1], l.baseline[pass - 1]);
        int n = 0;
        // Each round either advances both cursors or leaves the loop, so it ends at the latest
        // when both lists are used up.
        while (!d.found()) {
            const bool rHas = ri < r.steps.size() && r.steps[ri].pass == pass;
            const bool lHas = li < l.steps.size() && l.steps[li].pass == pass;
            if (!rHas && !lHas) break;
            const std::string at = p + " step " + std::to_string(n);
            // One side has a further step in this pass and the other has none. If the reference
            // took 3 steps in pass 2 and the library 2, steps 0 and 1 are compared and step 2 is
            // reported as existing in the reference only.
            if (rHas != lHas) {
                d.Check(at + " exists", rHas, lHas);
                break;
            }
            CompareSteps(d, at, r.steps[ri++], l.steps[li++]);
            ++n;
        }
        d.Check(p + " rectangle after it", r.after[pass - 1], l.after[pass - 1]);
    }
    d.Check("number of selection steps", std::int32_t(r.steps.size()), std::int32_t(l.steps.size()));
}

}  // namespace

void FoundFromSteps(const Detection& d, bool found[4]) {
    // Passes 1 to 5 settle the right, top, left, bottom and right border.
    static const int kSide[5] = {2, 1, 0, 3, 2};
    // Cleared first, because the loop below only ever sets entries to true.
    for (int i = 0; i < 4; ++i) found[i] = false;
    // Passes 1 and 5 share index 2, so the right border counts as found if a step won in either.
    // The range test on the pass keeps the index into kSide within 0 to 4.
    for (const Step& s : d.steps)
        if (s.won && s.pass >= 1 && s.pass <= 5) found[kSide[s.pass - 1]] = true;
}

std::string FirstDifference(const Observation& r, const Observation& l) {
    Diff d;
    d.Check("working cols", r.cols, l.cols);
    d.Check("working rows", r.rows, l.rows);
    d.Check("exposure threshold", r.threshold, l.threshold);
    CompareDetection(d, r.detection, l.detection);
    d.Check("outputs of the traced pipeline", r.traced, l.traced);
    // If this is the first difference, all traced results above agreed, and the two sides part
    // only in the run without a trace.
    d.Check("outputs of the call without a trace (library: AutoCropDect)", r.untraced, l.untraced);
    d.Check("detection ran to its end (library: status Ok)", r.ok, l.ok);
    // The names follow the order of found, which is not the order of the fields in Outputs.
    const char* const sides[4] = {"left", "top", "right", "bottom"};
    for (int i = 0; i < 4; ++i)
        d.Check(std::string(sides[i]) + " border settled by a candidate (library: found)", r.found[i], l.found[i]);
    return d.text();
}

std::string FirstDifference(const DetectorObservation& r, const DetectorObservation& l) {
    Diff d;
    CompareDetection(d, r.detection, l.detection);
    // The arrays hold left, top, right, bottom, while Outputs is initialised as left, right, top,
    // bottom, hence the indices 0, 2, 1, 3. {10, 20, 300, 400} becomes left 10, right 300, top 20,
    // bottom 400.
    const Outputs rt{r.traced[0], r.traced[2], r.traced[1], r.traced[3]};
    const Outputs lt{l.traced[0], l.traced[2], l.traced[1], l.traced[3]};
    d.Check("outputs of the traced detector", rt, lt);
    const Outputs ru{r.untraced[0], r.untraced[2], r.untraced[1], r.untraced[3]};
    const Outputs lu{l.untraced[0], l.untraced[2], l.untraced[1], l.untraced[3]};
    d.Check("outputs of the detector without a trace", ru, lu);
    return d.text();
}

}  // namespace quorvel::differential
