#include "cli/outputs.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "io/image.h"

namespace quorvel::tool {
namespace {

// The outputs being written, for the signal handler: a fixed table of slots
// whose paths are allocated once and never freed, so that the handler reads
// nothing another thread could free under it; lock-free atomics are safe in a
// handler. Each job holds at most three outputs, for up to 1024 jobs.
struct SlotPaths {
    char temp[PATH_MAX];
    char path[PATH_MAX];
    char backup[PATH_MAX];  // empty: no earlier file kept
    dev_t device;           // of the temporary, to know it under `path`
    ino_t inode;
};
enum SlotState : int {
    kFree = 0,
    kBusy = 1,     // being filled or emptied
    kStaged = 2,   // the temporary exists
    kPlacing = 3,  // being or been moved into place; `path` may be ours
};
constexpr int kSlots = 3 * 1024;
std::atomic<int> slotStates[kSlots];
std::atomic<SlotPaths*> slotPaths[kSlots];
mode_t fileMode = 0644;

bool IsOurs(const SlotPaths& p) {
    struct stat st {};
    return lstat(p.path, &st) == 0 && st.st_dev == p.device && st.st_ino == p.inode;
}

// Undoes whatever a slot has done so far; only async-signal-safe calls.
void Undo(int slot) {
    const int state = slotStates[slot].load();
    if (state != kStaged && state != kPlacing) return;
    SlotPaths& p = *slotPaths[slot].load();
    if (state == kPlacing) {
        struct stat st {};
        const bool ours = IsOurs(p);
        if (p.backup[0] != '\0') {
            if (ours || lstat(p.path, &st) != 0)
                rename(p.backup, p.path);
            else
                unlink(p.backup);
        } else if (ours) {
            unlink(p.path);
        }
    }
    unlink(p.temp);
}

// Names are made only while no signal handler is removing them: a thread
// holds the signals off while it makes one (so the handler never runs in the
// middle of its own), and the handler waits for other threads to finish
// theirs, which after `stopping` no thread starts.
std::atomic<bool> stopping{false};
std::atomic<int> creating{0};

class NamingSection {
public:
    NamingSection() {
        sigset_t held;
        sigemptyset(&held);
        for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&held, signal);
        pthread_sigmask(SIG_BLOCK, &held, &before_);
        creating.fetch_add(1);
        if (stopping.load()) {
            // The process is being ended by the handler in another thread.
            creating.fetch_sub(1);
            pthread_sigmask(SIG_SETMASK, &before_, nullptr);
            for (;;) pause();
        }
    }
    ~NamingSection() {
        creating.fetch_sub(1);
        pthread_sigmask(SIG_SETMASK, &before_, nullptr);
    }
    NamingSection(const NamingSection&) = delete;
    NamingSection& operator=(const NamingSection&) = delete;

private:
    sigset_t before_;
};

extern "C" void RemoveTempFilesAndDie(int signal) {
    stopping.store(true);
    // At most two seconds for a name being made (a slow file system).
    for (int waited = 0; creating.load() != 0 && waited < 2000; ++waited) {
        const timespec millisecond{0, 1000000};
        nanosleep(&millisecond, nullptr);
    }
    for (int i = 0; i < kSlots; ++i) Undo(i);
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigaction(signal, &action, nullptr);
    raise(signal);
}

int ClaimSlot() {
    for (int i = 0; i < kSlots; ++i) {
        int expected = kFree;
        if (slotStates[i].compare_exchange_strong(expected, kBusy)) {
            if (slotPaths[i].load() == nullptr) slotPaths[i].store(new SlotPaths);
            SlotPaths& p = *slotPaths[i].load();
            p.temp[0] = p.path[0] = p.backup[0] = '\0';
            return i;
        }
    }
    throw InputError("too many output files in progress");
}

void ReleaseSlot(int slot) {
    slotStates[slot].store(kBusy);
    slotStates[slot].store(kFree);
}

bool Copy(char (&to)[PATH_MAX], const std::string& from) {
    if (from.size() >= PATH_MAX) return false;
    std::memcpy(to, from.c_str(), from.size() + 1);
    return true;
}

std::string Directory(const std::string& path) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

[[noreturn]] void Exists(const std::string& path) {
    throw InputError("output " + path + " exists (give --force to replace it)");
}

[[noreturn]] void Replaces(const std::string& path) {
    throw InputError("output " + path + " would replace an input; choose another output directory");
}

// The temporaries' name form: .quorvel-BOOT-PID-START-XXXXXX.tmp (and
// that name + ".old" for an earlier file kept under --force), BOOT the first 8
// hex digits of the kernel's boot id and START the process's start time in
// clock ticks since boot, so that a later run can tell whether the writer of
// a leftover is gone. Made once, before any thread starts.
char namePrefix[96] = ".quorvel-0-0-0-";

std::string BootId() {
    char id[64] = {};
    if (std::FILE* f = std::fopen("/proc/sys/kernel/random/boot_id", "r")) {
        if (std::fgets(id, sizeof id, f) == nullptr) id[0] = '\0';
        std::fclose(f);
    }
    std::string hex;
    for (const char* p = id; *p != '\0' && hex.size() < 8; ++p)
        if (std::isxdigit(static_cast<unsigned char>(*p)) != 0) hex += *p;
    return hex.empty() ? "0" : hex;
}

// A process's start time in clock ticks since boot; 0 when it cannot be read.
unsigned long long StartTime(long pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    std::FILE* f = std::fopen(path, "r");
    if (f == nullptr) return 0;
    char text[1024];
    const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = '\0';
    const char* p = std::strrchr(text, ')');  // the command name may hold anything
    unsigned long long start = 0;
    if (p == nullptr ||
        std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                    &start) != 1)
        return 0;
    return start;
}

