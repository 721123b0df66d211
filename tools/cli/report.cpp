/*
 * Turns the result of one file into text, JSON or csv. ReportObject builds the ordered JSON object
 * that the json form prints and that Flatten turns into csv cells; the header comes from the same
 * walk over an empty result, so names and cells stay in step. The text form is written separately,
 * straight from the result, and adds the trace as indented lines. Nothing is shared between calls,
 * so the functions can be called in any order.
 */
#include "cli/report.h"

#include <charconv>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "cli/json_text.h"

namespace quorvel::tool {
namespace {

using ojson = nlohmann::ordered_json;

const char* PolarityName(Polarity polarity) { return polarity == Polarity::Exposure ? "exposure" : "display"; }

// Passes count from 1, and the right border is visited twice, in passes 1 and 5. Other numbers
// give "?".
const char* PassSide(int pass) {
    static const char* const kSides[5] = {"right", "top", "left", "bottom", "right"};
    return pass >= 1 && pass <= 5 ? kSides[pass - 1] : "?";
}

// The shortest text that reads back as the same double.
std::string Number(double value) {
    char buffer[64];
    // to_chars writes no terminating zero, so the string ends at result.ptr. The longest shortest
    // form of a double has 24 characters, well within the buffer.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

std::string Rect(const CropRect& r) {
    return "left " + std::to_string(r.left) + ", top " + std::to_string(r.top) + ", right " + std::to_string(r.right) +
           ", bottom " + std::to_string(r.bottom);
}

std::string Line(const BorderCandidate& c) {
    return "angle " + std::to_string(c.angle) + ", distance " + std::to_string(c.distance) + ", position " +
           std::to_string(c.position);
}

// Words one step in the order its tests apply: position, then the share of exposed samples beyond
// the line, then the score. A step that fails one of the first two returns early, so no score is
// printed for it.
std::string StepText(const SelectionStep& s) {
    std::string text = "    candidate " + Line(s.line) + ": ";
    if (!s.inImage) return text + "position outside the image, passed over\n";
    // An empty region has no share to compute; taking this branch avoids a division by zero and
    // goes straight to the score.
    if (s.regionSize <= 0) {
        text += "nothing lies beyond it";
    } else {
        char percent[32];
        // For example, 30 exposed of 400 samples prints as 7.50%. The verdict comes from
        // outsidePassed, not from this rounded figure.
        std::snprintf(percent, sizeof percent, "%.2f%%", 100.0 * double(s.exposed) / double(s.regionSize));
        text += std::to_string(s.exposed) + " of " + std::to_string(s.regionSize) + " samples beyond it exposed (" +
                percent + ")";
        if (!s.outsidePassed) return text + ", over the 15% limit: rejected\n";
        text += ", within the 15% limit";
    }
    text += "; score " + Number(s.score) + (s.won ? " beats " : " does not beat ") + Number(s.best);
    return text + (s.won ? ": chosen\n" : ": not chosen\n");
}

std::string TraceText(const PipelineTrace& t) {
    const DetectionTrace& d = t.detection;
    std::string text = "  trace: half-scale image " + std::to_string(t.cols) + " x " + std::to_string(t.rows) +
                       " (trace coordinates are half scale: input pixels are twice them)\n";
    text += "  trace: exposure threshold " + std::to_string(t.threshold) + "\n";
    // The size and threshold lines are printed even for a detector that stopped early; what
    // follows would describe results it did not produce.
    if (!d.completed) return text + "  trace: the detector stopped early: its working storage could not be obtained\n";
    text += "  trace: Hough radius " + std::to_string(d.radius) + ", mean gradient magnitude " +
            Number(d.meanMagnitude) + ", total vote " + Number(d.totalVote) + "\n";
    // One candidate reads "1 candidate line:", none reads "0 candidate lines" without a colon, as
    // no list follows.
    text += "  trace: " + std::to_string(d.candidates.size()) + " candidate line" +
            (d.candidates.size() == 1 ? "" : "s") + (d.candidates.empty() ? "\n" : ":\n");
    for (std::size_t i = 0; i < d.candidates.size(); ++i)
        text += "    " + std::to_string(i + 1) + ". " + Line(d.candidates[i]) + " (" + BandName(d.candidates[i].angle) +
                " band)\n";
    // The steps form one flat list, filtered here by pass number, while baseline and after are
    // indexed by pass - 1. A pass without steps still prints its baseline and the rectangle after
    // it.
    for (int pass = 1; pass <= 5; ++pass) {
        text += "  trace: pass " + std::to_string(pass) + " (" + PassSide(pass) + " border): baseline score " +
                Number(d.selection.baseline[pass - 1]) + "\n";
        for (const SelectionStep& step : d.selection.steps)
            if (step.pass == pass) text += StepText(step);
        text += "    after pass " + std::to_string(pass) + ": " + Rect(d.selection.after[pass - 1]) + "\n";
    }
    return text;
}

ojson RectJson(const CropRect& r) {
    return {{"left", r.left}, {"top", r.top}, {"right", r.right}, {"bottom", r.bottom}};
}

ojson LineJson(const BorderCandidate& c) {
    return {{"angle", c.angle}, {"distance", c.distance}, {"position", c.position}, {"band", BandName(c.angle)}};
}

ojson TraceJson(const PipelineTrace& t) {
    const DetectionTrace& d = t.detection;
    ojson out = {{"cols", t.cols}, {"rows", t.rows}, {"threshold", t.threshold}, {"completed", d.completed}};
    // A detector that stopped early has no lines to show; the fields stay, empty.
    out["radius"] = d.completed ? ojson(d.radius) : ojson(nullptr);
    out["mean_magnitude"] = d.completed ? ojson(d.meanMagnitude) : ojson(nullptr);
    out["total_vote"] = d.completed ? ojson(d.totalVote) : ojson(nullptr);
    out["candidates"] = ojson::array();
    out["passes"] = ojson::array();
    // Returning here leaves candidates and passes as empty arrays, so a reader can loop over them
    // without testing `completed`.
    if (!d.completed) return out;
    for (const BorderCandidate& c : d.candidates) out["candidates"].push_back(LineJson(c));
    for (int pass = 1; pass <= 5; ++pass) {
        ojson steps = ojson::array();
        for (const SelectionStep& s : d.selection.steps) {
            if (s.pass != pass) continue;
            ojson step = LineJson(s.line);
            step["in_image"] = s.inImage;
            step["exposed"] = s.exposed;
            step["region_size"] = s.regionSize;
            step["outside_passed"] = s.outsidePassed;
            // A step that failed the outside check has null here, so that its score is not
            // mistaken for one that was compared.
            step["score"] = s.outsidePassed ? ojson(s.score) : ojson(nullptr);
            step["best_before"] = s.best;
            step["won"] = s.won;
            steps.push_back(std::move(step));
        }
        out["passes"].push_back({{"pass", pass},
                                 {"border", PassSide(pass)},
                                 {"baseline", d.selection.baseline[pass - 1]},
                                 {"steps", std::move(steps)},
                                 {"after", RectJson(d.selection.after[pass - 1])}});
    }
    return out;
}

// Quotes a cell that holds a comma, a quote or a line end, and doubles the quotes inside: a,"b"
// becomes "a,""b""". Other cells pass through unchanged.
std::string CsvField(const std::string& value) {
    if (value.find_first_of(",\"\r\n") == std::string::npos) return value;
    std::string quoted = "\"";
    for (char c : value) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

// The four borders in CropRect's order, as the nested objects name them.
constexpr const char* kSides[4] = {"left", "top", "right", "bottom"};

// A list in one csv cell: items joined by ';', a ';' or '\' inside an item
// escaped with '\'.
std::string CsvItem(const std::string& item) {
    std::string out;
    // The item a;b becomes a\;b, so a reader that splits at unescaped semicolons gets it back
    // whole. The backslash is escaped too, or one at an item's end would swallow the separator.
    for (char c : item) {
        if (c == ';' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// Strings are taken without their JSON quotes, and null becomes an empty cell, so csv does not
// tell null from an empty string. Numbers and the trace object are dumped as compact JSON, with
// invalid UTF-8 replaced instead of throwing.
std::string CsvValue(const ojson& value) {
    if (value.is_null()) return std::string();
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
    return value.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

// Columns and cells of the flattened object: a nested object of the four
// borders becomes NAME_left .. NAME_bottom, `outputs` kind=path items, `notes`
// its strings, `trace` its JSON text.
void Flatten(const ojson& object, std::vector<std::string>* columns, std::vector<std::string>* cells) {
    // Either output may be null: the header asks for columns, a row for cells. Both follow the
    // object's own key order, which is what lines a row up with its header.
    for (const auto& [name, value] : object.items()) {
        if (name == "found" || name == "rule") {
            // The names come from kSides, not from the value, because without a rectangle the
            // value is null. It then still yields four empty cells, which keeps later columns in
            // place.
            for (const char* side : kSides) {
                if (columns) columns->push_back(name + "_" + side);
                if (cells) cells->push_back(value.is_null() ? std::string() : CsvValue(value.at(side)));
            }
            continue;
        }
        if (columns) columns->push_back(name);
        if (!cells) continue;
        if (name == "outputs" || name == "notes") {
            std::string joined;
            for (const ojson& item : value) {
                if (!joined.empty()) joined += ';';
                joined += name == "outputs" ? CsvItem(item.at("kind").get<std::string>()) + "=" +
                                                  CsvItem(item.at("path").get<std::string>())
                                            : CsvItem(item.get<std::string>());
            }
            cells->push_back(joined);
        } else {
            cells->push_back(CsvValue(value));
        }
    }
}

// "left 198 (line)".
std::string Border(const char* side, std::int32_t value, BorderRule rule) {
    return std::string(side) + " " + std::to_string(value) + " (" + RuleName(rule) + ")";
}

std::string TextReport(const FileResult& r) {
    if (!r.ok) return std::string();
    const CropRect& b = r.box;
    // The size is a plain difference, so left 198 and right 1800 print as 1602 wide.
    std::string text = Printable(r.path) + ": " + Border("left", b.left, r.rules.left) + ", " +
                       Border("right", b.right, r.rules.right) + ", " + Border("top", b.top, r.rules.top) + ", " +
                       Border("bottom", b.bottom, r.rules.bottom) + " (" + std::to_string(b.right - b.left) + " x " +
                       std::to_string(b.bottom - b.top) + " of " + std::to_string(r.width) + " x " +
                       std::to_string(r.height) + ", " + std::to_string(r.bitDepth) + "-bit " + FormatName(r.format) +
                       ", polarity " + PolarityName(r.polarity) + ": " + Printable(r.polarityReason) + ")\n";
    if (r.trace) text += TraceText(*r.trace);
    return text;
}

std::string JsonReport(const FileResult& r, bool trace) {
    // File names need not be UTF-8; invalid bytes become U+FFFD rather than
    // failing the whole report.
    return JsonText(ReportObject(r, trace), false) + "\n";
}

std::string CsvReport(const FileResult& r, bool trace) {
    const std::vector<std::string> cells = CsvCells(r, trace);
    std::string row;
    // The first cell is the schema number and so not empty. That lets row.empty() stand for "first
    // cell": later empty cells still get their comma.
    for (const std::string& cell : cells) row += (row.empty() ? "" : ",") + CsvField(cell);
    return row + "\n";
}

}  // namespace

// The json object of a file: every field of the schema, in its documented
// order, null where it does not apply. The csv row is this object flattened.
nlohmann::ordered_json ReportObject(const FileResult& r, bool trace) {
    // A failed file reports null borders even if a rectangle had been set before the failure.
    const bool box = r.ok && r.haveBox;
    // The value is evaluated even when it is not wanted, so the arguments below must be harmless
    // to compute for a file that was not read.
    const auto orNull = [](bool have, auto value) { return have ? ojson(value) : ojson(nullptr); };
    ojson out;
    out["schema"] = kReportSchema;
    out["file"] = r.path;
    out["status"] = r.ok ? "ok" : "error";
    out["error"] = orNull(!r.ok, r.error);
    out["format"] = orNull(r.haveImage, FormatName(r.format));
    out["width"] = orNull(r.haveImage, r.width);
    out["height"] = orNull(r.haveImage, r.height);
    out["bit_depth"] = orNull(r.haveImage, r.bitDepth);
    out["polarity"] = orNull(r.haveImage, PolarityName(r.polarity));
    out["polarity_source"] = orNull(r.haveImage, r.polarityReason);
    out["left"] = orNull(box, r.box.left);
    out["top"] = orNull(box, r.box.top);
    out["right"] = orNull(box, r.box.right);
    out["bottom"] = orNull(box, r.box.bottom);
    const bool found[4] = {r.found.left, r.found.top, r.found.right, r.found.bottom};
    const BorderRule rules[4] = {r.rules.left, r.rules.top, r.rules.right, r.rules.bottom};
    // Setting null first fixes the place of both keys in the object and is what remains without a
    // rectangle. Assigning by key below turns the null into an object.
    out["found"] = nullptr;
    out["rule"] = nullptr;
    if (box) {
        for (int i = 0; i < 4; ++i) {
            out["found"][kSides[i]] = found[i];
            out["rule"][kSides[i]] = RuleName(rules[i]);
        }
    }
    out["outputs"] = ojson::array();
    for (const auto& [kind, path] : r.outputs) out["outputs"].push_back({{"kind", kind}, {"path", path}});
    out["notes"] = r.notes;
    // Once asked for, the key is present even without a trace, so the csv column exists in the
    // header and in the rows of failed files.
    if (trace) out["trace"] = r.trace ? ojson(TraceJson(*r.trace)) : ojson(nullptr);
    return out;
}

std::string Printable(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if ((unsigned char)c < 0x20 || c == 0x7F) c = '?';
    return out;
}

std::string ErrorLine(const std::string& path, const std::string& message) {
    return Printable(path) + ": " + Printable(message);
}

std::vector<std::string> CsvCells(const FileResult& result, bool trace) {
    std::vector<std::string> cells;
    Flatten(ReportObject(result, trace), nullptr, &cells);
    return cells;
}

std::string CsvHeader(bool trace) {
    std::vector<std::string> columns;
    // An empty result is enough because ReportObject sets the same keys whatever the file's state.
    // `trace` has to match the one used for the rows, or the header is a column off.
    Flatten(ReportObject(FileResult{}, trace), &columns, nullptr);
    std::string header;
    for (const std::string& column : columns) header += (header.empty() ? "" : ",") + column;
    return header + "\n";
}

std::string FormatReport(const FileResult& result, ReportFormat format, bool trace) {
    switch (format) {
        case ReportFormat::Text:
            return TextReport(result);
        case ReportFormat::Json:
            return JsonReport(result, trace);
        case ReportFormat::Csv:
            return CsvReport(result, trace);
    }
    // Reached only by a value outside the enumerators.
    return std::string();
}

}  // namespace quorvel::tool
