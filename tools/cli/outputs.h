// Output files: each is written under a temporary name in its directory and
// renamed into place, so that an interrupted run leaves no half-written file
// under an output's name. Without --force an existing file is never replaced;
// an input of the run is never replaced at all.
#ifndef QUORVEL_TOOLS_CLI_OUTPUTS_H
#define QUORVEL_TOOLS_CLI_OUTPUTS_H

#include <sys/types.h>

#include <functional>
#include <set>
#include <string>
#include <utility>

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
void EnsureDirectory(const std::string& directory);

// Throws InputError when `path` names an input, or exists and force is off.
void CheckOutputFree(const std::string& path, const OutputPolicy& policy);

// Calls write(temporary path), then renames the result to `path` under the
// policy. On any failure the temporary file is removed and the error rethrown.
void WriteAtomically(const std::string& path, const OutputPolicy& policy,
                     const std::function<void(const std::string&)>& write);

// Device and inode of a file, when it exists.
bool FileIdOf(const std::string& path, FileId& id);

}  // namespace quorvel::tool

#endif