// A new empty file under a temporary name in `directory`, closed, its name
// made in `name` itself: a handler that reads `name` at any moment finds the
// file, or the template, which names none.
void MakeTemporary(const std::string& directory, char (&name)[PATH_MAX], struct stat* st) {
    const std::string pattern = directory + "/" + namePrefix + "XXXXXX.tmp";
    if (!Copy(name, pattern)) throw InputError("output path too long: " + directory);
    const NamingSection section;
    const int fd = mkostemps(name, 4, O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        name[0] = '\0';
        throw InputError("cannot create a file in " + directory + ": " + std::strerror(error));
    }
    fchmod(fd, fileMode);
    fstat(fd, st);
    close(fd);
}

}  // namespace

void PrepareOutputs() {
    std::snprintf(namePrefix, sizeof namePrefix, ".quorvel-%s-%ld-%llu-", BootId().c_str(), long(getpid()),
                  StartTime(long(getpid())));
    const mode_t mask = umask(0);
    umask(mask);
    fileMode = 0666 & ~mask;
    struct sigaction action {};
    action.sa_handler = RemoveTempFilesAndDie;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaction(signal, &action, nullptr);
}

bool FileIdOf(const std::string& path, FileId& id) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return false;
    id = {st.st_dev, st.st_ino};
    return true;
}

void EnsureDirectory(const std::string& directory) {
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error) throw InputError("cannot create the directory " + directory + ": " + error.message());
    if (!std::filesystem::is_directory(directory, error)) throw InputError(directory + " is not a directory");
    RemoveLeftoverTemporaries(directory);
}

bool IsLeftoverOfAGoneWriter(const std::string& name) {
    // .quorvel-BOOT-PID-START-XXXXXX.tmp, or that + ".old"
    char boot[16] = {};
    long pid = 0;
    unsigned long long start = 0;
    int used = 0;
    if (std::sscanf(name.c_str(), ".quorvel-%15[0-9a-f]-%ld-%llu-%n", boot, &pid, &start, &used) != 3 || used == 0)
        return false;
    const std::string rest = name.substr(std::size_t(used));
    const bool old = rest.size() == 6 + 4 + 4 && rest.compare(6, 8, ".tmp.old") == 0;
    if (!(rest.size() == 6 + 4 && rest.compare(6, 4, ".tmp") == 0) && !old) return false;
    if (pid <= 0) return false;
    if (BootId() != boot) return true;  // written before the last boot
    if (kill(pid_t(pid), 0) != 0 && errno == ESRCH) return true;
    // A live process of that number: the writer only if it started then.
    const unsigned long long now = StartTime(pid);
    return now != 0 && start != 0 && now != start;
}

