// The quorvel tool's commands: `crop`, `review`, `eval` and `phantom`, and the command
// line that chooses between them.
#ifndef QUORVEL_TOOLS_CLI_COMMANDS_H
#define QUORVEL_TOOLS_CLI_COMMANDS_H

#include <string>
#include <vector>

#include "cli/borders.h"
#include "cli/eval.h"
#include "cli/report.h"
#include "io/image_io.h"
#include "phantom/phantom.h"
#include "worker/client.h"

namespace quorvel::tool {

// Exit statuses: every file succeeded, some file failed, the command line was wrong.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

struct CropOptions {
    std::vector<std::string> inputs;
    bool recursive = false;
    ReadOptions read;
    int bitDepth = 0;  // 0: from the file
    PolarityChoice polarity = PolarityChoice::Auto;
    ReportFormat format = ReportFormat::Text;
    OpenSides openSides = kDefaultOpenSides;      // where a border no line settled goes
    std::string cropOut, shutterOut, overlayOut;  // empty: not wanted
    bool shutterInImage = false;
    int previewSize = 1024;
    bool trace = false;
    bool force = false;
    unsigned jobs = 1;
    std::string corrections;   // a corrections file; empty: none
    unsigned maxSeconds = 60;  // CPU time of a file's decoding, in its worker
};

// quorvel review: the crop options that choose and read the inputs, and the
// directory the page is written to.
struct ReviewOptions {
    CropOptions crop;
    std::string out;
};

// quorvel eval: the crop options that choose, read and run the inputs (or,
// with `reports`, the json reports of crop to read instead), the truth and how
// to report the comparison.
struct EvalOptions {
    CropOptions crop;
    std::string truth;
    bool reports = false;
    int tolerance = kDefaultTolerance;  // pixels within which a border counts as right
    ReportFormat format = ReportFormat::Text;
    std::string chart;  // an SVG file to write; empty: none
    std::string title;  // the chart's title
    bool force = false;
};

// The `schema` of eval's json document.
constexpr const char* kEvalSchema = "quorvel-eval/1";

struct PhantomOptions {
    std::string output;
    Format format = Format::Png;
    phantom::Params params;
    std::optional<Polarity> polarity;  // empty: the format's usual one
    bool force = false;
    // With sweeps ("all" or names of phantom::SweepNames()), `output` is the
    // directory that gets one folder per sweep, its images and truth.json.
    std::vector<std::string> sweeps;
    int seeds = 4;
    unsigned jobs = 1;
};

int RunCrop(const CropOptions& options);
int RunPhantom(const PhantomOptions& options);
int RunReview(const ReviewOptions& options);
int RunEval(const EvalOptions& options);

// The worker every command decodes and writes through (worker/client.h),
// started on first use and ended at exit.
worker::Client& ToolWorker();
// The worker executable ToolWorker runs; empty: the one found beside the
// tool. Set by a test build before any command runs.
extern std::string toolWorkerPath;

// The request for one input of a crop or review run, without its outputs.
worker::Request DetectRequest(const std::string& path, const CropOptions& options);

// The report's fields of a worker's answer for the file: what was read, the
// rectangle with its rules and trace, the notes and the libraries' messages.
void TakeAnswer(const worker::Answer& answer, FileResult& result);

// Parses the arguments and runs the command; returns the exit status.
int RunCommandLine(int argc, char** argv);

}  // namespace quorvel::tool

#endif
