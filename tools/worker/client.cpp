// The host's side of the worker: starting the zygote, handing it one socket
// per request, and turning whatever became of the child into an answer.
#include "worker/client.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <vector>

extern char** environ;

namespace quorvel::worker {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
// What a host keeps of a worker's stderr for one request.
constexpr std::size_t kMaxDiagnostics = 64 * 1024;
// The host waits this long past a request's wall-clock limit for the zygote's
// word before it gives up on the child itself.
constexpr std::int64_t kHostGraceMs = 10000;
// The control socket's file descriptor in the zygote.
constexpr int kControlFd = 3;
// A whole answer is the child's last word: everything it wrote is closed
// before it answers, so the host need not wait the millisecond the kernel
// takes to tear the child down (the zygote collects it). Sanitizer builds
// wait for the exit status, which carries the sanitizers' findings at exit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kWaitForExit = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kWaitForExit = true;
#else
constexpr bool kWaitForExit = false;
#endif
#else
constexpr bool kWaitForExit = false;
#endif

bool Executable(const std::filesystem::path& path) {
    return !path.empty() && access(path.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(path);
}

const char* SignalName(int signal) {
    switch (signal) {
        case SIGABRT:
            return "SIGABRT";
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGFPE:
            return "SIGFPE";
        case SIGILL:
            return "SIGILL";
        case SIGKILL:
            return "SIGKILL";
        case SIGTERM:
            return "SIGTERM";
        case SIGINT:
            return "SIGINT";
        case SIGPIPE:
            return "SIGPIPE";
        case SIGTRAP:
            return "SIGTRAP";
        case SIGSYS:
            return "SIGSYS";
        case SIGXCPU:
            return "SIGXCPU";
        case SIGXFSZ:
            return "SIGXFSZ";
        default:
            return "unknown signal";
    }
}

Answer Failed(Failure failure, Stage stage, std::string error) {
    Answer answer;
    answer.failure = failure;
    answer.stage = stage;
    answer.error = std::move(error);
    return answer;
}

std::string MemoryFileOf(const std::string& bytes, int& fd) {
    fd = memfd_create("quorvel-input", MFD_CLOEXEC);
    if (fd < 0) return std::string("cannot pass the input to the worker: ") + std::strerror(errno);
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const std::string reason = std::string("cannot pass the input to the worker: ") + std::strerror(errno);
            close(fd);
            fd = -1;
            return reason;
        }
        p += n;
        left -= std::size_t(n);
    }
    return {};
}

std::string ReadDiagnostics(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size <= 0) return {};
    std::string text(std::min<std::size_t>(std::size_t(st.st_size), kMaxDiagnostics), '\0');
    const ssize_t n = pread(fd, text.data(), text.size(), 0);
    text.resize(n > 0 ? std::size_t(n) : 0);
    return text;
}

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    void Reset(int f = -1) {
        if (fd >= 0) close(fd);
        fd = f;
    }
};

}  // namespace

std::size_t AllowedProcessors() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
        return std::size_t(CPU_COUNT(&allowed));
    return std::max(1u, std::thread::hardware_concurrency());
}

std::string DefaultWorkerPath() {
    std::vector<std::filesystem::path> folders;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&DefaultWorkerPath), &info) != 0 && info.dli_fname != nullptr) {
        std::error_code error;
        const std::filesystem::path self = std::filesystem::canonical(info.dli_fname, error);
        if (!error) folders.push_back(self.parent_path());
    }
    std::error_code error;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) folders.push_back(exe.parent_path());
    std::vector<std::filesystem::path> candidates;
    for (const std::filesystem::path& folder : folders) {
        candidates.push_back(folder / kWorkerName);
        // An installed tree, wherever it was moved: bin/ or lib/ beside libexec/.
        candidates.push_back(folder.parent_path() / "libexec" / "quorvel" / kWorkerName);
    }
