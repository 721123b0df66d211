#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <set>
#include <vector>

#include "boundary/pipeline.h"
#include "conditioning/exposure_threshold.h"
#include "counting_storage.h"
#include "crop_outputs.h"
#include "detection/detect_borders.h"
#include "phantom/phantom.h"
#include "quorvel.h"

namespace quorvel {
namespace {

using Samples = std::vector<std::uint16_t>;

using Outputs = CropRect;  // left, top, right, bottom

constexpr Outputs kUntouched = test::kUnwritten;
constexpr Outputs kZeros{0, 0, 0, 0};

Outputs Detect(const std::uint16_t* image, std::int32_t width, std::int32_t height, std::int32_t bitDepth) {
    return test::CallAutoCropDect(image, width, height, bitDepth);
}

Outputs FromResult(const Outcome& o) { return o.rect; }

// The rectangle the detector keeps when no line wins: 30 half-scale pixels
// inside each edge, doubled.
Outputs DefaultRectangle(std::int32_t width, std::int32_t height) {
    return {60, 60, 2 * (width / 2 - 30), 2 * (height / 2 - 30)};
}

std::int32_t ThresholdOf(const Samples& image, std::int32_t width, std::int32_t height, std::int32_t bitDepth) {
    PipelineTrace trace;
    RunPipeline(image.data(), width, height, bitDepth, DefaultStorage(), &trace);
    return trace.threshold;
}

phantom::Image Phantom(std::int32_t bitDepth) {
    phantom::Params p;
    p.width = 1000;
    p.height = 800;
    p.bitDepth = bitDepth;
    p.field = {180, 820, 140, 660};
    return phantom::Generate(p);
}

TEST(EntryPoint, SamplesBeyondTheTablesAreBrightest) {
    // Left half 1024, right half full scale. Mapped, the right half is the
    // brightest tone 4095 (with 16 bits, where the original table gave 0, the
    // threshold would have been 0 + 2 * 1446 / 3 = 964), so the 5 % points
    // are the left half's tone and 4095. Unmapped, the outermost samples keep
    // 65535 through the filter and the threshold cannot be formed.
    const std::int32_t w = 1000, h = 800;
    Samples image(std::size_t(w * h), 1024);
    for (std::int32_t y = 0; y < h; ++y)
        for (std::int32_t x = w / 2; x < w; ++x) image[std::size_t(y * w + x)] = 65535;
    struct Case {
        std::int32_t bitDepth;
        std::int32_t threshold;
    };
    for (const Case& c : {Case{16, 1446 + 2 * (4095 - 1446) / 3}, Case{15, 1446 + 2 * (4095 - 1446) / 3},
                          Case{14, 2320 + 2 * (4095 - 2320) / 3}, Case{12, -1}}) {
        EXPECT_EQ(ThresholdOf(image, w, h, c.bitDepth), c.threshold) << "bitDepth " << c.bitDepth;
    }
}

TEST(EntryPoint, OddSizeNeverReadsLastColumnOrRow) {
    for (const std::int32_t bitDepth : {12, 16}) {
        const phantom::Image even = Phantom(bitDepth);
        const Outputs expected = Detect(even.samples.data(), 1000, 800, bitDepth);
        ASSERT_FALSE(expected == DefaultRectangle(1000, 800)) << "the phantom's field must be found";

        // The same image with an extra column and row of full scale.
        Samples odd(1001 * 801, 65535);
        for (int y = 0; y < 800; ++y) std::copy_n(even.samples.begin() + y * 1000, 1000, odd.begin() + y * 1001);
        EXPECT_EQ(Detect(odd.data(), 1001, 801, bitDepth), expected) << "bitDepth " << bitDepth;
        EXPECT_EQ(ThresholdOf(odd, 1001, 801, bitDepth), ThresholdOf(even.samples, 1000, 800, bitDepth));
    }
}

TEST(EntryPoint, RefusedInputsGiveZeros) {
    const Samples image(1000 * 800, 1024);
    EXPECT_EQ(Detect(nullptr, 1000, 800, 12), kZeros);
    struct Size {
        std::int32_t w, h;
    };
    // Sizes alone decide the refusal, so a one-sample buffer is never read:
    // 65536 x 32768 is a half-scale image of exactly 2^29 samples.
    for (const Size s : {Size{-1, 800}, Size{1000, -1}, Size{-2, -2}, Size{INT_MIN, INT_MIN}, Size{65536, 32768},
                         Size{INT_MAX, INT_MAX}, Size{INT_MAX, 4}}) {
        EXPECT_EQ(Detect(image.data(), s.w, s.h, 12), kZeros) << s.w << " x " << s.h;
    }
}

TEST(EntryPoint, NullOutputsAreNotWritten) {
    const Samples image(1000 * 800, 1024);
    const Outputs expected{60, 60, 940, 740};
    for (int mask = 0; mask < 16; ++mask) {
        Outputs o = kUntouched;
        AutoCropDect(image.data(), 1000, 800, (mask & 1) ? &o.left : nullptr, (mask & 2) ? &o.right : nullptr,
                     (mask & 4) ? &o.top : nullptr, (mask & 8) ? &o.bottom : nullptr, 12);
        const Outputs want{(mask & 1) ? expected.left : -7, (mask & 4) ? expected.top : -7,
                           (mask & 2) ? expected.right : -7, (mask & 8) ? expected.bottom : -7};
        EXPECT_EQ(o, want) << "mask " << mask;
    }
}

TEST(EntryPoint, AliasedOutputsHoldTheValueWrittenLast) {
    const phantom::Image img = Phantom(12);
    const Outputs r = Detect(img.samples.data(), img.width, img.height, 12);
    // In the order of writing: left, top, right, bottom.
    const std::int32_t inWriteOrder[4] = {r.left, r.top, r.right, r.bottom};
    ASSERT_EQ(std::set<std::int32_t>(inWriteOrder, inWriteOrder + 4).size(), 4u) << r;

    for (int a = 0; a < 4; ++a) {
        for (int b = a + 1; b < 4; ++b) {
            std::int32_t slots[4] = {-7, -7, -7, -7};  // by write order
            std::int32_t* p[4] = {&slots[0], &slots[1], &slots[2], &slots[3]};
            p[a] = &slots[b];
            AutoCropDect(img.samples.data(), img.width, img.height, p[0], p[2], p[1], p[3], 12);
            EXPECT_EQ(slots[b], inWriteOrder[b]) << "write positions " << a << " and " << b << " aliased";
            EXPECT_EQ(slots[a], -7);
        }
    }
    std::int32_t shared = -7;
    AutoCropDect(img.samples.data(), img.width, img.height, &shared, &shared, &shared, &shared, 12);
    EXPECT_EQ(shared, r.bottom);
}

TEST(EntryPoint, EachRefusedRequestTakesItsFailurePath) {
    // A phantom with one 2 x 2 block of full scale inside the field: smoothing
    // caps it at 4095, but unsmoothed it leaves no exposure threshold.
    phantom::Image img = Phantom(12);
    const std::int32_t w = img.width, h = img.height, cols = w / 2, rows = h / 2;
    for (int y = 400; y < 402; ++y)
        for (int x = 500; x < 502; ++x) img.samples[std::size_t(y * w + x)] = 65535;

    test::CountingStorage counting;
    PipelineTrace trace;
    const Outputs normal = FromResult(RunPipeline(img.samples.data(), w, h, 12, counting, &trace));
    EXPECT_EQ(counting.outstanding(), 0u);
    EXPECT_NE(trace.threshold, -1);
    ASSERT_FALSE(normal == kZeros);
    const auto& requests = counting.requests();
    // The working image first, then the filter's copy of the three unfiltered
    // rows it reads, then the detector's accumulator and its candidates.
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[0].count, std::uint64_t(cols) * std::uint64_t(rows));
    EXPECT_EQ(requests[1].count, 3 * std::uint64_t(cols));
    for (int i = 0; i < 2; ++i) EXPECT_EQ(requests[i].elementSize, sizeof(std::uint16_t));

