// Benchmarks of AutoCropDect end to end and of each stage of its pipeline, on
// phantom radiographs of typical detector sizes at 16 bits, and of the frozen
// reference implementation beside the library in the same run.
//
// Every benchmark takes the caller's image size as its first two arguments;
// the library's and the stages' take a vector path as the third (0 baseline,
// 1 AVX2, 2 AVX-512; only those the processor runs are registered). The stage
// benchmarks work on the half-scale image that the pipeline would hand them,
// prepared once per size outside the timed loop. BM_Reference and BM_Library
// run the whole pipeline through a storage source that records the largest
// number of bytes held at once during one call (counter peak_bytes): the
// working memory of a call beyond the caller's image, all of which both
// implementations obtain through their storage source.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "boundary/pipeline.h"
#include "common/limits.h"
#include "conditioning/block_mean.h"
#include "conditioning/exposure_threshold.h"
#include "conditioning/kernel_filter.h"
#include "conditioning/tone_tables.h"
#include "decision/border_selection.h"
#include "detection/border_candidates.h"
#include "detection/detect_borders.h"
#include "detection/gradient_field.h"
#include "detection/hough.h"
#include "phantom/phantom.h"
#include "quorvel.h"
#include "reference/boundary/pipeline.h"

namespace {

using quorvel::ImageView;

constexpr std::int32_t kBitDepth = 16;

// Everything the stages need for one image size, computed once by the
// library's own stages in pipeline order.
struct Fixture {
    quorvel::phantom::Image image;
    std::int32_t cols = 0;
    std::int32_t rows = 0;
    std::vector<std::uint16_t> reduced;  // after the block mean
    std::vector<std::uint16_t> toned;    // after the tone table
    std::vector<std::uint16_t> work;     // after the smoothing: the detector's input
    std::int32_t threshold = -1;
    bool narrow = false;  // every sample fits the 16-bit gradients
    double meanMagnitude = 0.0;
    quorvel::HoughLayout layout;      // the stored cells of the accumulator
    std::vector<double> accumulator;  // after the vote
    double totalVote = 0.0;
    std::unique_ptr<quorvel::CandidateList> candidates;