#ifdef QUORVEL_WORKER_INSTALL_PATH
    candidates.push_back(QUORVEL_WORKER_INSTALL_PATH);
#endif
    for (const std::filesystem::path& candidate : candidates)
        if (Executable(candidate)) return candidate.string();
    return {};
}

namespace {

// The allocator's settings for the worker, in front of any the host has (a
// later setting wins, so the host's own still do). A child lives for one
// file and its exit gives everything back at once, so what costs it is
// taking pages from the kernel: a page fault, a cleared page and a place on
// the kernel's page lists each (lists that every child on the machine takes
// turns at). So its large buffers come from the heap, not from mappings of
// their own that free() unmaps and the next allocation faults in again; the
// heap is never trimmed; and it is backed by huge pages where the kernel
// gives them on request (one fault and one list entry for 2 MB). An
// uncompressed 1024 x 768 DICOM faulted some 1,500 pages a file before.
std::string WorkerTunables(const char* host) {
    std::string tunables =
        "GLIBC_TUNABLES=glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=4294967295:"
        "glibc.malloc.hugetlb=1";
    if (host != nullptr && *host != '\0') tunables += std::string(":") + host;
    return tunables;
}

}  // namespace

// One zygote: its control socket and its process.
struct Zygote {
    int control = -1;  // the host's end of the control socket
    pid_t pid = -1;
    unsigned busy = 0;  // requests handed to it and not yet answered

    // Ends it: with its control socket closed it kills its children and
    // exits. `owner`: whether this process started it (and may reap it).
    void Stop(bool owner) {
        Close();
        Reap(owner);
    }

    // The two halves of Stop, so that several zygotes end at once.
    void Close() {
        if (control >= 0) close(control);
        control = -1;
    }
    void Reap(bool owner) {
        if (pid > 0 && owner) {
            // A zygote ends within a millisecond or two of its socket closing;
            // one that has not after five seconds is killed.
            for (int i = 0;; ++i) {
                const pid_t r = waitpid(pid, nullptr, WNOHANG);
                if (r == pid || (r < 0 && errno != EINTR)) break;
                if (i == 5000) {
                    kill(pid, SIGKILL);
                    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
                    break;
                }
                usleep(1000);
            }
        }
        pid = -1;
    }

    bool Start(const std::string& workerPath, bool dicom, std::string& error) {
        if (control >= 0) return true;
        if (workerPath.empty()) {
            error = std::string("cannot start a worker process: ") + kWorkerName + " not found";
            return false;
        }
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
            error = std::string("cannot start a worker process: ") + std::strerror(errno);
            return false;
        }
        if (fds[1] == kControlFd) {
            // dup2 onto the same descriptor would keep its close-on-exec flag.
            const int moved = fcntl(fds[1], F_DUPFD_CLOEXEC, kControlFd + 1);
            close(fds[1]);
            fds[1] = moved;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, 2, 1);
        posix_spawn_file_actions_adddup2(&actions, fds[1], kControlFd);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        for (int s : {SIGXCPU, SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGQUIT}) sigaddset(&defaults, s);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        // A process group of its own: a terminal's Ctrl-C reaches the host,
        // which decides; the worker ends when the host's socket closes.
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
        std::string host = std::to_string(getpid());
        std::string path = workerPath;
        std::string mode = "--zygote", ready = "--dicom";
        char* argv[] = {path.data(), mode.data(), host.data(), dicom ? ready.data() : nullptr, nullptr};
        // The host's environment, with every symbol of the worker's libraries
        // bound once in the zygote as it starts: bound lazily, each child
        // would look up again every function it calls first and write the
        // answer into a page of its own (a page fault and a copy).
        std::string bindNow = "LD_BIND_NOW=1";
        std::string tunables = WorkerTunables(std::getenv("GLIBC_TUNABLES"));
        std::vector<char*> environment;
        for (char** e = environ; e != nullptr && *e != nullptr; ++e)
            if (std::strncmp(*e, "LD_BIND_NOW=", 12) != 0 && std::strncmp(*e, "GLIBC_TUNABLES=", 15) != 0)
                environment.push_back(*e);
        environment.push_back(bindNow.data());
        environment.push_back(tunables.data());
        environment.push_back(nullptr);
        pid_t started = -1;
        const int spawned = posix_spawn(&started, path.c_str(), &actions, &attributes, argv, environment.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        close(fds[1]);
        if (spawned != 0) {
            close(fds[0]);
            error = std::string("cannot start a worker process: ") + std::strerror(spawned);
            return false;
        }
        control = fds[0];
        pid = started;
        return true;
    }
};

