// The command line of the quorvel tool, through CLI11.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>

#include <CLI/CLI.hpp>

#include "cli/commands.h"
#include "phantom/sweeps.h"
#include "quorvel.h"
#include "worker/client.h"

namespace quorvel::tool {
namespace {

// "WIDTHxHEIGHT" with both at least 1.
bool ParseSize(const std::string& text, std::int32_t& width, std::int32_t& height) {
    // The split is at the first x. In "10x20x30" the height part is then "20x30", whose inner x
    // fails the digit test, so a second separator is refused without a check of its own.
    const std::size_t x = text.find_first_of("xX");
    if (x == std::string::npos || x == 0 || x + 1 == text.size()) return false;
    // Nine digits at most keep the value at 999999999, below the 32-bit maximum of 2147483647, so
    // neither stol nor the narrowing can overflow. The digit test also refuses signs and spaces,
    // which stol would accept. The lambda takes unsigned char because isdigit is undefined for
    // negative values.
    const auto number = [](const std::string& digits, std::int32_t& out) {
        if (digits.empty() || digits.size() > 9 ||
            !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
            return false;
        out = std::int32_t(std::stol(digits));
        return out >= 1;
    };
    // The width is stored before the height is looked at, so after a false return the outputs may
    // hold a half-read size. For "640x0" the width is 640 and the result is false.
    return number(text.substr(0, x), width) && number(text.substr(x + 1), height);
}

// "A,B,C,D": four finite numbers.
bool ParseFour(const std::string& text, double out[4]) {
    // Items are split at commas and counted in n, which also is the next free slot of `out`.
    // "1,2,3" ends with n at 3 and is refused by the final comparison.
    std::istringstream in(text);
    std::string item;
    int n = 0;
    while (std::getline(in, item, ',')) {
        // A fifth item has to be refused before it is stored, because `out` has room for four.
        if (n == 4) return false;
        char* end = nullptr;
        const double v = std::strtod(item.c_str(), &end);
        // An empty item needs its own test: strtod reads nothing from it and leaves `end` on the
        // terminator, so "1,,3,4" would otherwise count as having a 0. Text left over, as in
        // "12px", stops `end` at the p. The last test refuses "inf", "nan" and numbers too large
        // for a double, all of which strtod takes.
        if (item.empty() || *end != '\0' || !std::isfinite(v)) return false;
        out[n++] = v;
    }
    return n == 4;
}

// CLI11 takes an empty string from a validator as acceptance and any other as the error to print.
// The parsed size is dropped here; the option stays text and is parsed again once the command
// runs, so both places share ParseSize and its rules.
const CLI::Validator kSize(
    [](std::string& text) {
        std::int32_t w = 0, h = 0;
        return ParseSize(text, w, h) ? std::string() : "expected WIDTHxHEIGHT, for example 2048x2500";
    },
    "");

// Works as kSize does: only the verdict matters, and the runner of the phantom command calls
// ParseFour again for the values.
const CLI::Validator kFour(
    [](std::string& text) {
        double v[4];
        return ParseFour(text, v) ? std::string() : "expected four numbers LEFT,RIGHT,TOP,BOTTOM";
    },
    "");

const char* const kCropExample = R"(
Each INPUT is a file or a directory (its image files; with -r also those of its
subdirectories). Formats are recognised by content: DICOM, PNG, TIFF, PGM, and
raw little-endian 16-bit samples with --raw. The rectangle is in the input's
pixels: the crop keeps columns left..right-1 and rows top..bottom-1. Each
border is followed by its rule: "line" (a detected blade line), "edge" (no
line: the border is on the image edge, the default --open-sides keep, so that
nothing is cut where no blade was seen) or "inset" (no line, and --open-sides
inset kept the library's default, 60 pixels inside the edge).

Polarity: the detector needs samples that grow with exposure. "display" inverts
them within the bit depth first; "auto" takes DICOM from Pixel Intensity
Relationship Sign or else Photometric Interpretation (MONOCHROME1: exposure),
TIFF from its photometric tag (MinIsWhite: exposure), PNG and PGM as display
and raw samples as exposure.

Outputs are named after the input: DIR/NAME for --crop-out, DIR/STEM.gsps.dcm
(or STEM.shutter.dcm with --shutter-in-image) for --shutter-out and
DIR/STEM.overlay.png for --overlay. An existing file is replaced only with
--force, and an input never.

Limits: each file is decoded in a worker process of its own, so a decoder that
crashes fails that file alone. Images above --max-pixels (default 64000000: the
largest flat panels give 18.5 million, stitched long-length images 60 million)
are refused before decoding, and so are files whose decoding would need more than
--max-memory MiB (default 2048) or whose header declares more than they hold; a
decoder that runs longer than --max-seconds of CPU time (default 60) is stopped.
A file's outputs are written all together or not at all.

Exit status: 0 when every file succeeded, 1 when any failed, 2 for a usage error.

Example:
  $ quorvel phantom wrist.png
  wrist.png: 1200 x 1000, 12-bit PNG, polarity display, field left 200, right 1000, top 150, bottom 850
  $ quorvel crop --overlay previews wrist.png
  wrist.png: left 198 (line), right 1000 (line), top 150 (line), bottom 850 (line) (802 x 700 of 1200 x 1000, 12-bit PNG, polarity display: PNG)
  quorvel: 1 file: 1 done, 0 failed, 0.1 s
  $ quorvel crop -r --format csv --crop-out cropped scans/ > fields.csv
)";

const char* const kReviewExample = R"(
Writes DIR/index.html, which needs no server and no network: open it from disk
in a browser. It shows every input with its rectangle, each border marked as
found (a detected line) or default (the inset the detector falls back to),
filters and sorts them, and in the view of one input the candidate lines and
which selection pass chose each border. Borders can be dragged or moved with
the arrow keys; "Export corrections" saves a JSON file that crop reads with
--corrections. Also written: DIR/results.js (what the overview shows of every
input), DIR/details/ (every input's report, with the trace), DIR/previews/
(two PNGs per input), DIR/report.csv, DIR/review.js and DIR/review.css.

Example:
  $ quorvel review -r scans/ --out review
  $ chromium review/index.html      # correct, then export corrections.json
  $ quorvel crop -r --corrections corrections.json --crop-out cropped scans/
)";

const char* const kPhantomExample = R"(
The format follows the OUTPUT's extension: .png, .tif or .tiff, .pgm, .dcm or
.raw. Samples grow with exposure in the generator; PNG and PGM files store the
display rendition (inverted), TIFF (MinIsWhite), DICOM (MONOCHROME1) and raw
files the samples as generated, unless --polarity says otherwise. The default
field lies one sixth of the width in from the left and right and 15 % of the
height in from the top and bottom.

Example:
  $ quorvel phantom --size 1600x1200 --bit-depth 14 --field 300,1350,200,1000 --tilt 0,2,-1.5,0 knee.dcm
  knee.dcm: 1600 x 1200, 14-bit DICOM, polarity exposure, field left 300, right 1350, top 200, bottom 1000
  $ quorvel crop knee.dcm
  knee.dcm: left 300 (line), right 1326 (line), top 224 (line), bottom 998 (line) (1026 x 774 of 1600 x 1200, 14-bit DICOM, polarity exposure: MONOCHROME1)
)";

const char* const kEvalExample = R"(
Compares each input's rectangle with a truth: a mapping of file names to
left, top, right and bottom (with optional open_sides, group, pixel_spacing;
quorvel phantom --sweep writes one), the corrections the review page exports,
or the labelled radiographs' NAME.json files (a directory of them: without
INPUT, their NAME.raw files are run). With --reports, each INPUT is a json
report of quorvel crop instead of an image.

The signed error of a border is positive where the border lies inside the true
field (field cut away) and negative outside it (shadow kept), in pixels and, with
a pixel spacing, in mm. A border a line settled is found-right within
--tolerance pixels (default 10) and found-wrong beyond it; one no line settled is
default-blade where the truth has a blade and default-open where it has none. A
rectangle is right when all four borders are within the tolerance; IoU compares
the kept areas. Files without truth and truth entries without a file are listed,
never dropped.

Exit status: 0 when every file was scored or listed, 1 when a file failed or a
truth entry could not be used, 2 for a usage error or a truth file it cannot
read.

Example:
  $ quorvel phantom --sweep noise sweeps
  $ quorvel eval --truth sweeps/noise/truth.json --chart noise.svg sweeps/noise
  $ quorvel eval --truth ../shared/data/radiographs --open-sides inset
)";

