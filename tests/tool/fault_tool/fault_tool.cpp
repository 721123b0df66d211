// The quorvel tool as the containment tests run it: the same program, except
// that its workers fail on purpose for inputs whose names ask for it, so that
// every way a decoder or a writer can fail is tried deterministically. A name
// asks with ".fault-KIND-OPERATION" before its extension, OPERATION being
// "read" (the decoder) or "write" (the DICOM writers) and KIND one of
//   abort  abort(), as a failed assertion in a library does;
//   segv   a segmentation fault;
//   hog    allocate until the address-space limit refuses (at most 64 GiB of
//          address space, never touched);
//   spin   burn CPU time until the CPU limit stops the worker.
// This executable is built for the tests only and never installed.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/worker.h"

namespace {

void Fault(const char* operation, const std::string& path) {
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
    if (asks("spin")) {
        volatile unsigned long counter = 0;
        for (;;) counter = counter + 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    quorvel::tool::workerFaultHook = Fault;
    return quorvel::tool::RunCommandLine(argc, argv);
}
