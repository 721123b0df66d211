// The plugin's settings: the "Quorvel" section of Orthanc's configuration,
// read once at start. Every key is checked; a value of the wrong type, out of
// range or unknown, and a key that is not one of ours, is a SettingsError
// whose message names the key, so that Orthanc refuses to start rather than
// run with a default the administrator did not choose.
#ifndef QUORVEL_ORTHANC_SETTINGS_H
#define QUORVEL_ORTHANC_SETTINGS_H

#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>

#include "cli/borders.h"

namespace quorvel::orthanc {

struct SettingsError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum class OutputKind { PresentationState, ShutteredCopy, None };

struct Settings {
    std::set<std::string> modalities;  // upper case, never a modality of non-image objects
    OutputKind output = OutputKind::PresentationState;
    tool::OpenSides openSides = tool::OpenSides::Inset;
    std::uint64_t maxPixels = 0;
    std::uint64_t maxMemoryMiB = 0;
    unsigned maxSeconds = 0;
    unsigned threads = 1;    // images processed at once
    std::string workerPath;  // empty: where the installed tool puts its worker
};

// The defaults, with `cores` the machine's cores (threads: half of them, at
// least one).
Settings DefaultSettings(unsigned cores);

// Reads the "Quorvel" section of Orthanc's whole configuration (JSON text as
// Orthanc gives it to plugins). A configuration without the section gives the
// defaults.
Settings ParseSettings(const std::string& configurationJson, unsigned cores);

const char* OutputName(OutputKind kind);
// "keep" or "inset", as the tool's --open-sides names them.
const char* OpenSidesName(tool::OpenSides sides);

}  // namespace quorvel::orthanc

#endif