// The case of the extension is ignored, so "KNEE.DCM" gives Dicom. A name without an extension, or
// one such as ".png" that the filesystem library counts as a bare name, gives nullopt, which the
// phantom command turns into a usage error.
std::optional<Format> FormatForExtension(const std::string& path) {
    std::string ext = std::filesystem::path(path).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (ext == ".png") return Format::Png;
    if (ext == ".tif" || ext == ".tiff") return Format::Tiff;
    if (ext == ".pgm") return Format::Pgm;
    if (ext == ".dcm") return Format::Dicom;
    if (ext == ".raw") return Format::Raw;
    return std::nullopt;
}

// The options crop, review and eval share to choose, read and interpret the
// inputs, held as text until the command line is parsed.
struct InputArguments {
    // Empty means that --raw was not given, and ApplyInputOptions then leaves the raw width and
    // height as they were.
    std::string raw;
    std::string polarity = "auto";
    // The default goes through its option word so that it follows kDefaultOpenSides.
    // ApplyInputOptions turns the word back: Edge becomes "keep" here and Edge again there.
    std::string openSides = OpenSidesName(kDefaultOpenSides);
    // -1 stands for an option not given. The check on --frame refuses negative numbers, so a user
    // cannot type this value.
    int frame = -1;
    // The constant is in bytes and the option in MiB, hence the shift by 20 bits down here and up
    // again in ApplyInputOptions.
    std::uint64_t maxMemoryMiB = kDefaultMaxMemory >> 20;
};