// The zygotes of one client, and what guards them. A request goes to a zygote
// with nothing else to do, and another zygote is started when every one is
// busy, up to one per processor the host may run on: a zygote forks one
// child at a time, so that one alone would bound a batch of small files at
// about a thousand a second. Run
// holds `mutex` only to start a zygote or to hand it a socket, never while a
// child works.
struct Client::State {
    std::string workerPath;
    std::mutex mutex;
    std::vector<Zygote> zygotes;
    pid_t owner = 0;  // the process that started them
    std::size_t maxZygotes = AllowedProcessors();
    // Whether a file has needed GDCM: a zygote started after that (another
    // for -j N, or one restarted) makes it ready as it starts, so that its
    // first DICOM child does not build the dictionary for itself as well.
    std::atomic<bool> dicomSeen{false};

    ~State() { StopAll(); }

    void StopAll() {
        for (Zygote& z : zygotes) z.Close();
        for (Zygote& z : zygotes) z.Reap(owner == getpid());
        zygotes.clear();
    }

    // With `mutex` held: forgets the zygotes of the process this one was
    // forked from (their sockets are copies; the parent keeps using them).
    void Adopt() {
        if (owner == getpid()) return;
        for (Zygote& z : zygotes)
            if (z.control >= 0) close(z.control);
        zygotes.clear();
        owner = getpid();
    }

    // With `mutex` held.
    bool Ensure(std::string& error) {
        Adopt();
        if (zygotes.empty()) zygotes.emplace_back();
        return zygotes.front().Start(workerPath, dicomSeen, error);
    }

    // Hands the child's end of a request's socket to a zygote, starting or
    // restarting one as needed; returns the zygote's index, or -1.
    int Hand(int childEnd, const wire::Start& start, std::string& error) {
        std::lock_guard<std::mutex> lock(mutex);
        Adopt();
        std::size_t pick = 0;
        for (std::size_t i = 1; i < zygotes.size(); ++i)
            if (zygotes[i].busy < zygotes[pick].busy) pick = i;
        if (zygotes.empty() || (zygotes[pick].busy > 0 && zygotes.size() < maxZygotes)) {
            zygotes.emplace_back();
            pick = zygotes.size() - 1;
        }
        Zygote& zygote = zygotes[pick];
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (!zygote.Start(workerPath, dicomSeen, error)) return -1;
            if (wire::Send(zygote.control, wire::Message::Start, wire::Encode(start), {childEnd})) {
                ++zygote.busy;
                return int(pick);
            }
            // The zygote is gone (killed from outside): start another.
            zygote.Stop(true);
        }
        error = "cannot start a worker process: it ends at once";
        return -1;
    }

    void Done(int index) {
        std::lock_guard<std::mutex> lock(mutex);
        if (owner == getpid() && index >= 0 && std::size_t(index) < zygotes.size() && zygotes[index].busy > 0)
            --zygotes[index].busy;
    }
};

