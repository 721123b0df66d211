// What a hostile folder or a hostile input can do to a whole run: links
// planted among the outputs, a FIFO in a listed file's place, a path longer
// than the system takes. Nothing outside the output folders is written or
// removed, and every input that cannot be read is named.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tool_harness.h"
#include "worker/client.h"

namespace quorvel::tool::test {
namespace fs = std::filesystem;
namespace {

std::string Phantom(const TempDir& dir, const std::string& name) {
    const std::string path = dir / name;
    const RunResult r = RunTool({"phantom", "--size", "300x250", path});
    EXPECT_EQ(r.status, 0) << r.err;
    return path;
}

// A review folder whose previews/ is a link to another folder: refused, and
// the other folder keeps its files, those of the tool's own name form too.
TEST(HostileRuns, ReviewRefusesAPlantedPreviewsLink) {
    TempDir dir;
    const std::string image = Phantom(dir, "a.png");
    fs::create_directories(dir.path() / "elsewhere");
    WriteText(dir / "elsewhere/000001.png", "mine");
    WriteText(dir / "elsewhere/000007.png", "mine too");
    fs::create_directories(dir.path() / "review");
    fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "review/previews");
    const RunResult r = RunTool({"review", "--force", "--out", dir / "review", image});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("previews is a symbolic link"), std::string::npos) << r.err;
    EXPECT_EQ(ReadText(dir / "elsewhere/000001.png"), "mine");
    EXPECT_EQ(ReadText(dir / "elsewhere/000007.png"), "mine too");
}

// With --force the previews of an earlier run go, but only regular files of
// the tool's name form: a link of that name is left, and what it names stays.
TEST(HostileRuns, ReviewRemovesOnlyItsOwnEarlierPreviews) {
    TempDir dir;
    const std::string image = Phantom(dir, "a.png");
    ASSERT_EQ(RunTool({"review", "--out", dir / "review", image}).status, 0);
    WriteText(dir / "review/previews/000005.png", "an earlier run's");
    WriteText(dir / "keep.png", "not the tool's");
    fs::create_symlink(dir.path() / "keep.png", dir.path() / "review/previews/000009.png");
    const RunResult r = RunTool({"review", "--force", "--out", dir / "review", image});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir.path() / "review/previews/000001.png"));
    EXPECT_FALSE(fs::exists(dir.path() / "review/previews/000005.png"));
    EXPECT_TRUE(fs::is_symlink(dir.path() / "review/previews/000009.png"));
    EXPECT_EQ(ReadText(dir / "keep.png"), "not the tool's");
}

// A FIFO where a file was listed: the worker opens inputs without blocking
// and refuses what is not a regular file, at once.
TEST(HostileRuns, AWorkerRefusesAFifoAtOnce) {
    TempDir dir;
    const std::string fifo = dir / "a.png";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    worker::ClientOptions options;
    options.workerPath = QUORVEL_WORKER_PATH;
    worker::Client client(options);
    worker::Request request;
    request.path = fifo;
    request.maxSeconds = 60;
    const worker::Answer answer = client.Run(request);
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.error.find("not a regular file"), std::string::npos) << answer.error;
}

// A walk that meets a path longer than PATH_MAX names it instead of passing
// it over in silence.
TEST(HostileRuns, APathTooLongForTheSystemIsNamed) {
    TempDir dir;
    const std::string cwd = fs::current_path().string();
    fs::current_path(dir.path());
    const std::string part(200, 'd');
    fs::create_directory("deep");
    fs::current_path("deep");
    std::size_t length = (dir.path() / "deep").string().size();
    while (length <= PATH_MAX) {
        fs::create_directory(part);
        fs::current_path(part);
        length += part.size() + 1;
    }
    fs::current_path(cwd);
    const RunResult r = RunTool({"crop", "-r", dir / "deep"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("the path is longer than the system allows"), std::string::npos) << r.err.substr(0, 400);
}

// What a library prints while it decodes a file is a note of that file's
// report, once, and on stderr under the file's name, never a bare line: the
// extended JPEG codec of 12-bit samples tells that 8 bits would not do.
TEST(HostileRuns, LibraryMessagesAreNotesOfTheirFile) {
    if (!OnPath("dcmcjpeg")) GTEST_SKIP() << "needs dcmcjpeg (dcmtk)";
    TempDir dir;
    const std::string plain = dir / "plain.dcm", jpeg = dir / "extended.dcm";
    ASSERT_EQ(RunTool({"phantom", "--size", "600x500", plain}).status, 0);
    ASSERT_EQ(RunProgram({"dcmcjpeg", "+ee", plain, jpeg}).status, 0);
    const RunResult r = RunTool({"crop", "--format", "json", jpeg});
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json row = JsonLines(r.out).at(0);
    const std::string said = "a library said: Unsupported JPEG data precision 12";
    EXPECT_EQ(row.at("notes"), nlohmann::json::array({said})) << row.at("notes");
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) EXPECT_EQ(line.rfind("quorvel: ", 0), 0u) << line;
    EXPECT_NE(r.err.find("quorvel: " + jpeg + ": " + said), std::string::npos) << r.err;
}