// CLI11 keeps references to the fields bound here and writes them while it parses, so `target` and
// `arguments` must live until parsing is over and must not move. Each command therefore passes
// parts of its shared State. Options with a direct numeric field go to `target`; those that need
// converting wait in `arguments` for ApplyInputOptions.
void AddInputOptions(CLI::App* command, CropOptions& target, InputArguments& arguments, bool inputsRequired) {
    CLI::Option* inputs = command->add_option("INPUT", target.inputs, "Image files or directories")->type_name("");
    // The eval command passes false, since a truth directory can supply the files to run; crop and
    // review cannot do without an input.
    if (inputsRequired) inputs->required();
    command->add_flag("-r,--recursive", target.recursive, "Walk directories recursively");
    command
        ->add_option("--raw", arguments.raw, "Read files without a known signature as raw little-endian 16-bit samples")
        ->check(kSize)
        ->type_name("WxH");
    command->add_option("--bit-depth", target.bitDepth, "Significant bits per sample, instead of the file's")
        ->check(CLI::Range(1, 16))
        ->type_name("N");
    command->add_option("--polarity", arguments.polarity, "How samples relate to exposure (default auto)")
        ->check(CLI::IsMember({"auto", "exposure", "display"}))
        ->type_name("MODE");
    command->add_option("--frame", arguments.frame, "Frame (or TIFF page) of a multi-frame file, from 0")
        ->check(CLI::NonNegativeNumber)
        ->type_name("N");
    // The word is held as text and checked against the two names, which have to stay the ones
    // OpenSidesName returns, because the default is written with that function.
    command
        ->add_option("--open-sides", arguments.openSides,
                     "Where a border no blade line settled goes: the image edge (keep, the default) or the "
                     "library's inset, 60 pixels in (inset)")
        ->check(CLI::IsMember({"inset", "keep"}))
        ->type_name("RULE");
    command
        ->add_option("--max-pixels", target.read.maxPixels,
                     "Refuse images of more pixels (default 64000000: the largest detectors and stitched "
                     "long-length images fit)")
        ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{1} << 32))
        ->type_name("N");
    // The upper bound also keeps the later conversion to bytes in range: 2^24 MiB shifted by 20
    // bits is 2^44, well inside 64 bits.
    command
        ->add_option("--max-memory", arguments.maxMemoryMiB, "Memory a file's decoding may use, in MiB (default 2048)")
        ->check(CLI::Range(std::uint64_t{16}, std::uint64_t{1} << 24))
        ->type_name("MIB");
    command->add_option("--max-seconds", target.maxSeconds, "CPU seconds a file's decoding may take (default 60)")
        ->check(CLI::Range(1u, 86400u))
        ->type_name("N");
}

