// The command line of the quorvel tool, through CLI11.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <thread>

#include <CLI/CLI.hpp>

#include "cli/commands.h"
#include "quorvel.h"

namespace quorvel::tool {
namespace {

// "WIDTHxHEIGHT" with both at least 1.
bool ParseSize(const std::string& text, std::int32_t& width, std::int32_t& height) {
    const std::size_t x = text.find_first_of("xX");
    if (x == std::string::npos || x == 0 || x + 1 == text.size()) return false;
    const auto number = [](const std::string& digits, std::int32_t& out) {
        if (digits.empty() || digits.size() > 9 ||
            !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
            return false;
        out = std::int32_t(std::stol(digits));
        return out >= 1;
    };
    return number(text.substr(0, x), width) && number(text.substr(x + 1), height);
}

// "A,B,C,D": four finite numbers.
bool ParseFour(const std::string& text, double out[4]) {
    std::istringstream in(text);
    std::string item;
    int n = 0;
    while (std::getline(in, item, ',')) {
        if (n == 4) return false;
        char* end = nullptr;
        const double v = std::strtod(item.c_str(), &end);
        if (item.empty() || *end != '\0' || !std::isfinite(v)) return false;
        out[n++] = v;
    }
    return n == 4;
}

const CLI::Validator kSize(
    [](std::string& text) {
        std::int32_t w = 0, h = 0;
        return ParseSize(text, w, h) ? std::string() : "expected WIDTHxHEIGHT, for example 2048x2500";
    },
    "");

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
border is followed by its rule: "line" (a detected blade line), "inset" (no
line: the default 60 pixels inside the edge) or "edge" (no line, and
--open-sides keep put it on the image edge).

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
--corrections. Also written: DIR/results.js (the results, with the trace),
DIR/previews/ (one PNG per input), DIR/review.js and DIR/review.css.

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

}  // namespace

int RunCommandLine(int argc, char** argv) {
    CLI::App app{
        "quorvel finds the exposed field of digital radiographs: the rectangle bounded by the\n"
        "collimator blade shadows.",
        "quorvel"};
    app.set_version_flag("--version", std::string("quorvel ") + QUORVEL_VERSION_STRING, "Print the version and exit");
    app.require_subcommand(1);
    app.footer("Run 'quorvel COMMAND --help' for a command's options and an example.");

    CropOptions crop;
    std::string raw, polarity = "auto", format = "text", openSides = "inset";
    int frame = -1;
    unsigned defaultJobs = std::max(1u, std::thread::hardware_concurrency());
    crop.jobs = defaultJobs;
    // The options that choose, read and interpret the inputs, alike for crop
    // and review.
    std::uint64_t maxMemoryMiB = kDefaultMaxMemory >> 20;
    const auto addInputOptions = [&](CLI::App* command, CropOptions& target) {
        command->add_option("INPUT", target.inputs, "Image files or directories")->required()->type_name("");
        command->add_flag("-r,--recursive", target.recursive, "Walk directories recursively");
        command->add_option("--raw", raw, "Read files without a known signature as raw little-endian 16-bit samples")
            ->check(kSize)
            ->type_name("WxH");
        command->add_option("--bit-depth", target.bitDepth, "Significant bits per sample, instead of the file's")
            ->check(CLI::Range(1, 16))
            ->type_name("N");
        command->add_option("--polarity", polarity, "How samples relate to exposure (default auto)")
            ->check(CLI::IsMember({"auto", "exposure", "display"}))
            ->type_name("MODE");
        command->add_option("--frame", frame, "Frame (or TIFF page) of a multi-frame file, from 0")
            ->check(CLI::NonNegativeNumber)
            ->type_name("N");
        command
            ->add_option("--open-sides", openSides,
                         "Where a border no blade line settled goes: the default inset, or the image edge (keep)")
            ->check(CLI::IsMember({"inset", "keep"}))
            ->type_name("RULE");
        command
            ->add_option("--max-pixels", target.read.maxPixels,
                         "Refuse images of more pixels (default 64000000: the largest detectors and stitched "
                         "long-length images fit)")
            ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{1} << 32))
            ->type_name("N");
        command->add_option("--max-memory", maxMemoryMiB, "Memory a file's decoding may use, in MiB (default 2048)")
            ->check(CLI::Range(std::uint64_t{16}, std::uint64_t{1} << 24))
            ->type_name("MIB");
        command->add_option("--max-seconds", target.maxSeconds, "CPU seconds a file's decoding may take (default 60)")
            ->check(CLI::Range(1u, 86400u))
            ->type_name("N");
    };
    const auto addRunOptions = [&](CLI::App* command, CropOptions& target) {
        command->add_option("--preview-size", target.previewSize, "Longest side of the previews (default 1024)")
            ->check(CLI::Range(16, 16384))
            ->type_name("N");
        command->add_flag("--force", target.force, "Replace existing output files (never an input)");
        command->add_option("-j,--jobs", target.jobs, "Files processed in parallel (default: the number of cores)")
            ->check(CLI::Range(1u, 1024u))
            ->type_name("N");
    };
    const auto applyInputOptions = [&](CropOptions& target) {
        if (!raw.empty()) ParseSize(raw, target.read.rawWidth, target.read.rawHeight);
        target.read.frame = frame;
        target.read.maxMemory = maxMemoryMiB << 20;
        target.polarity = polarity == "exposure"  ? PolarityChoice::Exposure
                          : polarity == "display" ? PolarityChoice::Display
                                                  : PolarityChoice::Auto;
        target.openSides = openSides == "keep" ? OpenSides::Edge : OpenSides::Inset;
    };