    std::size_t planeCells() const { return std::size_t(cols) * std::size_t(rows); }
    ImageView view() const { return ImageView{work.data(), cols, rows}; }
};

// The 2 x 2 block means of the whole image, a row at a time as the pipeline
// forms them.
void ReduceImage(const quorvel::phantom::Image& image, std::int32_t cols, std::int32_t rows, std::uint16_t* out,
                 quorvel::VectorPath path = quorvel::BestVectorPath()) {
    const std::size_t stride = std::size_t(image.width);
    for (std::int32_t y = 0; y < rows; ++y) {
        const std::uint16_t* top = image.samples.data() + std::size_t(2 * y) * stride;
        quorvel::ReduceRowByBlockMean2(top, top + stride, cols, out + std::size_t(y) * std::size_t(cols), path);
    }
}

Fixture MakeFixture(std::int32_t width, std::int32_t height) {
    quorvel::phantom::Params p;
    p.width = width;
    p.height = height;
    p.bitDepth = kBitDepth;
    p.field = {0.14 * width, 0.87 * width, 0.11 * height, 0.9 * height};
    p.tilt = {0.6, -0.4, 0.3, -0.7};
    p.seed = 7;

    Fixture f;
    f.image = quorvel::phantom::Generate(p);
    f.cols = width / 2;
    f.rows = height / 2;
    const std::size_t cells = f.planeCells();

    f.reduced.resize(cells);
    ReduceImage(f.image, f.cols, f.rows, f.reduced.data());
    f.toned = f.reduced;
    quorvel::ApplyToneTable(f.toned.data(), cells, kBitDepth);
    // The detector's input as the pipeline itself conditions it.
    quorvel::ConditionedImage conditioned;
    quorvel::ConditionImage(f.image.samples.data(), width, height, kBitDepth, quorvel::DefaultStorage(), conditioned,
                            quorvel::BestVectorPath());
    f.work.assign(conditioned.view.data, conditioned.view.data + cells);
    f.threshold = conditioned.threshold;

    f.narrow = quorvel::FitsNarrowGradients(f.view(), quorvel::BestVectorPath());
    f.meanMagnitude = quorvel::MeanMagnitude(f.view(), f.narrow, quorvel::BestVectorPath());
    f.layout = quorvel::HoughLayout::ForImage(f.cols, f.rows);
    f.accumulator.assign(f.layout.cells, 0.0);
    f.totalVote =
        quorvel::VoteHough(f.view(), f.meanMagnitude, quorvel::HoughAccumulator{f.accumulator.data(), &f.layout},
                           f.narrow, quorvel::BestVectorPath());

    // Candidate extraction suppresses the peaks it takes, so it runs on a copy.
    std::vector<double> scratch = f.accumulator;
    f.candidates = std::make_unique<quorvel::CandidateList>(quorvel::FindBorderCandidates(
        quorvel::HoughAccumulator{scratch.data(), &f.layout}, f.cols, f.rows, f.totalVote));
    return f;
}

// A storage source that records the most bytes it had handed out at once.
template <typename Base>
class PeakStorage : public Base {
public:
    void* Obtain(std::uint64_t count, std::size_t elementSize) noexcept override {
        void* block = Base::Obtain(count, elementSize);
        if (block != nullptr) {
            const std::size_t bytes = std::size_t(count) * elementSize;
            sizes_[block] = bytes;
            held_ += bytes;
            peak_ = std::max(peak_, held_);
        }
        return block;
    }
    void Release(void* block) noexcept override {
        auto it = sizes_.find(block);
        if (it != sizes_.end()) {
            held_ -= it->second;
            sizes_.erase(it);
        }
        Base::Release(block);
    }
    std::size_t peak() const { return peak_; }

private:
    std::unordered_map<void*, std::size_t> sizes_;
    std::size_t held_ = 0;
    std::size_t peak_ = 0;
};

// The path a benchmark names as its third argument.
quorvel::VectorPath PathOf(const benchmark::State& state) { return quorvel::VectorPath(state.range(2)); }

const Fixture& FixtureFor(const benchmark::State& state) {
    // Never destroyed: the candidate lists release their records through the
    // library's storage source, which may be gone by the time statics are.
    static auto* fixtures = new std::map<std::pair<std::int64_t, std::int64_t>, Fixture>;
    const auto key = std::make_pair(state.range(0), state.range(1));
    auto it = fixtures->find(key);
    if (it == fixtures->end())
        it = fixtures->emplace(key, MakeFixture(std::int32_t(key.first), std::int32_t(key.second))).first;
    return it->second;
}

// Counts the caller's samples (items) and their bytes for the end-to-end
// figures, or the working image's cells for a stage.
void CountSamples(benchmark::State& state, std::size_t samples, std::size_t bytesPerSample) {
    state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(samples));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(samples * bytesPerSample));
}

void BM_AutoCropDect(benchmark::State& state) {
    const Fixture& f = FixtureFor(state);
    std::int32_t left = 0, right = 0, top = 0, bottom = 0;
    for (auto _ : state) {
        AutoCropDect(f.image.samples.data(), f.image.width, f.image.height, &left, &right, &top, &bottom, kBitDepth);
        benchmark::DoNotOptimize(left);
        benchmark::DoNotOptimize(bottom);
    }
    CountSamples(state, f.image.samples.size(), sizeof(std::uint16_t));
}

void BM_ReduceByBlockMean(benchmark::State& state) {
    const Fixture& f = FixtureFor(state);
    std::vector<std::uint16_t> reduced(f.planeCells());
    for (auto _ : state) {
        ReduceImage(f.image, f.cols, f.rows, reduced.data(), PathOf(state));
        benchmark::ClobberMemory();
    }
    CountSamples(state, f.image.samples.size(), sizeof(std::uint16_t));
}

// The mapping is one lookup per sample whatever the values, so repeating it in
// place on the same buffer costs what the first pass does.
void BM_ToneMapping(benchmark::State& state) {
    const Fixture& f = FixtureFor(state);
    std::vector<std::uint16_t> samples = f.reduced;
    for (auto _ : state) {
        quorvel::ApplyToneTable(samples.data(), samples.size(), kBitDepth);
        benchmark::ClobberMemory();
    }
    CountSamples(state, samples.size(), sizeof(std::uint16_t));
}

