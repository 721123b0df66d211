// What a process of its own costs the machine apart from any work in it, as
// the worker's zygote pays it for every file: a process that has loaded the
// given shared objects (the worker's DICOM module and codecs, say) forks
// children that end at once, and waits for each. Measured one forker at a
// time and with J at once, each a copy of the loaded process, so that the
// figures show both what a child costs and whether that cost grows when
// processes come and go on many processors together.
//
//   quorvel_process_cost [--children N] [--heap-mb M] [--huge-heap] [--jobs J[,J...]] [SHARED_OBJECT...]
//
// --heap-mb writes M MB of the heap before forking, as GDCM's dictionary does;
// --huge-heap lays the heap out around the loading as the worker's zygote does
// (worker/heap_layout.h), its whole 2 MB ranges on huge pages.
// Prints one JSON object: the mappings and written memory of the forking
// process, then for each J the children a second and the processor
// microseconds a child took (the fork, the child's exit and the wait).
#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "worker/heap_layout.h"

namespace {

double Seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

// Forks `children` children one after another; returns the processor seconds
// of this process and its children.
double ForkChildren(int children) {
    for (int i = 0; i < children; ++i) {
        const pid_t pid = fork();
        if (pid == 0) _exit(0);
        if (pid < 0) {
            std::perror("fork");
            _exit(1);
        }
        while (waitpid(pid, nullptr, 0) < 0) {}
    }
    rusage self{}, reaped{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &reaped);
    return Seconds(self.ru_utime) + Seconds(self.ru_stime) + Seconds(reaped.ru_utime) + Seconds(reaped.ru_stime);
}

std::string Field(const char* file, const char* name) {
    std::ifstream in(file);
    std::string line;
    long total = 0;
    int lines = 0;
    while (std::getline(in, line)) {
        ++lines;
        if (name != nullptr && line.rfind(name, 0) == 0) total += std::atol(line.c_str() + std::strlen(name));
    }
    return std::to_string(name != nullptr ? total : lines);
}

}  // namespace

int main(int argc, char** argv) {
    int children = 2000;
    std::size_t heapMb = 0;
    bool hugeHeap = false;
    std::vector<int> jobs{1};
    std::vector<const char*> objects;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--children" && i + 1 < argc) {
            children = std::atoi(argv[++i]);
        } else if (arg == "--heap-mb" && i + 1 < argc) {
            heapMb = std::size_t(std::atol(argv[++i]));
        } else if (arg == "--huge-heap") {
            hugeHeap = true;
        } else if (arg == "--jobs" && i + 1 < argc) {
            jobs.clear();
            for (const char* p = argv[++i]; *p != '\0';) {
                char* end = nullptr;
                jobs.push_back(int(std::strtol(p, &end, 10)));
                p = *end == ',' ? end + 1 : end;
            }
        } else {
            objects.push_back(argv[i]);
        }
    }
    if (hugeHeap) quorvel::worker::StartTheHeapOnAHugePage();
    for (const char* object : objects)
        if (dlopen(object, RTLD_NOW | RTLD_GLOBAL) == nullptr) {
            std::fprintf(stderr, "quorvel_process_cost: %s\n", dlerror());
            return 1;
        }
    std::vector<char> heap(heapMb << 20, 1);
    if (hugeHeap) quorvel::worker::LeaveChildrenAHeapOfTheirOwn();

    std::printf("{\"mappings\": %s, \"anonymous_kb\": %s, \"huge_kb\": %s, \"children\": %d, \"rates\": [",
                Field("/proc/self/maps", nullptr).c_str(), Field("/proc/self/smaps_rollup", "Anonymous:").c_str(),
                Field("/proc/self/smaps_rollup", "AnonHugePages:").c_str(), children);
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        const int n = jobs[j] > 0 ? jobs[j] : 1;
        int results[2];
        if (pipe(results) != 0) return 1;
        const auto start = std::chrono::steady_clock::now();
        for (int k = 0; k < n; ++k) {
            if (fork() == 0) {
                const double cpu = ForkChildren(children);
                [[maybe_unused]] const ssize_t w = write(results[1], &cpu, sizeof cpu);
                _exit(0);
            }
        }
        close(results[1]);
        double cpu = 0, one = 0;
        while (read(results[0], &one, sizeof one) == ssize_t(sizeof one)) cpu += one;
        close(results[0]);
        while (wait(nullptr) > 0) {}
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("%s{\"jobs\": %d, \"children_per_s\": %.0f, \"cpu_us_per_child\": %.0f}", j > 0 ? ", " : "", n,
                    double(n) * children / wall, cpu * 1e6 / (double(n) * children));
    }
    std::printf("]}\n");
    return 0;
}