    CLI::App* cropCommand = app.add_subcommand("crop", "Detect the crop rectangle of each input file");
    addInputOptions(cropCommand, crop);
    cropCommand->add_option("--format", format, "Report format (default text)")
        ->check(CLI::IsMember({"text", "json", "csv"}))
        ->type_name("FORMAT");
    cropCommand->add_option("--crop-out", crop.cropOut, "Write each cropped image, in the input's format, to DIR")
        ->type_name("DIR");
    auto* shutterOut = cropCommand
                           ->add_option("--shutter-out", crop.shutterOut,
                                        "Write a presentation state with the rectangle as a Display Shutter (DICOM)")
                           ->type_name("DIR");
    cropCommand
        ->add_flag("--shutter-in-image", crop.shutterInImage,
                   "With --shutter-out: a copy of the image carrying the shutter instead")
        ->needs(shutterOut);
    cropCommand->add_option("--overlay", crop.overlayOut, "Write a PNG preview with the rectangle to DIR")
        ->type_name("DIR");
    cropCommand->add_flag("--trace", crop.trace,
                          "Report the threshold, the candidate lines and each pass's decision; draw the lines "
                          "on the previews");
    cropCommand
        ->add_option("--corrections", crop.corrections,
                     "Use the rectangles of this file (exported by the review page) for the files it names")
        ->type_name("FILE");
    addRunOptions(cropCommand, crop);
    cropCommand->footer(kCropExample);

    ReviewOptions review;
    review.crop.jobs = defaultJobs;
    CLI::App* reviewCommand = app.add_subcommand(
        "review", "Write a page that shows each input with its rectangle, for checking and correcting");
    addInputOptions(reviewCommand, review.crop);
    reviewCommand->add_option("--out", review.out, "The directory to write the page into")
        ->required()
        ->type_name("DIR");
    addRunOptions(reviewCommand, review.crop);
    reviewCommand->footer(kReviewExample);

    PhantomOptions phantom;
    std::string size = "1200x1000", field, tilt, phantomPolarity;
    bool noAnatomy = false;
    CLI::App* phantomCommand = app.add_subcommand("phantom", "Write a synthetic collimated radiograph");
    phantomCommand->add_option("OUTPUT", phantom.output, "The file to write (.png, .tif, .tiff, .pgm, .dcm, .raw)")
        ->required()
        ->type_name("")
        ->check(CLI::Validator(
            [](std::string& path) {
                return FormatForExtension(path) ? std::string()
                                                : "OUTPUT must end in .png, .tif, .tiff, .pgm, .dcm or .raw";
            },
            ""));
    phantomCommand->add_option("--size", size, "Image size (default 1200x1000)")->check(kSize)->type_name("WxH");
    phantomCommand->add_option("--bit-depth", phantom.params.bitDepth, "Bits per sample (default 12)")
        ->check(CLI::Range(1, 16))
        ->type_name("N");
    phantomCommand->add_option("--field", field, "Field edges in pixels: left, right, top, bottom")
        ->check(kFour)
        ->type_name("L,R,T,B");
    phantomCommand->add_option("--tilt", tilt, "Tilt of each blade in degrees: left, right, top, bottom")
        ->check(kFour)
        ->type_name("L,R,T,B");
    phantomCommand->add_option("--noise", phantom.params.noise, "Noise as a fraction of full scale (default 0.02)")
        ->check(CLI::Range(0.0, 1.0))
        ->type_name("F");
    phantomCommand->add_flag("--no-anatomy", noAnatomy, "Leave the field without anatomy-like content");
    phantomCommand->add_option("--seed", phantom.params.seed, "Seed of the noise (default 1)")->type_name("N");
    phantomCommand->add_option("--polarity", phantomPolarity, "Store exposure samples or the display rendition")
        ->check(CLI::IsMember({"exposure", "display"}))
        ->type_name("MODE");
    phantomCommand->add_flag("--force", phantom.force, "Replace an existing OUTPUT");
    phantomCommand->footer(kPhantomExample);

    // A mistyped command would otherwise be reported only as a missing one.
    if (argc > 1 && argv[1][0] != '-' && std::string(argv[1]) != "crop" && std::string(argv[1]) != "review" &&
        std::string(argv[1]) != "phantom") {
        std::cerr << "quorvel: unknown command '" << argv[1]
                  << "' (commands: crop, review, phantom; see quorvel --help)\n";
        return kExitUsage;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? kExitOk : kExitUsage;
    }

    if (reviewCommand->parsed()) {
        applyInputOptions(review.crop);
        return RunReview(review);
    }
    if (cropCommand->parsed()) {
        applyInputOptions(crop);
        crop.format = format == "json" ? ReportFormat::Json : format == "csv" ? ReportFormat::Csv : ReportFormat::Text;
        return RunCrop(crop);
    }

    phantom.format = *FormatForExtension(phantom.output);
    ParseSize(size, phantom.params.width, phantom.params.height);
    const double w = phantom.params.width, h = phantom.params.height;
    phantom.params.field = {w / 6.0, w - w / 6.0, h * 15.0 / 100.0, h * 85.0 / 100.0};
    double v[4];
    if (!field.empty() && ParseFour(field, v)) phantom.params.field = {v[0], v[1], v[2], v[3]};
    if (!tilt.empty() && ParseFour(tilt, v)) phantom.params.tilt = {v[0], v[1], v[2], v[3]};
    phantom.params.anatomy = !noAnatomy;
    if (!phantomPolarity.empty())
        phantom.polarity = phantomPolarity == "exposure" ? Polarity::Exposure : Polarity::Display;
    return RunPhantom(phantom);
}

}  // namespace quorvel::tool
