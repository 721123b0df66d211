// Worker processes for decoding untrusted files and writing DICOM outputs.
//
// Why posix_spawn of the tool's own executable rather than fork: the crop
// command runs files on several threads, and after a fork in a multi-threaded
// process the child may call only async-signal-safe functions until it execs
// (another thread may have held the allocator's lock or a library's at the
// moment of the fork), which rules out decoding in a forked child. A single
// forked helper made before the threads start would avoid that, but it would
// carry the parent's state and need a second relay for results and exit
// statuses. posix_spawn (a vfork-like clone followed at once by exec) is safe
// from any thread, and exec gives each worker a fresh process: no inherited
// locks, heap or library state, and a crash that corrupts it ends there. The
// price is a process start per file, a few tens of milliseconds. Every pipe is
// made close-on-exec, so a worker started by one thread holds no pipe of
// another's and every reader sees its own worker's end of file.
//
// The worker runs `quorvel --internal-contained-worker OPERATION ...`, sets its
// own limits (address space, CPU time, no core files), asks the kernel to kill
// it when the thread that started it goes away, does the one operation and
// writes its answer to file descriptor 3: a refusal with the reader's reason,
// or the image with its samples. Its standard output goes to standard error,
// so nothing a library prints can corrupt the answer.
//
// RLIMIT_AS cannot be used in sanitizer builds: AddressSanitizer and
// ThreadSanitizer reserve terabytes of shadow address space at start, and a
// worker under the limit could not allocate at all. Those builds keep the
// CPU limit and the readers' own checks, and skip the address-space limit.
#include "cli/worker.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>

#include "io/dicom_io.h"

extern char** environ;

namespace quorvel::tool {

void (*workerFaultHook)(const char*, const std::string&) = nullptr;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kLimitAddressSpace = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kLimitAddressSpace = false;
#else
constexpr bool kLimitAddressSpace = true;
#endif
#else
constexpr bool kLimitAddressSpace = true;
#endif

constexpr std::uint32_t kMagic = 0x51565731;  // "QVW1"
constexpr int kAnswerFd = 3;
// A worker that sleeps or waits on a stalled file system uses no CPU time;
// it is stopped after this many times its CPU allowance in wall-clock time.
constexpr unsigned kWallClockFactor = 10;
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

enum class Status : std::uint8_t { Ok = 0, Refused = 1, OutOfMemory = 2 };

// The executable workers run, found once: the tool's own file, so that a
// checker that follows children (Valgrind) follows the workers; /proc/self/exe
// when that file was replaced or removed while the tool runs.
const std::string& Executable() {
    static const std::string path = [] {
        std::error_code error;
        const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
        if (!error && std::filesystem::exists(self, error) && !error) return self.string();
        return std::string("/proc/self/exe");
    }();
    return path;
}

// --- the answer's encoding: fixed-width host-order integers and
// length-prefixed strings (both ends are the same executable) ---

class Encoder {
public:
    template <class T>
    void Put(T value) {
        bytes_.append(reinterpret_cast<const char*>(&value), sizeof value);
    }
    void PutString(const std::string& s) {
        Put(std::uint32_t(s.size()));
        bytes_ += s;
    }
    const std::string& bytes() const { return bytes_; }

private:
    std::string bytes_;
};

class Decoder {
public:
    explicit Decoder(const std::string& bytes) : bytes_(bytes) {}
    template <class T>
    T Get() {
        T value{};
        if (at_ + sizeof value > bytes_.size()) {
            ok_ = false;
            return value;
        }
        std::memcpy(&value, bytes_.data() + at_, sizeof value);
        at_ += sizeof value;
        return value;
    }
    std::string GetString() {
        const std::uint32_t size = Get<std::uint32_t>();
        if (!ok_ || size > bytes_.size() - at_) {
            ok_ = false;
            return {};
        }
        std::string s = bytes_.substr(at_, size);
        at_ += size;
        return s;
    }
    // Every read so far was within the bytes, and (ok) they were all read.
    bool good() const { return ok_; }
    bool ok() const { return ok_ && at_ == bytes_.size(); }

private:
    const std::string& bytes_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

bool WriteAll(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= std::size_t(n);
    }
    return true;
}

// The parent's end of a worker's answer, read against a deadline.
class Channel {
public:
    Channel(int fd, std::chrono::steady_clock::time_point deadline) : fd_(fd), deadline_(deadline) {}

