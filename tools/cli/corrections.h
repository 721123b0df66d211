// Rectangles set by hand, read from the JSON file that the review page exports:
//
//   {"schema": "quorvel-corrections/1",
//    "corrections": [{"file": "scans/a.dcm", "canonical": "/data/scans/a.dcm",
//                     "width": 2000, "height": 2400,
//                     "left": 120, "top": 96, "right": 1880, "bottom": 2310}, ...]}
//
// An entry applies to an input given by the same path, or whose canonical path
// is the entry's "canonical" or that of its "file" (resolved from the current
// directory). "canonical" is optional. The width and height are those of the
// image the rectangle was drawn on, so that a file replaced by another image
// is noticed.
#ifndef QUORVEL_TOOLS_CLI_CORRECTIONS_H
#define QUORVEL_TOOLS_CLI_CORRECTIONS_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "io/image.h"

namespace quorvel::tool {

constexpr const char* kCorrectionsSchema = "quorvel-corrections/1";

struct Correction {
    std::string file;
    std::string canonical;  // empty when not given and `file` does not exist
    std::int32_t width = 0, height = 0;
    CropRect rect;
};

class Corrections {
public:
    // Throws InputError when the file cannot be read or is not of the form
    // above; the reason does not name the file.
    static Corrections Load(const std::string& path);
    static Corrections Parse(const std::string& text);

    // The rectangle for the input `path` of the given size; nullopt when no
    // entry names it. Throws InputError when entries name it with different
    // rectangles, for another size, or with a rectangle outside the image.
    std::optional<CropRect> For(const std::string& path, std::int32_t width, std::int32_t height) const;

    // For in two steps, for a caller that knows the image's size only later
    // (the worker decodes it): the entries that name `path`, and the
    // rectangle they give an image of that size.
    std::vector<Correction> Naming(const std::string& path) const;
    static std::optional<CropRect> Resolve(const std::vector<Correction>& named, std::int32_t width,
                                           std::int32_t height);

    const std::vector<Correction>& entries() const { return entries_; }

private:
    std::vector<Correction> entries_;
    // Entry indices by the path as written and by canonical path (both the
    // entry's "canonical" and that of its "file" where it exists now).
    std::multimap<std::string, std::size_t> byPath_, byCanonical_;
};

// The canonical path of an existing file, or empty.
std::string CanonicalPath(const std::string& path);

}  // namespace quorvel::tool

#endif
