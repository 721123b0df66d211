// The stage order of one call: conditioning, threshold, detector.
#include "boundary/pipeline.h"

#include <algorithm>
#include <cstddef>

#include "common/limits.h"
#include "conditioning/block_mean.h"
#include "conditioning/exposure_threshold.h"
#include "conditioning/kernel_filter.h"
#include "conditioning/tone_tables.h"

namespace quorvel {

const char* StatusName(Status status) noexcept {
    switch (status) {
        case Status::Ok:
            return "ok";
        case Status::BadArgument:
            return "bad argument";
        case Status::TooLarge:
            return "too large";
        case Status::OutOfStorage:
            return "out of storage";
    }
    return "unknown";
}

// The four conditioning stages run row by row, each on a row that is still in
// the cache: the block mean of two input rows, its tone mapping, the 3 x 3 mean
// of the row above it (which needs this row, so it trails by one), and the
// histogram of every finished row. Each stage computes exactly what it would
// over the whole image; the filter reads only unfiltered rows, which it keeps
// in three row buffers (its working copy). When those cannot be obtained the
// image stays unsmoothed, as when the filter's copy fails.
Status ConditionImage(const std::uint16_t* image, std::int32_t width, std::int32_t height, std::int32_t bitDepth,
                      StorageSource& storage, ConditionedImage& out, VectorPath path) {
    if (image == nullptr || width < 0 || height < 0) return Status::BadArgument;
    const std::int32_t cols = width / 2;
    const std::int32_t rows = height / 2;
    // The detector's planes could not be obtained for such a size, and the
    // result would be zeros anyway: refuse it before reading the image.
    if (std::uint64_t(cols) * std::uint64_t(rows) >= kMaxElements) return Status::TooLarge;

    out.samples = Buffer<std::uint16_t>(storage, std::uint64_t(cols) * std::uint64_t(rows));
    if (!out.samples) return Status::OutOfStorage;
    out.view = ImageView{out.samples.get(), cols, rows};
    Buffer<std::uint16_t> unfiltered;
    if (cols > 0 && rows > 0) unfiltered = Buffer<std::uint16_t>(storage, 3 * std::uint64_t(cols));
    const bool smooth = bool(unfiltered);

    const std::size_t stride = std::size_t(width);
    const std::size_t n = std::size_t(cols);
    std::uint16_t* work = out.samples.get();
    ExposureHistogram histogram;
    auto unfilteredRow = [&](std::int32_t y) { return unfiltered.get() + std::size_t(y % 3) * n; };
    // The tone tables hold nothing above 4095.
    const bool withinScale = bitDepth >= 14;
    const std::uint16_t* const tone = ToneTableFor(bitDepth);
    auto finish = [&](std::int32_t y) { histogram.Add(work + std::size_t(y) * n, n, withinScale); };
    const bool prefetchRows = path == VectorPath::Avx512;
    for (std::int32_t y = 0; y < rows; ++y) {
        std::uint16_t* toned = smooth ? unfilteredRow(y) : work + std::size_t(y) * n;
        const std::uint16_t* top = image + std::size_t(2 * y) * stride;
        // The caller's image comes from memory. The AVX-512 block mean, which
        // maps its row only after all of its means, waited on it in spite of
        // the processor's own prefetching: on that path the next row pair is
        // asked for now, and arrives while this row is reduced, mapped,
        // filtered and counted. The other paths overlap that wait with their
        // lookups, and the extra requests measured slower there.
#if defined(__GNUC__) || defined(__clang__)
        if (prefetchRows && y + 1 < rows) {
            const char* next = reinterpret_cast<const char*>(top + 2 * stride);
            const std::size_t bytes = 2 * stride * sizeof(std::uint16_t);
            for (std::size_t b = 0; b < bytes; b += 64) __builtin_prefetch(next + b, 0, 3);
        }
#endif
        ReduceRowByBlockMean2(top, top + stride, cols, toned, tone, path);
        if (!smooth) {
            finish(y);
            continue;
        }
        // The first and last rows keep their values; every other row is the
        // mean of its unfiltered neighbourhood.
        if (y == 0 || y == rows - 1) {
            std::copy_n(toned, n, work + std::size_t(y) * n);
            if (y == rows - 1 && y >= 2) {
                MeanFilterRow3x3(unfilteredRow(y - 2), unfilteredRow(y - 1), toned, cols, work + std::size_t(y - 1) * n,
                                 withinScale, path);
                finish(y - 1);
            }
            finish(y);
        } else if (y >= 2) {
            MeanFilterRow3x3(unfilteredRow(y - 2), unfilteredRow(y - 1), toned, cols, work + std::size_t(y - 1) * n,
                             withinScale, path);
            finish(y - 1);
        }
    }
    out.threshold = histogram.Threshold();
    // Every working sample went through the histogram once.
    if (histogram.Count() == std::uint64_t(cols) * std::uint64_t(rows)) out.largestBound = histogram.LargestBound();
    return Status::Ok;
}

Outcome RunPipeline(const std::uint16_t* image, std::int32_t width, std::int32_t height, std::int32_t bitDepth,
                    StorageSource& storage, PipelineTrace* trace, VectorPath path) {
    path = RunnableVectorPath(path);
    Outcome outcome;
    ConditionedImage work;
    outcome.status = ConditionImage(image, width, height, bitDepth, storage, work, path);
    if (outcome.status != Status::Ok) return outcome;
    if (trace != nullptr) {
        trace->cols = work.view.cols;
        trace->rows = work.view.rows;
        trace->threshold = work.threshold;
    }

    std::int32_t topLeft[2] = {0, 0};
    std::int32_t bottomRight[2] = {0, 0};
    if (!DetectBorders(work.view, work.threshold, topLeft, bottomRight, storage,
                       trace != nullptr ? &trace->detection : nullptr, &outcome.found, path, work.largestBound)) {
        outcome.status = Status::OutOfStorage;
        return outcome;
    }
    outcome.rect = CropRect{topLeft[0], topLeft[1], bottomRight[0], bottomRight[1]};
    return outcome;
}

}  // namespace quorvel
