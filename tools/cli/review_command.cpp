// quorvel review: a static page over a batch, written into a directory. Each
// input gets a preview (the image alone; the page draws the rectangle and the
// candidate lines itself, so that they can be moved), an entry in the columns
// of results.js (what the overview needs of every file) and its whole report
// with the trace in one of the scripts in details/ (read when its detail view
// opens): scripts assigning to globals, because a page opened from disk may
// not fetch a JSON file. report.csv beside them is crop's csv report of the
// same run, for the page to offer as a download.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "cli/batch.h"
#include "cli/commands.h"
#include "cli/corrections.h"
#include "cli/inputs.h"
#include "cli/json_text.h"
#include "cli/outputs.h"
#include "cli/overlay.h"
#include "cli/review.h"
#include "cli/review_assets.h"
#include "quorvel.h"

namespace quorvel::tool {
namespace {

using json = nlohmann::ordered_json;

struct ReviewRow {
    FileResult result;
    json extra;  // what the page needs beyond the report
};

void Print(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

// The longest side of the small previews on the overview's cards: decoding a
// large preview for every card scrolled past would cost the browser far more
// time and memory than the cards are worth.
constexpr std::int32_t kThumbSize = 192;

std::string Numbered(std::size_t number) {
    std::string text = std::to_string(number);
    if (text.size() < 6) text.insert(0, 6 - text.size(), '0');
    return text;
}

// The page derives these names from a file's place in the batch (see
// review.h); they are given in the details too.
std::string PreviewName(std::size_t index, const char* suffix = ".png") {
    return "previews/" + Numbered(index + 1) + suffix;
}

std::string DetailsName(std::size_t chunk) { return "details/" + Numbered(chunk) + ".js"; }

std::string Now() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

void WriteBytes(const std::string& path, const OutputPolicy& policy, const void* data, std::size_t size) {
    WriteAtomically(path, policy, [&](const std::string& temp) {
        std::ofstream out(temp, std::ios::binary);
        out.write(static_cast<const char*>(data), std::streamsize(size));
        out.close();
        if (!out) throw InputError("cannot write " + temp);
    });
}

// A review replaced with --force keeps only the previews and details this run
// wrote: those of an earlier, larger batch, or of files that now fail, would
// stay behind unreferenced. Only regular files of the tool's own name forms
// (six digits and one of `suffixes`) are touched, in a folder that is no link
// (EnsureOwnDirectory checked it).
void RemoveStale(const std::filesystem::path& folder, const std::set<std::string>& written,
                 std::initializer_list<const char*> suffixes) {
    const std::string prefix = folder.filename().string() + "/";
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        bool ours = false;
        for (const char* suffix : suffixes)
            ours =
                ours || (name.find_first_not_of("0123456789") == 6 && name.compare(6, std::string::npos, suffix) == 0);
        // The entry itself, never what a link there points to.
        if (ours && written.count(prefix + name) == 0 &&
            it->symlink_status(error).type() == std::filesystem::file_type::regular)
            std::filesystem::remove(it->path(), error);
    }
}

// The first letter of each border's rule (line, edge, inset, hand), in the
// order left, top, right, bottom; null for a file with no rectangle.
json RuleLetters(const json& rule) {
    if (!rule.is_object()) return nullptr;
    std::string letters;
    for (const char* side : {"left", "top", "right", "bottom"}) letters += rule.at(side).get<std::string>().at(0);
    return letters;
}

// found as bits: 1 left, 2 top, 4 right, 8 bottom; null for a file with no
// rectangle.
json FoundBits(const json& found) {
    if (!found.is_object()) return nullptr;
    int bits = 0, bit = 1;
    for (const char* side : {"left", "top", "right", "bottom"}) {
        if (found.at(side).get<bool>()) bits |= bit;
        bit <<= 1;
    }
    return bits;
}

}  // namespace

std::string SelectionDigest(const json& trace) {
    if (!trace.is_object() || !trace.value("completed", false)) return std::string();
    const json& candidates = trace.at("candidates");
    std::string digest;
    for (const json& c : candidates) digest += c.at("band").get<std::string>().at(0);
    const auto same = [](const json& a, const json& b) {
        return a.at("angle") == b.at("angle") && a.at("distance") == b.at("distance") &&
               a.at("position") == b.at("position");
    };
    for (const json& pass : trace.at("passes")) {
        digest += '/';
        digest += pass.at("border").get<std::string>().at(0);
        // A pass's steps are the candidates of its band in list order: each is
        // the next candidate equal to it, so that equal ones stay apart.
        std::size_t from = 0;
        bool first = true;
        for (const json& step : pass.at("steps")) {
            if (!first) digest += ',';
            first = false;
            std::size_t at = candidates.size();
            for (std::size_t i = from; i < candidates.size(); ++i) {
                if (same(candidates[i], step)) {
                    at = i;
                    from = i + 1;
                    break;
                }
            }
            digest += at < candidates.size() ? std::to_string(at) : std::string("?");
            if (step.at("won").get<bool>()) digest += '+';
        }
    }
    return digest;
}

json OverviewColumns(const json& rows) {
    json columns = json::object();
    for (const char* name : {"file", "canonical", "status", "error", "width", "height", "left", "top", "right",
                             "bottom", "found", "rule", "selection"})
        columns[name] = json::array();
    for (const json& row : rows) {
        columns["file"].push_back(row.at("file"));
        columns["canonical"].push_back(row.at("review").value("canonical", json()));
        for (const char* name : {"status", "error", "width", "height", "left", "top", "right", "bottom"})
            columns[name].push_back(row.at(name));
        columns["found"].push_back(FoundBits(row.at("found")));
        columns["rule"].push_back(RuleLetters(row.at("rule")));
        columns["selection"].push_back(SelectionDigest(row.value("trace", json())));
    }
    return columns;
}

std::string ScriptSafeJson(const json& value) {
    // ASCII only, so U+2028 and U+2029 (line ends to a script) arrive escaped;
    // <, > and & escaped too, so that nothing in a file name can close or open
    // a tag wherever the text ends up. Outside strings JSON has none of them.
    const std::string text = JsonText(value, true);
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '<':
                out += "\\u003c";
                break;
            case '>':
                out += "\\u003e";
                break;
            case '&':
                out += "\\u0026";
                break;
            default:
                out += c;
        }
    }
    return out;
}

