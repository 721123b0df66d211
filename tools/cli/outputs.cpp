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

// Temporary files being written, for the signal handler. Each worker holds at
// most one, so a fixed table suffices; lock-free atomics are safe in a handler.
struct TempSlot {
    std::atomic<int> state{0};  // 0 free, 1 being filled or emptied, 2 holds a path
    char path[PATH_MAX];
};
constexpr int kTempSlots = 1024;
TempSlot tempSlots[kTempSlots];
mode_t fileMode = 0644;

extern "C" void RemoveTempFilesAndDie(int signal) {
    for (TempSlot& slot : tempSlots)
        if (slot.state.load() == 2) unlink(slot.path);
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigaction(signal, &action, nullptr);
    raise(signal);
}

int ClaimSlot(const std::string& path) {
    if (path.size() >= PATH_MAX) return -1;
    for (int i = 0; i < kTempSlots; ++i) {
        int expected = 0;
        if (tempSlots[i].state.compare_exchange_strong(expected, 1)) {
            std::memcpy(tempSlots[i].path, path.c_str(), path.size() + 1);
            tempSlots[i].state.store(2);
            return i;
        }
    }
    return -1;
}

void ReleaseSlot(int slot) {
    if (slot < 0) return;
    tempSlots[slot].state.store(1);
    tempSlots[slot].state.store(0);
}

std::string Directory(const std::string& path) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

[[noreturn]] void Exists(const std::string& path) {
    throw InputError("output " + path + " exists (give --force to replace it)");
}

void Commit(const std::string& temp, const std::string& path, const OutputPolicy& policy) {
    FileId id;
    if (FileIdOf(path, id) && policy.inputs.count(id) != 0)
        throw InputError("output " + path + " would replace an input; choose another output directory");
    if (policy.force) {
        if (rename(temp.c_str(), path.c_str()) != 0)
            throw InputError("cannot rename the output into place: " + std::string(std::strerror(errno)));
        return;
    }
    // A hard link never replaces an existing name, so no other writer can be
    // overwritten between a check and the rename.
    if (link(temp.c_str(), path.c_str()) == 0) {
        unlink(temp.c_str());
        return;
    }
    const int error = errno;
    if (error == EEXIST) Exists(path);
    // File systems without hard links: check, then rename.
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) Exists(path);
    if (rename(temp.c_str(), path.c_str()) != 0)
        throw InputError("cannot rename the output into place: " + std::string(std::strerror(errno)));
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

void CheckOutputFree(const std::string& path, const OutputPolicy& policy) {
    FileId id;
    struct stat st {};
    if (FileIdOf(path, id) && policy.inputs.count(id) != 0)
        throw InputError("output " + path + " would replace an input; choose another output directory");
    if (!policy.force && lstat(path.c_str(), &st) == 0) Exists(path);
}

void WriteAtomically(const std::string& path, const OutputPolicy& policy,
                     const std::function<void(const std::string&)>& write) {
    std::string temp = Directory(path) + "/.quorvel-XXXXXX.tmp";
    const int fd = mkstemps(temp.data(), 4);
    if (fd < 0) throw InputError("cannot create a file in " + Directory(path) + ": " + std::strerror(errno));
    fchmod(fd, fileMode);
    close(fd);
    const int slot = ClaimSlot(temp);
    try {
        write(temp);
        Commit(temp, path, policy);
    } catch (...) {
        unlink(temp.c_str());
        ReleaseSlot(slot);
        throw;
    }
    ReleaseSlot(slot);
}

}  // namespace quorvel::tool
