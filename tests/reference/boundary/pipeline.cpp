/*
 * Carries one half-scale buffer through the whole detection: the block mean allocates it, the tone
 * table and the filter work on it in place, and the threshold and the detector take it from there.
 * The order matters, because the threshold has to come from the same toned and smoothed samples
 * that the detector is given. Each early exit returns the zeros that the result starts with.
 */
#include "reference/boundary/pipeline.h"

#include <cstddef>

#include "reference/conditioning/block_mean.h"
#include "reference/conditioning/exposure_threshold.h"
#include "reference/conditioning/kernel_filter.h"
#include "reference/conditioning/tone_tables.h"

namespace quorvel_ref {

CropResult RunPipeline(const std::uint16_t* image, std::int32_t width, std::int32_t height,
                       std::int32_t bitDepth, StorageSource& storage, PipelineTrace* trace) {
    CropResult result;
    if (image == nullptr || width < 0 || height < 0) return result;
    // Integer division drops an odd last column or row, as the block mean does: a width of 5 gives
    // 2 columns.
    const std::int32_t cols = width / 2;
    const std::int32_t rows = height / 2;
    // The detector's planes could not be obtained for such a size, and the
    // result would be zeros anyway: refuse it before reading the image.
    if (std::uint64_t(cols) * std::uint64_t(rows) >= kMaxElements) return result;

    Buffer<std::uint16_t> work = ReduceByBlockMean(image, width, height, 2, storage);
    if (!work) return result;
    const std::size_t count = std::size_t(cols) * std::size_t(rows);
    ApplyToneTable(work.get(), count, bitDepth);

    static const std::int32_t kMean3x3[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    FilterByKernel(work.get(), cols, rows, kMean3x3, 3, 3, 9.0, storage);
    const std::int32_t threshold = ExposureThreshold(work.get(), cols, rows);
    if (trace != nullptr) {
        trace->cols = cols;
        trace->rows = rows;
        trace->threshold = threshold;
    }

    std::int32_t topLeft[2] = {0, 0};
    std::int32_t bottomRight[2] = {0, 0};
    DetectBorders(work.get(), cols, rows, threshold, topLeft, bottomRight, storage,
                  trace != nullptr ? &trace->detection : nullptr);
    // Each corner is stored as x, then y.
    result.left = topLeft[0];
    result.top = topLeft[1];
    result.right = bottomRight[0];
    result.bottom = bottomRight[1];
    return result;
}

}  // namespace quorvel_ref
