// A batch through the contained worker, as the tool and the other hosts run
// it: files per second at -j 1 and -j N, and a file's milliseconds split into
// the worker's own cost (start: the request, the fork, the answer), decoding,
// the library call and the outputs. Beside it the library alone on the same
// decoded image. The files of one run should be copies of one kind of file
// (scripts/bench-batch.sh makes them), so that the figures describe that kind.
//
//   quorvel_bench_batch --worker PATH [--jobs N[,N...]] [--reps R] [--no-parts] [--overlay DIR] FILE...
//
// Prints one JSON object; "rates" holds, for each N asked for, the files per
// second and the processor milliseconds a file took on the processors this
// process may run on (the host's, the worker's and the kernel's work: where
// that grows with N, the files contend for something; where it does not but
// the rate stops growing, something runs one at a time).
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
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

struct Rate {
    unsigned jobs = 0;
    double perSecond = 0, cpuMsPerFile = 0;
};

std::vector<int> AllowedCpus() {
    std::vector<int> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set)) cpus.push_back(c);
    return cpus;
}

// Milliseconds the processors `cpus` have spent on anything but idling,
// from /proc/stat; 0 where it cannot be read.
double BusyMs(const std::vector<int>& cpus) {
    std::ifstream stat("/proc/stat");
    const double tick = 1000.0 / double(sysconf(_SC_CLK_TCK));
    double busy = 0;
    std::string line;
    while (std::getline(stat, line)) {
        if (line.compare(0, 3, "cpu") != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
        std::istringstream in(line.substr(3));
        int cpu = -1;
        unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
        in >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
        if (std::find(cpus.begin(), cpus.end(), cpu) != cpus.end())
            busy += double(user + nice + system + irq + softirq + steal) * tick;
    }
    return busy;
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
    std::vector<unsigned> jobList{2};
    unsigned reps = 3;
    bool parts = true;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--worker" && i + 1 < argc)
            workerPath = argv[++i];
        else if (a == "--jobs" && i + 1 < argc) {
            jobList.clear();
            std::istringstream list(argv[++i]);
            std::string n;
            while (std::getline(list, n, ',')) jobList.push_back(unsigned(std::atoi(n.c_str())));
        } else if (a == "--reps" && i + 1 < argc)
            reps = unsigned(std::atoi(argv[++i]));
        else if (a == "--no-parts")
            parts = false;
        else if (a == "--overlay" && i + 1 < argc)
            overlay = argv[++i];
        else
            files.push_back(a);
    }
    const bool badJobs = jobList.empty() || std::find(jobList.begin(), jobList.end(), 0u) != jobList.end();
    if (files.empty() || badJobs) {
        std::fprintf(stderr,
                     "usage: quorvel_bench_batch --worker PATH [--jobs N[,N...]] [--reps R] [--no-parts] [--overlay "
                     "DIR] FILE...\n");
        return 2;
    }
    const std::vector<int> cpus = AllowedCpus();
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

    // -j 1: each file's time and its parts, over one pass.
    std::vector<double> total, decode, detect, output, start;
    if (parts) {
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

    // Each -j N: N threads drawing files from one list, as the tool's batch
    // does, fastest of `reps` rounds. The rounds of the different N take
    // turns, so that a change in the machine's other load reaches them all
    // alike; a first round at the largest N readies the client's zygotes and
    // is not counted. Beside each, the processor time its round took on the
    // processors this process may run on (all of its work, the worker's and
    // the kernel's, and whatever else runs there).
    const auto Round = [&](unsigned jobs, Rate& rate) {
        std::atomic<std::size_t> next{0};
        const double busy0 = BusyMs(cpus);
        const auto t0 = Clock::now();
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < jobs; ++t)
            threads.emplace_back([&] {
                for (std::size_t i = next++; i < files.size(); i = next++) client.Run(RequestFor(files[i], overlay, i));
            });
        for (std::thread& thread : threads) thread.join();
        const double seconds = Ms(Clock::now() - t0) / 1000;
        const double busy = BusyMs(cpus) - busy0;
        if (double(files.size()) / seconds > rate.perSecond) {
            rate.perSecond = double(files.size()) / seconds;
            rate.cpuMsPerFile = busy / double(files.size());
        }
    };
    std::vector<Rate> rates(jobList.size());
    Rate warm;
    Round(*std::max_element(jobList.begin(), jobList.end()), warm);
    for (unsigned r = 0; r < reps; ++r)
        for (std::size_t k = 0; k < jobList.size(); ++k) {
            rates[k].jobs = jobList[k];
            Round(jobList[k], rates[k]);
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
        "{\"files\": %zu, \"worker_ready_ms\": %.1f, \"ms_per_file\": %.2f, \"start_ms\": %.2f, "
        "\"decode_ms\": %.2f, \"library_ms\": %.2f, \"output_ms\": %.2f, \"library_alone_ms\": %.2f, "
        "\"width\": %d, \"height\": %d, \"cpus\": %zu, \"rates\": [",
        files.size(), warmMs, Median(total), Median(start), Median(decode), Median(detect), Median(output), libraryMs,
        image.loaded.image.width, image.loaded.image.height, cpus.size());
    for (std::size_t i = 0; i < rates.size(); ++i)
        std::printf("%s{\"jobs\": %u, \"files_per_s\": %.1f, \"cpu_ms_per_file\": %.2f}", i > 0 ? ", " : "",
                    rates[i].jobs, rates[i].perSecond, rates[i].cpuMsPerFile);
    std::printf("]}\n");
    return 0;
}
