// The files a crop run works on: the INPUT arguments, with directories walked.
#ifndef QUORVEL_TOOLS_CLI_INPUTS_H
#define QUORVEL_TOOLS_CLI_INPUTS_H

#include <optional>
#include <string>
#include <vector>

#include "io/image.h"
#include "io/image_io.h"

namespace quorvel::tool {

struct InputFile {
    std::string path;
    std::optional<Format> format;  // as sniffed; empty when `error` is set
    std::string error;             // set when the entry cannot be processed at all
};

// A file met while walking a directory and left out, with why.
struct SkippedFile {
    std::string path;
    std::string reason;
};

// Files named on the command line are always taken, and anything wrong with
// them is an error entry. A directory gives the files in it that look like an
// image the tool reads (raw ones: of exactly the size --raw names), in byte
// order of their names; with `recursive` its subdirectories too, following
// symbolic links, where a link back to a directory being walked is an error
// entry (a loop) and a directory reached a second time is not walked again.
// The regular files of a walk that are not taken go to `skipped` when given.
std::vector<InputFile> CollectInputs(const std::vector<std::string>& arguments, bool recursive,
                                     const ReadOptions& options, std::vector<SkippedFile>* skipped = nullptr);

}  // namespace quorvel::tool

#endif
