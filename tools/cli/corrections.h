// Rectangles set by hand, read from the JSON file that the review page exports:
//
//   {"schema": "quorvel-corrections/1", "tool": "quorvel 1.0.0", "review": "/data/review",
//    "exported": "2026-12-26T10:40:00.000Z",
//    "corrections": [{"file": "scans/a.dcm", "canonical": "/data/scans/a.dcm",
//                     "width": 2000, "height": 2400,
//                     "left": 120, "top": 96, "right": 1880, "bottom": 2310}, ...],
//    "reviewed": [{"file": "scans/a.dcm", "canonical": "/data/scans/a.dcm",
//                  "state": "corrected"}, ...]}
//
// An entry of "corrections" applies to an input given by the same path, or
// whose canonical path is the entry's "canonical" or that of its "file"
// (resolved from the current directory). "schema", "canonical", "tool" and
// "review" (the tool and the review folder the page came from), "exported"
// (an ISO 8601 time) and "reviewed" (the page's marks, "ok" or "corrected";
// checked, not used by crop) are optional. The width and height are those of
// the image the rectangle was drawn on, so that a file replaced by another
// image is noticed.
//
// The file is untrusted input, read by a parser of its own that holds at
// most kMaxCorrectionsBytes and kMaxJsonDepth levels of nesting. It is
// refused whole, with a reason naming the entry, for anything malformed: text
// that is not JSON or not UTF-8, a key that is not one of the above (the
// format is versioned by "schema"; a key this version does not know may
// carry meaning it would silently drop), a key given twice, a value of the
// wrong type, a number that is not an integer or out of range (width and
// height from 1, the rectangle inside them, left < right and top < bottom),
// a file name that is empty or holds a NUL.
//
// File names that are not valid UTF-8 are written as json_text.h describes:
// each byte outside a valid sequence as the escape \udcXX (U+DC80 to
// U+DCFF); such an escape reads back as that byte. Any other lone surrogate
// is refused.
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
constexpr std::size_t kMaxCorrectionsBytes = std::size_t{64} << 20;
constexpr int kMaxJsonDepth = 16;

struct Correction {
    std::string file;
    std::string canonical;  // empty when not given
    std::int32_t width = 0, height = 0;
    CropRect rect;
};

struct ReviewMark {
    std::string file;
    std::string canonical;
    bool corrected = false;  // "corrected"; false for "ok"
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

    // The entries that name none of `inputs`, by index.
    std::vector<std::size_t> Unmatched(const std::vector<std::string>& inputs) const;

    const std::vector<Correction>& entries() const { return entries_; }
    const std::vector<ReviewMark>& reviewed() const { return reviewed_; }
    const std::string& exported() const { return exported_; }

private:
    std::vector<std::size_t> Named(const std::string& path) const;

    std::vector<Correction> entries_;
    std::vector<ReviewMark> reviewed_;
    std::string exported_;
    // Entry indices by the path as written and by canonical path (both the
    // entry's "canonical" and that of its "file" where it exists now).
    std::multimap<std::string, std::size_t> byPath_, byCanonical_;
};

// "correction N (FILE)", as messages about an entry name it.
std::string DescribeEntry(const Correction& c, std::size_t index);

// The canonical path of an existing file, or empty.
std::string CanonicalPath(const std::string& path);

}  // namespace quorvel::tool

#endif
