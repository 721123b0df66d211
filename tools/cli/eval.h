// quorvel eval: how far the reported rectangles lie from a known truth.
//
// Truth comes in three forms, told apart by content:
// - a mapping (`quorvel phantom --sweep` writes one beside its images):
//     {"schema": "quorvel-truth/1",
//      "files": {"a.png": {"left": 200, "right": 1000, "top": 150, "bottom": 850,
//                          "open_sides": ["top"], "group": "noise 0.05",
//                          "pixel_spacing": [0.2, 0.2]}, ...}}
//   or the object of "files" alone; names are resolved from the truth file's
//   directory. "open_sides", "group" and "pixel_spacing" (row spacing, then
//   column spacing, in mm, as DICOM's Pixel Spacing) are optional;
// - the corrections the review page exports (read by Corrections), whose
//   borders on the image edge count as open sides, since a reviewer who moves
//   a border there saw no blade;
// - the labelled radiographs' NAME.json files (their `field`, `open_sides`,
//   `width`, `height`, `bitDepth` and `dicom.PixelSpacing`), a file or a
//   directory of them, each naming the files NAME.* beside it.
//
// Arithmetic, per border of a file with both a rectangle and a truth:
// - the signed error in pixels is positive where the reported border lies
//   inside the true field (exposed field cut away) and negative where it lies
//   outside (shadow kept): reported - truth for left and top, truth - reported
//   for right and bottom; in mm with the pixel spacing the file gives (DICOM
//   Pixel Spacing or Imager Pixel Spacing), else the one the truth gives;
// - its verdict, with the tolerance T: a border a detected line settled is
//   "found-right" when |error| <= T and "found-wrong" beyond (the dangerous
//   case: it looks settled); a border no line settled is "default-blade" where
//   the truth has a blade and "default-open" where the side is open.
// A file's rectangle is "right" when all four |errors| <= T. Its IoU is that of
// the kept areas, both clipped to the image (an inverted rectangle keeps
// nothing); undefined when both are empty.
#ifndef QUORVEL_TOOLS_CLI_EVAL_H
#define QUORVEL_TOOLS_CLI_EVAL_H

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/borders.h"
#include "io/image.h"

namespace quorvel::tool {

class Corrections;

// Border order in eval: left, top, right, bottom, as CropRect's fields.
constexpr int kEvalSides = 4;
extern const char* const kEvalSideNames[kEvalSides];

constexpr int kDefaultTolerance = 10;  // pixels: the real labels' own uncertainty
constexpr const char* kTruthSchema = "quorvel-truth/1";

struct TruthEntry {
    std::string name;      // as the truth writes it
    std::string resolved;  // the name resolved against the truth's directory
    std::string group;     // empty: none
    CropRect rect;
    std::array<bool, kEvalSides> open{};       // sides with no blade at all
    std::int32_t width = 0, height = 0;        // 0: not given
    int bitDepth = 0;                          // 0: not given
    double rowSpacing = 0, columnSpacing = 0;  // mm; 0: not known
    // Labels name every file NAME.* beside them; a mapping or a correction
    // names one file.
    bool byStem = false;
};

class Truth {
public:
    enum class Kind { Mapping, Corrections, Labels };

    // A file of any of the three forms, or a directory of labels. Throws
    // InputError (the reason does not name the file).
    static Truth Load(const std::string& path);
    // The mapping form, its names resolved against `directory`.
    static Truth ParseMapping(const std::string& text, const std::string& directory);

    Kind kind() const { return kind_; }
    const std::vector<TruthEntry>& entries() const { return entries_; }

    // The entries that name the input `path`.
    std::vector<std::size_t> Named(const std::string& path) const;

private:
    static Truth LoadEntries(const std::string& path);
    // Builds keys_, so that finding the entries of an input does not read
    // every entry.
    void Index();

    Kind kind_ = Kind::Mapping;
    std::vector<TruthEntry> entries_;
    // Corrections are matched to inputs by their own rule.
    std::shared_ptr<const Corrections> corrections_;
    // A correction's file; a label's folder and name; a mapping entry's name,
    // its resolved path and (after a \1) the canonical path of that.
    std::multimap<std::string, std::size_t> keys_;
};

// What the tool reported for one file.
struct Observation {
    std::string path;
    bool ok = false;
    std::string error;
    std::int32_t width = 0, height = 0;
    CropRect box;
    BorderFlags found;
    BorderRules rules;
    double rowSpacing = 0, columnSpacing = 0;  // mm, as the file says; 0: not known
};

enum class Verdict { FoundRight, FoundWrong, DefaultBlade, DefaultOpen };
const char* VerdictName(Verdict verdict);

struct BorderScore {
    std::int32_t error = 0;         // pixels, positive inward
    std::optional<double> errorMm;  // where the spacing is known
    bool found = false;
    bool open = false;
    Verdict verdict = Verdict::DefaultBlade;
};

struct FileScore {
    std::array<BorderScore, kEvalSides> borders{};
    std::optional<double> iou;
    bool right = false;
};

// Kept area of `r` clipped to a width x height image.
std::int64_t KeptArea(const CropRect& r, std::int32_t width, std::int32_t height);
// IoU of the two kept areas; nullopt when both are empty.
std::optional<double> KeptIoU(const CropRect& a, const CropRect& b, std::int32_t width, std::int32_t height);

// Throws InputError when the truth's rectangle is empty or inverted, or its
// size is not the image's.
FileScore ScoreFile(const Observation& observed, const TruthEntry& truth, int tolerance);

}  // namespace quorvel::tool

#endif