namespace {

// The JSON text of `value` in a string literal for JSON.parse.
void AppendParsed(std::string& script, const json& value) {
    script += "JSON.parse('";
    for (char c : ScriptSafeJson(value)) {
        if (c == '\\' || c == '\'') script += '\\';
        script += c;
    }
    script += "')";
}

}  // namespace

std::string ResultsScript(const json& review) {
    std::string script = "// The results of one quorvel review run, read by review.js.\nwindow.QUORVEL_REVIEW = ";
    AppendParsed(script, review);
    return script + ";\n";
}

std::string DetailsScript(std::size_t chunk, const json& rows) {
    std::string script =
        "// Reports of one quorvel review run, read by review.js when a detail view opens.\n"
        "if (window.QUORVEL_REVIEW_DETAILS) window.QUORVEL_REVIEW_DETAILS(" +
        std::to_string(chunk) + ", ";
    AppendParsed(script, rows);
    return script + ");\n";
}

int RunReview(const ReviewOptions& options) {
    const auto start = std::chrono::steady_clock::now();
    CropOptions detect = options.crop;
    detect.trace = true;  // the page shows the candidate lines
    PrepareOutputs();
    std::vector<SkippedFile> skipped;
    std::vector<InputFile> inputs = CollectInputs(detect.inputs, detect.recursive, detect.read, &skipped);
    if (inputs.empty()) {
        Print(stderr, "quorvel: no image files found in the inputs\n");
        return kExitFailed;
    }

    OutputPolicy policy;
    policy.force = detect.force;
    for (const InputFile& input : inputs) {
        FileId id;
        if (FileIdOf(input.path, id)) policy.inputs.insert(id);
    }
    const std::filesystem::path out(options.out);
    try {
        EnsureDirectory(out.string());
        EnsureOwnDirectory((out / "previews").string());
        EnsureOwnDirectory((out / "details").string());
        for (const char* name : {"index.html", "results.js", "report.csv"})
            CheckOutputFree((out / name).string(), policy);
    } catch (const InputError& e) {
        Print(stderr, std::string("quorvel: ") + Printable(e.what()) + "\n");
        return kExitFailed;
    }

    Progress progress(inputs.size(), isatty(STDERR_FILENO) != 0);
    json rows = json::array();
    std::string csv = CsvHeader();
    std::set<std::string> previews;
    std::size_t failed = 0;
    RunOrdered<ReviewRow>(
        inputs.size(), detect.jobs,
        [&](std::size_t i) {
            ReviewRow row;
            FileResult& result = row.result;
            result.path = inputs[i].path;
            row.extra = {{"index", i}, {"canonical", CanonicalPath(result.path)}};
            if (!inputs[i].error.empty()) {
                result.error = inputs[i].error;
                return row;
            }
            try {
                // The preview for the detail view and a small one for the
                // overview's cards, from one decoding.
                const std::string preview = PreviewName(i);
                const std::string thumb = PreviewName(i, ".small.png");
                PreviewSize size{0, 0};
                WriteAtomically((out / preview).string(), policy, [&](const std::string& temp) {
                    WriteAtomically((out / thumb).string(), policy, [&](const std::string& thumbTemp) {
                        worker::Request request = DetectRequest(result.path, detect);
                        request.outputs.push_back({worker::OutputKind::Preview, temp});
                        request.outputs.push_back({worker::OutputKind::Preview, thumbTemp, kThumbSize});
                        const worker::Answer answer = ToolWorker().Run(request);
                        TakeAnswer(answer, result);
                        if (!answer.ok) throw InputError(answer.error);
                        size = {answer.outputs.at(0).width, answer.outputs.at(0).height};
                    });
                });
                row.extra["thumb"] = thumb;
                row.extra["preview"] = preview;
                row.extra["preview_width"] = size.width;
                row.extra["preview_height"] = size.height;
                result.ok = true;
            } catch (const std::bad_alloc&) {
                result.error = "out of memory";
            } catch (const std::exception& e) {
                result.error = e.what();
            }
            return row;
        },
        [&](std::size_t, const ReviewRow& row) {
            csv += FormatReport(row.result, ReportFormat::Csv);
            json item = ReportObject(row.result, true);
            item["review"] = row.extra;
            if (row.extra.contains("preview")) {
                previews.insert(row.extra["preview"].get<std::string>());
                previews.insert(row.extra["thumb"].get<std::string>());
            }
            rows.push_back(std::move(item));
            if (!row.result.diagnostics.empty()) {
                progress.Clear();
                Print(stderr, row.result.diagnostics);
            }
            if (!row.result.ok) {
                ++failed;
                progress.Clear();
                Print(stderr, "quorvel: " + ErrorLine(row.result.path, row.result.error) + "\n");
            }
        },
        [&](std::size_t done) { progress.Update(done); });
    progress.Clear();

    const std::string canonicalOut = CanonicalPath(options.out);
    json skippedRows = json::array();
    for (const SkippedFile& s : skipped) skippedRows.push_back({{"file", s.path}, {"reason", s.reason}});
    const json review = {{"tool", "quorvel " QUORVEL_VERSION_STRING},
                         {"created", Now()},
                         {"directory", canonicalOut.empty() ? options.out : canonicalOut},
                         {"csv", "report.csv"},
                         {"count", rows.size()},
                         {"details_chunk", kDetailsChunk},
                         {"columns", OverviewColumns(rows)},
                         {"skipped", std::move(skippedRows)}};
    std::set<std::string> details;
    try {
        // The details before the overview that leads to them.
        for (std::size_t chunk = 0; chunk * kDetailsChunk < rows.size(); ++chunk) {
            const auto from = rows.begin() + std::ptrdiff_t(chunk * kDetailsChunk);
            const auto to = rows.begin() + std::ptrdiff_t(std::min(rows.size(), (chunk + 1) * kDetailsChunk));
            const std::string text = DetailsScript(chunk, json(std::vector<json>(from, to)));
            WriteBytes((out / DetailsName(chunk)).string(), policy, text.data(), text.size());
            details.insert(DetailsName(chunk));
        }
        const std::string script = ResultsScript(review);
        WriteBytes((out / "results.js").string(), policy, script.data(), script.size());
        WriteBytes((out / "report.csv").string(), policy, csv.data(), csv.size());
        for (std::size_t i = 0; i < kReviewAssetCount; ++i) {
            // The page's own files are the tool's; a newer tool replaces them.
            OutputPolicy own = policy;
            own.force = true;
            WriteBytes((out / kReviewAssets[i].name).string(), own, kReviewAssets[i].data, kReviewAssets[i].size);
        }
    } catch (const InputError& e) {
        Print(stderr, std::string("quorvel: ") + Printable(e.what()) + "\n");
        return kExitFailed;
    }
    struct stat st {};
    if (policy.force && lstat((out / "previews").c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        RemoveStale(out / "previews", previews, {".png", ".small.png"});
    if (policy.force && lstat((out / "details").c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        RemoveStale(out / "details", details, {".js"});

    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char summary[160];
    std::snprintf(summary, sizeof summary, "quorvel: %zu file%s: %zu done, %zu failed, %.1f s\n", inputs.size(),
                  inputs.size() == 1 ? "" : "s", inputs.size() - failed, failed, seconds);
    Print(stderr, summary);
    Print(stdout, Printable((out / "index.html").string()) + "\n");
    return failed == 0 ? kExitOk : kExitFailed;
}

}  // namespace quorvel::tool
