// The crop detection pipeline behind AutoCropDect, written down once: every
// caller inside the project (the entry point, the tool, the bindings, the
// tests and the benchmarks) runs the stages through these two functions.
//
// ConditionImage halves the image by 2 x 2 block means, maps it onto the 12-bit
// tone scale by bitDepth, smooths it with a 3 x 3 mean and derives the exposure
// threshold. RunPipeline conditions the image and runs the detector.
//
// The outcome says what happened: Ok with the rectangle in the caller's pixels
// (left, top, right, bottom) and which borders a detected line settled;
// otherwise BadArgument (null image, negative size), TooLarge (a half-scale
// image of 2^29 samples or more, refused before the image is read) or
// OutOfStorage, each with a zero rectangle. RunPipeline never throws when
// `trace` is null.
//
// The hot loops run on one vector path for the whole call: `path` where the
// processor runs it, otherwise the widest narrower one (so the tests and the
// benchmarks may name any path). Every path gives the same result.
#ifndef QUORVEL_BOUNDARY_PIPELINE_H
#define QUORVEL_BOUNDARY_PIPELINE_H

#include <cstdint>

#include "common/geometry.h"
#include "common/storage.h"
#include "common/vector_path.h"
#include "detection/detect_borders.h"

namespace quorvel {

enum class Status { Ok, BadArgument, TooLarge, OutOfStorage };

// "ok", "bad argument", "too large", "out of storage".
const char* StatusName(Status status) noexcept;

struct Outcome {
    Status status = Status::BadArgument;
    CropRect rect{};      // the caller's pixels; zeros unless Ok
    BorderFlags found{};  // true where a candidate line settled the border
};

struct PipelineTrace {
    std::int32_t cols = 0;
    std::int32_t rows = 0;
    std::int32_t threshold = -1;
    DetectionTrace detection;
};

// The conditioned working image and its exposure threshold.
struct ConditionedImage {
    Buffer<std::uint16_t> samples;
    ImageView view;
    std::int32_t threshold = -1;
    std::uint16_t largestBound = 65535;  // no working sample is greater
};

// Status Ok with the working image, or the reason there is none.
// `path` is one this processor runs.
Status ConditionImage(const std::uint16_t* image, std::int32_t width, std::int32_t height, std::int32_t bitDepth,
                      StorageSource& storage, ConditionedImage& out, VectorPath path);

Outcome RunPipeline(const std::uint16_t* image, std::int32_t width, std::int32_t height, std::int32_t bitDepth,
                    StorageSource& storage = DefaultStorage(), PipelineTrace* trace = nullptr,
                    VectorPath path = BestVectorPath());

}  // namespace quorvel

#endif
