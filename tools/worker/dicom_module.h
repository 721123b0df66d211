// The DICOM reader and writers as a module the worker loads when it first
// needs them (quorvel-dicom.so, beside the worker): GDCM's start (some thirty
// milliseconds of loading and building its dictionary) is paid only by a
// worker that meets a DICOM file, and then once, in the zygote.
//
// Exceptions do not cross the module's edge: each entry returns a code and
// the message, and the worker's side throws again.
#ifndef QUORVEL_TOOLS_WORKER_DICOM_MODULE_H
#define QUORVEL_TOOLS_WORKER_DICOM_MODULE_H

#include <string>
#include <vector>

#include "io/dicom_guard.h"
#include "io/image.h"

namespace quorvel::worker {

// What an entry returns.
enum class DicomResult : int { Ok = 0, InputError = 1, OutOfMemory = 2, OtherError = 3 };

struct DicomEntries {
    int version;
    DicomResult (*read)(const std::string& path, int frame, const tool::DicomLimits& limits, tool::Image& image,
                        std::string& error);
    DicomResult (*writeCrop)(const std::string& inputPath, int frame, const CropRect& box,
                             const std::string& derivation, const std::string& outputPath,
                             const tool::DicomLimits& limits, std::string& error);
    DicomResult (*writeShutterState)(const std::string& inputPath, const CropRect& box, const std::string& outputPath,
                                     std::vector<std::string>* notes, const tool::DicomLimits& limits,
                                     std::string& error);
    DicomResult (*writeShutterInImage)(const std::string& inputPath, const CropRect& box, const std::string& outputPath,
                                       const tool::DicomLimits& limits, std::string& error);
    DicomResult (*writeImage)(const tool::Image& image, const std::string& outputPath, std::string& error);
};

constexpr int kDicomEntriesVersion = 1;
constexpr const char* kDicomModuleName = "quorvel-dicom.so";
constexpr const char* kDicomEntryPoint = "quorvel_dicom_entries";

}  // namespace quorvel::worker

#endif
