// What a hostile folder or a hostile input can do to a whole run: links
// planted among the outputs, a FIFO in a listed file's place, a path longer
// than the system takes. Nothing outside the output folders is written or
// removed, and every input that cannot be read is named.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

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

}  // namespace
}  // namespace quorvel::tool::test