// Meant to run after the parse, from a command's runner; before it, `arguments` holds just the
// defaults. The result of ParseSize can be ignored because kSize has already accepted the same
// text.
void ApplyInputOptions(const InputArguments& arguments, CropOptions& target) {
    if (!arguments.raw.empty()) ParseSize(arguments.raw, target.read.rawWidth, target.read.rawHeight);
    target.read.frame = arguments.frame;
    target.read.maxMemory = arguments.maxMemoryMiB << 20;
    // Any word but the two tested becomes Auto. The check on --polarity lets just "auto" through
    // besides them, so a new mode has to be added both there and here.
    target.polarity = arguments.polarity == "exposure"  ? PolarityChoice::Exposure
                      : arguments.polarity == "display" ? PolarityChoice::Display
                                                        : PolarityChoice::Auto;
    target.openSides = arguments.openSides == "keep" ? OpenSides::Edge : OpenSides::Inset;
}

// CLI11 leaves a bound variable alone when its option is absent, so the caller has to put the
// processor count into `jobs` beforehand; that value is the default the help text speaks of.
void AddJobsOption(CLI::App* command, unsigned& jobs) {
    command->add_option("-j,--jobs", jobs, "Files processed in parallel (default: the number of cores it may run on)")
        ->check(CLI::Range(1u, 1024u))
        ->type_name("N");
}

// Shared by crop and review, which write previews. The eval command has a --force of its own for
// its chart and calls AddJobsOption directly, so adding this to it would define both options
// twice.
void AddRunOptions(CLI::App* command, CropOptions& target) {
    command->add_option("--preview-size", target.previewSize, "Longest side of the previews (default 1024)")
        ->check(CLI::Range(16, 16384))
        ->type_name("N");
    command->add_flag("--force", target.force, "Replace existing output files (never an input)");
    AddJobsOption(command, target.jobs);
}

// Text is the fallback for any other word, which AddFormatOption's check limits to "text" itself.
ReportFormat ReportFormatOf(const std::string& name) {
    return name == "json" ? ReportFormat::Json : name == "csv" ? ReportFormat::Csv : ReportFormat::Text;
}

void AddFormatOption(CLI::App* command, std::string& format) {
    command->add_option("--format", format, "Report format (default text)")
        ->check(CLI::IsMember({"text", "json", "csv"}))
        ->type_name("FORMAT");
}

// Each command adds its options to the parser and returns what runs it once
// the command line is parsed; the state lives in the runner.
using Runner = std::function<int()>;

// The three steps of every Add function are: make the State, bind the options to it, return a
// lambda that converts and runs. The State is on the heap because the bindings outlive this call;
// the lambda's shared_ptr keeps it alive, so the returned runner must be held until the parse has
// finished.
Runner AddCropCommand(CLI::App& app, unsigned jobs) {
    struct State {
        CropOptions options;
        InputArguments arguments;
        std::string format = "text";
    };
    auto state = std::make_shared<State>();
    // This has to be a reference. With a copy, CLI11 would fill an object that the runner never
    // looks at.
    CropOptions& crop = state->options;
    crop.jobs = jobs;
    CLI::App* command = app.add_subcommand("crop", "Detect the crop rectangle of each input file");
    AddInputOptions(command, crop, state->arguments, true);
    AddFormatOption(command, state->format);
    command->add_option("--crop-out", crop.cropOut, "Write each cropped image, in the input's format, to DIR")
        ->type_name("DIR");
    // The option's pointer is kept for the needs() call below, which makes CLI11 refuse
    // --shutter-in-image when --shutter-out is absent.
    auto* shutterOut = command
                           ->add_option("--shutter-out", crop.shutterOut,
                                        "Write a presentation state with the rectangle as a Display Shutter (DICOM)")
                           ->type_name("DIR");
    command
        ->add_flag("--shutter-in-image", crop.shutterInImage,
                   "With --shutter-out: a copy of the image carrying the shutter instead")
        ->needs(shutterOut);
    command->add_option("--overlay", crop.overlayOut, "Write a PNG preview with the rectangle to DIR")
        ->type_name("DIR");
    command->add_flag("--trace", crop.trace,
                      "Report the threshold, the candidate lines and each pass's decision; draw the lines "
                      "on the previews");
    command
        ->add_option("--corrections", crop.corrections,
                     "Use the rectangles of this file (exported by the review page) for the files it names")
        ->type_name("FILE");
    AddRunOptions(command, crop);
    command->footer(kCropExample);
    // The conversions are put off to this lambda because nothing has been parsed while the command
    // is being set up; done outside it they would see the defaults.
    return [state] {
        ApplyInputOptions(state->arguments, state->options);
        state->options.format = ReportFormatOf(state->format);
        return RunCrop(state->options);
    };
}

