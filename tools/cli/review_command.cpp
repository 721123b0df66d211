// quorvel review: a static page over a batch, written into a directory. Each
// input gets a preview (the image alone; the page draws the rectangle and the
// candidate lines itself, so that they can be moved) and a row of results.js,
// a script assigning the results to a global, because a page opened from disk
// may not fetch a JSON file. report.csv beside it is crop's csv report of the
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

std::string PreviewName(std::size_t index, const char* suffix = ".png") {
    std::string number = std::to_string(index + 1);
    if (number.size() < 6) number.insert(0, 6 - number.size(), '0');
    return "previews/" + number + suffix;
}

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

// A review replaced with --force keeps only the previews this run wrote: those
// of an earlier, larger batch, or of files that now fail, would stay behind
// unreferenced. Only regular files of the tool's own name form are touched,
// in a folder that is no link (EnsureOwnDirectory checked it).
void RemoveStalePreviews(const std::filesystem::path& previews, const std::set<std::string>& written) {
    std::error_code error;
    for (std::filesystem::directory_iterator it(previews, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        const bool ours = name.find_first_not_of("0123456789") == 6 &&
                          ((name.size() == 10 && name.compare(6, 4, ".png") == 0) ||
                           (name.size() == 16 && name.compare(6, 10, ".small.png") == 0));
        // The entry itself, never what a link there points to.
        if (ours && written.count("previews/" + name) == 0 &&
            it->symlink_status(error).type() == std::filesystem::file_type::regular)
            std::filesystem::remove(it->path(), error);
    }
}

}  // namespace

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

std::string ResultsScript(const json& review) {
    std::string script =
        "// The results of one quorvel review run, read by review.js.\nwindow.QUORVEL_REVIEW = JSON.parse('";
    for (char c : ScriptSafeJson(review)) {
        if (c == '\\' || c == '\'') script += '\\';
        script += c;
    }
    return script + "');\n";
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
                         {"files", std::move(rows)},
                         {"skipped", std::move(skippedRows)}};
    const std::string script = ResultsScript(review);
    try {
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
        RemoveStalePreviews(out / "previews", previews);

    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char summary[160];
    std::snprintf(summary, sizeof summary, "quorvel: %zu file%s: %zu done, %zu failed, %.1f s\n", inputs.size(),
                  inputs.size() == 1 ? "" : "s", inputs.size() - failed, failed, seconds);
    Print(stderr, summary);
    Print(stdout, Printable((out / "index.html").string()) + "\n");
    return failed == 0 ? kExitOk : kExitFailed;
}

}  // namespace quorvel::tool
