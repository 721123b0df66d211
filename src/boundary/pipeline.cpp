// The stage order of one call: conditioning, threshold, detector.
#include "boundary/pipeline.h"

#include "common/limits.h"
#include "conditioning/block_mean.h"
#include "conditioning/exposure_threshold.h"
#include "conditioning/kernel_filter.h"
#include "conditioning/tone_tables.h"

namespace quorvel {

const std::int32_t kMeanKernel3x3[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};

const char* StatusName(Status status) noexcept {
    switch (status) {
        case Status::Ok: return "ok";
        case Status::BadArgument: return "bad argument";
        case Status::TooLarge: return "too large";
        case Status::OutOfStorage: return "out of storage";
    }
    return "unknown";
}

Status ConditionImage(const std::uint16_t* image, std::int32_t width, std::int32_t height,
                      std::int32_t bitDepth, StorageSource& storage, ConditionedImage& out) {
    if (image == nullptr || width < 0 || height < 0) return Status::BadArgument;
    const std::int32_t cols = width / 2;
    const std::int32_t rows = height / 2;
    // The detector's planes could not be obtained for such a size, and the
    // result would be zeros anyway: refuse it before reading the image.
    if (std::uint64_t(cols) * std::uint64_t(rows) >= kMaxElements) return Status::TooLarge;

    out.samples = ReduceByBlockMean(image, width, height, 2, storage);
    if (!out.samples) return Status::OutOfStorage;
    out.view = ImageView{out.samples.get(), cols, rows};
    ApplyToneTable(out.samples.get(), out.view.count(), bitDepth);
    FilterByKernel(out.samples.get(), cols, rows, kMeanKernel3x3, 3, 3, 9.0, storage);
    out.threshold = ExposureThreshold(out.samples.get(), cols, rows);
    return Status::Ok;
}

Outcome RunPipeline(const std::uint16_t* image, std::int32_t width, std::int32_t height,
                    std::int32_t bitDepth, StorageSource& storage, PipelineTrace* trace) {
    Outcome outcome;
    ConditionedImage work;
    outcome.status = ConditionImage(image, width, height, bitDepth, storage, work);
    if (outcome.status != Status::Ok) return outcome;
    if (trace != nullptr) {
        trace->cols = work.view.cols;
        trace->rows = work.view.rows;
        trace->threshold = work.threshold;
    }

    std::int32_t topLeft[2] = {0, 0};
    std::int32_t bottomRight[2] = {0, 0};
    if (!DetectBorders(work.view, work.threshold, topLeft, bottomRight, storage,
                       trace != nullptr ? &trace->detection : nullptr, &outcome.found)) {
        outcome.status = Status::OutOfStorage;
        return outcome;
    }
    outcome.rect = CropRect{topLeft[0], topLeft[1], bottomRight[0], bottomRight[1]};
    return outcome;
}

}  // namespace quorvel