// The crop options sit inside ReviewOptions, so the input and run options are bound to
// `options.crop` and the runner converts into the same member. The command has no report format to
// choose and so no conversion for one.
Runner AddReviewCommand(CLI::App& app, unsigned jobs) {
    struct State {
        ReviewOptions options;
        InputArguments arguments;
    };
    auto state = std::make_shared<State>();
    state->options.crop.jobs = jobs;
    CLI::App* command = app.add_subcommand(
        "review", "Write a page that shows each input with its rectangle, for checking and correcting");
    AddInputOptions(command, state->options.crop, state->arguments, true);
    command->add_option("--out", state->options.out, "The directory to write the page into")
        ->required()
        ->type_name("DIR");
    AddRunOptions(command, state->options.crop);
    command->footer(kReviewExample);
    return [state] {
        ApplyInputOptions(state->arguments, state->options.crop);
        return RunReview(state->options);
    };
}

// Both EvalOptions and the CropOptions inside it have a `format` and a `force`. The options here
// set the outer ones; the inner ones keep their defaults as far as this command line is concerned.
Runner AddEvalCommand(CLI::App& app, unsigned jobs) {
    struct State {
        EvalOptions options;
        InputArguments arguments;
        std::string format = "text";
    };
    auto state = std::make_shared<State>();
    EvalOptions& eval = state->options;
    eval.crop.jobs = jobs;
    CLI::App* command =
        app.add_subcommand("eval", "Compare the rectangles of a batch with a truth: errors, hit rates, IoU");
    // INPUT is optional for this command alone.
    AddInputOptions(command, eval.crop, state->arguments, false);
    command
        ->add_option("--truth", eval.truth,
                     "The truth: a mapping file, exported corrections, or labelled NAME.json files (a file or "
                     "their directory)")
        ->required()
        ->type_name("PATH");
    command->add_flag("--reports", eval.reports, "Each INPUT is a json report of quorvel crop, not an image");
    // Zero is allowed and demands an exact match of the borders, as the tolerance is the distance
    // in pixels that still counts as right.
    command->add_option("--tolerance", eval.tolerance, "Pixels within which a border is right (default 10)")
        ->check(CLI::Range(0, 100000))
        ->type_name("PX");
    AddFormatOption(command, state->format);
    command->add_option("--chart", eval.chart, "Write an SVG chart of the error and IoU distributions")
        ->type_name("FILE");
    command->add_option("--title", eval.title, "The chart's title")->type_name("TEXT");
    command->add_flag("--force", eval.force, "Replace an existing chart");
    AddJobsOption(command, eval.crop.jobs);
    command->footer(kEvalExample);
    return [state] {
        ApplyInputOptions(state->arguments, state->options.crop);
        state->options.format = ReportFormatOf(state->format);
        return RunEval(state->options);
    };
}

