// The contained worker as its hosts use it: the client API (input by path or
// bytes, the DICOM writers' outputs as bytes, several threads at once, a fork
// of the host), how many zygotes overlapping requests start and their end
// with the client, what happens when a child or the zygote is killed from
// outside, GDCM loaded only when a DICOM file comes, and the tool's host
// process free of decoders.
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "io/dicom_guard.h"
#include "tool_harness.h"
#include "worker/client.h"

namespace quorvel::tool::test {
namespace {

using worker::Answer;
using worker::Client;
using worker::ClientOptions;
using worker::Operation;
using worker::OutputKind;
using worker::Request;

const fs::path kFixtures = fs::path(QUORVEL_SOURCE_DIR) / "tests/fixtures/dicom";

// A file of /proc; empty when its process ended meanwhile (ESRCH).
std::string ProcText(const std::string& path) {
    try {
        return ReadText(path);
    } catch (const std::exception&) {
        return {};
    }
}

std::vector<pid_t> ChildrenOf(pid_t parent) {
    std::vector<pid_t> children;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = ProcText((entry.path() / "stat").string());
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent) children.push_back(pid_t(std::stol(name)));
    }
    return children;
}

// The zygote a host started: its child that runs `--zygote`.
pid_t ZygoteOf(pid_t host) {
    for (pid_t pid : ChildrenOf(host))
        if (ProcText("/proc/" + std::to_string(pid) + "/cmdline").find("--zygote") != std::string::npos) return pid;
    return -1;
}