    // False at end of file, on an error or when the deadline has passed.
    bool Read(void* data, std::size_t size) {
        char* p = static_cast<char*>(data);
        while (size > 0) {
            if (!Wait()) return false;
            const ssize_t n = read(fd_, p, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            p += n;
            size -= std::size_t(n);
        }
        return true;
    }

    // Reads and drops the rest, until the worker closes its end.
    void Drain() {
        char buffer[4096];
        while (Wait()) {
            const ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
        }
    }

    bool timedOut() const { return timedOut_; }

private:
    bool Wait() {
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                timedOut_ = true;
                return false;
            }
            pollfd p{fd_, POLLIN, 0};
            const int r = poll(&p, 1, int(std::min<long long>(left.count(), 1000)));
            if (r > 0) return true;
            if (r < 0 && errno != EINTR) return false;
        }
    }

    int fd_;
    std::chrono::steady_clock::time_point deadline_;
    bool timedOut_ = false;
};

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

std::string MemoryLimitMessage(const char* who, std::uint64_t maxMemory) {
    return std::string(who) + " exceeded the memory limit of " + std::to_string(maxMemory / kMiB) + " MiB";
}

// Starts a worker for `arguments`, hands its answer to `read` (which returns
// whether the answer was whole) and turns whatever became of the worker into
// an InputError naming `who`. Returns only when the worker answered and ended
// normally; the answer's status is then the caller's to act on.
template <class ReadAnswer>
void Contain(const char* who, const std::vector<std::string>& arguments, unsigned maxSeconds, ReadAnswer read) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw InputError(std::string("cannot start a worker process: ") + std::strerror(errno));
    if (fds[1] == kAnswerFd) {
        // dup2 onto the same descriptor would keep its close-on-exec flag.
        const int moved = fcntl(fds[1], F_DUPFD_CLOEXEC, kAnswerFd + 1);
        close(fds[1]);
        fds[1] = moved;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], kAnswerFd);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // The CPU limit must stop the worker even if the tool was started with
    // SIGXCPU ignored; a file-size limit's SIGXFSZ stays as the tool has it.
    for (int s : {SIGXCPU, SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    const std::string& executable = Executable();
    std::vector<std::string> argv{executable, kWorkerArgument};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> pointers;
    for (std::string& a : argv) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, executable.c_str(), &actions, &attributes, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        throw InputError(std::string("cannot start a worker process: ") + std::strerror(spawned));
    }

    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(std::uint64_t(maxSeconds) * kWallClockFactor + 1);
    Channel channel(fds[0], deadline);
    bool answered = false;
    std::string error;
    try {
        answered = read(channel);
        if (answered) channel.Drain();
    } catch (const std::bad_alloc&) {
        error = "out of memory";
    } catch (const std::exception& e) {
        error = e.what();
    }
    const bool timedOut = channel.timedOut();
    if (timedOut || !error.empty()) kill(pid, SIGKILL);
    close(fds[0]);
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {}
    if (!error.empty()) throw InputError(error);
    const double cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    const std::string timeout = std::string(who) + " timed out after " + std::to_string(maxSeconds) + " s";
    if (timedOut) throw InputError(timeout);
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        if (signal == SIGXCPU || (signal == SIGKILL && cpu >= double(maxSeconds))) throw InputError(timeout);
        throw InputError(std::string(who) + " crashed (signal " + std::to_string(signal) + ", " + SignalName(signal) +
                         ")");
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw InputError(std::string(who) + " failed (exit status " + std::to_string(WEXITSTATUS(status)) + ")");
    if (!answered) throw InputError(std::string(who) + " ended without an answer");
}

// Reads the answer's header; false when it is not whole.
bool ReadHeader(Channel& channel, std::string& header) {
    std::uint32_t magic = 0, size = 0;
    if (!channel.Read(&magic, sizeof magic) || magic != kMagic || !channel.Read(&size, sizeof size)) return false;
    if (size > (std::uint32_t{1} << 24)) return false;
    header.resize(size);
    return channel.Read(header.data(), size);
}

void Throw(const char* who, Status status, const std::string& message, std::uint64_t maxMemory) {
    if (status == Status::OutOfMemory) throw InputError(MemoryLimitMessage(who, maxMemory));
    throw InputError(message);
}