Runner AddPhantomCommand(CLI::App& app, unsigned jobs) {
    struct State {
        PhantomOptions options;
        // Just the size has default text. For the others an empty string means the option was not
        // given, and the runner tests for that before it parses them.
        std::string size = "1200x1000", field, tilt, polarity, sweeps;
        bool noAnatomy = false;
    };
    auto state = std::make_shared<State>();
    PhantomOptions& phantom = state->options;
    phantom.jobs = jobs;
    CLI::App* command = app.add_subcommand("phantom", "Write a synthetic collimated radiograph");
    command
        ->add_option("OUTPUT", phantom.output,
                     "The file to write (.png, .tif, .tiff, .pgm, .dcm, .raw); with --sweep, a directory")
        ->required()
        ->type_name("");
    command->add_option("--size", state->size, "Image size (default 1200x1000)")->check(kSize)->type_name("WxH");
    command->add_option("--bit-depth", phantom.params.bitDepth, "Bits per sample (default 12)")
        ->check(CLI::Range(1, 16))
        ->type_name("N");
    command->add_option("--field", state->field, "Field edges in pixels: left, right, top, bottom")
        ->check(kFour)
        ->type_name("L,R,T,B");
    command->add_option("--tilt", state->tilt, "Tilt of each blade in degrees: left, right, top, bottom")
        ->check(kFour)
        ->type_name("L,R,T,B");
    command->add_option("--noise", phantom.params.noise, "Noise as a fraction of full scale (default 0.02)")
        ->check(CLI::Range(0.0, 1.0))
        ->type_name("F");
    command
        ->add_option("--shadow", phantom.params.shadowLevel,
                     "Mean of the blade shadow, fraction of full scale (default 0.08)")
        ->check(CLI::Range(0.0, 1.0))
        ->type_name("F");
    command
        ->add_option("--mask", phantom.params.maskLevel,
                     "Set the samples outside the field to this fraction of full scale")
        ->check(CLI::Range(0.0, 1.0))
        ->type_name("F");
    command->add_option("--clutter", phantom.params.clutter, "Straight bars (implants, cast edges) inside the field")
        ->check(CLI::Range(0, 64))
        ->type_name("N");
    command->add_flag("--no-anatomy", state->noAnatomy, "Leave the field without anatomy-like content");
    command->add_option("--seed", phantom.params.seed, "Seed of the noise (default 1)")->type_name("N");
    command->add_option("--polarity", state->polarity, "Store exposure samples or the display rendition")
        ->check(CLI::IsMember({"exposure", "display"}))
        ->type_name("MODE");
    // The help takes its names from SweepNames(), the list the validator below and the runner use
    // as well, so a new sweep shows up in all three without a change here.
    std::string sweepHelp =
        "Write labelled sets into the directory OUTPUT, one condition varied at a time: all, "
        "or a comma-separated list of";
    for (const std::string& name : phantom::SweepNames()) sweepHelp += " " + name;
    command->add_option("--sweep", state->sweeps, sweepHelp)
        ->check(CLI::Validator(
            [](std::string& list) {
                // SweepNames() is asked again inside the lambda, so the validator holds no
                // reference to anything local to this function.
                const auto& names = phantom::SweepNames();
                std::istringstream in(list);
                std::string name;
                int n = 0;
                while (std::getline(in, name, ',')) {
                    // Counting the items catches an empty list, for which the loop body never
                    // runs. An empty item between commas, as in "noise,,tilt", is looked up as a
                    // name and refused as unknown.
                    ++n;
                    if (name != "all" && std::find(names.begin(), names.end(), name) == names.end())
                        return "unknown sweep '" + name + "'";
                }
                return n > 0 ? std::string() : std::string("name a sweep");
            },
            ""))
        ->type_name("NAMES");
    command->add_option("--seeds", phantom.seeds, "With --sweep: images per level (default 4)")
        ->check(CLI::Range(1, 100))
        ->type_name("N");
    command->add_flag("--force", phantom.force, "Replace an existing OUTPUT");
    AddJobsOption(command, phantom.jobs);
    command->footer(kPhantomExample);
    // Everything that depends on several options at once is settled here, after the parse: sweeps
    // against a single file, the default field from the size, then the overrides. The order
    // matters, since the field needs the final width and height.
    return [state] {
        PhantomOptions& options = state->options;
        std::istringstream list(state->sweeps);
        // Expands the list that the validator has accepted: "all" stands for the names of
        // SweepNames() in their order, and any other item is a name from it.
        for (std::string name; std::getline(list, name, ',');) {
            if (name == "all")
                options.sweeps.insert(options.sweeps.end(), phantom::SweepNames().begin(), phantom::SweepNames().end());
            else
                options.sweeps.push_back(name);
        }
        // The extension decides the format just for a single image. With sweeps OUTPUT is a
        // directory, whose name may end in anything.
        if (options.sweeps.empty()) {
            const std::optional<Format> format = FormatForExtension(options.output);
            if (!format) {
                std::cerr << "quorvel phantom: OUTPUT must end in .png, .tif, .tiff, .pgm, .dcm or .raw\n";
                return kExitUsage;
            }
            options.format = *format;
        }
        ParseSize(state->size, options.params.width, options.params.height);
        // Held as doubles so that the sixths and percentages below are not cut to whole pixels.
        const double w = options.params.width, h = options.params.height;
        // The field's order is left, right, top, bottom, unlike CropRect's. For the default 1200 x
        // 1000 this gives 200, 1000, 150 and 850.
        options.params.field = {w / 6.0, w - w / 6.0, h * 15.0 / 100.0, h * 85.0 / 100.0};
        double v[4];
        // A given field replaces all four default edges. `v` has no values until ParseFour
        // succeeds, so it is read only behind that call, here and for the tilt.
        if (!state->field.empty() && ParseFour(state->field, v)) options.params.field = {v[0], v[1], v[2], v[3]};
        if (!state->tilt.empty() && ParseFour(state->tilt, v)) options.params.tilt = {v[0], v[1], v[2], v[3]};
        options.params.anatomy = !state->noAnatomy;
        // Without the option the optional stays empty, which is different from either polarity: it
        // leaves the choice to the format.
        if (!state->polarity.empty())
            options.polarity = state->polarity == "exposure" ? Polarity::Exposure : Polarity::Display;
        return RunPhantom(options);
    };
}

}  // namespace