    // Without the copy the pipeline goes on with the unsmoothed image: the
    // detector on the block means themselves, with their threshold.
    Samples unsmoothed(std::size_t(cols * rows));
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            const auto at = [&](int dx, int dy) {
                return int(img.samples[std::size_t((2 * y + dy) * w + 2 * x + dx)]);
            };
            unsmoothed[std::size_t(y * cols + x)] = std::uint16_t((at(0, 0) + at(1, 0) + at(0, 1) + at(1, 1)) / 4);
        }
    }
    const std::int32_t unsmoothedThreshold = ExposureThreshold(unsmoothed.data(), cols, rows);
    EXPECT_EQ(unsmoothedThreshold, -1);
    std::int32_t topLeft[2] = {0, 0}, bottomRight[2] = {0, 0};
    DetectBorders(ImageView{unsmoothed.data(), cols, rows}, unsmoothedThreshold, topLeft, bottomRight);
    const Outputs withoutSmoothing{topLeft[0], topLeft[1], bottomRight[0], bottomRight[1]};
    ASSERT_FALSE(withoutSmoothing == normal) << "the image must tell the two paths apart";

    // Requests are numbered from 1.
    for (int k = 1; k <= int(requests.size()); ++k) {
        test::CountingStorage refusing;
        refusing.FailRequest(k);
        PipelineTrace t;
        const Outputs got = FromResult(RunPipeline(img.samples.data(), w, h, 12, refusing, &t));
        EXPECT_EQ(refusing.outstanding(), 0u) << "request " << k;
        EXPECT_EQ(refusing.strayReleases(), 0) << "request " << k;
        if (k == 2) {
            EXPECT_EQ(got, withoutSmoothing);
            EXPECT_EQ(t.threshold, unsmoothedThreshold);
        } else {
            // The working image, or the detector's own storage: zeros.
            EXPECT_EQ(got, kZeros) << "request " << k;
        }
    }
}

}  // namespace
}  // namespace quorvel