std::vector<std::string> CommonArguments(const char* operation, const std::string& path, const ReadOptions& options,
                                         unsigned maxSeconds) {
    return {operation,
            std::to_string(getpid()),
            std::to_string(options.maxMemory),
            std::to_string(maxSeconds),
            path,
            std::to_string(options.frame),
            std::to_string(options.rawWidth),
            std::to_string(options.rawHeight),
            std::to_string(options.maxPixels)};
}

// --- the worker's side ---

void LimitSelf(std::uint64_t maxMemory, unsigned maxSeconds) {
    rlimit core{0, 0};
    setrlimit(RLIMIT_CORE, &core);
    rlimit cpu{};
    getrlimit(RLIMIT_CPU, &cpu);
    cpu.rlim_cur = std::min<rlim_t>(cpu.rlim_max, maxSeconds);
    cpu.rlim_max = std::min<rlim_t>(cpu.rlim_max, rlim_t(maxSeconds) + 1);
    setrlimit(RLIMIT_CPU, &cpu);
    if (!kLimitAddressSpace) return;
    // The limit counts from what the worker already maps (its libraries).
    unsigned long pages = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
        std::fclose(statm);
    }
    const std::uint64_t mapped = std::uint64_t(pages) * std::uint64_t(sysconf(_SC_PAGESIZE));
    rlimit as{};
    getrlimit(RLIMIT_AS, &as);
    const rlim_t wanted = rlim_t(mapped + maxMemory);
    if (as.rlim_max == RLIM_INFINITY || wanted < as.rlim_max) as.rlim_cur = wanted;
    setrlimit(RLIMIT_AS, &as);
}

bool Answer(Status status, const std::string& message, const Encoder* image,
            const std::vector<std::uint16_t>* samples) {
    Encoder header;
    header.Put(std::uint8_t(status));
    header.PutString(message);
    std::string body = header.bytes();
    if (image != nullptr) body += image->bytes();
    const std::uint32_t magic = kMagic, size = std::uint32_t(body.size());
    bool ok = WriteAll(kAnswerFd, &magic, sizeof magic) && WriteAll(kAnswerFd, &size, sizeof size) &&
              WriteAll(kAnswerFd, body.data(), body.size());
    if (ok && samples != nullptr) ok = WriteAll(kAnswerFd, samples->data(), samples->size() * 2);
    return ok;
}

}  // namespace

LoadedImage ReadInWorker(const std::string& path, const ReadOptions& options, unsigned maxSeconds) {
    LoadedImage loaded;
    Status status = Status::Ok;
    std::string message;
    Contain("decoder", CommonArguments("read", path, options, maxSeconds), maxSeconds, [&](Channel& channel) {
        std::string header;
        if (!ReadHeader(channel, header)) return false;
        Decoder in(header);
        status = Status(in.Get<std::uint8_t>());
        message = in.GetString();
        if (status != Status::Ok) return in.ok();
        Image& image = loaded.image;
        image.format = Format(in.Get<std::int32_t>());
        image.width = in.Get<std::int32_t>();
        image.height = in.Get<std::int32_t>();
        image.bitDepth = in.Get<std::int32_t>();
        image.nativePolarity = Polarity(in.Get<std::int32_t>());
        image.polarityReason = in.GetString();
        loaded.fullScale = in.Get<std::uint32_t>();
        const std::uint64_t count = in.Get<std::uint64_t>();
        if (!in.ok() || image.width <= 0 || image.height <= 0 ||
            count != std::uint64_t(image.width) * std::uint64_t(image.height) || count > options.maxPixels)
            return false;
        image.samples.resize(std::size_t(count));
        return channel.Read(image.samples.data(), image.samples.size() * 2);
    });
    if (status != Status::Ok) Throw("decoder", status, message, options.maxMemory);
    return loaded;
}

void WriteDicomInWorker(const std::string& inputPath, const std::vector<DicomOutput>& outputs, const CropRect& box,
                        const std::string& derivation, const ReadOptions& options, unsigned maxSeconds,
                        std::vector<std::string>* notes) {
    std::vector<std::string> arguments = CommonArguments("write", inputPath, options, maxSeconds);
    for (std::int32_t v : {box.left, box.right, box.top, box.bottom}) arguments.push_back(std::to_string(v));
    arguments.push_back(derivation);
    for (const DicomOutput& output : outputs) {
        arguments.push_back(std::to_string(int(output.kind)));
        arguments.push_back(output.path);
    }
    Status status = Status::Ok;
    std::string message;
    Contain("DICOM writer", arguments, maxSeconds, [&](Channel& channel) {
        std::string header;
        if (!ReadHeader(channel, header)) return false;
        Decoder in(header);
        status = Status(in.Get<std::uint8_t>());
        message = in.GetString();
        const std::uint32_t count = in.Get<std::uint32_t>();
        for (std::uint32_t i = 0; i < count && in.good(); ++i) {
            std::string note = in.GetString();
            if (notes != nullptr) notes->push_back(std::move(note));
        }
        return in.ok();
    });
    if (status != Status::Ok) Throw("DICOM writer", status, message, options.maxMemory);
}

