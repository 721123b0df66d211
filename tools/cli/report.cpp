#include "cli/report.h"

#include <charconv>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "cli/overlay.h"
#include "io/image_io.h"

namespace quorvel::tool {
namespace {

using nlohmann::json;

const char* PolarityName(Polarity polarity) { return polarity == Polarity::Exposure ? "exposure" : "display"; }

const char* PassSide(int pass) {
    static const char* const kSides[5] = {"right", "top", "left", "bottom", "right"};
    return pass >= 1 && pass <= 5 ? kSides[pass - 1] : "?";
}

// The shortest text that reads back as the same double.
std::string Number(double value) {
    char buffer[64];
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

std::string StepText(const SelectionStep& s) {
    std::string text = "    candidate " + Line(s.line) + ": ";
    if (!s.inImage) return text + "position outside the image, passed over\n";
    if (s.regionSize <= 0) {
        text += "nothing lies beyond it";
    } else {
        char percent[32];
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
    if (!d.completed) return text + "  trace: the detector stopped early: its working storage could not be obtained\n";
    text += "  trace: Hough radius " + std::to_string(d.radius) + ", mean gradient magnitude " +
            Number(d.meanMagnitude) + ", total vote " + Number(d.totalVote) + "\n";
    text += "  trace: " + std::to_string(d.candidates.size()) + " candidate line" +
            (d.candidates.size() == 1 ? "" : "s") + (d.candidates.empty() ? "\n" : ":\n");
    for (std::size_t i = 0; i < d.candidates.size(); ++i)
        text += "    " + std::to_string(i + 1) + ". " + Line(d.candidates[i]) + " (" + BandName(d.candidates[i].angle) +
                " band)\n";
    for (int pass = 1; pass <= 5; ++pass) {
        text += "  trace: pass " + std::to_string(pass) + " (" + PassSide(pass) + " border): baseline score " +
                Number(d.selection.baseline[pass - 1]) + "\n";
        for (const SelectionStep& step : d.selection.steps)
            if (step.pass == pass) text += StepText(step);
        text += "    after pass " + std::to_string(pass) + ": " + Rect(d.selection.after[pass - 1]) + "\n";
    }
    return text;
}

json RectJson(const CropRect& r) {
    return {{"left", r.left}, {"top", r.top}, {"right", r.right}, {"bottom", r.bottom}};
}

json LineJson(const BorderCandidate& c) {
    return {{"angle", c.angle}, {"distance", c.distance}, {"position", c.position}, {"band", BandName(c.angle)}};
}

json TraceJson(const PipelineTrace& t) {
    const DetectionTrace& d = t.detection;
    json out = {{"cols", t.cols}, {"rows", t.rows}, {"threshold", t.threshold}, {"completed", d.completed}};
    if (!d.completed) return out;
    out["radius"] = d.radius;
    out["mean_magnitude"] = d.meanMagnitude;
    out["total_vote"] = d.totalVote;
    out["candidates"] = json::array();
    for (const BorderCandidate& c : d.candidates) out["candidates"].push_back(LineJson(c));
    out["passes"] = json::array();
    for (int pass = 1; pass <= 5; ++pass) {
        json steps = json::array();
        for (const SelectionStep& s : d.selection.steps) {
            if (s.pass != pass) continue;
            json step = LineJson(s.line);
            step["in_image"] = s.inImage;
            step["exposed"] = s.exposed;
            step["region_size"] = s.regionSize;
            step["outside_passed"] = s.outsidePassed;
            if (s.outsidePassed) step["score"] = s.score;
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

std::string CsvField(const std::string& value) {
    if (value.find_first_of(",\"\r\n") == std::string::npos) return value;
    std::string quoted = "\"";
    for (char c : value) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

std::string TextReport(const FileResult& r) {
    if (!r.ok) return std::string();
    const CropRect& b = r.box;
    std::string text = Printable(r.path) + ": left " + std::to_string(b.left) + ", right " + std::to_string(b.right) +
                       ", top " + std::to_string(b.top) + ", bottom " + std::to_string(b.bottom) + " (" +
                       std::to_string(b.right - b.left) + " x " + std::to_string(b.bottom - b.top) + " of " +
                       std::to_string(r.width) + " x " + std::to_string(r.height) + ", " +
                       std::to_string(r.bitDepth) + "-bit " + FormatName(r.format) + ", polarity " +
                       PolarityName(r.polarity) + ": " + Printable(r.polarityReason) + ")\n";
    if (r.trace) text += TraceText(*r.trace);
    return text;
}

std::string JsonReport(const FileResult& r) {
    json out = {{"file", r.path}, {"status", r.ok ? "ok" : "error"}};
    if (r.haveImage) {
        out["format"] = FormatName(r.format);
        out["width"] = r.width;
        out["height"] = r.height;
        out["bit_depth"] = r.bitDepth;
        out["polarity"] = PolarityName(r.polarity);
        out["polarity_source"] = r.polarityReason;
    }
    if (r.haveBox) {
        out["left"] = r.box.left;
        out["right"] = r.box.right;
        out["top"] = r.box.top;
        out["bottom"] = r.box.bottom;
    }
    if (!r.outputs.empty()) {
        out["outputs"] = json::object();
        for (const auto& [kind, path] : r.outputs) out["outputs"][kind] = path;
    }
    if (!r.notes.empty()) out["notes"] = r.notes;
    if (!r.ok) out["error"] = r.error;
    if (r.trace) out["trace"] = TraceJson(*r.trace);
    // File names need not be UTF-8; invalid bytes become U+FFFD rather than
    // failing the whole report.
    return out.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string CsvReport(const FileResult& r) {
    const auto number = [](bool have, std::int32_t v) { return have ? std::to_string(v) : std::string(); };
    std::string row = CsvField(r.path) + "," + (r.ok ? "ok" : "error") + ",";
    row += (r.haveImage ? std::string(FormatName(r.format)) : std::string()) + ",";
    row += number(r.haveImage, r.width) + "," + number(r.haveImage, r.height) + "," +
           number(r.haveImage, r.bitDepth) + ",";
    row += (r.haveImage ? std::string(PolarityName(r.polarity)) : std::string()) + ",";
    row += number(r.haveBox, r.box.left) + "," + number(r.haveBox, r.box.right) + "," + number(r.haveBox, r.box.top) +
           "," + number(r.haveBox, r.box.bottom) + ",";
    return row + CsvField(r.ok ? std::string() : r.error) + "\n";
}

}  // namespace

std::string Printable(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if ((unsigned char)c < 0x20 || c == 0x7F) c = '?';
    return out;
}

std::string ErrorLine(const std::string& path, const std::string& message) {
    return Printable(path) + ": " + Printable(message);
}

std::string CsvHeader() { return "file,status,format,width,height,bit_depth,polarity,left,right,top,bottom,error\n"; }

std::string FormatReport(const FileResult& result, ReportFormat format) {
    switch (format) {
        case ReportFormat::Text: return TextReport(result);
        case ReportFormat::Json: return JsonReport(result);
        case ReportFormat::Csv: return CsvReport(result);
    }
    return std::string();
}

}  // namespace quorvel::tool
