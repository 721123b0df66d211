// The per-file report of a crop run: one readable line (text), one JSON object
// per line (json) or one row under a header (csv).
#ifndef QUORVEL_TOOLS_CLI_REPORT_H
#define QUORVEL_TOOLS_CLI_REPORT_H

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "boundary/pipeline.h"
#include "io/image.h"

namespace quorvel::tool {

enum class ReportFormat { Text, Json, Csv };

struct FileResult {
    std::string path;
    bool ok = false;
    std::string error;
    // What was read; valid when `haveImage`.
    bool haveImage = false;
    Format format = Format::Raw;
    std::int32_t width = 0, height = 0, bitDepth = 0;
    Polarity polarity = Polarity::Exposure;
    std::string polarityReason;
    // The library's rectangle, in the input's pixels; valid when `haveBox`.
    bool haveBox = false;
    CropRect box;
    BorderFlags found;  // which borders a detected line settled
    std::vector<std::pair<std::string, std::string>> outputs;  // kind, path
    std::vector<std::string> notes;                            // said on stderr, not failures
    std::optional<PipelineTrace> trace;                        // with --trace
};

// The report of one file: text may span several lines (the trace); every form
// ends with a newline. Empty for a failed file in text form, whose error goes
// to stderr instead.
std::string FormatReport(const FileResult& result, ReportFormat format);
std::string CsvHeader();

// "<path>: <message>" with control characters made visible, for stderr.
std::string ErrorLine(const std::string& path, const std::string& message);

// File names as printed in text: control characters become '?'.
std::string Printable(const std::string& text);

}  // namespace quorvel::tool

#endif
