// The glue between the differential tests and the library: its entry point,
// its traced pipeline, its detector and its stages, with its trace turned into
// an Observation. The library's internal types appear here and nowhere else in
// the differential tests, so that a change to them is met in this one file.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "boundary/pipeline.h"
#include "common/gradient.h"
#include "common/vector_path.h"
#include "conditioning/block_mean.h"
#include "conditioning/exposure_threshold.h"
#include "conditioning/kernel_filter.h"
#include "conditioning/tone_tables.h"
#include "detection/border_candidates.h"
#include "detection/detect_borders.h"
#include "detection/gradient_field.h"
#include "detection/hough.h"
#include "observation.h"
#include "plane_stages.h"
#include "quorvel.h"
#include "stages.h"

namespace quorvel::differential {
namespace {

// The library's stages, one forwarding function each (see stages.h).
struct Library {
    // Halves both sides in whole numbers, so an odd last column or row has no place in the result:
    // 801 x 641 becomes 400 x 320. An empty buffer from the library becomes an empty vector.
    static std::vector<std::uint16_t> Reduce(const std::uint16_t* image, std::int32_t width, std::int32_t height) {
        const Buffer<std::uint16_t> work = ReduceByBlockMean(image, width, height, 2);
        if (!work) return {};
        return std::vector<std::uint16_t>(work.get(), work.get() + std::size_t(width / 2) * std::size_t(height / 2));
    }
    static void Tone(std::uint16_t* samples, std::size_t count, std::int32_t bitDepth) {
        ApplyToneTable(samples, count, bitDepth);
    }
    static void Filter(std::uint16_t* samples, std::int32_t cols, std::int32_t rows) {
        FilterByKernel(samples, cols, rows, kMeanKernel3x3, 3, 3, 9.0);
    }
    static std::int32_t Threshold(const std::uint16_t* samples, std::int32_t cols, std::int32_t rows) {
        return ExposureThreshold(samples, cols, rows);
    }
    // Both planes come from the same samples and have their size; the caller provides cols * rows
    // doubles for each.
    static void Gradients(const std::uint16_t* work, std::int32_t cols, std::int32_t rows, double* gx, double* gy) {
        Convolve3x3(ImageView{work, cols, rows}, View<double>{gx, cols, rows}, kSobelHorizontal);
        Convolve3x3(ImageView{work, cols, rows}, View<double>{gy, cols, rows}, kSobelVertical);
    }
    static double Magnitude(const double* gx, const double* gy, std::int32_t cols, std::int32_t rows, double* m) {
        return ComputeMagnitude(PlaneView{gx, cols, rows}, PlaneView{gy, cols, rows}, View<double>{m, cols, rows});
    }
    static std::int32_t Radius(std::int32_t cols, std::int32_t rows) { return HoughRadius(cols, rows); }
    // The accumulator is seen as 360 angle rows of nDist distances, so the caller must provide 360
    // * nDist doubles. The radius stays in the signature for the shared stage template, but is not
    // passed on.
    static double Vote(const double* gx, const double* gy, const double* m, std::int32_t cols, std::int32_t rows,
                       double mean, std::int32_t /*radius: the layout's*/, std::int32_t nDist, double* accumulator) {
        const GradientField field{PlaneView{gx, cols, rows}, PlaneView{gy, cols, rows}, PlaneView{m, cols, rows}, mean};
        return VoteHough(field, View<double>{accumulator, nDist, 360});
    }
    static std::vector<Line> Candidates(double* accumulator, std::int32_t nDist, std::int32_t cols, std::int32_t rows,
                                        double totalVote) {
        const CandidateList list = FindBorderCandidates(View<double>{accumulator, nDist, 360}, cols, rows, totalVote);
        std::vector<Line> lines;
        // Copies the linked list node by node, in list order, because the list itself is local and
        // ends with this function.
        for (const BorderCandidate* c = list.head(); c != nullptr; c = c->next)
            lines.push_back({c->angle, c->distance, c->position});
        return lines;
    }
    // The angle comes from its own call, beside the row and distance of the vote, so that a
    // difference in rounding to a row can be told from one in the angle.
    static PixelVote VoteOf(std::int32_t x, std::int32_t y, double gx, double gy) {
        const VoteCell cell = VoteCellOf(x, y, gx, gy);
        return {GradientAngle(gx, gy), cell.angleRow, cell.rho};
    }
};

}  // namespace

// Runs the image twice, through the exported function and through the internal pipeline, and keeps
// both rectangles apart so that they can be compared. The path is an index into
// AvailableVectorPaths(), in the order in which LibraryVectorPaths() gives the names; it applies
// to the second run.
Observation ObserveLibrary(const std::uint16_t* image, std::int32_t width, std::int32_t height, std::int32_t bitDepth,
                           std::size_t path) {
    Observation o;
    // The exported function itself, which takes no trace.
    AutoCropDect(image, width, height, &o.untraced.left, &o.untraced.right, &o.untraced.top, &o.untraced.bottom,
                 bitDepth);
    PipelineTrace trace;
    const Outcome outcome =
        RunPipeline(image, width, height, bitDepth, DefaultStorage(), &trace, AvailableVectorPaths().at(path));
    o.traced = {outcome.rect.left, outcome.rect.right, outcome.rect.top, outcome.rect.bottom};
    o.cols = trace.cols;
    o.rows = trace.rows;
    o.threshold = trace.threshold;
    o.detection = FromDetectionTrace(trace.detection);
    o.ok = outcome.status == Status::Ok;
    // The order here is left, top, right, bottom, unlike the rectangles above, which go left,
    // right, top, bottom.
    const bool found[4] = {outcome.found.left, outcome.found.top, outcome.found.right, outcome.found.bottom};
    std::copy(found, found + 4, o.found);
    return o;
}

// Detects twice on the same view, without and with a trace, so that an effect of tracing on the
// result would show. In each run one array takes both outputs, the first from element 0 and the
// second from element 2.
DetectorObservation ObserveLibraryDetector(const std::uint16_t* workImage, std::int32_t cols, std::int32_t rows,
                                           std::int32_t threshold) {
    DetectorObservation o;
    const ImageView view{workImage, cols, rows};
    DetectBorders(view, threshold, &o.untraced[0], &o.untraced[2]);
    DetectionTrace trace;
    DetectBorders(view, threshold, &o.traced[0], &o.traced[2], DefaultStorage(), &trace);
    o.detection = FromDetectionTrace(trace);
    return o;
}

// The template calls the stages as static members of Library, so their names and parameters must
// suit it or this does not compile.
Stages LibraryStages(const std::uint16_t* image, std::int32_t width, std::int32_t height, std::int32_t bitDepth) {
    return RunStages<Library>(image, width, height, bitDepth);
}

// Enters at the detector with a ready work image; the template fills the fields of s in place.
Stages LibraryDetectorStages(const std::uint16_t* work, std::int32_t cols, std::int32_t rows) {
    Stages s;
    RunDetectorStages<Library>(s, work, cols, rows);
    return s;
}

PixelVote LibraryVote(std::int32_t x, std::int32_t y, double gx, double gy) { return Library::VoteOf(x, y, gx, gy); }

// A name's position in this list is the path number that the other functions here take.
std::vector<std::string> LibraryVectorPaths() {
    std::vector<std::string> names;
    for (const VectorPath p : AvailableVectorPaths()) names.push_back(VectorPathName(p));
    return names;
}

// Runs the detector's voting by hand, in an order its inputs force: the gradient width is settled
// first because both later passes take it, then the mean magnitude, which the vote needs. All
// three calls get the same vector path, so the result belongs to that path alone.
DetectorVotes LibraryDetectorVotes(const std::uint16_t* work, std::int32_t cols, std::int32_t rows, std::size_t path) {
    DetectorVotes d;
    const ImageView view{work, cols, rows};
    const VectorPath vectors = AvailableVectorPaths().at(path);
    d.narrowGradients = FitsNarrowGradients(view, vectors);
    d.meanMagnitude = MeanMagnitude(view, d.narrowGradients, vectors);
    const HoughLayout layout = HoughLayout::ForImage(cols, rows);
    // The cells start at zero because votes are summed into them. Both cells and layout must
    // outlive the accumulator, which holds pointers to them.
    std::vector<double> cells(layout.cells, 0.0);
    const HoughAccumulator accumulator{cells.data(), &layout};
    d.totalVote = VoteHough(view, d.meanMagnitude, accumulator, d.narrowGradients, vectors);
    // A dense table with angle a and distance c at a * nDist + c: with nDist = 200, angle 90 and
    // distance 5 land at 18005.
    d.votes.assign(std::size_t(360) * std::size_t(layout.nDist), 0.0);
    d.read.assign(360, false);
    for (std::int32_t a = 0; a < 360; ++a) {
        // Every row is copied, read or not; this flag lets a comparison tell apart the rows that
        // IsReadRow names.
        d.read[a] = IsReadRow(a);
        // Going through at() keeps the table independent of how the layout arranges the
        // accumulator's cells.
        for (std::int32_t c = 0; c < layout.nDist; ++c)
            d.votes[std::size_t(a) * layout.nDist + c] = accumulator.at(a, c);
    }
    return d;
}

}  // namespace quorvel::differential

namespace quorvel::differential {

std::vector<std::uint16_t> LibraryReducedRow(const std::uint16_t* top, const std::uint16_t* bottom, std::int32_t cols,
                                             std::size_t path) {
    // The result has cols samples. A negative cols would turn into a huge size in the cast, so it
    // must be zero or more.
    std::vector<std::uint16_t> out(static_cast<std::size_t>(cols));
    ReduceRowByBlockMean2(top, bottom, cols, out.data(), AvailableVectorPaths().at(path));
    return out;
}

// Filters one row from itself and its two neighbours into a new vector, leaving the inputs
// unchanged. withinScale is handed on as given, so the caller answers for its being true of the
// samples.
std::vector<std::uint16_t> LibraryFilteredRow(const std::uint16_t* above, const std::uint16_t* same,
                                              const std::uint16_t* below, std::int32_t cols, bool withinScale,
                                              std::size_t path) {
    std::vector<std::uint16_t> out(static_cast<std::size_t>(cols));
    MeanFilterRow3x3(above, same, below, cols, out.data(), withinScale, AvailableVectorPaths().at(path));
    return out;
}

}  // namespace quorvel::differential
