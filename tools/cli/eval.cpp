// Reading a truth in any of its forms and scoring a reported rectangle against it.
#include "cli/eval.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

#include <nlohmann/json.hpp>

#include "cli/corrections.h"

namespace quorvel::tool {

// Loads true rectangles from a mapping, a corrections file or label files, finds those that name
// an input, and scores a reported rectangle against one of them. LoadEntries tells the forms apart
// and turns each into TruthEntry values; Index then builds the lookup keys, which Named must query
// with strings of the same shape. ScoreFile measures each border separately and uses KeptIoU for
// the overlap. Arrays indexed by side follow the order of these names, so reordering them would
// mislabel results. Unusable input is reported by throwing InputError.
const char* const kEvalSideNames[kEvalSides] = {"left", "top", "right", "bottom"};

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A truth is a user's file, perhaps from elsewhere: only a regular file is
// read, and no more of it than a corrections file may hold.
std::string ReadText(const std::string& path) {
    std::error_code error;
    // The type is checked before the open, because opening a pipe can block and a device may have
    // no end.
    const fs::file_status status = fs::status(path, error);
    if (error || !fs::is_regular_file(status)) throw InputError("cannot be read (not a regular file)");
    const std::uintmax_t size = fs::file_size(path, error);
    if (error) throw InputError("cannot be read");
    if (size > kMaxCorrectionsBytes)
        throw InputError("larger than " + std::to_string(kMaxCorrectionsBytes >> 20) + " MiB");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw InputError("cannot be read");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Parsed with at most kMaxJsonDepth levels of nesting, as corrections are.
template <typename Json = json>
Json ParseJson(const std::string& text) {
    // The callback runs during parsing, so a document that nests too deep is stopped before it is
    // fully built. The InputError it throws passes the catch below unchanged.
    const auto bounded = [](int depth, typename Json::parse_event_t, Json&) {
        if (depth > kMaxJsonDepth) throw InputError("nested more than " + std::to_string(kMaxJsonDepth) + " levels");
        return true;
    };
    try {
        return Json::parse(text, bounded);
    } catch (const typename Json::parse_error& e) {
        throw InputError(std::string("not valid JSON: ") + e.what());
    }
}

// The number must be written as an integer: 200 passes and 200.0 is refused. It is read in 64
// bits, so 3000000000 fails the range check instead of wrapping.
template <typename Json>
std::int32_t Integer(const Json& object, const char* name, const std::string& where) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_number_integer())
        throw InputError(where + ": \"" + name + "\" must be an integer");
    const std::int64_t v = it->template get<std::int64_t>();
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
        throw InputError(where + ": \"" + name + "\" is out of range");
    return std::int32_t(v);
}

// "open_sides": a list of side names.
template <typename Json>
std::array<bool, kEvalSides> OpenSidesOf(const Json& object, const std::string& where) {
    std::array<bool, kEvalSides> open{};
    const auto it = object.find("open_sides");
    if (it == object.end() || it->is_null()) return open;
    if (!it->is_array()) throw InputError(where + ": \"open_sides\" must be a list of sides");
    for (const auto& side : *it) {
        const auto named = side.is_string() ? std::find(std::begin(kEvalSideNames), std::end(kEvalSideNames),
                                                        side.template get<std::string>())
                                            : std::end(kEvalSideNames);
        if (named == std::end(kEvalSideNames))
            throw InputError(where + ": \"open_sides\" names a side other than left, top, right or bottom");
        open[std::size_t(named - std::begin(kEvalSideNames))] = true;
    }
    return open;
}

