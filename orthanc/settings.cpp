/*
 * Turns the plugin's section of a JSON configuration into a Settings value, starting from defaults
 * and overwriting a field for each key found. ParseSettings() hands each value to a small reader
 * (whole number, string, one of several names, list of modalities) that either returns a checked
 * value or leaves through Fail(), which throws with the key's name. A bad key therefore ends
 * parsing at once, and the caller gets no half-filled Settings. The two name functions turn the
 * enumerations back into the words used in the configuration.
 */
#include "settings.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include <nlohmann/json.hpp>

#include "cli/commands.h"

namespace quorvel::orthanc {
namespace {

using json = nlohmann::json;

// Modalities of objects that hold no image of their own (presentation states,
// reports, key objects, documents, segmentations, registrations, radiotherapy
// objects, waveforms): processing them could only fail, and a presentation
// state of ours must never be taken for an image.
const std::set<std::string> kNotImages = {"PR",     "SR",       "KO",     "DOC",  "SEG",          "REG", "RTSTRUCT",
                                          "RTPLAN", "RTRECORD", "RTDOSE", "PLAN", "FID",          "AU",  "ECG",
                                          "HD",     "EPS",      "RWV",    "SMR",  "REGISTRATION", "RESP"};

// Declared [[noreturn]] so that readers such as PositiveInteger() and Choice() can end in it
// without a return value.
[[noreturn]] void Fail(const std::string& key, const std::string& message) {
    throw SettingsError("Quorvel." + key + ": " + message);
}

std::string TypeOf(const json& value) { return value.type_name(); }

// Accepts 1 to maximum, both included. 2.5 and 2.0 are parsed as floating-point and fail the first
// test; -3 is an integer but not unsigned, so it skips the range test and ends in the same range
// message as 0.
std::uint64_t PositiveInteger(const json& value, const std::string& key, std::uint64_t maximum) {
    if (!value.is_number_integer()) Fail(key, "must be a whole number, not " + TypeOf(value));
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n >= 1 && n <= maximum) return n;
    }
    Fail(key, "must be between 1 and " + std::to_string(maximum) + ", not " + value.dump());
}

std::string Text(const json& value, const std::string& key) {
    if (!value.is_string()) Fail(key, "must be a string, not " + TypeOf(value));
    return value.get<std::string>();
}

// Compares exactly, case included, and builds the list for the message along the way, so the names
// already passed are in it when none matches.
std::string Choice(const json& value, const std::string& key, std::initializer_list<const char*> names) {
    const std::string text = Text(value, key);
    std::string list;
    for (const char* name : names) {
        if (text == name) return text;
        list += std::string(list.empty() ? "" : ", ") + '"' + name + '"';
    }
    Fail(key, "must be one of " + list + ", not " + value.dump());
}

// The result is upper case and free of duplicates: ["cr", "CR"] gives one entry.
std::set<std::string> Modalities(const json& value) {
    const std::string key = "Modalities";
    if (!value.is_array()) Fail(key, "must be a list of modalities such as [\"CR\", \"DX\"], not " + TypeOf(value));
    if (value.empty()) Fail(key, "must name at least one modality (remove the plugin to process none)");
    std::set<std::string> modalities;
    for (const json& item : value) {
        std::string name = Text(item, key);
        // A Code String: upper case letters, digits, space and underscore, at most 16.
        const bool codeString =
            !name.empty() && name.size() <= 16 && std::all_of(name.begin(), name.end(), [](unsigned char c) {
                return std::isupper(c) || std::isdigit(c) || c == '_' || std::islower(c);
            });
        if (!codeString) Fail(key, item.dump() + " is not a DICOM modality");
        // Upper case comes before the lookup in kNotImages, so "pr" is refused like "PR".
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::toupper(c)); });
        if (kNotImages.count(name)) Fail(key, name + " objects hold no image to process");
        modalities.insert(name);
    }
    return modalities;
}

}  // namespace

Settings DefaultSettings(unsigned cores) {
    const tool::CropOptions tool;
    Settings s;
    s.modalities = {"CR", "DX", "MG", "RF", "XA"};
    s.output = OutputKind::PresentationState;
    s.openSides = tool::kDefaultOpenSides;
    s.maxPixels = tool.read.maxPixels;
    // The tool counts bytes and the setting MiB, so a part of a MiB is dropped here.
    s.maxMemoryMiB = tool.read.maxMemory >> 20;
    s.maxSeconds = tool.maxSeconds;
    // 8 cores give 4 threads; 1 or 0 cores still give 1.
    s.threads = std::max(1u, cores / 2);
    return s;
}

Settings ParseSettings(const std::string& configurationJson, unsigned cores) {
    Settings s = DefaultSettings(cores);
    json configuration;
    try {
        configuration = json::parse(configurationJson);
    } catch (const json::exception& e) {
        throw SettingsError(std::string("Orthanc's configuration is not JSON: ") + e.what());
    }
    // contains() is asked first because operator[] on a non-const object would insert a missing
    // key as null.
    if (!configuration.is_object() || !configuration.contains("Quorvel")) return s;
    const json& section = configuration["Quorvel"];
    if (!section.is_object()) throw SettingsError("Quorvel: must be an object of settings, not " + TypeOf(section));

    for (const auto& [key, value] : section.items()) {
        if (key == "Modalities") {
            s.modalities = Modalities(value);
        } else if (key == "Output") {
            const std::string name = Choice(value, key, {"presentation-state", "shuttered-copy", "none"});
            s.output = name == "presentation-state" ? OutputKind::PresentationState
                       : name == "shuttered-copy"   ? OutputKind::ShutteredCopy
                                                    : OutputKind::None;
        } else if (key == "OpenSides") {
            s.openSides =
                Choice(value, key, {"keep", "inset"}) == "keep" ? tool::OpenSides::Edge : tool::OpenSides::Inset;
        } else if (key == "MaxPixels") {
            // Below 2^31 samples, which no image may reach.
            s.maxPixels = PositiveInteger(value, key, (std::uint64_t{1} << 31) - 1);
        } else if (key == "MaxMemory") {
            // In MiB, as the tool's --max-memory; at most 1 TiB.
            s.maxMemoryMiB = PositiveInteger(value, key, std::uint64_t{1} << 20);
        } else if (key == "MaxSeconds") {
            // At most 86400, one day, so the narrowing to unsigned loses nothing.
            s.maxSeconds = unsigned(PositiveInteger(value, key, 24 * 3600));
        } else if (key == "Threads") {
            s.threads = unsigned(PositiveInteger(value, key, 1024));
        } else if (key == "WorkerPath") {
            s.workerPath = Text(value, key);
            // An empty path is refused here too; leaving the key out is how to ask for the default
            // lookup.
            if (s.workerPath.empty() || s.workerPath[0] != '/') Fail(key, "must be an absolute path to the worker");
        } else {
            throw SettingsError("Quorvel." + key +
                                ": unknown setting (known: Modalities, Output, OpenSides, MaxPixels, MaxMemory, "
                                "MaxSeconds, Threads, WorkerPath)");
        }
    }
    return s;
}

const char* OutputName(OutputKind kind) {
    switch (kind) {
        case OutputKind::PresentationState:
            return "presentation-state";
        case OutputKind::ShutteredCopy:
            return "shuttered-copy";
        case OutputKind::None:
            return "none";
    }
    // Reached for a value outside the enumerators; the switch has no default, so compilers can
    // warn when a new kind lacks a case.
    return "?";
}

const char* OpenSidesName(tool::OpenSides sides) { return sides == tool::OpenSides::Edge ? "keep" : "inset"; }

}  // namespace quorvel::orthanc
