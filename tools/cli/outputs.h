// Output files: each is written under a temporary name in its directory and
// renamed into place, so that an interrupted run leaves no half-written file
// under an output's name. A run stopped by SIGINT, SIGTERM, SIGHUP or SIGPIPE
// removes its temporaries; those of a run killed outright carry their
// writer's process in their names and go with the next run in that folder. The outputs of one input are committed
// together or not at all. Without --force an existing file is never replaced; an input of the run is never replaced at
// all.
#ifndef QUORVEL_TOOLS_CLI_OUTPUTS_H
#define QUORVEL_TOOLS_CLI_OUTPUTS_H

#include <sys/types.h>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::tool {

using FileId = std::pair<dev_t, ino_t>;

struct OutputPolicy {
    bool force = false;
    std::set<FileId> inputs;  // device and inode of every input of the run
};

// Call once, before any thread starts: removes temporary files on SIGINT,
// SIGTERM, SIGHUP and SIGPIPE, and notes the umask for the files' modes.
void PrepareOutputs();

// Creates the directory and its parents when missing; throws InputError.
// Then removes from it the temporaries a killed run of the tool left there
// (RemoveLeftoverTemporaries).
void EnsureDirectory(const std::string& directory);

// Removes the files of the temporaries' name form in `directory` whose
// writer is gone: its process has ended, or the machine has rebooted since.
// Those of a run still at work, and anything that is not a regular file, stay.
void RemoveLeftoverTemporaries(const std::string& directory);

// Whether a file name is of the temporaries' form and its writer is gone.
bool IsLeftoverOfAGoneWriter(const std::string& name);

// The same for a folder the tool makes inside an output folder (a review's
// previews/): one that is a symbolic link is refused, so that nothing the
// tool writes or removes there can land outside the folder named.
void EnsureOwnDirectory(const std::string& directory);

// Throws InputError when `path` names an input, or exists and force is off.
void CheckOutputFree(const std::string& path, const OutputPolicy& policy);

// The outputs of one input. Stage gives the temporary file to write each to,
// in the output's directory; Commit moves them all into place, and when one
// cannot be, undoes those already moved (a file replaced under --force gets
// its earlier content back) and throws InputError. What is not committed is
// removed when the set is destroyed, and by the handler PrepareOutputs
// installs if the tool is stopped by a signal, even mid-commit.
class OutputSet {
public:
    explicit OutputSet(const OutputPolicy& policy) : policy_(policy) {}
    ~OutputSet();
    OutputSet(const OutputSet&) = delete;
    OutputSet& operator=(const OutputSet&) = delete;

    std::string Stage(const std::string& path);
    void Commit();

private:
    void Place(int slot);
    const OutputPolicy& policy_;
    std::vector<int> slots_;
    bool committed_ = false;
};

// One output as a set of one: calls write(temporary path), then commits it.
void WriteAtomically(const std::string& path, const OutputPolicy& policy,
                     const std::function<void(const std::string&)>& write);

// Device and inode of a file, when it exists.
bool FileIdOf(const std::string& path, FileId& id);

}  // namespace quorvel::tool

#endif
