// The module's side of dicom_module.h: the tool's DICOM functions, each with
// its exceptions turned into a code and a message.
#include <new>

#include "io/dicom_io.h"
#include "worker/dicom_module.h"

namespace quorvel::worker {
namespace {

// Runs `work` and turns its outcome into a code the module can return. `error` is filled for an
// input error or another exception, and left as it was on success and when memory runs out.
template <class Work>
DicomResult Guarded(std::string& error, Work work) {
    try {
        work();
        return DicomResult::Ok;
    } catch (const tool::InputError& e) {
        error = e.what();
        return DicomResult::InputError;
    } catch (const std::bad_alloc&) {
        // bad_alloc is itself a std::exception, so it has to be caught ahead of the general
        // handler to keep its own code. No message is written, as copying one could need memory
        // again.
        return DicomResult::OutOfMemory;
    } catch (const std::exception& e) {
        error = e.what();
        return DicomResult::OtherError;
    }
}

// The initialisers are matched to the members of DicomEntries by position, so both must keep the
// same order. The lambdas capture nothing, which is what lets them convert to plain function
// pointers.
const DicomEntries kEntries = {
    kDicomEntriesVersion,
    [](const std::string& path, int frame, const tool::DicomLimits& limits, tool::Image& image, std::string& error) {
        // A throw from ReadDicom skips the assignment, so the caller's image is then unchanged.
        return Guarded(error, [&] { image = tool::ReadDicom(path, frame, limits); });
    },
    [](const std::string& inputPath, int frame, const CropRect& box, const std::string& derivation,
       const std::string& outputPath, const tool::DicomLimits& limits, std::string& error) {
        return Guarded(error, [&] { tool::WriteDicomCrop(inputPath, frame, box, derivation, outputPath, limits); });
    },
    [](const std::string& inputPath, const CropRect& box, const std::string& outputPath,
       std::vector<std::string>* notes, const tool::DicomLimits& limits, std::string& error) {
        return Guarded(error, [&] { tool::WriteDicomShutterState(inputPath, box, outputPath, notes, limits); });
    },
    [](const std::string& inputPath, const CropRect& box, const std::string& outputPath,
       const tool::DicomLimits& limits, std::string& error) {
        return Guarded(error, [&] { tool::WriteDicomShutterInImage(inputPath, box, outputPath, limits); });
    },
    [](const tool::Image& image, const std::string& outputPath, std::string& error) {
        return Guarded(error, [&] { tool::WriteDicomImage(image, outputPath); });
    },
};

}  // namespace
}  // namespace quorvel::worker

// C linkage keeps the name unmangled, so that dlsym finds it under kDicomEntryPoint. The table is
// static: the caller must not free it.
extern "C" __attribute__((visibility("default"))) const quorvel::worker::DicomEntries* quorvel_dicom_entries() {
    return &quorvel::worker::kEntries;
}