// CPU time a process has used, in clock ticks.
long CpuTicks(pid_t pid) {
    const std::string stat = ProcText("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

// Waits up to twenty seconds for a child of the zygote of `host` that has
// burnt a fifth of a second of CPU time: the one spinning on its file (a good
// file takes milliseconds, and a child that answered may still be ending).
pid_t SpinningChildOf(pid_t host) {
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
        const pid_t zygote = ZygoteOf(host);
        if (zygote > 0)
            for (pid_t child : ChildrenOf(zygote))
                if (CpuTicks(child) * 5 >= sysconf(_SC_CLK_TCK)) return child;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// Borders no line settled stay at the detector's inset, so that the
// rectangle is the library's own.
Request DetectOf(const std::string& path) {
    Request request;
    request.operation = Operation::Detect;
    request.path = path;
    request.openSides = OpenSides::Inset;
    return request;
}

// The library's rectangle for the phantom WritePhantom writes with `seed`.
Rect PhantomRect(std::uint64_t seed = 3) {
    const phantom::Params p = SmallPhantom(12, seed);
    return LibraryRect(phantom::Generate(p).samples, p.width, p.height, 12);
}

Rect RectOf(const Answer& answer) { return {answer.box.left, answer.box.right, answer.box.top, answer.box.bottom}; }

// The guard's own reason for a hostile file, checked in this process: the
// guard reads bytes and runs no decoder.
std::string GuardReason(const std::string& path) {
    try {
        CheckDicomFile(path);
    } catch (const InputError& e) {
        return e.what();
    }
    return {};
}

TEST(Worker, BytesAndPathsAreTheSameDoor) {
    TempDir dir;
    const std::string png = dir / "good.png", dcm = dir / "good.dcm";
    WritePhantom(png, Format::Png);
    WritePhantom(dcm, Format::Dicom);
    Client client(ClientOptions{QUORVEL_WORKER_PATH});
    for (const std::string& path : {png, dcm}) {
        SCOPED_TRACE(path);
        const Answer byPath = worker::ReadFile(client, path);
        const Answer byBytes = worker::ReadBytes(client, ReadText(path));
        ASSERT_TRUE(byPath.ok) << byPath.error;
        ASSERT_TRUE(byBytes.ok) << byBytes.error;
        const LoadedImage here = ReadImageFile(path, {});
        EXPECT_EQ(byBytes.loaded.image.samples, here.image.samples);
        EXPECT_EQ(byPath.loaded.image.samples, here.image.samples);
        EXPECT_EQ(byBytes.loaded.image.bitDepth, here.image.bitDepth);
        EXPECT_EQ(byBytes.loaded.image.polarityReason, here.image.polarityReason);

        Request detect = DetectOf("");
        detect.bytes = ReadText(path);
        const Answer detected = client.Run(detect);
        ASSERT_TRUE(detected.ok) << detected.error;
        EXPECT_EQ(RectOf(detected), PhantomRect());
        EXPECT_TRUE(detected.loaded.image.samples.empty());  // not asked for
    }
    // Every hostile fixture is refused alike through either door, with the
    // guard's reason where the guard is what refuses it.
    for (const auto& entry : fs::directory_iterator(kFixtures)) {
        if (entry.path().extension() != ".dcm") continue;
        SCOPED_TRACE(entry.path().filename().string());
        const Answer byPath = worker::ReadFile(client, entry.path().string());
        const Answer byBytes = worker::ReadBytes(client, ReadText(entry.path().string()));
        EXPECT_EQ(byPath.ok, byBytes.ok);
        EXPECT_EQ(byPath.error, byBytes.error);
        const std::string reason = GuardReason(entry.path().string());
        if (!reason.empty()) {
            EXPECT_EQ(byPath.error, reason);
        }
    }
}

TEST(Worker, DicomWritersReturnBytesThatReadBack) {
    TempDir dir;
    const std::string dcm = dir / "good.dcm";
    WritePhantom(dcm, Format::Dicom);
    const phantom::Params p = SmallPhantom(12);
    const std::vector<std::uint16_t> samples = phantom::Generate(p).samples;
    Client client(ClientOptions{QUORVEL_WORKER_PATH});
    Request request;
    request.operation = Operation::WriteDicom;
    request.bytes = ReadText(dcm);
    request.box = {60, 40, 300, 250};  // left, top, right, bottom
    request.outputs = {{OutputKind::ShutterState, ""}, {OutputKind::Crop, ""}, {OutputKind::ShutterInImage, ""}};
    const Answer answer = client.Run(request);
    ASSERT_TRUE(answer.ok) << answer.error;
    ASSERT_EQ(answer.outputs.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_GT(answer.outputs[i].bytes.size(), 132u);
        EXPECT_EQ(answer.outputs[i].bytes.substr(128, 4), "DICM");
        WriteText(dir / ("out" + std::to_string(i) + ".dcm"), answer.outputs[i].bytes);
    }
    EXPECT_NO_THROW(CheckDicomOutput(dir / "out0.dcm", false));
    // The crop holds exactly the rectangle's samples; the shuttered copy all.
    const Image crop = ReadDicom(dir / "out1.dcm", -1);
    ASSERT_EQ(crop.width, 240);
    ASSERT_EQ(crop.height, 210);
    for (std::int32_t y = 0; y < crop.height; ++y)
        for (std::int32_t x = 0; x < crop.width; ++x)
            ASSERT_EQ(crop.samples[std::size_t(y) * 240 + std::size_t(x)],
                      samples[std::size_t(y + 40) * std::size_t(p.width) + std::size_t(x + 60)]);
    EXPECT_EQ(ReadDicom(dir / "out2.dcm", -1).samples, samples);
}

TEST(Worker, LimitsArePerRequest) {
    TempDir dir;
    const std::string png = dir / "good.png";
    WritePhantom(png, Format::Png);
    Client client(ClientOptions{QUORVEL_WORKER_PATH});
    ReadOptions small;
    small.maxPixels = 1000;
    const Answer refused = worker::ReadFile(client, png, small);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.failure, worker::Failure::Refused) << refused.diagnostics;
    EXPECT_NE(refused.error.find("pixels exceeds the limit of 1000"), std::string::npos) << refused.error;
    EXPECT_TRUE(worker::ReadFile(client, png).ok);  // the next request has its own
}

// Requests from many threads at once, good and hostile mixed: each gets its
// own answer.
TEST(Worker, ManyThreadsAtOnceEachGetTheirOwnAnswer) {
    TempDir dir;
    const std::string png = dir / "good.png", dcm = dir / "good.dcm";
    WritePhantom(png, Format::Png, 5);
    WritePhantom(dcm, Format::Dicom, 6);
    const std::string hostile = (kFixtures / "jpeg-jfif-version.dcm").string();
    const std::string reason = GuardReason(hostile);
    ASSERT_FALSE(reason.empty());
    Client client(ClientOptions{QUORVEL_WORKER_PATH});
    constexpr int kThreads = 8, kRounds = 3;
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                const Answer a = client.Run(DetectOf(png));
                const Answer b = client.Run(DetectOf(hostile));
                const Answer c = client.Run(DetectOf(dcm));
                if (!a.ok || RectOf(a) != PhantomRect(5)) failures[t] += "png: " + a.error + "; ";
                if (b.ok || b.error != reason) failures[t] += "hostile: " + b.error + "; ";
                if (!c.ok || RectOf(c) != PhantomRect(6)) failures[t] += "dcm: " + c.error + "; ";
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

// Overlapping requests start more zygotes, never more than the processors
// the host may run on, and every zygote has ended once its client has.
TEST(Worker, ZygotesAreAtMostOnePerProcessorAndEndWithTheirClient) {
    TempDir dir;
    const std::string good = dir / "good.png";
    WritePhantom(good, Format::Png);
    const auto zygotes = [] {
        std::size_t n = 0;
        for (pid_t pid : ChildrenOf(getpid()))
            if (ProcText("/proc/" + std::to_string(pid) + "/cmdline").find("--zygote") != std::string::npos) ++n;
        return n;
    };
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &all)) {
            CPU_SET(c, &one);
            break;
        }
    // As the host runs on every processor it may, then on one of them.
    for (const cpu_set_t* allowed : {&all, &one}) {
        ASSERT_EQ(sched_setaffinity(0, sizeof *allowed, allowed), 0);
        const std::size_t processors = std::size_t(CPU_COUNT(allowed));
        std::size_t most = 0;
        {
            Client client(ClientOptions{QUORVEL_WORKER_PATH});
            std::atomic<bool> done{false};
            std::vector<std::thread> threads;
            std::vector<int> failed(6, 0);
            for (int t = 0; t < 6; ++t)
                threads.emplace_back([&, t] {
                    for (int round = 0; round < 4; ++round) failed[t] += client.Run(DetectOf(good)).ok ? 0 : 1;
                });
            std::thread watch([&] {
                while (!done) {
                    most = std::max(most, zygotes());
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
            for (std::thread& thread : threads) thread.join();
            done = true;
            watch.join();
            for (int t = 0; t < 6; ++t) EXPECT_EQ(failed[t], 0) << "thread " << t;
            EXPECT_GE(most, 1u);
            EXPECT_LE(most, processors);
        }
        EXPECT_EQ(zygotes(), 0u) << "with " << processors << " processors";
    }
    sched_setaffinity(0, sizeof all, &all);
}

// A child killed from outside fails its request alone; a killed zygote fails
// the requests it had, and the next request starts another.
TEST(Worker, KilledFromOutsideFailsOnlyWhatWasRunning) {
    TempDir dir;
    const std::string spin = dir / "slow.fault-spin-read.png", good = dir / "good.png";
    WritePhantom(spin, Format::Png);
    WritePhantom(good, Format::Png);
    Client client(ClientOptions{QUORVEL_FAULT_WORKER_PATH});
    ASSERT_TRUE(client.Start());

    Answer killed;
    std::thread running([&] { killed = client.Run(DetectOf(spin)); });
    const pid_t child = SpinningChildOf(getpid());
    ASSERT_GT(child, 0);
    kill(child, SIGKILL);
    running.join();
    EXPECT_EQ(killed.error, "decoder crashed (signal 9, SIGKILL)");
    EXPECT_TRUE(client.Run(DetectOf(good)).ok);

    Answer orphaned;
    std::thread again([&] { orphaned = client.Run(DetectOf(spin)); });
    ASSERT_GT(SpinningChildOf(getpid()), 0);
    const pid_t zygote = ZygoteOf(getpid());
    ASSERT_GT(zygote, 0);
    kill(zygote, SIGKILL);
    again.join();
    EXPECT_FALSE(orphaned.ok);
    EXPECT_NE(orphaned.error.find("decoder ended without an answer"), std::string::npos) << orphaned.error;
    const Answer next = client.Run(DetectOf(good));
    EXPECT_TRUE(next.ok) << next.error;
    EXPECT_NE(ZygoteOf(getpid()), zygote);
}

// A forked host starts a worker of its own and leaves the parent's alone.
TEST(Worker, AForkedHostHasItsOwnWorker) {
    TempDir dir;
    const std::string good = dir / "good.png";
    WritePhantom(good, Format::Png);
    Client client(ClientOptions{QUORVEL_WORKER_PATH});
    ASSERT_TRUE(client.Run(DetectOf(good)).ok);
    const pid_t zygote = ZygoteOf(getpid());
    const pid_t pid = fork();
    if (pid == 0) {
        const Answer answer = client.Run(DetectOf(good));
        _exit(answer.ok && RectOf(answer) == PhantomRect() ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(ZygoteOf(getpid()), zygote);
    EXPECT_TRUE(client.Run(DetectOf(good)).ok);
}

// GDCM is loaded into the zygote only once a DICOM file came, and stays.
TEST(Worker, TheZygoteLoadsDicomSupportOnlyWhenADicomFileComes) {
    TempDir dir;
    const std::string png = dir / "good.png", dcm = dir / "good.dcm";
    WritePhantom(png, Format::Png);
    WritePhantom(dcm, Format::Dicom);
    Client client(ClientOptions{QUORVEL_WORKER_PATH});
    const auto zygoteMaps = [] { return ProcText("/proc/" + std::to_string(ZygoteOf(getpid())) + "/maps"); };
    ASSERT_TRUE(client.Run(DetectOf(png)).ok);
    EXPECT_EQ(zygoteMaps().find("quorvel-dicom.so"), std::string::npos);
    ASSERT_TRUE(client.Run(DetectOf(dcm)).ok);
    // The child tells the zygote as it starts; the zygote loads it while the
    // child works, or just after.
    const auto start = std::chrono::steady_clock::now();
    while (zygoteMaps().find("quorvel-dicom.so") == std::string::npos &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(zygoteMaps().find("quorvel-dicom.so"), std::string::npos);
    EXPECT_TRUE(client.Run(DetectOf(dcm)).ok);

    // A zygote the client starts after that (here, the one started again when
    // this one is killed) has it ready before any DICOM file reaches it.
    const pid_t first = ZygoteOf(getpid());
    ASSERT_GT(first, 0);
    kill(first, SIGKILL);
    // Dead once it is a zombie (its descriptors, the control socket among
    // them, are closed before that).
    const auto dead = [first] {
        const std::string stat = ProcText("/proc/" + std::to_string(first) + "/stat");
        const std::size_t close = stat.rfind(')');
        return close == std::string::npos || stat.compare(close + 1, 3, " Z ") == 0;
    };
    const auto killed = std::chrono::steady_clock::now();
    while (!dead() && std::chrono::steady_clock::now() - killed < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const Answer next = client.Run(DetectOf(png));
    ASSERT_TRUE(next.ok) << next.error;
    const pid_t second = ZygoteOf(getpid());
    ASSERT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_NE(zygoteMaps().find("quorvel-dicom.so"), std::string::npos);
}

// The tool's own process, which hosts every command, loads no decoding
// library; the worker loads GDCM only as its module.
TEST(Worker, TheToolsHostProcessLinksNoDecoder) {
    if (!OnPath("readelf")) GTEST_SKIP() << "readelf is not installed";
    const auto needed = [](const std::string& program) { return RunProgram({"readelf", "-d", program}).out; };
    const std::string tool = needed(QUORVEL_TOOL_PATH), worker = needed(QUORVEL_WORKER_PATH);
    ASSERT_NE(tool.find("(NEEDED)"), std::string::npos) << tool;
    for (const char* library : {"gdcm", "png", "tiff", "jpeg", "openjp", "charls", "libz."}) {
        EXPECT_EQ(tool.find(library), std::string::npos) << library << "\n" << tool;
    }
    EXPECT_EQ(worker.find("gdcm"), std::string::npos) << worker;
}

// A batch of good files and every hostile fixture, in parallel: each good row
// is ok with the library's rectangle, each hostile row fails as it does alone.
TEST(Worker, ABatchOfGoodAndHostileFilesKeepsEveryGoodRow) {
    TempDir dir;
    std::vector<std::string> inputs;
    std::map<std::string, std::uint64_t> good;
    const Format formats[] = {Format::Png, Format::Tiff, Format::Pgm, Format::Dicom};
    const char* extensions[] = {".png", ".tif", ".pgm", ".dcm"};
    std::vector<std::string> hostile;
    for (const auto& entry : fs::directory_iterator(kFixtures))
        if (entry.path().extension() == ".dcm") hostile.push_back(entry.path().string());
    std::sort(hostile.begin(), hostile.end());
    for (std::size_t i = 0; i < hostile.size(); ++i) {
        const std::string path = dir / ("good" + std::to_string(i) + extensions[i % 4]);
        WritePhantom(path, formats[i % 4], 40 + i);
        good[path] = 40 + i;
        inputs.push_back(path);
        inputs.push_back(hostile[i]);
    }
    std::vector<std::string> args{"crop",         "--format", "json",          "-j",       "4",
                                  "--open-sides", "inset",    "--shutter-out", dir / "out"};
    args.insert(args.end(), inputs.begin(), inputs.end());
    const RunResult run = RunTool(args);
    EXPECT_EQ(run.status, 1);
    const auto lines = JsonLines(run.out);
    ASSERT_EQ(lines.size(), inputs.size()) << run.err;
    for (const nlohmann::json& line : lines) {
        const std::string file = line.at("file");
        SCOPED_TRACE(file);
        if (good.count(file) != 0) {
            EXPECT_EQ(line.at("status"), "ok") << line;
            EXPECT_EQ(ReportedRect(line), PhantomRect(good[file]));
            continue;
        }
        const RunResult alone = RunTool({"crop", "--format", "json", "--shutter-out", dir / "alone", file});
        const auto aloneLines = JsonLines(alone.out);
        ASSERT_EQ(aloneLines.size(), 1u);
        EXPECT_EQ(line.at("status"), aloneLines[0].at("status"));
        EXPECT_EQ(line.at("error"), aloneLines[0].at("error"));
    }
    EXPECT_TRUE(Leftovers(dir.path()).empty());
}

// In the tool: a worker's child killed from outside mid-file fails that file
// and no other.
TEST(Worker, AChildKilledMidFileFailsThatFileAlone) {
    TempDir dir;
    std::vector<std::string> files;
    for (int i = 0; i < 3; ++i) {
        files.push_back(dir / ("good" + std::to_string(i) + ".png"));
        WritePhantom(files.back(), Format::Png, 10 + std::uint64_t(i));
    }
    const std::string slow = dir / "slow.fault-spin-read.png";
    WritePhantom(slow, Format::Png);
    files.insert(files.begin() + 1, slow);
    std::vector<std::string> argv{QUORVEL_FAULT_TOOL_PATH, "crop", "--format", "json", "-j", "1",
                                  "--max-seconds",         "60"};
    argv.insert(argv.end(), files.begin(), files.end());
    const pid_t tool = StartProgram(argv, dir / "stdout", dir / "stderr");
    ASSERT_GT(tool, 0);
    const pid_t child = SpinningChildOf(tool);
    ASSERT_GT(child, 0);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(tool, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << ReadText(dir / "stderr");
    const auto lines = JsonLines(ReadText(dir / "stdout"));
    ASSERT_EQ(lines.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(files[i]);
        EXPECT_EQ(lines[i].at("file"), files[i]);
        if (files[i] == slow) {
            EXPECT_EQ(lines[i].at("error"), "decoder crashed (signal 9, SIGKILL)");
        } else {
            EXPECT_EQ(lines[i].at("status"), "ok") << lines[i];
        }
    }
}

}  // namespace
}  // namespace quorvel::tool::test