// "[0.2000, 0.2000]" as the labels write DICOM's Pixel Spacing, or a list of
// two positive numbers; row spacing first.
template <typename Json>
bool SpacingOf(const Json& value, double& row, double& column) {
    std::vector<double> numbers;
    if (value.is_array()) {
        for (const auto& v : value)
            if (v.is_number()) numbers.push_back(v.template get<double>());
    } else if (value.is_string()) {
        // Brackets, commas and backslashes, DICOM's separator between values, turn into spaces, so
        // "[0.2000, 0.1500]" and "0.2\0.15" both reduce to two numbers that strtod can step
        // through.
        std::string text = value.template get<std::string>();
        std::replace_if(
            text.begin(), text.end(), [](char c) { return c == '[' || c == ']' || c == ',' || c == '\\'; }, ' ');
        const char* p = text.c_str();
        for (char* end = nullptr;; p = end) {
            const double v = std::strtod(p, &end);
            if (end == p) break;
            numbers.push_back(v);
        }
    }
    // Written as !(x > 0) so that a NaN, which strtod accepts, is refused along with zero and
    // negatives. `row` and `column` are written only on success, so a failed call leaves the
    // caller's values as they were.
    if (numbers.size() != 2 || !(numbers[0] > 0) || !(numbers[1] > 0) || numbers[0] > 1e3 || numbers[1] > 1e3)
        return false;
    row = numbers[0];
    column = numbers[1];
    return true;
}

// A side on the image edge, in CropRect order.
std::array<bool, kEvalSides> OnEdge(const CropRect& r, std::int32_t width, std::int32_t height) {
    return {r.left <= 0, r.top <= 0, r.right >= width, r.bottom >= height};
}

// The part of a file name before its first dot: NAME of NAME.orig.dcm.
std::string NameStem(const std::string& path) {
    const std::string name = fs::path(path).filename().string();
    return name.substr(0, name.find('.'));
}

bool IsLabel(const json& document) {
    return document.is_object() && document.contains("field") && document["field"].is_object();
}

// Expects a document that passed IsLabel, because "field" is indexed without a check. A size or
// bit depth that is absent stays 0, meaning not given, but one present as null or a string makes
// Integer throw.
TruthEntry LabelEntry(const json& label, const std::string& jsonPath) {
    const std::string where = fs::path(jsonPath).filename().string();
    TruthEntry e;
    e.name = NameStem(jsonPath);
    // For a label this is the canonical folder rather than a file; Index joins it with the name to
    // form the key. A path without a folder part stands for the current directory.
    e.resolved =
        CanonicalPath(fs::path(jsonPath).parent_path().empty() ? "." : fs::path(jsonPath).parent_path().string());
    e.byStem = true;
    const json& field = label["field"];
    e.rect = {Integer(field, "left", where), Integer(field, "top", where), Integer(field, "right", where),
              Integer(field, "bottom", where)};
    e.open = OpenSidesOf(label, where);
    if (label.contains("width")) e.width = Integer(label, "width", where);
    if (label.contains("height")) e.height = Integer(label, "height", where);
    if (label.contains("bitDepth")) e.bitDepth = Integer(label, "bitDepth", where);
    // The result of SpacingOf is not used: a spacing that cannot be read leaves both values at 0,
    // not known, and the label still counts. A mapping rejects the same thing.
    const auto dicom = label.find("dicom");
    if (dicom != label.end() && dicom->is_object() && dicom->contains("PixelSpacing"))
        SpacingOf((*dicom)["PixelSpacing"], e.rowSpacing, e.columnSpacing);
    return e;
}

}  // namespace

const char* VerdictName(Verdict verdict) {
    switch (verdict) {
        case Verdict::FoundRight:
            return "found-right";
        case Verdict::FoundWrong:
            return "found-wrong";
        case Verdict::DefaultBlade:
            return "default-blade";
        case Verdict::DefaultOpen:
            return "default-open";
    }
    return "?";
}

