// Runs the frozen reference the way library_adapter.cpp runs the library: the
// call without a trace, the traced call, and the trace as an Observation.
#include "observation.h"

#include "reference/boundary/pipeline.h"
#include "reference/detection/detect_borders.h"

namespace quorvel::differential {

Observation ObserveReference(const std::uint16_t* image, std::int32_t width, std::int32_t height,
                             std::int32_t bitDepth) {
    Observation o;
    const quorvel_ref::CropResult plain = quorvel_ref::RunPipeline(image, width, height, bitDepth);
    o.untraced = {plain.left, plain.right, plain.top, plain.bottom};
    quorvel_ref::PipelineTrace trace;
    const quorvel_ref::CropResult r =
        quorvel_ref::RunPipeline(image, width, height, bitDepth, quorvel_ref::DefaultStorage(), &trace);
    o.traced = {r.left, r.right, r.top, r.bottom};
    o.cols = trace.cols;
    o.rows = trace.rows;
    o.threshold = trace.threshold;
    o.detection = FromDetectionTrace(trace.detection);
    return o;
}

DetectorObservation ObserveReferenceDetector(const std::uint16_t* workImage, std::int32_t cols, std::int32_t rows,
                                             std::int32_t threshold) {
    DetectorObservation o;
    quorvel_ref::DetectBorders(workImage, cols, rows, threshold, &o.untraced[0], &o.untraced[2]);
    quorvel_ref::DetectionTrace trace;
    quorvel_ref::DetectBorders(workImage, cols, rows, threshold, &o.traced[0], &o.traced[2],
                               quorvel_ref::DefaultStorage(), &trace);
    o.detection = FromDetectionTrace(trace);
    return o;
}

}  // namespace quorvel::differential
