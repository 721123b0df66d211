// Helpers for the end-to-end tests of the quorvel tool: temporary folders,
// running the built binary, phantom samples and the library's own answer.
#ifndef QUORVEL_TESTS_TOOL_HARNESS_H
#define QUORVEL_TESTS_TOOL_HARNESS_H

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>
#include <nlohmann/json.hpp>

#include "io/dicom_io.h"
#include "io/image_io.h"
#include "phantom/phantom.h"
#include "quorvel.h"

extern char** environ;

namespace quorvel::tool::test {

namespace fs = std::filesystem;

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "quorvel-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string operator/(const std::string& name) const { return (path_ / name).string(); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

struct RunResult {
    int status = -1;
    std::string out, err;
};

// Starts a program (looked up on PATH when `argv[0]` has no slash) without a
// shell, its stdout and stderr going to the files named; returns its process
// id, or -1 when it cannot be started.
inline pid_t StartProgram(std::vector<std::string> argv, const std::string& outPath, const std::string& errPath) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> pointers;
    for (std::string& a : argv) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    pid_t pid = 0;
    const int started = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return started == 0 ? pid : -1;
}

// Runs a program as StartProgram does, to its end, capturing its stdout and
// stderr; status is its exit status, 128 + the signal that ended it, or 127
// when it cannot be started.
inline RunResult RunProgram(std::vector<std::string> argv) {
    TempDir capture;
    const std::string outPath = capture / "stdout", errPath = capture / "stderr";
    RunResult result;
    const pid_t pid = StartProgram(std::move(argv), outPath, errPath);
    if (pid > 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } else {
        result.status = 127;
    }
    result.out = ReadText(outPath);
    result.err = ReadText(errPath);
    return result;
}

// Runs the built tool with `args`, without a shell.
inline RunResult RunTool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{QUORVEL_TOOL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(std::move(argv));
}

// Whether a program is on PATH.
inline bool OnPath(const std::string& program) {
    return RunProgram({"sh", "-c", "command -v \"$0\" >/dev/null", program}).status == 0;
}

// One JSON object per line of the tool's --format json report.
inline std::vector<nlohmann::json> JsonLines(const std::string& text) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
    return lines;
}

struct Rect {
    std::int32_t left = 0, right = 0, top = 0, bottom = 0;
    bool operator==(const Rect& o) const {
        return left == o.left && right == o.right && top == o.top && bottom == o.bottom;
    }
    bool operator!=(const Rect& o) const { return !(*this == o); }
};

inline std::ostream& operator<<(std::ostream& os, const Rect& r) {
    return os << "{left " << r.left << ", right " << r.right << ", top " << r.top << ", bottom " << r.bottom << "}";
}

// What the exported entry point says for these samples.
inline Rect LibraryRect(const std::vector<std::uint16_t>& samples, std::int32_t width, std::int32_t height,
                        std::int32_t bitDepth) {
    Rect r;
    AutoCropDect(samples.data(), width, height, &r.left, &r.right, &r.top, &r.bottom, bitDepth);
    return r;
}

inline Rect ReportedRect(const nlohmann::json& line) {
    return Rect{line.at("left").get<std::int32_t>(), line.at("right").get<std::int32_t>(),
                line.at("top").get<std::int32_t>(), line.at("bottom").get<std::int32_t>()};
}

// The library's rectangle as the tool reports it by default (--open-sides
// keep): a border the report says no line settled ("edge") lies on the image
// edge, and must have been the library's default inset, 60 pixels in; the
// others ("line") are the library's own.
inline Rect KeptRect(const Rect& library, const nlohmann::json& line, std::int32_t width, std::int32_t height) {
    Rect out = library;
    const auto side = [&](const char* name, std::int32_t& value, std::int32_t inset, std::int32_t edge) {
        const std::string rule = line.at("rule").at(name).get<std::string>();
        if (rule == "edge") {
            EXPECT_EQ(value, inset) << name << ": only a border left at the inset moves to the edge";
            value = edge;
        } else {
            EXPECT_EQ(rule, "line") << name;
        }
    };
    side("left", out.left, 60, 0);
    side("right", out.right, 2 * (width / 2 - 30), width);
    side("top", out.top, 60, 0);
    side("bottom", out.bottom, 2 * (height / 2 - 30), height);
    return out;
}

// A small phantom whose blades the detector finds, so that a wrong polarity or
// bit depth moves the rectangle.
inline phantom::Params SmallPhantom(std::int32_t bitDepth, std::uint64_t seed = 3) {
    phantom::Params p;
    p.width = 400;
    p.height = 320;
    p.bitDepth = bitDepth;
    p.field = {70, 330, 50, 270};
    p.tilt = {1.0, -0.5, 0.0, 0.7};
    p.seed = seed;
    return p;
}

inline std::vector<std::uint16_t> Inverted(std::vector<std::uint16_t> samples, std::int32_t bitDepth) {
    const std::uint16_t top = std::uint16_t((1u << bitDepth) - 1u);
    for (std::uint16_t& v : samples) v = std::uint16_t(top - v);
    return samples;
}

// A good phantom file in any format, written by the tool's writers: PNG, TIFF,
// PGM and raw as the display rendition, DICOM as exposure samples.
inline void WritePhantom(const std::string& path, Format format, std::uint64_t seed = 3) {
    const phantom::Params p = SmallPhantom(12, seed);
    LoadedImage loaded;
    if (format == Format::Dicom) {
        loaded.image = {format, p.width, p.height, 12, phantom::Generate(p).samples, Polarity::Exposure, ""};
        WriteDicomImage(loaded.image, path);
        return;
    }
    loaded.image = {format, p.width, p.height, 12, Inverted(phantom::Generate(p).samples, 12), Polarity::Display, ""};
    WriteImageFile(loaded, format, path);
}

// PNG building blocks, for files the tool's writer would never make.
inline const std::string kPngSignature("\x89PNG\r\n\x1a\n", 8);
inline std::string PngChunk(const std::string& type, const std::string& data) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) out += char((data.size() >> shift) & 0xFF);
    const std::string body = type + data;
    const auto crc = std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size())));
    out += body;
    for (int shift = 24; shift >= 0; shift -= 8) out += char((crc >> shift) & 0xFF);
    return out;
}

// The tool's temporary files anywhere under `folder`.
inline std::vector<std::string> Leftovers(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.path().filename().string().rfind(".quorvel-", 0) == 0) found.push_back(entry.path().string());
    return found;
}

}  // namespace quorvel::tool::test

#endif