// Accepts both the wrapped form, where "files" holds the entries, and the bare object. Relative
// names resolve against `directory`: "a.png" with "out" becomes "out/a.png". The entries are
// indexed before returning, so the result can be queried at once.
Truth Truth::ParseMapping(const std::string& text, const std::string& directory) {
    // In the file's order, which the groups' order follows.
    const nlohmann::ordered_json document = ParseJson<nlohmann::ordered_json>(text);
    if (!document.is_object()) throw InputError("expected an object mapping file names to rectangles");
    if (document.contains("schema") && document["schema"] != kTruthSchema)
        throw InputError(std::string("unknown schema (this tool reads ") + kTruthSchema + ")");
    const nlohmann::ordered_json* files = &document;
    if (document.contains("files")) {
        files = &document["files"];
        if (!files->is_object()) throw InputError("\"files\" must map file names to rectangles");
    }
    Truth truth;
    truth.kind_ = Kind::Mapping;
    for (const auto& [name, value] : files->items()) {
        if (files == &document && name == "schema") continue;
        const std::string where = "truth for \"" + name + "\"";
        if (name.empty()) throw InputError("a truth entry has an empty file name");
        if (!value.is_object()) throw InputError(where + " must be an object");
        TruthEntry e;
        e.name = name;
        e.resolved = fs::path(name).is_absolute() ? name : (fs::path(directory) / name).string();
        e.rect = {Integer(value, "left", where), Integer(value, "top", where), Integer(value, "right", where),
                  Integer(value, "bottom", where)};
        e.open = OpenSidesOf(value, where);
        if (value.contains("width")) e.width = Integer(value, "width", where);
        if (value.contains("height")) e.height = Integer(value, "height", where);
        if (value.contains("group")) {
            if (!value["group"].is_string()) throw InputError(where + ": \"group\" must be a string");
            e.group = value["group"].get<std::string>();
        }
        if (value.contains("pixel_spacing") && !SpacingOf(value["pixel_spacing"], e.rowSpacing, e.columnSpacing))
            throw InputError(where + ": \"pixel_spacing\" must be two positive numbers (row, column) in mm");
        truth.entries_.push_back(std::move(e));
    }
    truth.Index();
    return truth;
}

// Indexing here covers the label and corrections forms. A mapping arrives already indexed, which
// does no harm because Index clears the keys first.
Truth Truth::Load(const std::string& path) {
    Truth truth = LoadEntries(path);
    truth.Index();
    return truth;
}

// Keys hold positions in entries_, so this must run again after entries_ changes. The map allows
// repeats, which lets several entries name the same file and leaves it to the caller to judge
// that.
void Truth::Index() {
    keys_.clear();
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const TruthEntry& e = entries_[i];
        if (corrections_) {
            keys_.emplace(e.name, i);
        } else if (e.byStem) {
            // Named builds the same folder, slash and stem for an input. A label 7.json therefore
            // matches 7.raw and 7.orig.dcm in its folder, but not 70.raw.
            keys_.emplace(e.resolved + "/" + e.name, i);
        } else {
            keys_.emplace(e.name, i);
            if (e.resolved != e.name) keys_.emplace(e.resolved, i);
            // The \1 prefix keeps canonical paths apart from names as written, so the two kinds of
            // lookup do not mix.
            const std::string canonical = CanonicalPath(e.resolved);
            if (!canonical.empty()) keys_.emplace("\1" + canonical, i);
        }
    }
}

