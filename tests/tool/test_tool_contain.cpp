// End to end: hostile and failing files. A decoder or writer that crashes,
// exhausts its memory or runs too long fails its own file and no other;
// headers that declare huge images are refused before anything of their size
// is allocated; a file's outputs are all written or none, a full disk
// included; and no temporary file survives, not even a stopped run.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "sanitized.h"
#include "tool_harness.h"

namespace quorvel::tool::test {
namespace {

// Sanitizer builds keep no address-space limit in the workers (their shadow
// memory needs the address space), and report a fault themselves before the
// signal would end the worker.
using quorvel::test::kSanitized;

RunResult RunFaultTool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{QUORVEL_FAULT_TOOL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(std::move(argv));
}

std::vector<std::string> Entries(const fs::path& folder) {
    std::vector<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The path of the output of `kind` a report line names, or "".
std::string OutputPath(const nlohmann::json& line, const std::string& kind) {
    for (const auto& output : line.at("outputs"))
        if (output.at("kind") == kind) return output.at("path").get<std::string>();
    return {};
}

const nlohmann::json* LineFor(const std::vector<nlohmann::json>& lines, const std::string& file) {
    for (const auto& line : lines)
        if (line.at("file") == file) return &line;
    return nullptr;
}

TEST(ToolContain, ADecoderThatAbortsFailsItsFileAloneInAParallelBatch) {
    TempDir dir;
    const Format formats[] = {Format::Png, Format::Tiff, Format::Pgm, Format::Dicom};
    const char* extensions[] = {".png", ".tif", ".pgm", ".dcm"};
    std::vector<std::string> good;
    for (int i = 0; i < 8; ++i) {
        good.push_back(dir / ("good" + std::to_string(i) + extensions[i % 4]));
        WritePhantom(good.back(), formats[i % 4], 20 + std::uint64_t(i));
    }
    const std::string bad = dir / "bad.fault-abort-read.png";
    WritePhantom(bad, Format::Png, 30);
    std::vector<std::string> args{"crop",        "--format",  "json",          "-j", "8", "--crop-out",
                                  dir / "crops", "--overlay", dir / "previews"};
    args.insert(args.end(), good.begin(), good.begin() + 4);
    args.push_back(bad);
    args.insert(args.end(), good.begin() + 4, good.end());
    const RunResult run = RunFaultTool(args);
    EXPECT_EQ(run.status, 1) << run.err;

    const auto lines = JsonLines(run.out);
    ASSERT_EQ(lines.size(), 9u) << run.out;
    EXPECT_EQ(lines[4].at("file"), bad);
    EXPECT_EQ(lines[4].at("status"), "error");
    const std::string reason = kSanitized ? "decoder crashed (signal " : "decoder crashed (signal 6, SIGABRT)";
    EXPECT_NE(lines[4].at("error").get<std::string>().find(reason), std::string::npos) << lines[4];
    EXPECT_NE(run.err.find(bad + ": " + lines[4].at("error").get<std::string>() + "\n"), std::string::npos) << run.err;
    for (const std::string& file : good) {
        SCOPED_TRACE(file);
        const nlohmann::json* line = LineFor(lines, file);
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(line->at("status"), "ok");
        EXPECT_TRUE(fs::exists(OutputPath(*line, "crop")));
        EXPECT_TRUE(fs::exists(OutputPath(*line, "overlay")));
    }
    EXPECT_EQ(Entries(dir / "crops").size(), 8u);
    EXPECT_EQ(Entries(dir / "previews").size(), 8u);
    EXPECT_TRUE(Leftovers(dir.path()).empty());
    EXPECT_NE(run.err.find("9 files: 8 done, 1 failed"), std::string::npos) << run.err;
}

// Each way a worker can fail, in the decoder and in the DICOM writer: the
// file fails with what happened, and none of its outputs stays.
TEST(ToolContain, EveryWayAWorkerFailsIsReportedAndLeavesNothing) {
    struct Case {
        const char* name;
        Format format;
        std::vector<std::string> options;
        const char* error;           // in a plain build
        const char* sanitizedError;  // under the sanitizers; nullptr: not run there
    };
    const Case cases[] = {
        {"x.fault-abort-read.tif", Format::Tiff, {}, "decoder crashed (signal 6, SIGABRT)", "decoder crashed (signal "},
        {"x.fault-segv-read.pgm", Format::Pgm, {}, "decoder crashed (signal 11, SIGSEGV)", "decoder "},
        {"x.fault-hog-read.png",
         Format::Png,
         {"--max-memory", "256"},
         "decoder exceeded the memory limit of 256 MiB",
         nullptr},
        {"x.fault-spin-read.png",
         Format::Png,
         {"--max-seconds", "1"},
         "decoder timed out after 1 s",
         "decoder timed out after 1 s"},
        // Waiting without the processor (a stalled file system): ended after
        // --max-seconds of wall-clock time, not ten times as long.
        {"x.fault-block-read.png",
         Format::Png,
         {"--max-seconds", "1"},
         "decoder was blocked: it used 0.0 s of processor time in 1 s (--max-seconds) of waiting",
         "decoder was blocked"},
        // The overlay is written before the DICOM writer runs: it must go too.
        {"x.fault-abort-write.dcm",
         Format::Dicom,
         {},
         "DICOM writer crashed (signal 6, SIGABRT)",
         "DICOM writer crashed (signal "},
        {"x.fault-spin-write.dcm",
         Format::Dicom,
         {"--max-seconds", "1"},
         "DICOM writer timed out after 1 s",
         "DICOM writer timed out after 1 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const char* expected = kSanitized ? c.sanitizedError : c.error;
        if (expected == nullptr) continue;
        TempDir dir;
        const std::string input = dir / c.name;
        WritePhantom(input, c.format);
        std::vector<std::string> args{"crop",      "--format",  "json",          "--crop-out", dir / "out",
                                      "--overlay", dir / "out", "--shutter-out", dir / "out"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(input);
        const RunResult run = RunFaultTool(args);
        EXPECT_EQ(run.status, 1);
        const auto lines = JsonLines(run.out);
        ASSERT_EQ(lines.size(), 1u) << run.out << run.err;
        EXPECT_NE(lines[0].at("error").get<std::string>().find(expected), std::string::npos) << lines[0];
        EXPECT_TRUE(lines[0].at("outputs").empty()) << lines[0];
        EXPECT_TRUE(Entries(dir / "out").empty()) << ::testing::PrintToString(Entries(dir / "out"));
        EXPECT_TRUE(Leftovers(dir.path()).empty());
    }
}

// A little-endian TIFF of one strip of 8-bit grey samples whose directory
// declares `width` x `height`, `compression` and a strip of `declaredBytes`
// at offset 8, where `data` is all the file really holds.
std::string TinyTiff(std::uint32_t width, std::uint32_t height, std::uint16_t compression, const std::string& data,
                     std::uint32_t declaredBytes) {
    std::string out = "II*";
    out += '\0';
    const auto u16 = [&](std::uint32_t v) {
        out += char(v & 0xFF);
        out += char((v >> 8) & 0xFF);
    };
    const auto u32 = [&](std::uint32_t v) {
        u16(v & 0xFFFF);
        u16(v >> 16);
    };
    const std::uint32_t ifd = std::uint32_t(8 + data.size() + (data.size() % 2));
    u32(ifd);
    out += data;
    if (data.size() % 2 != 0) out += '\0';
    const std::uint32_t entries[][3] = {
        {256, 4, width}, {257, 4, height}, {258, 3, 8},      {259, 3, compression},   {262, 3, 1},
        {273, 4, 8},     {277, 3, 1},      {278, 4, height}, {279, 4, declaredBytes},
    };
    u16(std::uint32_t(std::size(entries)));
    for (const auto& e : entries) {
        u16(e[0]);
        u16(e[1]);
        u32(1);
        if (e[1] == 3) {
            u16(e[2]);
            u16(0);
        } else {
            u32(e[2]);
        }
    }
    u32(0);
    return out;
}

std::string Deflated(std::size_t zeros) {
    const std::string plain(zeros, '\0');
    uLongf size = compressBound(uLong(plain.size()));
    std::string packed(size, '\0');
    compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(plain.data()),
             uLong(plain.size()));
    packed.resize(size);
    return packed;
}

std::string PngOf(std::uint32_t width, std::uint32_t height, const std::string& idat) {
    std::string header;
    for (std::uint32_t v : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8) header += char((v >> shift) & 0xFF);
    header += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit grey, no interlace
    return kPngSignature + PngChunk("IHDR", header) + PngChunk("IDAT", idat) + PngChunk("IEND", "");
}

// Files of a few bytes to a few kilobytes that declare gigabytes: each is
// refused with the check that precedes the allocation, never by a worker
// running out of memory.
TEST(ToolContain, HeadersDeclaringHugeImagesAreRefusedBeforeAllocating) {
    TempDir dir;
    // All-zero rows compress about a thousandfold: a real bomb of 3000 x 3000.
    std::vector<std::uint16_t> zeros(3000u * 3000u, 0);
    LoadedImage flat;
    flat.image = {Format::Png, 3000, 3000, 8, zeros, Polarity::Display, ""};
    WriteImageFile(flat, Format::Png, dir / "bomb.png");
    ASSERT_LT(fs::file_size(dir / "bomb.png"), 20000u);
    // A DICOM of the same size needs its dataset and samples held at once:
    // the DICOM reader itself must apply the memory limit, as no later check
    // of the decoded image does.
    flat.image.format = Format::Dicom;
    flat.image.nativePolarity = Polarity::Exposure;
    WriteDicomImage(flat.image, dir / "flat.dcm");
    const std::string packed = Deflated(100000);

    struct Case {
        std::string name, bytes;
        std::vector<std::string> options;
        std::string error;
    };
    const Case cases[] = {
        {"header.pgm", "P5\n46000 46000\n65535\n", {}, "truncated PGM: 4232000000 bytes of samples expected, 0 found"},
        {"short.pgm",
         "P5\n6000 6000\n255\n" + std::string(1000, '\x10'),
         {},
         "truncated PGM: 36000000 bytes of samples expected, 1000 found"},
        {"deflate.png",
         PngOf(46000, 46000, packed),
         {},
         "truncated or corrupt PNG: 46000 x 46000 samples need 2116046000 bytes of image data"},
        {"deflate.tif",
         TinyTiff(46000, 46000, 8, packed, std::uint32_t(packed.size())),
         {},
         "data cannot hold the 2116000000 bytes of samples the image declares"},
        {"uncompressed.tif",
         TinyTiff(46000, 46000, 1, std::string(100, '\0'), 2116000000u),
         {},
         "truncated or corrupt TIFF: strip 0 ends past the end of the file"},
        {"samples.raw",
         std::string(1000, '\0'),
         {"--raw", "46000x46000"},
         "raw file of 1000 bytes; --raw 46000x46000 needs exactly 4232000000"},
        {"bomb.png",
         "",
         {"--max-pixels", "4000000"},
         "image of 3000 x 3000 = 9000000 pixels exceeds the limit of 4000000 (--max-pixels)"},
        {"bomb.png", "", {"--max-memory", "16"}, "more than the limit of 16 MiB (--max-memory)"},
        {"flat.dcm", "", {"--max-memory", "16"}, "more than the limit of 16 MiB (--max-memory)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.bytes.empty()) WriteText(dir / c.name, c.bytes);
        std::vector<std::string> args{"crop", "--format", "json"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(dir / c.name);
        const RunResult run = RunTool(args);
        EXPECT_EQ(run.status, 1);
        const auto lines = JsonLines(run.out);
        ASSERT_EQ(lines.size(), 1u) << run.out << run.err;
        EXPECT_NE(lines[0].at("error").get<std::string>().find(c.error), std::string::npos) << lines[0];
    }
    // Within the limits the same bomb is an ordinary image.
    const RunResult fine = RunTool({"crop", "--format", "json", dir / "bomb.png"});
    EXPECT_EQ(fine.status, 0) << fine.err;
}

// A disk that fills up mid-file, as a file-size limit makes it (with SIGXFSZ
// ignored, a write beyond the limit fails with EFBIG): the file whose outputs
// do not all fit keeps none of them; the one whose outputs fit keeps all.
TEST(ToolContain, AFileWhoseOutputsDoNotAllFitKeepsNone) {
    TempDir dir;
    // A flat image compresses to almost nothing; a noisy one does not.
    phantom::Params flatParams = SmallPhantom(12);
    flatParams.noise = 0;
    flatParams.anatomy = false;
    LoadedImage flat;
    flat.image = {Format::Png,
                  flatParams.width,
                  flatParams.height,
                  12,
                  Inverted(phantom::Generate(flatParams).samples, 12),
                  Polarity::Display,
                  ""};
    WriteImageFile(flat, Format::Png, dir / "flat.png");
    WritePhantom(dir / "noisy.png", Format::Png);
    WritePhantom(dir / "noisy.dcm", Format::Dicom);

    // Outputs of the noisy PNG, unlimited: the crop must fit under the limit
    // and the preview not, so that the crop is written and then undone.
    const RunResult sizes = RunTool({"crop", "--crop-out", dir / "sizes", "--overlay", dir / "sizes", "--preview-size",
                                     "3000", dir / "noisy.png", dir / "flat.png"});
    ASSERT_EQ(sizes.status, 0) << sizes.err;
    const std::uintmax_t crop = fs::file_size(dir / "sizes/noisy.png");
    const std::uintmax_t preview = fs::file_size(dir / "sizes/noisy.overlay.png");
    const std::uintmax_t limit = (crop + preview) / 2;
    ASSERT_LT(crop, limit);
    ASSERT_GT(preview, limit);
    ASSERT_LT(fs::file_size(dir / "sizes/flat.overlay.png"), limit);

    // Under --force a file replaced before the failure gets its content back.
    fs::create_directories(dir / "crops");
    WriteText(dir / "crops/noisy.png", "an earlier crop");

    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &previous);  // inherited through exec by prlimit and the tool
    const std::string fsize = "--fsize=" + std::to_string(limit);
    const RunResult png = RunProgram({"prlimit", fsize, "--", QUORVEL_TOOL_PATH, "crop", "--format", "json", "-j", "2",
                                      "--force", "--crop-out", dir / "crops", "--overlay", dir / "previews",
                                      "--preview-size", "3000", dir / "noisy.png", dir / "flat.png"});
    // The DICOM crop is written (by its worker) after the preview: a small
    // preview fits, the crop does not.
    const RunResult dicom =
        RunProgram({"prlimit", "--fsize=60000", "--", QUORVEL_TOOL_PATH, "crop", "--format", "json", "--crop-out",
                    dir / "dicom", "--overlay", dir / "dicom", "--preview-size", "64", dir / "noisy.dcm"});
    sigaction(SIGXFSZ, &previous, nullptr);

    EXPECT_EQ(png.status, 1) << png.err;
    const auto lines = JsonLines(png.out);
    ASSERT_EQ(lines.size(), 2u) << png.out << png.err;
    EXPECT_EQ(lines[0].at("status"), "error");
    EXPECT_NE(lines[0].at("error").get<std::string>().find("cannot write"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1].at("status"), "ok") << lines[1];
    EXPECT_EQ(Entries(dir / "crops"), (std::vector<std::string>{"flat.png", "noisy.png"}));
    EXPECT_EQ(ReadText(dir / "crops/noisy.png"), "an earlier crop");
    EXPECT_EQ(Entries(dir / "previews"), std::vector<std::string>{"flat.overlay.png"});

    EXPECT_EQ(dicom.status, 1) << dicom.err;
    ASSERT_EQ(JsonLines(dicom.out).size(), 1u) << dicom.out << dicom.err;
    EXPECT_EQ(JsonLines(dicom.out)[0].at("status"), "error");
    EXPECT_TRUE(Entries(dir / "dicom").empty()) << ::testing::PrintToString(Entries(dir / "dicom"));
    EXPECT_TRUE(Leftovers(dir.path()).empty());
}

// Stopped while a DICOM writer works on a file's temporaries, the tool
// removes them, and its worker does not outlive it.
TEST(ToolContain, AStoppedRunLeavesNoTemporaryAndNoWorker) {
    TempDir dir;
    const std::string input = dir / "slow.fault-spin-write.dcm";
    WritePhantom(input, Format::Dicom);
    const pid_t pid =
        StartProgram({QUORVEL_FAULT_TOOL_PATH, "crop", "--crop-out", dir / "out", "--max-seconds", "60", input},
                     dir / "stdout", dir / "stderr");
    ASSERT_GT(pid, 0);
    const auto started = std::chrono::steady_clock::now();
    while (Leftovers(dir.path()).empty() && std::chrono::steady_clock::now() - started < std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(Leftovers(dir.path()).empty()) << "the writer's temporary never appeared";
    // The worker's zygote and its children are the processes whose command
    // line is the worker's for this tool: "--zygote" and the tool's pid.
    const std::string mark = std::string("--zygote") + '\0' + std::to_string(pid) + '\0';
    const auto workerAlive = [&] {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator("/proc", error)) {
            // A process that ends while it is read gives ESRCH.
            try {
                if (ReadText((entry.path() / "cmdline").string()).find(mark) != std::string::npos) return true;
            } catch (const std::exception&) {}
        }
        return false;
    };
    EXPECT_TRUE(workerAlive()) << "the worker is not where the test looks";
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status << ReadText(dir / "stderr");
    EXPECT_TRUE(Leftovers(dir.path()).empty()) << ::testing::PrintToString(Leftovers(dir.path()));
    EXPECT_TRUE(Entries(dir / "out").empty()) << ::testing::PrintToString(Entries(dir / "out"));

    // The zygote ends its children and itself when the tool's socket closes:
    // none may remain for half a second on end.
    const auto stopped = std::chrono::steady_clock::now();
    auto quietSince = stopped;
    bool quiet = false;
    while (!quiet && std::chrono::steady_clock::now() - stopped < std::chrono::seconds(10)) {
        if (workerAlive()) quietSince = std::chrono::steady_clock::now();
        quiet = std::chrono::steady_clock::now() - quietSince > std::chrono::milliseconds(500);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(quiet) << "a worker outlived the tool";
}

}  // namespace
}  // namespace quorvel::tool::test
