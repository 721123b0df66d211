// Containment of untrusted files: every decode of an input, and every DICOM
// output (whose writer decodes the input again), runs in a worker process of
// its own with limits on memory and CPU time, so that a decoder that aborts,
// crashes, runs away with memory or never finishes fails that one file with a
// reason, and the batch goes on. This holds for faults inside the system's
// decoding libraries, which no check of ours and no sanitizer can see.
//
// A worker is the tool's own executable started with posix_spawn in a hidden
// mode (see worker.cpp for why this rather than fork).
#ifndef QUORVEL_TOOLS_CLI_WORKER_H
#define QUORVEL_TOOLS_CLI_WORKER_H

#include <string>
#include <vector>

#include "io/image.h"
#include "io/image_io.h"

namespace quorvel::tool {

// The first argument that starts the hidden worker mode.
constexpr const char* kWorkerArgument = "--internal-contained-worker";

// ReadImageFile(path, options) in a worker whose address space may grow by
// options.maxMemory and whose CPU time is at most maxSeconds. Throws
// InputError with the reader's own reason, or with what became of the worker:
// "decoder crashed (signal 6, SIGABRT)", "decoder exceeded the memory limit of
// N MiB", "decoder timed out after N s".
LoadedImage ReadInWorker(const std::string& path, const ReadOptions& options, unsigned maxSeconds);

enum class DicomOutputKind { Crop, ShutterState, ShutterInImage };

struct DicomOutput {
    DicomOutputKind kind;
    std::string path;  // written exactly there
};

// The DICOM writers for one input, in one worker under the same limits; an
// error names the "DICOM writer" instead of the decoder. The writers' notes
// (see WriteDicomShutterState) are appended to `notes`.
void WriteDicomInWorker(const std::string& inputPath, const std::vector<DicomOutput>& outputs, const CropRect& box,
                        const std::string& derivation, const ReadOptions& options, unsigned maxSeconds,
                        std::vector<std::string>* notes);

// The worker mode: argv[1] is kWorkerArgument. Returns the exit status.
int RunWorker(int argc, char** argv);

// Tests only: when set, a worker calls it before its work, with "read" or
// "write" and the input's path, so that a test build can make it fail at will.
// The tool itself never sets it.
extern void (*workerFaultHook)(const char* operation, const std::string& path);

}  // namespace quorvel::tool

#endif