// A 130 x 130 image whose top blade lies below the default bottom border:
// the message says the borders cross, not that the image is too small.
TEST(HostileRuns, CrossedBordersAreCalledSo) {
    TempDir dir;
    const std::string image = dir / "small.png";
    ASSERT_EQ(RunTool({"phantom", "--size", "130x130", "--field", "20,110,74,130", "--no-anatomy", image}).status, 0);
    const RunResult r = RunTool({"crop", "--open-sides", "inset", image});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no usable rectangle (left 60, right 70, top 74, bottom 70): the borders cross (top 74 is "
                         "not above bottom 70)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("needs at least"), std::string::npos) << r.err;
}

// The temporaries left in a folder: every name of the tool's form.
std::vector<std::string> Temporaries(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(".quorvel-", 0) == 0) names.push_back(name);
    }
    return names;
}

// Sixty runs stopped by SIGINT, SIGTERM or SIGHUP at moments spread over
// their work, writing crops, previews and DICOM shutters: none leaves a
// temporary behind.
TEST(HostileRuns, NoTemporarySurvivesASignal) {
    TempDir dir;
    fs::create_directories(dir.path() / "in");
    for (int i = 0; i < 8; ++i) Phantom(dir, "in/p" + std::to_string(i) + ".png");
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(RunTool({"phantom", "--size", "600x500", dir / ("in/d" + std::to_string(i) + ".dcm")}).status, 0);
    const int signals[] = {SIGINT, SIGTERM, SIGHUP};
    int stopped = 0;
    for (int run = 0; run < 60; ++run) {
        const fs::path out = dir.path() / "out";
        fs::remove_all(out);
        const pid_t pid = StartProgram({QUORVEL_TOOL_PATH, "crop", "-j4", "--force", "--crop-out", out.string(),
                                        "--overlay", out.string(), "--shutter-out", out.string(), dir / "in"},
                                       "/dev/null", "/dev/null");
        ASSERT_GT(pid, 0);
        const timespec pause{0, long(run % 15) * 20000000L};
        nanosleep(&pause, nullptr);
        kill(pid, signals[run % 3]);
        int status = 0;
        waitpid(pid, &status, 0);
        if (WIFSIGNALED(status)) ++stopped;
        EXPECT_EQ(Temporaries(out), std::vector<std::string>()) << "run " << run;
    }
    // The moments were early enough to stop most runs at work.
    EXPECT_GT(stopped, 30);
}

// This process's start time in clock ticks since boot, from /proc.
std::string OwnStartTime() {
    const std::string stat = ReadText("/proc/self/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22; ++i) fields >> field;
    return field;
}

std::string BootPrefix() {
    std::string id = ReadText("/proc/sys/kernel/random/boot_id");
    id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
    return id.substr(0, 8);
}

// After kill -9 the next run in the folder removes the temporaries of the
// tool's form whose writer is gone, and only those.
TEST(HostileRuns, AKilledRunsTemporariesGoWithTheNextRun) {
    if (!fs::exists("/proc/self/stat")) GTEST_SKIP() << "needs /proc";
    TempDir dir;
    const std::string image = Phantom(dir, "a.png");
    const fs::path out = dir.path() / "out";
    fs::create_directories(out);
    // A process that has ended: its number names no writer now.
    const pid_t gone = StartProgram({"true"}, "/dev/null", "/dev/null");
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);
    const std::string boot = BootPrefix(), self = std::to_string(getpid());
    const std::string goneName = ".quorvel-" + boot + "-" + std::to_string(gone) + "-123-AbCdEf.tmp";
    const std::string goneBackup = ".quorvel-" + boot + "-" + std::to_string(gone) + "-123-GhIjKl.tmp.old";
    const std::string otherBoot = ".quorvel-00000000-" + self + "-" + OwnStartTime() + "-MnOpQr.tmp";
    const std::string live = ".quorvel-" + boot + "-" + self + "-" + OwnStartTime() + "-StUvWx.tmp";
    const std::string reused = ".quorvel-" + boot + "-" + self + "-1-YzAbCd.tmp";  // this pid, another start
    const std::string legacy = ".quorvel-QwErTy.tmp";                              // no writer in its name: left alone
    for (const std::string& name : {goneName, goneBackup, otherBoot, live, reused, legacy})
        WriteText((out / name).string(), "left");
    WriteText(dir / "target", "not the tool's");
    const std::string link = ".quorvel-" + boot + "-" + std::to_string(gone) + "-123-LiNkEd.tmp";
    fs::create_symlink(dir.path() / "target", out / link);

    const RunResult r = RunTool({"crop", "--crop-out", out.string(), image});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> left = Temporaries(out);
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected = {live, legacy, link};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
    EXPECT_EQ(ReadText(dir / "target"), "not the tool's");

    // A real kill -9 in the middle of a run, then a run in the same folder.
    fs::create_directories(dir.path() / "in");
    for (int i = 0; i < 8; ++i) Phantom(dir, "in/p" + std::to_string(i) + ".png");
    const fs::path killed = dir.path() / "killed";
    for (int attempt = 0; attempt < 10; ++attempt) {
        const pid_t pid = StartProgram({QUORVEL_TOOL_PATH, "crop", "-j4", "--force", "--crop-out", killed.string(),
                                        "--overlay", killed.string(), dir / "in"},
                                       "/dev/null", "/dev/null");
        const timespec pause{0, long(attempt) * 30000000L};
        nanosleep(&pause, nullptr);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    ASSERT_EQ(RunTool({"crop", "--crop-out", killed.string(), image}).status, 0);
    EXPECT_EQ(Temporaries(killed), std::vector<std::string>());
}

}  // namespace
}  // namespace quorvel::tool::test
