// The glue between the differential tests and the library: runs the library's
// entry point, its traced pipeline and its detector, and turns its trace into
// an Observation. The library's internal types appear here and nowhere else in
// the differential tests, so that a change to them is met in this one file.
#include "observation.h"

#include "boundary/pipeline.h"
#include "detection/detect_borders.h"
#include "quorvel.h"

namespace quorvel::differential {

Observation ObserveLibrary(const std::uint16_t* image, std::int32_t width, std::int32_t height,
                           std::int32_t bitDepth) {
    Observation o;
    AutoCropDect(image, width, height, &o.untraced.left, &o.untraced.right, &o.untraced.top, &o.untraced.bottom,
                 bitDepth);
    PipelineTrace trace;
    const CropResult r = RunPipeline(image, width, height, bitDepth, DefaultStorage(), &trace);
    o.traced = {r.left, r.right, r.top, r.bottom};
    o.cols = trace.cols;
    o.rows = trace.rows;
    o.threshold = trace.threshold;
    o.detection = FromDetectionTrace(trace.detection);
    return o;
}

DetectorObservation ObserveLibraryDetector(const std::uint16_t* workImage, std::int32_t cols, std::int32_t rows,
                                           std::int32_t threshold) {
    DetectorObservation o;
    DetectBorders(workImage, cols, rows, threshold, &o.untraced[0], &o.untraced[2]);
    DetectionTrace trace;
    DetectBorders(workImage, cols, rows, threshold, &o.traced[0], &o.traced[2], DefaultStorage(), &trace);
    o.detection = FromDetectionTrace(trace);
    return o;
}

}  // namespace quorvel::differential
