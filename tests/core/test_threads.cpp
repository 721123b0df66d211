/*
 * Compares crop rectangles found under concurrency with those found one call at a time. Six
 * generated images are cropped in turn on the main thread, then again by six threads, one image
 * per thread and three rounds each. The threads share the image list, the start counter and the
 * result table, and the results are compared after every thread has been joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "crop_outputs.h"
#include "phantom/phantom.h"

namespace quorvel {
namespace {

TEST(Threads, ConcurrentCallsGiveTheSequentialResults) {
    // Different sizes, bit depths and fields, so that every call's storage
    // and result differ from its neighbours'.
    std::vector<phantom::Image> images;
    for (int i = 0; i < 6; ++i) {
        phantom::Params p;
        p.width = 500 + 70 * i;
        p.height = 640 - 40 * i;
        p.bitDepth = (i % 3 == 0) ? 12 : (i % 3 == 1) ? 14 : 16;
        p.noise = p.bitDepth == 12 ? 0.02 : 0.005;
        // For i = 5 the image is 850 x 440 and the field {140, 725, 120, 320}, so even the
        // flattest image keeps its field inside.
        p.field = {90.0 + 10 * i, p.width - 100.0 - 5 * i, 80.0 + 8 * i, p.height - 90.0 - 6 * i};
        p.tilt = {double(i % 3) - 1, 1.0 - double(i % 2), 0, double(i % 4) - 2};
        p.anatomy = i % 2 == 0;
        p.seed = std::uint64_t(i) + 1;
        images.push_back(phantom::Generate(p));
    }
    std::vector<CropRect> sequential;
    for (const phantom::Image& img : images)
        sequential.push_back(test::CallAutoCropDect(img.samples.data(), img.width, img.height, img.bitDepth));

    constexpr int kRounds = 3;
    // Sized before the threads start, so each one appends to its own element and the outer vector
    // is not reallocated under them.
    std::vector<std::vector<CropRect>> concurrent(images.size());
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < images.size(); ++t) {
        threads.emplace_back([&, t] {
            const phantom::Image own = images[t];
            // Holds each thread until all six have copied their image; otherwise early threads
            // could finish before the last had started.
            ++ready;
            while (ready.load() < int(images.size())) std::this_thread::yield();
            for (int r = 0; r < kRounds; ++r)
                concurrent[t].push_back(
                    test::CallAutoCropDect(own.samples.data(), own.width, own.height, own.bitDepth));
        });
    }
    for (std::thread& th : threads) th.join();

    for (std::size_t t = 0; t < images.size(); ++t) {
        ASSERT_EQ(concurrent[t].size(), std::size_t(kRounds));
        for (const CropRect& got : concurrent[t]) EXPECT_EQ(got, sequential[t]) << "image " << t;
    }
}

}  // namespace
}  // namespace quorvel
