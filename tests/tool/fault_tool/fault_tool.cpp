// The quorvel tool as the containment tests run it: the same program, except
// that it runs a worker (quorvel_fault_worker, built from this file too) whose
// children fail on purpose for inputs whose names ask for it, so that
// every way a decoder or a writer can fail is tried deterministically. A name
// asks with ".fault-KIND-OPERATION" before its extension, OPERATION being
// "read" (the decoder) or "write" (the DICOM writers) and KIND one of
//   abort  abort(), as a failed assertion in a library does;
//   segv   a segmentation fault;
//   hog    allocate until the address-space limit refuses (at most 64 GiB of
//          address space, never touched);
//   spin   burn CPU time until the CPU limit stops the worker;
//   block  wait without using the processor, as on a stalled file system.
// These executables are built for the tests only and never installed.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#ifdef QUORVEL_FAULT_WORKER
#include "worker/work.h"
#include "worker/zygote.h"
#else
#include "cli/commands.h"
#endif

namespace {

[[maybe_unused]] void Fault(const char* operation, const std::string& path) {
    const std::string name = std::filesystem::path(path).filename().string();
    const auto asks = [&](const char* kind) {
        return name.find(std::string(".fault-") + kind + "-" + operation + ".") != std::string::npos;
    };
    if (asks("abort")) std::abort();
    if (asks("segv")) std::raise(SIGSEGV);
    if (asks("hog")) {
        std::vector<std::unique_ptr<char[]>> blocks;
        for (int i = 0; i < 1024; ++i) blocks.emplace_back(new char[std::size_t{64} << 20]);
    }
    if (asks("block"))
        for (;;) pause();
    if (asks("spin")) {
        volatile unsigned long counter = 0;
        for (;;) counter = counter + 1;
    }
}

}  // namespace

#ifdef QUORVEL_FAULT_WORKER
int main(int argc, char** argv) {
    quorvel::worker::faultHook = Fault;
    return quorvel::worker::WorkerMain(argc, argv);
}
#else
int main(int argc, char** argv) {
    quorvel::tool::toolWorkerPath = QUORVEL_FAULT_WORKER_PATH;
    return quorvel::tool::RunCommandLine(argc, argv);
}
#endif
