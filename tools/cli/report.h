// The per-file report of a crop run: one readable line (text), one JSON object
// per line (json) or one row under a header (csv). json and csv carry the same
// fields, listed with their types in docs/report-schema.md; kReportSchema is
// raised whenever a field is added, removed or changes its meaning.
#ifndef QUORVEL_TOOLS_CLI_REPORT_H
#define QUORVEL_TOOLS_CLI_REPORT_H

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "boundary/internal_api.h"
#include "cli/borders.h"
#include "io/image.h"

namespace quorvel::tool {

enum class ReportFormat { Text, Json, Csv };

// The `schema` field of every json object and csv row.
constexpr int kReportSchema = 2;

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
    // The reported rectangle, in the input's pixels, valid when `haveBox`: the
    // library's, with the borders no line settled moved as --open-sides says.
    // Reported only for a file that succeeded.
    bool haveBox = false;
    CropRect box;
    BorderFlags found;                                         // which borders a detected line settled
    BorderRules rules;                                         // what settled each border of `box`
    std::vector<std::pair<std::string, std::string>> outputs;  // kind, path
    std::vector<std::string> notes;                            // said on stderr, not failures
    std::optional<PipelineTrace> trace;                        // with --trace
    // What the decoding libraries printed while the worker read the file;
    // not part of the report.
    std::string diagnostics;
};

// The report of one file: text may span several lines (the trace); every form
// ends with a newline. Empty for a failed file in text form, whose error goes
// to stderr instead.
// With --trace a csv report has a last column `trace` holding the trace as
// JSON text.
std::string FormatReport(const FileResult& result, ReportFormat format, bool trace = false);
std::string CsvHeader(bool trace = false);

// The cells of a file's csv row, unquoted, in the header's order.
std::vector<std::string> CsvCells(const FileResult& result, bool trace = false);

// The json form's object of one file, with `trace` only when asked for.
nlohmann::ordered_json ReportObject(const FileResult& result, bool trace);

// "<path>: <message>" with control characters made visible, for stderr.
std::string ErrorLine(const std::string& path, const std::string& message);

// File names as printed in text: control characters become '?'.
std::string Printable(const std::string& text);

}  // namespace quorvel::tool

#endif
