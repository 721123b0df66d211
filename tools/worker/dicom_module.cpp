// The worker's side of dicom_module.h: the tool's DICOM functions, loading
// the module on first use. Compiled into the worker executable itself (the
// I/O library calls ReadDicom), never into a test or a fuzz target, which
// link the DICOM code directly.
#include "worker/dicom_module.h"

#include <dlfcn.h>

#include <filesystem>
#include <new>

#include "io/dicom_io.h"
#include "worker/zygote.h"

namespace quorvel::worker {
namespace {

// Null until a module of the right version is found, then set for the life of the process. The
// module is not closed afterwards, so the table and its functions stay mapped.
const DicomEntries* entries = nullptr;
// Not empty once a search has failed; it is both the message to throw and the mark that stops
// another search.
std::string loadError;

// The places to look, in order of preference. With the worker at /usr/bin/quorvel-worker they are
// /usr/bin/, then /usr/libexec/quorvel/, then the path set at build time, if there is one.
std::vector<std::filesystem::path> Candidates() {
    std::vector<std::filesystem::path> candidates;
    std::error_code error;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        candidates.push_back(exe.parent_path() / kDicomModuleName);
        candidates.push_back(exe.parent_path().parent_path() / "libexec" / "quorvel" / kDicomModuleName);
    }
#ifdef QUORVEL_DICOM_MODULE_INSTALL_PATH
    candidates.push_back(QUORVEL_DICOM_MODULE_INSTALL_PATH);
#endif
    return candidates;
}

// Loads the module if need be and throws the remembered reason when that fails, so the dereference
// never meets a null table.
const DicomEntries& Entries() {
    if (entries == nullptr && !PrepareDicom(true)) throw tool::InputError(loadError);
    return *entries;
}

// The reverse of the module's Guarded: turns a code back into an exception. OtherError becomes an
// InputError too, so callers meet only that type and bad_alloc.
void Check(DicomResult result, const std::string& error) {
    switch (result) {
        case DicomResult::Ok:
            return;
        case DicomResult::OutOfMemory:
            throw std::bad_alloc();
        case DicomResult::InputError:
        case DicomResult::OtherError:
            throw tool::InputError(error);
    }
    // Reached only by a number that is none of the enumerators, which a code from a separately
    // built module could be.
    throw tool::InputError(error);
}

}  // namespace

// Tells whether the DICOM functions are ready, searching for the module only when `load` is true.
// A failed search is not repeated: later calls return false at once.
bool PrepareDicom(bool load) {
    if (entries != nullptr || !load) return entries != nullptr;
    if (!loadError.empty()) return false;
    std::string reasons;
    for (const std::filesystem::path& candidate : Candidates()) {
        std::error_code error;
        if (!std::filesystem::exists(candidate, error)) continue;
        // RTLD_NOW resolves the module's symbols here, so a missing function shows as a failed
        // load rather than in the middle of a request. RTLD_LOCAL keeps its symbols from serving
        // libraries loaded later.
        void* module = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            const char* why = dlerror();
            // Each failure replaces the one before, so the final message gives the reason of the
            // last candidate that existed.
            reasons = why != nullptr ? why : candidate.string();
            continue;
        }
        using Entry = const DicomEntries* (*)();
        const auto entry = reinterpret_cast<Entry>(dlsym(module, kDicomEntryPoint));
        const DicomEntries* found = entry != nullptr ? entry() : nullptr;
        // The version is checked before any function pointer is used, since another version may
        // order or declare them differently. A module without the entry point is passed over in
        // the same way.
        if (found != nullptr && found->version == kDicomEntriesVersion) {
            entries = found;
            return true;
        }
        reasons = candidate.string() + " is of another version";
    }
    loadError = "DICOM support is not installed: " +
                (reasons.empty() ? std::string(kDicomModuleName) + " not found beside the worker" : reasons);
    return false;
}

}  // namespace quorvel::worker

namespace quorvel::tool {

using worker::Check;
using worker::Entries;

// `error` goes to both calls by reference: the entry has written its text by the time Check's body
// reads it. When Check throws, the partly made image is dropped.
Image ReadDicom(const std::string& path, int frame, const DicomLimits& limits) {
    Image image;
    std::string error;
    Check(Entries().read(path, frame, limits, image, error), error);
    return image;
}

void WriteDicomCrop(const std::string& inputPath, int frame, const CropRect& box, const std::string& derivation,
                    const std::string& outputPath, const DicomLimits& limits) {
    std::string error;
    Check(Entries().writeCrop(inputPath, frame, box, derivation, outputPath, limits, error), error);
}

void WriteDicomShutterState(const std::string& inputPath, const CropRect& box, const std::string& outputPath,
                            std::vector<std::string>* notes, const DicomLimits& limits) {
    std::string error;
    Check(Entries().writeShutterState(inputPath, box, outputPath, notes, limits, error), error);
}

void WriteDicomShutterInImage(const std::string& inputPath, const CropRect& box, const std::string& outputPath,
                              const DicomLimits& limits) {
    std::string error;
    Check(Entries().writeShutterInImage(inputPath, box, outputPath, limits, error), error);
}

void WriteDicomImage(const Image& image, const std::string& outputPath) {
    std::string error;
    Check(Entries().writeImage(image, outputPath, error), error);
}

}  // namespace quorvel::tool
