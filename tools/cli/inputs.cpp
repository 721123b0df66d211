/*
 * Turns command-line paths into a flat list of input files, each with a detected format or an
 * error text. Every argument is checked with stat and goes either straight to format detection or
 * into a directory walk, which feeds the regular files it finds through the same detection.
 * Failures become entries in the result, so one bad path does not stop the rest. Files passed over
 * during a walk go to a separate, optional list.
 */
#include "cli/inputs.h"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

namespace quorvel::tool {
namespace {

using FileId = std::pair<dev_t, ino_t>;

// Holds references to the caller's options and output, so both must outlive it. One instance
// serves a whole run, because walked_ has to persist from one argument to the next.
class Walker {
public:
    Walker(bool recursive, const ReadOptions& options, std::vector<InputFile>& out, std::vector<SkippedFile>* skipped)
        : recursive_(recursive), options_(options), out_(out), skipped_(skipped) {}

    void Argument(const std::string& path) {
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) {
            Error(path, std::strerror(errno));
        } else if (S_ISDIR(st.st_mode)) {
            Directory(path, st);
        } else if (!S_ISREG(st.st_mode)) {
            Error(path, "not a regular file");
        } else {
            File(path, true, st);
        }
    }

private:
    void Error(const std::string& path, const std::string& reason) { out_.push_back({path, std::nullopt, reason}); }
    void Skip(const std::string& path, const std::string& reason) {
        if (skipped_ != nullptr) skipped_->push_back({path, reason});
    }

    // A named file that cannot be used is an error, while one met in a walk is usually just
    // skipped.
    void File(const std::string& path, bool named, const struct stat& st) {
        try {
            const std::optional<Format> format = SniffFile(path, options_);
            // Two bytes per sample: 640x480 needs exactly 614400 bytes. Widening before
            // multiplying matters, as 65536x32768 comes to 2^32 bytes, which would wrap to 0 in 32
            // bits.
            if (format == Format::Raw && !named &&
                std::uint64_t(st.st_size) != std::uint64_t(options_.rawWidth) * std::uint64_t(options_.rawHeight) * 2) {
                Skip(path, "not of the size --raw gives");
                return;
            }
            if (format) {
                out_.push_back({path, format, std::string()});
            } else if (named) {
                Error(path, "not a DICOM, PNG, TIFF or PGM file (for raw 16-bit samples give --raw WIDTHxHEIGHT)");
            } else {
                Skip(path, "not a DICOM, PNG, TIFF or PGM file");
            }
        } catch (const InputError& e) {
            // An empty file in a walk is simply not an image; one named is an error.
            if (named || st.st_size != 0)
                Error(path, e.what());
            else
                Skip(path, "empty");
        }
    }

    void Directory(const std::string& path, const struct stat& st) {
        const FileId id{st.st_dev, st.st_ino};
        // Device and inode identify a directory however it is spelled or linked, so a second visit
        // adds nothing. Files have no such check: one that is named and also found in a walk is
        // listed twice.
        if (!walked_.insert(id).second) return;
        DIR* dir = opendir(path.c_str());
        if (dir == nullptr) {
            Error(path, std::string("cannot read the directory: ") + std::strerror(errno));
            return;
        }
        // Names are copied out because readdir may reuse its entry, and the handle is closed
        // before descending so that deep trees don't hold one descriptor per level. Sorting makes
        // the result independent of directory order.
        std::vector<std::string> names;
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(dir);
        std::sort(names.begin(), names.end());

        ancestors_.push_back({id, path});
        const std::string prefix = (!path.empty() && path.back() == '/') ? path : path + "/";
        for (const std::string& name : names) {
            const std::string child = prefix + name;
            struct stat cs {};
            // Dangling links and entries that vanished are not files to take;
            // any other failure (a path too long, no permission) is said.
            if (stat(child.c_str(), &cs) != 0) {
                if (errno == ENAMETOOLONG)
                    Error(child, "the path is longer than the system allows (" + std::to_string(PATH_MAX) +
                                     " bytes), so the file cannot be opened by it");
                else if (errno != ENOENT && errno != ELOOP)
                    Error(child, std::strerror(errno));
                continue;
            }
            if (S_ISREG(cs.st_mode)) {
                File(child, false, cs);
            } else if (S_ISDIR(cs.st_mode) && recursive_) {
                const FileId childId{cs.st_dev, cs.st_ino};
                // This must come before the recursive call, where walked_ would drop the loop
                // silently. Only a directory on the current path counts as a loop; one reached
                // twice by separate branches is not reported.
                const auto loop = std::find_if(ancestors_.begin(), ancestors_.end(),
                                               [&](const auto& a) { return a.first == childId; });
                if (loop != ancestors_.end())
                    Error(child, "directory loop: leads back to " + loop->second);
                else
                    Directory(child, cs);
            }
        }
        ancestors_.pop_back();
    }

    bool recursive_;
    const ReadOptions& options_;
    std::vector<InputFile>& out_;
    std::vector<SkippedFile>* skipped_;
    std::set<FileId> walked_;
    // The chain of directories now being walked, outermost first; each push in Directory is
    // matched by a pop at its end.
    std::vector<std::pair<FileId, std::string>> ancestors_;
};

}  // namespace

// Results follow argument order, and skipped may be null if the caller doesn't want that list.
std::vector<InputFile> CollectInputs(const std::vector<std::string>& arguments, bool recursive,
                                     const ReadOptions& options, std::vector<SkippedFile>* skipped) {
    std::vector<InputFile> out;
    Walker walker(recursive, options, out, skipped);
    for (const std::string& argument : arguments) walker.Argument(argument);
    return out;
}

}  // namespace quorvel::tool
