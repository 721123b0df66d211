// The pipeline taken apart: each stage of an implementation run on its own,
// in the pipeline's order, with every intermediate image, plane and
// accumulator kept, so that two implementations can be compared stage by
// stage, to the element, before their traces are.
//
// An implementation is described by a struct of static functions (see the
// adapters), each forwarding to one of its stages:
//   Reduce(image, width, height) -> std::vector<std::uint16_t>  the 2 x 2 block means (empty when refused)
//   Tone(samples, count, bitDepth)                              the tone mapping, in place
//   Filter(samples, cols, rows)                                 the 3 x 3 mean, in place
//   Threshold(samples, cols, rows) -> std::int32_t
//   Gradients(samples, cols, rows, gx, gy)                      into zeroed planes
//   Magnitude(gx, gy, cols, rows, magnitude) -> double          into a zeroed plane; the mean
//   Radius(cols, rows) -> std::int32_t
//   Vote(gx, gy, magnitude, cols, rows, mean, radius, nDist, accumulator) -> double   the total vote
//   Candidates(accumulator, nDist, cols, rows, totalVote) -> std::vector<Line>
//   VoteOf(x, y, gx, gy) -> PixelVote                            one pixel's angle and cell
#ifndef QUORVEL_TESTS_DIFFERENTIAL_STAGES_H
#define QUORVEL_TESTS_DIFFERENTIAL_STAGES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "observation.h"

namespace quorvel::differential {

struct Stages {
    bool conditioned = false;  // the conditioning stages ran
    std::vector<std::uint16_t> reduced, toned, filtered;
    std::int32_t threshold = -1;
    bool detected = false;  // the detector stages ran
    std::int32_t cols = 0, rows = 0, radius = 0;
    std::vector<double> gradientX, gradientY, magnitude;
    double meanMagnitude = 0.0;
    std::vector<double> votes;  // the accumulator after the voting
    double totalVote = 0.0;
    std::vector<double> suppressed;  // the accumulator after the candidate search
    std::vector<Line> candidates;
};

// Images up to this many working samples are taken apart; the planes and
// accumulator of larger ones would cost more memory than the test is worth.
constexpr std::uint64_t kStagedSamples = std::uint64_t{1} << 22;

template <typename Impl>
void RunDetectorStages(Stages& s, const std::uint16_t* work, std::int32_t cols, std::int32_t rows) {
    if (cols <= 0 || rows <= 0 || std::uint64_t(cols) * std::uint64_t(rows) > kStagedSamples) return;
    const std::size_t n = std::size_t(cols) * std::size_t(rows);
    s.detected = true;
    s.cols = cols;
    s.rows = rows;
    s.gradientX.assign(n, 0.0);
    s.gradientY.assign(n, 0.0);
    s.magnitude.assign(n, 0.0);
    Impl::Gradients(work, cols, rows, s.gradientX.data(), s.gradientY.data());
    s.meanMagnitude = Impl::Magnitude(s.gradientX.data(), s.gradientY.data(), cols, rows, s.magnitude.data());
    s.radius = Impl::Radius(cols, rows);
    const std::int32_t nDist = 2 * s.radius + 1;
    s.votes.assign(std::size_t(360) * std::size_t(nDist), 0.0);
    s.totalVote = Impl::Vote(s.gradientX.data(), s.gradientY.data(), s.magnitude.data(), cols, rows, s.meanMagnitude,
                             s.radius, nDist, s.votes.data());
    s.suppressed = s.votes;
    s.candidates = Impl::Candidates(s.suppressed.data(), nDist, cols, rows, s.totalVote);
}

template <typename Impl>
Stages RunStages(const std::uint16_t* image, std::int32_t width, std::int32_t height, std::int32_t bitDepth) {
    Stages s;
    const std::int32_t cols = width / 2, rows = height / 2;
    if (cols <= 0 || rows <= 0 || std::uint64_t(cols) * std::uint64_t(rows) > kStagedSamples) return s;
    s.conditioned = true;
    s.cols = cols;
    s.rows = rows;
    s.reduced = Impl::Reduce(image, width, height);
    if (s.reduced.empty()) return s;
    s.toned = s.reduced;
    Impl::Tone(s.toned.data(), s.toned.size(), bitDepth);
    s.filtered = s.toned;
    Impl::Filter(s.filtered.data(), cols, rows);
    s.threshold = Impl::Threshold(s.filtered.data(), cols, rows);
    RunDetectorStages<Impl>(s, s.filtered.data(), cols, rows);
    return s;
}

Stages ReferenceStages(const std::uint16_t* image, std::int32_t width, std::int32_t height, std::int32_t bitDepth);
Stages LibraryStages(const std::uint16_t* image, std::int32_t width, std::int32_t height, std::int32_t bitDepth);
Stages ReferenceDetectorStages(const std::uint16_t* work, std::int32_t cols, std::int32_t rows);
Stages LibraryDetectorStages(const std::uint16_t* work, std::int32_t cols, std::int32_t rows);

// One pixel's vote: its gradient angle and the cell it votes for.
struct PixelVote {
    double theta;
    std::int32_t angleRow, rho;
};
PixelVote ReferenceVote(std::int32_t x, std::int32_t y, double gx, double gy);
PixelVote LibraryVote(std::int32_t x, std::int32_t y, double gx, double gy);

// The vector paths the library can take on this processor, by name, narrowest
// first (the baseline always); the functions below take an index into them.
std::vector<std::string> LibraryVectorPaths();

// The library's detector as it runs inside a call: the mean magnitude and the
// vote formed from the working image itself (no planes), into the stored part
// of the accumulator, on the given vector path, with 16- or 32-bit gradients
// as the image allows. votes is
// the whole 360 x nDist accumulator, 0 where not stored; read[a] is true for
// the rows the candidate search reads, the only ones compared.
struct DetectorVotes {
    double meanMagnitude = 0.0;
    double totalVote = 0.0;
    std::vector<double> votes;
    std::vector<bool> read;
    bool narrowGradients = false;
};
DetectorVotes LibraryDetectorVotes(const std::uint16_t* work, std::int32_t cols, std::int32_t rows, std::size_t path);

// The pipeline's conditioning rows on either vector path: the 2 x 2 block mean
// of two caller rows (cols outputs), and the 3 x 3 mean of the middle of three
// working rows (withinScale when no sample exceeds 4095).
std::vector<std::uint16_t> LibraryReducedRow(const std::uint16_t* top, const std::uint16_t* bottom, std::int32_t cols,
                                             std::size_t path);
std::vector<std::uint16_t> LibraryFilteredRow(const std::uint16_t* above, const std::uint16_t* same,
                                              const std::uint16_t* below, std::int32_t cols, bool withinScale,
                                              std::size_t path);

// The first element at which two runs differ, stage by stage in the
// pipeline's order, with its place and both values; empty when identical.
std::string FirstDifference(const Stages& reference, const Stages& library);

}  // namespace quorvel::differential

#endif
