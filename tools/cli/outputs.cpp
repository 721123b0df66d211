#include "cli/outputs.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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

extern "C" void RemoveTempFilesAndDie(int signal) {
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

// A new empty file under a temporary name in `directory`, closed, its name
// made in `name` itself: a handler that reads `name` at any moment finds the
// file, or the template, which names none.
void MakeTemporary(const std::string& directory, char (&name)[PATH_MAX], struct stat* st) {
    const std::string pattern = directory + "/.quorvel-XXXXXX.tmp";
    if (!Copy(name, pattern)) throw InputError("output path too long: " + directory);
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
