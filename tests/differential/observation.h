// What one run of a detector implementation produced, in a form that belongs to
// neither implementation: the outputs and every traced stage result. The
// differential tests fill one from the frozen reference and one from the
// library for the same image and require them to be identical, doubles bit for
// bit, and name the first stage at which they part.
#ifndef QUORVEL_TESTS_DIFFERENTIAL_OBSERVATION_H
#define QUORVEL_TESTS_DIFFERENTIAL_OBSERVATION_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::differential {

struct Outputs {
    std::int32_t left = -7, right = -7, top = -7, bottom = -7;  // in the order of AutoCropDect
};

struct Line {
    std::int32_t angle = 0, distance = 0, position = 0;
};

struct Rect {
    std::int32_t left = 0, top = 0, right = 0, bottom = 0;
};

struct Step {
    int pass = 0;
    Line line;
    bool inImage = false;
    std::int32_t exposed = 0, regionSize = 0;
    bool outsidePassed = false;
    double score = 0.0, best = 0.0;
    bool won = false;
};

struct Detection {
    bool completed = false;
    std::int32_t radius = 0;
    double meanMagnitude = 0.0;
    double totalVote = 0.0;
    std::vector<Line> candidates;  // in list order
    double baseline[5] = {};
    Rect after[5] = {};
    std::vector<Step> steps;
};

// A whole pipeline run: the outputs of the call without a trace, the outputs of
// the traced call, whether the detection ran to its end and which borders a
// candidate settled (the reference tells both from its trace), and what the
// trace recorded.
struct Observation {
    Outputs untraced;
    Outputs traced;
    bool ok = false;
    bool found[4] = {};  // left, top, right, bottom
    std::int32_t cols = 0, rows = 0, threshold = -1;
    Detection detection;
};

// A run of the detector alone on a given working image.
struct DetectorObservation {
    std::int32_t untraced[4] = {-7, -7, -7, -7};  // topLeft, bottomRight
    std::int32_t traced[4] = {-7, -7, -7, -7};
    Detection detection;
};

// Converts a detection trace of either implementation while their trace types
// have the same fields; should the library's trace part from the reference's,
// library_adapter.cpp gets its own conversion.
template <typename Trace>
Detection FromDetectionTrace(const Trace& t) {
    Detection d;
    d.completed = t.completed;
    d.radius = t.radius;
    d.meanMagnitude = t.meanMagnitude;
    d.totalVote = t.totalVote;
    for (const auto& c : t.candidates) d.candidates.push_back({c.angle, c.distance, c.position});
    for (int i = 0; i < 5; ++i) {
        d.baseline[i] = t.selection.baseline[i];
        d.after[i] = {t.selection.after[i].left, t.selection.after[i].top, t.selection.after[i].right,
                      t.selection.after[i].bottom};
    }
    for (const auto& s : t.selection.steps)
        d.steps.push_back({s.pass,
                           {s.line.angle, s.line.distance, s.line.position},
                           s.inImage,
                           s.exposed,
                           s.regionSize,
                           s.outsidePassed,
                           s.score,
                           s.best,
                           s.won});
    return d;
}

// Which borders a candidate won in some pass of a selection trace: left, top,
// right, bottom.
void FoundFromSteps(const Detection& d, bool found[4]);

// The frozen reference.
Observation ObserveReference(const std::uint16_t* image, std::int32_t width, std::int32_t height,
                             std::int32_t bitDepth);
DetectorObservation ObserveReferenceDetector(const std::uint16_t* workImage, std::int32_t cols, std::int32_t rows,
                                             std::int32_t threshold);

// The library, through its adapter (library_adapter.cpp), the only code here
// that knows the library's internal types. The traced pipeline runs on the
// vector path LibraryVectorPaths()[path] names (stages.h); the exported
// function on the one it chooses itself.
Observation ObserveLibrary(const std::uint16_t* image, std::int32_t width, std::int32_t height, std::int32_t bitDepth,
                           std::size_t path);
DetectorObservation ObserveLibraryDetector(const std::uint16_t* workImage, std::int32_t cols, std::int32_t rows,
                                           std::int32_t threshold);

// The first difference between two observations, in the order in which the
// pipeline forms its results (threshold, mean magnitude, total vote,
// candidates, each selection pass with its baseline, steps and rectangle, the
// outputs), described with both values; empty when they are identical.
std::string FirstDifference(const Observation& reference, const Observation& library);
std::string FirstDifference(const DetectorObservation& reference, const DetectorObservation& library);

}  // namespace quorvel::differential

#endif
