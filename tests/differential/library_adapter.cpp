// The glue between the differential tests and the library: its entry point,
// its traced pipeline, its detector and its stages, with its trace turned into
// an Observation. The library's internal types appear here (and in
// forwarders.inc, while they match the reference's) and nowhere else in the
// differential tests, so that a change to them is met in one place.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "boundary/pipeline.h"
#include "conditioning/block_mean.h"
#include "conditioning/exposure_threshold.h"
#include "conditioning/kernel_filter.h"
#include "conditioning/tone_tables.h"
#include "detection/border_candidates.h"
#include "detection/detect_borders.h"
#include "detection/gradient_field.h"
#include "detection/hough.h"
#include "observation.h"
#include "quorvel.h"
#include "stages.h"

namespace quorvel::differential {

#define QUORVEL_IMPL ::quorvel
#include "forwarders.inc"
#undef QUORVEL_IMPL

Observation ObserveLibrary(const std::uint16_t* image, std::int32_t width, std::int32_t height,
                           std::int32_t bitDepth) {
    Observation o = TracedPipeline(image, width, height, bitDepth);
    // The exported function itself, which takes no trace.
    AutoCropDect(image, width, height, &o.untraced.left, &o.untraced.right, &o.untraced.top, &o.untraced.bottom,
                 bitDepth);
    return o;
}

DetectorObservation ObserveLibraryDetector(const std::uint16_t* workImage, std::int32_t cols, std::int32_t rows,
                                           std::int32_t threshold) {
    return Detector(workImage, cols, rows, threshold);
}

Stages LibraryStages(const std::uint16_t* image, std::int32_t width, std::int32_t height, std::int32_t bitDepth) {
    return RunStages<Forward>(image, width, height, bitDepth);
}

PixelVote LibraryVote(std::int32_t x, std::int32_t y, double gx, double gy) { return Forward::VoteOf(x, y, gx, gy); }

Stages LibraryDetectorStages(const std::uint16_t* work, std::int32_t cols, std::int32_t rows) {
    Stages s;
    RunDetectorStages<Forward>(s, work, cols, rows);
    return s;
}

}  // namespace quorvel::differential
