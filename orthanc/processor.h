// One image through the tool's contained worker: the instance's bytes decoded
// there under the tool's limits and refusal words, the detector run on the
// samples, and the object to store (presentation state or shuttered copy)
// written there too. Nothing here decodes an image in Orthanc's process.
#ifndef QUORVEL_ORTHANC_PROCESSOR_H
#define QUORVEL_ORTHANC_PROCESSOR_H

#include <string>

#include "cli/report.h"
#include "settings.h"

namespace quorvel::orthanc {

struct Outcome {
    tool::FileResult result;  // the tool's report of the image, `file` the instance's id
    std::string output;       // the DICOM object to store; empty for Output "none" or a failure
};

// The worker the plugin runs: Quorvel.WorkerPath, or the one installed with
// the plugin (<prefix>/libexec/quorvel/ for a plugin in
// <prefix>/share/orthanc/plugins/), or where the worker's client looks. A
// SettingsError naming the key when there is none.
std::string FindWorker(const Settings& settings);

// Never throws: every failure is a failed result with the tool's reason.
Outcome ProcessImage(const std::string& instance, const std::string& dicom, const Settings& settings);

}  // namespace quorvel::orthanc

#endif
