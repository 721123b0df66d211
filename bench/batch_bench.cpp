// A batch through the contained worker, as the tool and the other hosts run
// it: files per second at -j 1 and -j N, and a file's milliseconds split into
// the worker's own cost (start: the request, the fork, the answer), decoding,
// the library call and the outputs. Beside it the library alone on the same
// decoded image. The files of one run should be copies of one kind of file
// (scripts/bench-batch.sh makes them), so that the figures describe that kind.
//
//   quorvel_bench_batch --worker PATH [--jobs N] [--reps R] [--overlay DIR] FILE...
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "boundary/internal_api.h"
#include "worker/client.h"

namespace {

using quorvel::worker::Answer;
using quorvel::worker::Client;
using quorvel::worker::Request;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

Request RequestFor(const std::string& path, const std::string& overlay, std::size_t index) {
    Request request;
    request.operation = quorvel::worker::Operation::Detect;
    request.path = path;
    if (!overlay.empty())
        request.outputs.push_back(
            {quorvel::worker::OutputKind::Overlay, overlay + "/" + std::to_string(index) + ".overlay.png"});
    return request;
}

}  // namespace

int main(int argc, char** argv) {
    std::string workerPath, overlay;
    unsigned jobs = 2, reps = 3;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--worker" && i + 1 < argc)
            workerPath = argv[++i];
        else if (a == "--jobs" && i + 1 < argc)
            jobs = unsigned(std::atoi(argv[++i]));
        else if (a == "--reps" && i + 1 < argc)
            reps = unsigned(std::atoi(argv[++i]));
        else if (a == "--overlay" && i + 1 < argc)
            overlay = argv[++i];
        else
            files.push_back(a);
    }
    if (files.empty() || jobs == 0) {
        std::fprintf(stderr,
                     "usage: quorvel_bench_batch --worker PATH [--jobs N] [--reps R] [--overlay DIR] FILE...\n");
        return 2;
    }
    Client client(quorvel::worker::ClientOptions{workerPath});
    const auto started = Clock::now();
    std::string error;
    if (!client.Start(&error)) {
        std::fprintf(stderr, "cannot start the worker: %s\n", error.c_str());
        return 1;
    }
    // The first file readies the zygote (GDCM for a DICOM one) and is not
    // counted; nor is the zygote's start, printed apart.
    const Answer first = client.Run(RequestFor(files[0], overlay, 0));
    const double warmMs = Ms(Clock::now() - started);
    if (!first.ok) {
        std::fprintf(stderr, "%s: %s\n", files[0].c_str(), first.error.c_str());
        return 1;
    }

    // -j 1: each file's time and its parts.
    std::vector<double> total, decode, detect, output, start;
    for (unsigned r = 0; r < reps; ++r) {
        for (std::size_t i = 0; i < files.size(); ++i) {
            const auto t0 = Clock::now();
            const Answer a = client.Run(RequestFor(files[i], overlay, i));
            const double ms = Ms(Clock::now() - t0);
            if (!a.ok) {
                std::fprintf(stderr, "%s: %s\n", files[i].c_str(), a.error.c_str());
                return 1;
            }
            const double parts = (a.timing.decode + a.timing.detect + a.timing.output) * 1000;
            total.push_back(ms);
            decode.push_back(a.timing.decode * 1000);
            detect.push_back(a.timing.detect * 1000);
            output.push_back(a.timing.output * 1000);
            start.push_back(ms - parts);
        }
    }
    const auto oneStart = Clock::now();
    for (std::size_t i = 0; i < files.size(); ++i) client.Run(RequestFor(files[i], overlay, i));
    const double perSecondOne = double(files.size()) / (Ms(Clock::now() - oneStart) / 1000);

    // -j N: N threads drawing files from one list, as the tool's batch does;
    // the first round readies the client's other zygotes and is not counted.
    double perSecondMany = 0;
    for (unsigned r = 0; r <= reps; ++r) {
        std::atomic<std::size_t> next{0};
        const auto t0 = Clock::now();
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < jobs; ++t)
            threads.emplace_back([&] {
                for (std::size_t i = next++; i < files.size(); i = next++) client.Run(RequestFor(files[i], overlay, i));
            });
        for (std::thread& thread : threads) thread.join();
        if (r > 0) perSecondMany = std::max(perSecondMany, double(files.size()) / (Ms(Clock::now() - t0) / 1000));
    }

    // The library alone on the first file's decoded samples, in this process.
    Request read;
    read.operation = quorvel::worker::Operation::Read;
    read.path = files[0];
    const Answer image = client.Run(read);
    std::vector<double> library;
    if (image.ok) {
        const auto& i = image.loaded.image;
        std::vector<std::uint16_t> samples = i.samples;
        if (i.nativePolarity == quorvel::tool::Polarity::Display) {
            const std::uint32_t top = (std::uint32_t{1} << i.bitDepth) - 1;
            for (std::uint16_t& v : samples) v = std::uint16_t(top - std::min<std::uint32_t>(v, top));
        }
        for (unsigned r = 0; r < std::max(5u, reps * 3); ++r) {
            const auto t0 = Clock::now();
            quorvel::RunPipeline(samples.data(), i.width, i.height, i.bitDepth);
            library.push_back(Ms(Clock::now() - t0));
        }
    }
    const double libraryMs = library.empty() ? 0 : *std::min_element(library.begin(), library.end());

    std::printf(
        "{\"files\": %zu, \"jobs\": %u, \"worker_ready_ms\": %.1f, \"ms_per_file\": %.2f, \"start_ms\": %.2f, "
        "\"decode_ms\": %.2f, \"library_ms\": %.2f, \"output_ms\": %.2f, \"files_per_s_j1\": %.1f, "
        "\"files_per_s_jn\": %.1f, \"library_alone_ms\": %.2f, \"width\": %d, \"height\": %d}\n",
        files.size(), jobs, warmMs, Median(total), Median(start), Median(decode), Median(detect), Median(output),
        perSecondOne, perSecondMany, libraryMs, image.loaded.image.width, image.loaded.image.height);
    return 0;
}