// The 3 x 3 mean of every row of the toned image, the image's first and last
// rows as they are.
void BM_MeanFilter(benchmark::State& state) {
    const Fixture& f = FixtureFor(state);
    std::vector<std::uint16_t> samples = f.toned;
    const std::size_t n = std::size_t(f.cols);
    for (auto _ : state) {
        for (std::int32_t y = 1; y + 1 < f.rows; ++y) {
            const std::uint16_t* same = f.toned.data() + std::size_t(y) * n;
            quorvel::MeanFilterRow3x3(same - n, same, same + n, f.cols, samples.data() + std::size_t(y) * n, true,
                                      PathOf(state));
        }
        benchmark::ClobberMemory();
    }
    CountSamples(state, samples.size(), sizeof(std::uint16_t));
}

void BM_ExposureThreshold(benchmark::State& state) {
    const Fixture& f = FixtureFor(state);
    for (auto _ : state) benchmark::DoNotOptimize(quorvel::ExposureThreshold(f.work.data(), f.cols, f.rows));
    CountSamples(state, f.work.size(), sizeof(std::uint16_t));
}

// The whole conditioning as the pipeline runs it: block mean, tone mapping,
// 3 x 3 mean and histogram, row by row.
void BM_ConditionImage(benchmark::State& state) {
    const Fixture& f = FixtureFor(state);
    for (auto _ : state) {
        quorvel::ConditionedImage conditioned;
        quorvel::ConditionImage(f.image.samples.data(), f.image.width, f.image.height, kBitDepth,
                                quorvel::DefaultStorage(), conditioned, PathOf(state));
        benchmark::DoNotOptimize(conditioned.threshold);
    }
    CountSamples(state, f.image.samples.size(), sizeof(std::uint16_t));
}

// The gradient field's first pass: Sobel gradients and magnitudes of the
// window, summed in scan order.
void BM_MeanMagnitude(benchmark::State& state) {
    const Fixture& f = FixtureFor(state);
    for (auto _ : state) benchmark::DoNotOptimize(quorvel::MeanMagnitude(f.view(), f.narrow, PathOf(state)));
    CountSamples(state, f.planeCells(), sizeof(std::uint16_t));
}

// What the detector forms in its place when it needs no trace: which square
// sums vote, from the magnitudes summed in an order whose additions overlap.
void BM_VoteSquareSumBound(benchmark::State& state) {
    const Fixture& f = FixtureFor(state);
    for (auto _ : state) benchmark::DoNotOptimize(quorvel::VoteSquareSumBound(f.view(), f.narrow, PathOf(state)));
    CountSamples(state, f.planeCells(), sizeof(std::uint16_t));
}

// The vote alone, gradients formed again; zeroing the stored cells between
// runs is left out of the time.
void BM_VoteHough(benchmark::State& state) {
    const Fixture& f = FixtureFor(state);
    std::vector<double> accumulator(f.layout.cells);
    for (auto _ : state) {
        state.PauseTiming();
        std::fill(accumulator.begin(), accumulator.end(), 0.0);
        state.ResumeTiming();
        benchmark::DoNotOptimize(quorvel::VoteHough(f.view(), f.meanMagnitude,
                                                    quorvel::HoughAccumulator{accumulator.data(), &f.layout}, f.narrow,
                                                    PathOf(state)));
    }
    CountSamples(state, f.planeCells(), sizeof(std::uint16_t));
}

// The extraction alone; restoring the voted accumulator is left out of the time.
void BM_FindBorderCandidates(benchmark::State& state) {
    const Fixture& f = FixtureFor(state);
    std::vector<double> accumulator(f.layout.cells);
    for (auto _ : state) {
        state.PauseTiming();
        std::copy(f.accumulator.begin(), f.accumulator.end(), accumulator.begin());
        state.ResumeTiming();
        quorvel::CandidateList list = quorvel::FindBorderCandidates(
            quorvel::HoughAccumulator{accumulator.data(), &f.layout}, f.cols, f.rows, f.totalVote);
        benchmark::DoNotOptimize(list.head());
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(f.layout.cells));
}