// Decides the form by content: a directory is read as labels, an object with "corrections" as
// corrections, one with an object "field" as a label, and the rest as a mapping. The tests run in
// this order.
Truth Truth::LoadEntries(const std::string& path) {
    std::error_code error;
    if (fs::is_directory(path, error)) {
        std::vector<std::string> names;
        for (const fs::directory_entry& item : fs::directory_iterator(path, error))
            if (item.path().extension() == ".json") names.push_back(item.path().string());
        if (error) throw InputError("cannot be read: " + error.message());
        // Directory iteration has no defined order; sorting makes entry positions, and with them
        // the order of report rows, the same on each run.
        std::sort(names.begin(), names.end());
        Truth truth;
        truth.kind_ = Kind::Labels;
        for (const std::string& name : names) {
            json label;
            try {
                label = ParseJson(ReadText(name));
            } catch (const InputError& e) {
                throw InputError(fs::path(name).filename().string() + ": " + e.what());
            }
            // Images without a labelled field carry no truth.
            if (IsLabel(label)) truth.entries_.push_back(LabelEntry(label, name));
        }
        if (truth.entries_.empty())
            throw InputError("the directory holds no labelled field (NAME.json with \"field\")");
        return truth;
    }
    const std::string text = ReadText(path);
    const json document = ParseJson(text);
    Truth truth;
    if (document.is_object() && document.contains("corrections")) {
        // Read again by the corrections' own parser, with its own rules.
        const Corrections corrections = Corrections::Load(path);
        truth.kind_ = Kind::Corrections;
        for (const Correction& c : corrections.entries()) {
            TruthEntry e;
            e.name = c.file;
            e.resolved = c.canonical;
            e.rect = c.rect;
            e.width = c.width;
            e.height = c.height;
            e.open = OnEdge(c.rect, c.width, c.height);
            truth.entries_.push_back(std::move(e));
        }
        truth.corrections_ = std::make_shared<Corrections>(corrections);
        return truth;
    }
    if (IsLabel(document)) {
        truth.kind_ = Kind::Labels;
        truth.entries_.push_back(LabelEntry(document, path));
        return truth;
    }
    const fs::path parent = fs::path(path).parent_path();
    // The text is parsed a second time as ordered_json, because plain json sorts its keys and the
    // file's order would be lost.
    return ParseMapping(text, parent.empty() ? "." : parent.string());
}

// Returns positions in entries(), ascending and without repeats, empty when nothing matches. It
// looks only at the keys, so Index must have run.
std::vector<std::size_t> Truth::Named(const std::string& path) const {
    std::vector<std::size_t> named;
    const auto take = [&](const std::string& key, const Correction* c) {
        for (auto [it, end] = keys_.equal_range(key); it != end; ++it) {
            const TruthEntry& e = entries_[it->second];
            // Entries may share a file name, so a correction must agree in path, rectangle and
            // size before its entry counts.
            if (c == nullptr ||
                (e.resolved == c->canonical && e.rect == c->rect && e.width == c->width && e.height == c->height))
                named.push_back(it->second);
        }
    };
    if (corrections_) {
        // The corrections' own rule finds the entries; the same entry written
        // twice is the same truth.
        for (const Correction& c : corrections_->Naming(path)) take(c.file, &c);
    } else if (kind_ == Kind::Labels) {
        const fs::path parent = fs::path(path).parent_path();
        const std::string directory = CanonicalPath(parent.empty() ? "." : parent.string());
        if (!directory.empty()) take(directory + "/" + NameStem(path), nullptr);
    } else {
        // The spelling as given is tried first, then the canonical path, so ./a.png can still find
        // a.png. One entry may match both ways; the unique below removes the repeat.
        take(path, nullptr);
        const std::string canonical = CanonicalPath(path);
        if (!canonical.empty()) take("\1" + canonical, nullptr);
    }
    std::sort(named.begin(), named.end());
    named.erase(std::unique(named.begin(), named.end()), named.end());
    return named;
}

// Clips to the image before multiplying. For left -10, right 90, top 0 and bottom 50 on an 80 x 40
// image, the sides are 80 and 40 and the area 3200. Both sides must be positive, because a
// rectangle inverted in both directions would otherwise give a positive product.
std::int64_t KeptArea(const CropRect& r, std::int32_t width, std::int32_t height) {
    const std::int64_t w = std::int64_t(std::min(r.right, width)) - std::max(r.left, 0);
    const std::int64_t h = std::int64_t(std::min(r.bottom, height)) - std::max(r.top, 0);
    return w > 0 && h > 0 ? w * h : 0;
}