void RemoveLeftoverTemporaries(const std::string& directory) {
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) return;
    const int fd = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.rfind(".quorvel-", 0) != 0 || !IsLeftoverOfAGoneWriter(name)) continue;
        struct stat st {};
        // The entry itself, and only a regular file: never what a link names.
        if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            unlinkat(fd, name.c_str(), 0);
    }
    closedir(dir);
}

void EnsureOwnDirectory(const std::string& directory) {
    struct stat st {};
    if (lstat(directory.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        throw InputError(directory + " is a symbolic link; the tool writes into its own folders only as real folders");
    EnsureDirectory(directory);
    if (lstat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw InputError(directory + " is not a directory");
}

void CheckOutputFree(const std::string& path, const OutputPolicy& policy) {
    FileId id;
    struct stat st {};
    if (FileIdOf(path, id) && policy.inputs.count(id) != 0) Replaces(path);
    if (!policy.force && lstat(path.c_str(), &st) == 0) Exists(path);
}

OutputSet::~OutputSet() {
    for (int slot : slots_) {
        if (!committed_) Undo(slot);
        ReleaseSlot(slot);
    }
}

std::string OutputSet::Stage(const std::string& path) {
    const int slot = ClaimSlot();
    SlotPaths& p = *slotPaths[slot].load();
    struct stat st {};
    try {
        if (!Copy(p.path, path)) throw InputError("output path too long: " + path);
        // Staged before the file exists, so that a signal finds it as soon as it does.
        slotStates[slot].store(kStaged);
        MakeTemporary(Directory(path), p.temp, &st);
    } catch (...) {
        ReleaseSlot(slot);
        throw;
    }
    p.device = st.st_dev;
    p.inode = st.st_ino;
    slots_.push_back(slot);
    return p.temp;
}

// Moves one staged output into place under the policy.
void OutputSet::Place(int slot) {
    SlotPaths& p = *slotPaths[slot].load();
    const std::string path = p.path, temp = p.temp;
    FileId id;
    if (FileIdOf(path, id) && policy_.inputs.count(id) != 0) Replaces(path);
    struct stat st {};
    if (policy_.force) {
        // The earlier file is kept under a second name until every output of
        // the set is in place, so that a failure can put it back.
        // It is named after the temporary, which is this run's own name; the
        // name is recorded before the link exists, for the signal handler.
        const bool exists = lstat(path.c_str(), &st) == 0;
        const NamingSection section;
        if (exists) Copy(p.backup, temp + ".old");
        slotStates[slot].store(kPlacing);
        if (exists && link(path.c_str(), p.backup) != 0) p.backup[0] = '\0';
        if (rename(temp.c_str(), path.c_str()) != 0)
            throw InputError("cannot rename the output into place: " + std::string(std::strerror(errno)));
        return;
    }
    slotStates[slot].store(kPlacing);
    // A hard link never replaces an existing name, so no other writer can be
    // overwritten between a check and the rename.
    if (link(temp.c_str(), path.c_str()) == 0) {
        unlink(temp.c_str());
        return;
    }
    if (errno == EEXIST) Exists(path);
    // File systems without hard links: check, then rename.
    if (lstat(path.c_str(), &st) == 0) Exists(path);
    if (rename(temp.c_str(), path.c_str()) != 0)
        throw InputError("cannot rename the output into place: " + std::string(std::strerror(errno)));
}

void OutputSet::Commit() {
    for (int slot : slots_) Place(slot);  // on a throw the destructor undoes them all
    committed_ = true;
    for (int slot : slots_) {
        slotStates[slot].store(kBusy);  // in place for good: nothing to undo
        SlotPaths& p = *slotPaths[slot].load();
        if (p.backup[0] != '\0') unlink(p.backup);
    }
}

void WriteAtomically(const std::string& path, const OutputPolicy& policy,
                     const std::function<void(const std::string&)>& write) {
    OutputSet set(policy);
    write(set.Stage(path));
    set.Commit();
}

}  // namespace quorvel::tool
