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

#define QUORVEL_IMPL ::quorvel_ref
#include "forwarders.inc"
#undef QUORVEL_IMPL

Observation ObserveReference(const std::uint16_t* image, std::int32_t width, std::int32_t height,
                             std::int32_t bitDepth) {
    Observation o = TracedPipeline(image, width, height, bitDepth);
    const quorvel_ref::CropResult plain = quorvel_ref::RunPipeline(image, width, height, bitDepth);
    o.untraced = {plain.left, plain.right, plain.top, plain.bottom};
    return o;
}

DetectorObservation ObserveReferenceDetector(const std::uint16_t* workImage, std::int32_t cols, std::int32_t rows,
                                             std::int32_t threshold) {
    return Detector(workImage, cols, rows, threshold);
}

Stages ReferenceStages(const std::uint16_t* image, std::int32_t width, std::int32_t height, std::int32_t bitDepth) {
    return RunStages<Forward>(image, width, height, bitDepth);
}

PixelVote ReferenceVote(std::int32_t x, std::int32_t y, double gx, double gy) { return Forward::VoteOf(x, y, gx, gy); }

Stages ReferenceDetectorStages(const std::uint16_t* work, std::int32_t cols, std::int32_t rows) {
    Stages s;
    RunDetectorStages<Forward>(s, work, cols, rows);
    return s;
}

}  // namespace quorvel::differential