namespace {

// Every client's state, so that a fork finds none of their locks held.
std::mutex registryMutex;
std::set<Client::State*>& Registry() {
    static std::set<Client::State*> states;
    return states;
}

void LockAll() {
    registryMutex.lock();
    for (Client::State* s : Registry()) s->mutex.lock();
}
void UnlockAll() {
    for (Client::State* s : Registry()) s->mutex.unlock();
    registryMutex.unlock();
}

void RegisterForkHandlers() {
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(LockAll, UnlockAll, UnlockAll); });
}

}  // namespace

Client::Client(ClientOptions options) : state_(std::make_shared<State>()) {
    state_->workerPath = options.workerPath.empty() ? DefaultWorkerPath() : options.workerPath;
    state_->owner = getpid();
    RegisterForkHandlers();
    std::lock_guard<std::mutex> lock(registryMutex);
    Registry().insert(state_.get());
}

Client::~Client() {
    {
        std::lock_guard<std::mutex> lock(registryMutex);
        Registry().erase(state_.get());
    }
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->StopAll();
}

const std::string& Client::workerPath() const { return state_->workerPath; }

bool Client::Start(std::string* error) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::string reason;
    const bool ok = state_->Ensure(reason);
    if (!ok && error != nullptr) *error = reason;
    return ok;
}