int RunWorker(int argc, char** argv) {
    // exe, flag, operation, parent, max memory, max seconds, path, frame, raw
    // width, raw height, max pixels; for "write" then the box, the derivation
    // and pairs of output kind and path.
    if (argc < 11) return 2;
    const std::string operation = argv[2];
    std::uint64_t parent = 0, maxMemory = 0;
    unsigned maxSeconds = 0;
    ReadOptions options;
    std::string path;
    CropRect box;
    std::string derivation;
    std::vector<DicomOutput> outputs;
    try {
        parent = std::stoull(argv[3]);
        maxMemory = std::stoull(argv[4]);
        maxSeconds = unsigned(std::stoul(argv[5]));
        path = argv[6];
        options.frame = std::stoi(argv[7]);
        options.rawWidth = std::int32_t(std::stol(argv[8]));
        options.rawHeight = std::int32_t(std::stol(argv[9]));
        options.maxPixels = std::stoull(argv[10]);
        options.maxMemory = maxMemory;
        if (operation == "write") {
            if (argc < 16 || (argc - 16) % 2 != 0) return 2;
            box.left = std::stoi(argv[11]);
            box.right = std::stoi(argv[12]);
            box.top = std::stoi(argv[13]);
            box.bottom = std::stoi(argv[14]);
            derivation = argv[15];
            for (int i = 16; i < argc; i += 2) outputs.push_back({DicomOutputKind(std::stoi(argv[i])), argv[i + 1]});
        } else if (operation != "read") {
            return 2;
        }
    } catch (const std::exception&) {
        return 2;
    }
    // Ends with the thread that started it, so no worker outlives the tool.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (std::uint64_t(getppid()) != parent) return 3;
    LimitSelf(maxMemory, maxSeconds);

    Status status = Status::Ok;
    std::string message;
    LoadedImage loaded;
    bool haveImage = false;
    std::vector<std::string> notes;
    try {
        if (workerFaultHook != nullptr) workerFaultHook(operation.c_str(), path);
        if (operation == "read") {
            loaded = ReadImageFile(path, options);
            haveImage = true;
        } else {
            for (const DicomOutput& output : outputs) {
                switch (output.kind) {
                    case DicomOutputKind::Crop:
                        WriteDicomCrop(path, options.frame, box, derivation, output.path, DicomLimitsOf(options));
                        break;
                    case DicomOutputKind::ShutterState:
                        WriteDicomShutterState(path, box, output.path, &notes, DicomLimitsOf(options));
                        break;
                    case DicomOutputKind::ShutterInImage:
                        WriteDicomShutterInImage(path, box, output.path, DicomLimitsOf(options));
                        break;
                }
            }
        }
    } catch (const std::bad_alloc&) {
        status = Status::OutOfMemory;
    } catch (const std::exception& e) {
        status = Status::Refused;
        message = e.what();
    }
    if (status == Status::OutOfMemory) {
        loaded = LoadedImage{};
        haveImage = false;
    }
    if (operation == "write") {
        Encoder written;
        written.Put(std::uint32_t(notes.size()));
        for (const std::string& note : notes) written.PutString(note);
        return Answer(status, message, &written, nullptr) ? 0 : 4;
    }
    if (!haveImage) return Answer(status, message, nullptr, nullptr) ? 0 : 4;
    Encoder image;
    const Image& i = loaded.image;
    image.Put(std::int32_t(i.format));
    image.Put(i.width);
    image.Put(i.height);
    image.Put(i.bitDepth);
    image.Put(std::int32_t(i.nativePolarity));
    image.PutString(i.polarityReason);
    image.Put(loaded.fullScale);
    image.Put(std::uint64_t(i.samples.size()));
    return Answer(status, message, &image, &i.samples) ? 0 : 4;
}

}  // namespace quorvel::tool
