// Runs the frozen reference the way library_adapter.cpp runs the library: the
// call without a trace, the traced call, the detector and the stages.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "observation.h"
#include "reference/boundary/pipeline.h"
#include "reference/conditioning/block_mean.h"
#include "reference/conditioning/exposure_threshold.h"
#include "reference/conditioning/kernel_filter.h"
#include "reference/conditioning/tone_tables.h"
#include "reference/detection/border_candidates.h"
#include "reference/detection/detect_borders.h"
#include "reference/detection/gradient_field.h"
#include "reference/detection/hough.h"
#include "stages.h"

namespace quorvel::differential {
namespace {

// The reference's stages, one forwarding function each (see stages.h).
struct Reference {
    // Halves both sides, rounding down: an image of 101 x 75 gives 50 x 37, that is 1850 samples.
    static std::vector<std::uint16_t> Reduce(const std::uint16_t* image, std::int32_t width, std::int32_t height) {
        const quorvel_ref::Buffer<std::uint16_t> work = quorvel_ref::ReduceByBlockMean(image, width, height, 2);
        // A reduction that yields no buffer becomes an empty vector, so callers must check for
        // that before they index into it.
        if (!work) return {};
        // The vector holds its own copy, because work goes out of scope here. Each factor is
        // widened to size_t before the product, so the count cannot overflow 32 bits.
        return std::vector<std::uint16_t>(work.get(), work.get() + std::size_t(width / 2) * std::size_t(height / 2));
    }
    // Works in place: the result replaces the samples passed in, so a caller that still needs the
    // earlier stage must copy it first.
    static void Tone(std::uint16_t* samples, std::size_t count, std::int32_t bitDepth) {
        quorvel_ref::ApplyToneTable(samples, count, bitDepth);
    }
    static void Filter(std::uint16_t* samples, std::int32_t cols, std::int32_t rows) {
        // The 9.0 passed below is the sum of these nine weights; a change to one needs a change to
        // the other.
        static const std::int32_t kMean3x3[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
        quorvel_ref::FilterByKernel(samples, cols, rows, kMean3x3, 3, 3, 9.0);
    }
    static std::int32_t Threshold(const std::uint16_t* samples, std::int32_t cols, std::int32_t rows) {
        return quorvel_ref::ExposureThreshold(samples, cols, rows);
    }
    // Both convolutions read the same constant input, so their order does not matter, but the
    // pairing of kernel and output does.
    static void Gradients(const std::uint16_t* work, std::int32_t cols, std::int32_t rows, double* gx, double* gy) {
        quorvel_ref::Convolve3x3(work, cols, rows, gx, quorvel_ref::kSobelHorizontal);
        quorvel_ref::Convolve3x3(work, cols, rows, gy, quorvel_ref::kSobelVertical);
    }
    static double Magnitude(const double* gx, const double* gy, std::int32_t cols, std::int32_t rows, double* m) {
        return quorvel_ref::ComputeMagnitude(gx, gy, cols, rows, m);
    }
    static std::int32_t Radius(std::int32_t cols, std::int32_t rows) { return quorvel_ref::HoughRadius(cols, rows); }
    static double Vote(const double* gx, const double* gy, const double* m, std::int32_t cols, std::int32_t rows,
                       double mean, std::int32_t radius, std::int32_t nDist, double* accumulator) {
        return quorvel_ref::VoteHough(gx, gy, m, cols, rows, mean, radius, nDist, accumulator);
    }
    // The accumulator is passed as writable memory, so a caller that wants to keep the votes as
    // cast should copy them before this call.
    static std::vector<Line> Candidates(double* accumulator, std::int32_t nDist, std::int32_t cols, std::int32_t rows,
                                        double totalVote) {
        const quorvel_ref::CandidateList list =
            quorvel_ref::FindBorderCandidates(accumulator, nDist, cols, rows, totalVote);
        std::vector<Line> lines;
        // Follows the links from the head, so the vector keeps the list's order, which the
        // comparison relies on. An empty list gives an empty vector.
        for (const quorvel_ref::BorderCandidate* c = list.head(); c != nullptr; c = c->next)
            lines.push_back({c->angle, c->distance, c->position});
        return lines;
    }
    // The angle comes from a call of its own, while the row and rho come from the vote cell, so a
    // test can tell a differing angle from a differing cell.
    static PixelVote VoteOf(std::int32_t x, std::int32_t y, double gx, double gy) {
        const quorvel_ref::VoteCell cell = quorvel_ref::VoteCellOf(x, y, gx, gy);
        return {quorvel_ref::GradientAngle(gx, gy), cell.angleRow, cell.rho};
    }
};

}  // namespace

// Runs the whole pipeline twice on the same input and keeps both results, so that a trace that
// altered the outcome would show.
Observation ObserveReference(const std::uint16_t* image, std::int32_t width, std::int32_t height,
                             std::int32_t bitDepth) {
    Observation o;
    const quorvel_ref::CropResult plain = quorvel_ref::RunPipeline(image, width, height, bitDepth);
    // The initialiser goes by position, in the field order left, right, top, bottom. A swapped
    // pair would still compile.
    o.untraced = {plain.left, plain.right, plain.top, plain.bottom};
    quorvel_ref::PipelineTrace trace;
    // The storage argument is spelled out only because the trace comes after it in the parameter
    // list.
    const quorvel_ref::CropResult r =
        quorvel_ref::RunPipeline(image, width, height, bitDepth, quorvel_ref::DefaultStorage(), &trace);
    o.traced = {r.left, r.right, r.top, r.bottom};
    o.cols = trace.cols;
    o.rows = trace.rows;
    o.threshold = trace.threshold;
    o.detection = FromDetectionTrace(trace.detection);
    o.ok = o.detection.completed;
    // Must follow the conversion of the trace, since it reads the steps in o.detection.
    FoundFromSteps(o.detection, o.found);
    return o;
}

DetectorObservation ObserveReferenceDetector(const std::uint16_t* workImage, std::int32_t cols, std::int32_t rows,
                                             std::int32_t threshold) {
    DetectorObservation o;
    // Index 0 starts the top left pair and index 2 the bottom right pair. An entry that the call
    // does not write keeps its initial -7.
    quorvel_ref::DetectBorders(workImage, cols, rows, threshold, &o.untraced[0], &o.untraced[2]);
    quorvel_ref::DetectionTrace trace;
    quorvel_ref::DetectBorders(workImage, cols, rows, threshold, &o.traced[0], &o.traced[2],
                               quorvel_ref::DefaultStorage(), &trace);
    o.detection = FromDetectionTrace(trace);
    return o;
}

// The stage functions reach the shared driver as a template argument, so Reference must keep the
// names and signatures that RunStages calls.
Stages ReferenceStages(const std::uint16_t* image, std::int32_t width, std::int32_t height, std::int32_t bitDepth) {
    return RunStages<Reference>(image, width, height, bitDepth);
}

// Reference lives in the unnamed namespace and cannot be named from other source files, hence this
// function.
PixelVote ReferenceVote(std::int32_t x, std::int32_t y, double gx, double gy) {
    return Reference::VoteOf(x, y, gx, gy);
}

// Starts from a finished working image, which is why it takes no bit depth.
Stages ReferenceDetectorStages(const std::uint16_t* work, std::int32_t cols, std::int32_t rows) {
    Stages s;
    RunDetectorStages<Reference>(s, work, cols, rows);
    return s;
}

}  // namespace quorvel::differential