Answer Client::Run(const Request& request) {
    try {
        Fd input;
        if (request.bytes) {
            int fd = -1;
            const std::string error = MemoryFileOf(*request.bytes, fd);
            if (!error.empty()) return Failed(Failure::Worker, Stage::Decoder, error);
            input.Reset(fd);
        }
        Fd diagnostics(memfd_create("quorvel-stderr", MFD_CLOEXEC));
        int pair[2];
        if (diagnostics.fd < 0 || socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
            return Failed(Failure::Worker, Stage::Decoder,
                          std::string("cannot start a worker process: ") + std::strerror(errno));
        Fd mine(pair[0]), theirs(pair[1]);

        const unsigned wall = request.wallSeconds > 0 ? request.wallSeconds : request.maxSeconds * 10 + 1;
        wire::Start start;
        start.wallMilliseconds = std::uint64_t(wall) * 1000;
        start.blockedMilliseconds = std::uint64_t(request.maxSeconds) * 1000;
        std::string error;
        const int zygote = state_->Hand(theirs.fd, start, error);
        if (zygote < 0) return Failed(Failure::Worker, Stage::Decoder, error);
        struct Release {
            State& state;
            int zygote;
            ~Release() { state.Done(zygote); }
        } release{*state_, zygote};
        theirs.Reset();

        std::vector<int> passed{diagnostics.fd};
        if (input.fd >= 0) passed.push_back(input.fd);
        // A child that ends before it reads its request still gets an Ended.
        wire::Send(mine.fd, wire::Message::Request, wire::Encode(request), passed);
        input.Reset();

        const std::int64_t deadline = wire::NowMs() + std::int64_t(wall) * 1000 + kHostGraceMs;
        Stage stage = request.operation == Operation::WriteDicom   ? Stage::DicomWriter
                      : request.operation == Operation::WriteImage ? Stage::ImageWriter
                                                                   : Stage::Decoder;
        Answer answer, progress;
        bool answered = false, ended = false, hostTimeout = false;
        wire::Ended how;
        for (;;) {
            wire::Message type;
            std::string body;
            bool timedOut = false;
            if (!wire::Receive(mine.fd, type, body, nullptr, deadline, &timedOut)) {
                hostTimeout = timedOut;
                break;
            }
            if (type == wire::Message::Stage && body.size() == 1) {
                stage = Stage(std::uint8_t(body[0]));
            } else if (type == wire::Message::Progress && !answered) {
                if (!wire::Decode(body, progress)) progress = Answer{};
            } else if (type == wire::Message::Answer && !answered) {
                answered = wire::Decode(body, answer);
                if (answered && !kWaitForExit) break;
            } else if (type == wire::Message::Ended) {
                ended = wire::Decode(body, how);
                break;
            }
        }
        mine.Reset();  // the zygote ends a child still at work when this closes
        const std::string who = StageName(stage);
        const std::string timeout = who + " timed out after " + std::to_string(request.maxSeconds) + " s";
        Answer result;
        bool fromAnswer = false;
        if (answered && !kWaitForExit) {
            fromAnswer = true;
        } else if (hostTimeout) {
            result = Failed(Failure::TimedOut, stage, timeout);
        } else if (!ended) {
            result = Failed(Failure::Worker, stage, who + " ended without an answer (its worker process was stopped)");
        } else if (WIFSIGNALED(how.waitStatus)) {
            const int signal = WTERMSIG(how.waitStatus);
            const double cpu = double(how.cpuMicroseconds) / 1e6;
            if (how.blocked) {
                char used[32];
                std::snprintf(used, sizeof used, "%.1f", cpu);
                result = Failed(Failure::TimedOut, stage,
                                who + " was blocked: it used " + used + " s of processor time in " +
                                    std::to_string(request.maxSeconds) +
                                    " s (--max-seconds) of waiting, on a FIFO, a device or a stalled file system");
            } else if (how.wallClock || signal == SIGXCPU || (signal == SIGKILL && cpu >= double(request.maxSeconds))) {
                result = Failed(Failure::TimedOut, stage, timeout);
            } else {
                result = Failed(Failure::Crashed, stage,
                                who + " crashed (signal " + std::to_string(signal) + ", " + SignalName(signal) + ")");
                result.signal = signal;
            }
        } else if (!WIFEXITED(how.waitStatus) || WEXITSTATUS(how.waitStatus) != 0) {
            result = Failed(Failure::Worker, stage,
                            who + " failed (exit status " + std::to_string(WEXITSTATUS(how.waitStatus)) + ")");
        } else if (!answered) {
            result = Failed(Failure::Worker, stage, who + " ended without an answer");
        } else {
            fromAnswer = true;
        }
        if (fromAnswer) {
            result = std::move(answer);
            if (result.failure == Failure::OutOfMemory)
                result.error = std::string(StageName(result.stage)) + " exceeded the memory limit of " +
                               std::to_string(request.read.maxMemory / kMiB) + " MiB";
            result.ok = result.failure == Failure::None;
        }
        if (!result.ok && !result.haveImage && progress.haveImage) {
            // What the child had read and detected before it failed.
            result.haveImage = true;
            result.loaded = std::move(progress.loaded);
            result.haveBox = progress.haveBox;
            result.bitDepth = progress.bitDepth;
            result.polarity = progress.polarity;
            result.polarityReason = std::move(progress.polarityReason);
            result.box = progress.box;
            result.found = progress.found;
            result.rules = progress.rules;
        }
        if ((result.haveImage && result.loaded.image.format == tool::Format::Dicom) ||
            request.operation == Operation::WriteDicom ||
            (request.operation == Operation::WriteImage && request.imageFormat == tool::Format::Dicom))
            state_->dicomSeen = true;
        result.diagnostics = ReadDiagnostics(diagnostics.fd);
        return result;
    } catch (const std::bad_alloc&) {
        return Failed(Failure::Worker, Stage::Decoder, "out of memory");
    } catch (const std::exception& e) {
        return Failed(Failure::Worker, Stage::Decoder, e.what());
    }
}

Answer ReadFile(Client& client, const std::string& path, const ReadOptions& read, unsigned maxSeconds) {
    Request request;
    request.operation = Operation::Read;
    request.path = path;
    request.read = read;
    request.maxSeconds = maxSeconds;
    return client.Run(request);
}

Answer ReadBytes(Client& client, std::string bytes, const ReadOptions& read, unsigned maxSeconds) {
    Request request;
    request.operation = Operation::Read;
    request.bytes = std::move(bytes);
    request.read = read;
    request.maxSeconds = maxSeconds;
    return client.Run(request);
}

}  // namespace quorvel::worker