std::optional<double> KeptIoU(const CropRect& a, const CropRect& b, std::int32_t width, std::int32_t height) {
    const std::int64_t areaA = KeptArea(a, width, height), areaB = KeptArea(b, width, height);
    const CropRect both{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
                        std::min(a.bottom, b.bottom)};
    const std::int64_t common = KeptArea(both, width, height);
    // Two 100 x 100 rectangles shifted by 50 share 5000 of 15000 pixels, an IoU of about 0.333. If
    // just one is empty the result is 0.
    const std::int64_t either = areaA + areaB - common;
    if (either == 0) return std::nullopt;
    return double(common) / double(either);
}

FileScore ScoreFile(const Observation& observed, const TruthEntry& truth, int tolerance) {
    // The size check comes first, since errors against a truth for another image size would mean
    // nothing; a truth without a size skips it.
    if ((truth.width != 0 && truth.width != observed.width) || (truth.height != 0 && truth.height != observed.height))
        throw InputError("the truth is for a " + std::to_string(truth.width) + " x " + std::to_string(truth.height) +
                         " image, this one is " + std::to_string(observed.width) + " x " +
                         std::to_string(observed.height));
    const CropRect& t = truth.rect;
    if (t.left >= t.right || t.top >= t.bottom)
        throw InputError("the true rectangle (left " + std::to_string(t.left) + ", top " + std::to_string(t.top) +
                         ", right " + std::to_string(t.right) + ", bottom " + std::to_string(t.bottom) +
                         ") is empty or inverted");
    const CropRect& r = observed.box;
    // Positive means inward on all four sides: left 205 against 200 is +5, right 1010 against 1000
    // is -10. The 64-bit type holds the largest difference of two 32-bit values.
    const std::int64_t errors[kEvalSides] = {std::int64_t(r.left) - t.left, std::int64_t(r.top) - t.top,
                                             std::int64_t(t.right) - r.right, std::int64_t(t.bottom) - r.bottom};
    const bool found[kEvalSides] = {observed.found.left, observed.found.top, observed.found.right,
                                    observed.found.bottom};
    // The two spacings come from one source as a pair: if the file lacks either, both are the
    // truth's.
    const bool fromFile = observed.rowSpacing > 0 && observed.columnSpacing > 0;
    const double rowSpacing = fromFile ? observed.rowSpacing : truth.rowSpacing;
    const double columnSpacing = fromFile ? observed.columnSpacing : truth.columnSpacing;
    // Left and right move across columns and so use the distance between columns; top and bottom
    // use that between rows.
    const double spacing[kEvalSides] = {columnSpacing, rowSpacing, columnSpacing, rowSpacing};
    FileScore score;
    score.right = true;
    for (int i = 0; i < kEvalSides; ++i) {
        BorderScore& b = score.borders[std::size_t(i)];
        // Rectangles lie within +-2^31, so the difference fits once clamped.
        b.error = std::int32_t(std::clamp<std::int64_t>(errors[i], std::numeric_limits<std::int32_t>::min(),
                                                        std::numeric_limits<std::int32_t>::max()));
        if (spacing[i] > 0) b.errorMm = double(errors[i]) * spacing[i];
        b.found = found[i];
        b.open = truth.open[std::size_t(i)];
        // The limit is inclusive and uses the unclamped difference: with a tolerance of 10, -10 is
        // within and 11 is not.
        const bool within = std::llabs(errors[i]) <= tolerance;
        b.verdict = b.found ? (within ? Verdict::FoundRight : Verdict::FoundWrong)
                            : (b.open ? Verdict::DefaultOpen : Verdict::DefaultBlade);
        // Open and default borders count here too, so one unsettled border beyond the tolerance
        // makes the rectangle wrong.
        score.right = score.right && within;
    }
    score.iou = KeptIoU(r, t, observed.width, observed.height);
    return score;
}

}  // namespace quorvel::tool
