// The crop detection pipeline behind AutoCropDect.
//
// RunPipeline halves the image by 2 x 2 block means, maps it onto the 12-bit
// tone scale by bitDepth, smooths it with a 3 x 3 mean, derives the exposure
// threshold and runs the detector. It returns the four outputs in the order
// left, right, top, bottom, in the caller's pixels: zeros when the image is null,
// a size is negative, the half-scale image has 2^29 samples or more, or storage
// fails. It never throws when `trace` is null.
#ifndef QUORVEL_REFERENCE_BOUNDARY_PIPELINE_H
#define QUORVEL_REFERENCE_BOUNDARY_PIPELINE_H

#include <cstdint>

#include "reference/boundary/storage.h"
#include "reference/detection/detect_borders.h"

namespace quorvel_ref {

struct CropResult {
    std::int32_t left = 0;
    std::int32_t right = 0;
    std::int32_t top = 0;
    std::int32_t bottom = 0;
};

struct PipelineTrace {
    std::int32_t cols = 0;
    std::int32_t rows = 0;
    std::int32_t threshold = -1;
    DetectionTrace detection;
};

CropResult RunPipeline(const std::uint16_t* image, std::int32_t width, std::int32_t height,
                       std::int32_t bitDepth, StorageSource& storage = DefaultStorage(),
                       PipelineTrace* trace = nullptr);

}  // namespace quorvel_ref

#endif