void BM_SelectBorders(benchmark::State& state) {
    const Fixture& f = FixtureFor(state);
    for (auto _ : state) {
        const quorvel::Selection selection =
            quorvel::SelectBorders(f.view(), quorvel::MagnitudeField(f.view()), f.threshold, f.candidates->head());
        benchmark::DoNotOptimize(selection);
    }
    CountSamples(state, f.planeCells(), sizeof(std::uint16_t));
}

// The whole detector: its storage, gradients, vote, candidates and selection.
void BM_DetectBorders(benchmark::State& state) {
    const Fixture& f = FixtureFor(state);
    std::int32_t topLeft[2] = {0, 0}, bottomRight[2] = {0, 0};
    for (auto _ : state) {
        quorvel::DetectBorders(f.view(), f.threshold, topLeft, bottomRight, quorvel::DefaultStorage(), nullptr, nullptr,
                               PathOf(state));
        benchmark::DoNotOptimize(topLeft);
        benchmark::DoNotOptimize(bottomRight);
    }
    CountSamples(state, f.planeCells(), sizeof(std::uint16_t));
}

// The frozen reference and the library, end to end on the same image in the
// same run, each through a storage source that records its peak.
void BM_Reference(benchmark::State& state) {
    const Fixture& f = FixtureFor(state);
    PeakStorage<quorvel_ref::StorageSource> storage;
    for (auto _ : state) {
        const quorvel_ref::CropResult r =
            quorvel_ref::RunPipeline(f.image.samples.data(), f.image.width, f.image.height, kBitDepth, storage);
        benchmark::DoNotOptimize(r);
    }
    state.counters["peak_bytes"] = double(storage.peak());
    CountSamples(state, f.image.samples.size(), sizeof(std::uint16_t));
}

void BM_Library(benchmark::State& state) {
    const Fixture& f = FixtureFor(state);
    PeakStorage<quorvel::StorageSource> storage;
    for (auto _ : state) {
        const quorvel::Outcome o = quorvel::RunPipeline(f.image.samples.data(), f.image.width, f.image.height,
                                                        kBitDepth, storage, nullptr, PathOf(state));
        benchmark::DoNotOptimize(o);
    }
    state.counters["peak_bytes"] = double(storage.peak());
    CountSamples(state, f.image.samples.size(), sizeof(std::uint16_t));
}

constexpr std::int64_t kSizes[][2] = {{1000, 1000}, {2000, 2400}, {3000, 3000}};

void Sizes(benchmark::internal::Benchmark* b) {
    b->ArgNames({"width", "height"});
    for (const auto& size : kSizes) b->Args({size[0], size[1]});
    b->Unit(benchmark::kMillisecond);
}

// Each size on each path the processor runs.
void SizesOnPaths(benchmark::internal::Benchmark* b) {
    b->ArgNames({"width", "height", "path"});
    for (const auto& size : kSizes)
        for (const quorvel::VectorPath path : quorvel::AvailableVectorPaths())
            b->Args({size[0], size[1], std::int64_t(path)});
    b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Reference)->Apply(Sizes);
BENCHMARK(BM_Library)->Apply(SizesOnPaths);
BENCHMARK(BM_AutoCropDect)->Apply(Sizes);
BENCHMARK(BM_ConditionImage)->Apply(SizesOnPaths);
BENCHMARK(BM_ReduceByBlockMean)->Apply(SizesOnPaths);
BENCHMARK(BM_ToneMapping)->Apply(Sizes);
BENCHMARK(BM_MeanFilter)->Apply(SizesOnPaths);
BENCHMARK(BM_ExposureThreshold)->Apply(Sizes);
BENCHMARK(BM_MeanMagnitude)->Apply(SizesOnPaths);
BENCHMARK(BM_VoteSquareSumBound)->Apply(SizesOnPaths);
BENCHMARK(BM_VoteHough)->Apply(SizesOnPaths);
BENCHMARK(BM_FindBorderCandidates)->Apply(Sizes);
BENCHMARK(BM_SelectBorders)->Apply(Sizes);
BENCHMARK(BM_DetectBorders)->Apply(SizesOnPaths);

}  // namespace

BENCHMARK_MAIN();