// The order is fixed: register the commands, look for a mistyped one, parse, then run the one that
// was chosen. Usage errors end with kExitUsage before any runner is called; otherwise the runner's
// own status is returned.
int RunCommandLine(int argc, char** argv) {
    CLI::App app{
        "quorvel finds the exposed field of digital radiographs: the rectangle bounded by the\n"
        "collimator blade shadows.",
        "quorvel"};
    app.set_version_flag("--version", std::string("quorvel ") + QUORVEL_VERSION_STRING, "Print the version and exit");
    app.require_subcommand(1);
    app.footer("Run 'quorvel COMMAND --help' for a command's options and an example.");

    // The processors the tool may run on (taskset, a container's cpuset), not
    // every one the machine has.
    const unsigned jobs = unsigned(worker::AllowedProcessors());
    // Building this array is what registers the subcommands on `app`, so it has to come before the
    // parse. It also owns the runners and with them the State objects CLI11 writes into. The names
    // must equal those given to add_subcommand, because the lookup after the parse goes by them.
    const std::pair<const char*, Runner> commands[] = {{"crop", AddCropCommand(app, jobs)},
                                                       {"review", AddReviewCommand(app, jobs)},
                                                       {"eval", AddEvalCommand(app, jobs)},
                                                       {"phantom", AddPhantomCommand(app, jobs)}};

    // A mistyped command would otherwise be reported only as a missing one.
    if (argc > 1 && argv[1][0] != '-' &&
        std::none_of(std::begin(commands), std::end(commands),
                     [&](const auto& command) { return std::string(argv[1]) == command.first; })) {
        // The list of commands in this message is written out by hand and has to follow the array
        // above.
        std::cerr << "quorvel: unknown command '" << argv[1]
                  << "' (commands: crop, review, eval, phantom; see quorvel --help)\n";
        return kExitUsage;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 reports --help and --version as exceptions too. Its exit() prints the text or the
        // error and returns 0 just for such requests; its many nonzero codes are folded into the
        // single usage status.
        return app.exit(e) == 0 ? kExitOk : kExitUsage;
    }
    // The parser demands exactly one subcommand, so the first match is the only one.
    for (const auto& [name, run] : commands)
        if (app.got_subcommand(name)) return run();
    // Reached only if no name in the array matches the parsed subcommand, which require_subcommand
    // and the shared names rule out.
    return kExitUsage;
}

}  // namespace quorvel::tool
