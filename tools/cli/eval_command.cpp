// quorvel eval: the rectangles of a batch against a truth, as text, json or
// csv, with an SVG chart of the error and IoU distributions.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli/batch.h"
#include "cli/commands.h"
#include "cli/eval.h"
#include "cli/inputs.h"
#include "cli/outputs.h"

namespace quorvel::tool {
namespace {

using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;

// The fate of one file of the batch or one entry of the truth.
enum class RowStatus { Scored, Failed, NoTruth, NotInBatch, TruthError };

// Names used in the json and csv reports; JsonDocument also uses them as the keys of its counts.
// The arrays indexed by RowStatus depend on the enumerators staying in their declared order from 0
// to 4.
const char* RowStatusName(RowStatus status) {
    switch (status) {
        case RowStatus::Scored:
            return "scored";
        case RowStatus::Failed:
            return "failed";
        case RowStatus::NoTruth:
            return "no-truth";
        case RowStatus::NotInBatch:
            return "not-in-batch";
        case RowStatus::TruthError:
            return "truth-error";
    }
    return "?";
}

// One line of the report: a file that was observed, or a truth entry that matched no file. `score`
// is meaningful only when the status is Scored, and `observed` stays at its defaults for
// NotInBatch.
struct Row {
    RowStatus status = RowStatus::Scored;
    std::string file;
    std::string error;  // the tool's (Failed) or the truth's (TruthError)
    Observation observed;
    // Points into the entries of the Truth that RunEval holds, so it is valid only while that
    // object lives and its entries stay put. Null when no entry names the file.
    const TruthEntry* truth = nullptr;
    FileScore score;
};

// Signed error bins of the chart: integers, so the ranges are inclusive;
// the middle bins follow the hit-rate tolerances.
struct Bin {
    std::int32_t low, high;
    const char* label;
};
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
// The ranges meet without gaps or overlap and reach both ends of the 32-bit range, so ErrorBin
// finds a bin for any error. A new bin must keep this.
const Bin kErrorBins[] = {{kMin, -101, "<-100"}, {-100, -61, "-100"}, {-60, -41, "-60"},  {-40, -21, "-40"},
                          {-20, -11, "-20"},     {-10, -6, "-10"},    {-5, -3, "-5"},     {-2, 2, "0"},
                          {3, 5, "5"},           {6, 10, "10"},       {11, 20, "20"},     {21, 40, "40"},
                          {41, 60, "60"},        {61, 100, "100"},    {101, kMax, ">100"}};
constexpr int kErrorBinCount = int(sizeof kErrorBins / sizeof kErrorBins[0]);
// Lower edges: 0.96 falls in the bin that starts at 0.95. An edge, its label and kIouBinCount must
// change together.
const double kIouEdges[] = {0.0, 0.5, 0.7, 0.8, 0.9, 0.95, 0.98, 1.0};
const char* const kIouLabels[] = {"<0.5", "0.5", "0.7", "0.8", "0.9", "0.95", "0.98", "1"};
constexpr int kIouBinCount = 8;  // the last holds 1 exactly
// Four values, since BorderStats::hits and the loops and table columns over it are sized for four.
const int kHitTolerances[] = {2, 5, 10, 20};

int ErrorBin(std::int32_t error) {
    for (int i = 0; i < kErrorBinCount; ++i)
        if (error >= kErrorBins[i].low && error <= kErrorBins[i].high) return i;
    return kErrorBinCount - 1;
}

// Scans from the highest edge down, leaving out the last bin, which is reserved for exact
// agreement: 0.999 lands in the bin from 0.98, and 1.0 in the last one.
int IouBin(double iou) {
    if (iou >= 1.0) return kIouBinCount - 1;
    for (int i = kIouBinCount - 2; i >= 0; --i)
        if (iou >= kIouEdges[i]) return i;
    return 0;
}

// Takes a copy because it sorts. An even count averages the middle two: 1, 3, 4 and 10 give 3.5.
// An empty set gives 0, so callers that print a median test for emptiness first.
double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

// What the summary says of a set of borders.
struct BorderStats {
    std::size_t count = 0;
    std::vector<double> errors;
    // Cumulative counts, one for each value of kHitTolerances: an error of 4 adds to within 5, 10
    // and 20, but not to within 2.
    std::size_t hits[4] = {0, 0, 0, 0};
    std::size_t verdicts[4] = {0, 0, 0, 0};
    void Add(const BorderScore& b) {
        ++count;
        errors.push_back(b.error);
        // Widened to 64 bits before abs, since the absolute value of the lowest 32-bit number does
        // not fit in 32 bits.
        for (int i = 0; i < 4; ++i)
            if (std::abs(std::int64_t(b.error)) <= kHitTolerances[i]) ++hits[i];
        ++verdicts[int(b.verdict)];
    }
};

// Filled from scored files only. `files` and `right` count files, while `verdicts` counts borders,
// four for each file.
struct GroupStats {
    std::size_t files = 0, right = 0;
    std::size_t verdicts[4] = {0, 0, 0, 0};
    std::vector<double> ious;
};

struct Summary {
    std::size_t counts[5] = {0, 0, 0, 0, 0};  // by RowStatus
    BorderStats sides[kEvalSides], all;
    std::size_t right = 0, iouUndefined = 0;
    std::vector<double> ious;
    std::vector<std::string> groups;  // in order of first appearance
    // Mutable because the report functions look groups up with operator[] on a const Summary. A
    // group none of whose files was scored has no entry yet, and the lookup then creates an empty
    // one, which the text table shows as 0/0.
    mutable std::map<std::string, GroupStats> byGroup;
};

// `groups`: the groups in the order the truth gives them.
Summary Summarize(const std::vector<Row>& rows, const std::vector<std::string>& groups) {
    Summary s;
    s.groups = groups;
    for (const Row& row : rows) {
        // Every row is counted by status, but only scored rows reach the statistics, so the
        // percentages are of scored files and borders.
        ++s.counts[int(row.status)];
        if (row.status != RowStatus::Scored) continue;
        for (int i = 0; i < kEvalSides; ++i) {
            s.sides[i].Add(row.score.borders[std::size_t(i)]);
            s.all.Add(row.score.borders[std::size_t(i)]);
        }
        if (row.score.right) ++s.right;
        // Without an IoU the file is counted apart and left out of the medians, rather than
        // entering as 0.
        if (row.score.iou)
            s.ious.push_back(*row.score.iou);
        else
            ++s.iouUndefined;
        const std::string& group = row.truth->group;
        if (group.empty()) continue;
        GroupStats& g = s.byGroup[group];
        ++g.files;
        if (row.score.right) ++g.right;
        for (const BorderScore& b : row.score.borders) ++g.verdicts[int(b.verdict)];
        if (row.score.iou) g.ious.push_back(*row.score.iou);
    }
    return s;
}

std::string Signed(std::int32_t v) { return (v > 0 ? "+" : "") + std::to_string(v); }

std::string Fixed(double v, int digits) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, v);
    return text;
}

// An empty whole gives "-" instead of dividing by zero.
std::string Percent(std::size_t part, std::size_t whole) {
    return whole == 0 ? std::string("-") : Fixed(100.0 * double(part) / double(whole), 1) + "%";
}

std::string Ratio(std::size_t part, std::size_t whole) {
    return std::to_string(part) + "/" + std::to_string(whole) + " (" + Percent(part, whole) + ")";
}

// Display order: left, right, top, bottom, as the crop report's text.
const int kTextOrder[kEvalSides] = {0, 2, 1, 3};

// Rows that were not scored end in the switch with a reason and no numbers. A scored one lists
// each border as its signed error, the rule that placed it and the verdict, such as "left +5
// (line, found-right)", then the IoU.
std::string TextRow(const Row& row) {
    const std::string name = Printable(row.file);
    switch (row.status) {
        case RowStatus::Scored:
            break;
        case RowStatus::Failed:
            return name + ": failed: " + Printable(row.error) + "\n";
        case RowStatus::NoTruth:
            return name + ": no truth names this file\n";
        case RowStatus::NotInBatch:
            return name + ": named by the truth, not in the batch\n";
        case RowStatus::TruthError:
            return name + ": truth not usable: " + Printable(row.error) + "\n";
    }
    std::string text = name + ":";
    const BorderRule rules[kEvalSides] = {row.observed.rules.left, row.observed.rules.top, row.observed.rules.right,
                                          row.observed.rules.bottom};
    for (int k = 0; k < kEvalSides; ++k) {
        const int i = kTextOrder[k];
        const BorderScore& b = row.score.borders[std::size_t(i)];
        text += std::string(k ? ", " : " ") + kEvalSideNames[i] + " " + Signed(b.error) + " (" + RuleName(rules[i]) +
                ", " + VerdictName(b.verdict) + ")";
    }
    text += "; IoU " + (row.score.iou ? Fixed(*row.score.iou, 3) : std::string("undefined")) + "; " +
            (row.score.right ? "right" : "wrong") + "\n";
    return text;
}

// Builds the closing part of the text report from the figures Summarize gathered. The IoU line,
// the group table and the counts of unscored rows are left out when there is nothing to show,
// while the border table is printed even for an empty batch.
std::string TextSummary(const Summary& s, const EvalOptions& options) {
    std::ostringstream out;
    const std::size_t scored = s.counts[int(RowStatus::Scored)];
    out << "\nsummary: " << scored << " file" << (scored == 1 ? "" : "s") << " scored, tolerance " << options.tolerance
        << " px, open sides " << OpenSidesName(options.crop.openSides) << "\n";
    out << "  right rectangles (all four borders within " << options.tolerance << " px): " << Ratio(s.right, scored)
        << "\n";
    if (!s.ious.empty()) {
        double sum = 0;
        for (double v : s.ious) sum += v;
        out << "  IoU of the kept area: median " << Fixed(Median(s.ious), 3) << ", mean "
            << Fixed(sum / double(s.ious.size()), 3) << ", lowest "
            << Fixed(*std::min_element(s.ious.begin(), s.ious.end()), 3);
        if (s.iouUndefined) out << " (" << s.iouUndefined << " undefined: both empty)";
        out << "\n";
    }
    out << "  border   count  median  within 2      within 5      within 10     within 20     found-right  found-wrong "
           " "
           "default-blade  default-open\n";
    // One pass more than there are sides: the last prints the totals as "all", and kTextOrder is
    // not read at that index.
    for (int k = 0; k <= kEvalSides; ++k) {
        const BorderStats& b = k < kEvalSides ? s.sides[kTextOrder[k]] : s.all;
        char line[512];
        // The c_str() pointers refer to temporary strings that live until this call ends, so they
        // must not be stored beforehand. The median is of signed errors, so +10 and -10 cancel: it
        // shows a lean inward or outward, not the size of the errors.
        std::snprintf(line, sizeof line, "  %-7s %6zu %7s  %-13s %-13s %-13s %-13s %11zu  %11zu  %13zu  %12zu\n",
                      k < kEvalSides ? kEvalSideNames[kTextOrder[k]] : "all", b.count,
                      b.count ? Fixed(Median(b.errors), 1).c_str() : "-", Percent(b.hits[0], b.count).c_str(),
                      Percent(b.hits[1], b.count).c_str(), Percent(b.hits[2], b.count).c_str(),
                      Percent(b.hits[3], b.count).c_str(), b.verdicts[0], b.verdicts[1], b.verdicts[2], b.verdicts[3]);
        out << line;
    }
    if (!s.groups.empty()) {
        out << "  group                              files  right              found-wrong  default-blade  median "
               "IoU\n";
        for (const std::string& name : s.groups) {
            const GroupStats& g = s.byGroup[name];
            char line[512];
            std::snprintf(line, sizeof line, "  %-34s %5zu  %-18s %11zu  %13zu  %10s\n", Printable(name).c_str(),
                          g.files, Ratio(g.right, g.files).c_str(), g.verdicts[int(Verdict::FoundWrong)],
                          g.verdicts[int(Verdict::DefaultBlade)],
                          g.ious.empty() ? "-" : Fixed(Median(g.ious), 3).c_str());
            out << line;
        }
    }
    // Paired by position with `order` below; the two must stay in step.
    const char* const unmatched[] = {"failed", "without truth", "named by the truth but not in the batch",
                                     "with a truth that cannot be used"};
    const RowStatus order[] = {RowStatus::Failed, RowStatus::NoTruth, RowStatus::NotInBatch, RowStatus::TruthError};
    for (int i = 0; i < 4; ++i)
        if (s.counts[int(order[i])]) out << "  files " << unmatched[i] << ": " << s.counts[int(order[i])] << "\n";
    return out.str();
}

// Turns four values in eval's side order into an object keyed by side name. ojson keeps insertion
// order, so the keys come out as left, top, right, bottom.
ojson Sides(const std::array<ojson, kEvalSides>& values) {
    ojson out;
    for (int i = 0; i < kEvalSides; ++i) out[kEvalSideNames[i]] = values[std::size_t(i)];
    return out;
}

// Writes the same keys for each row, with null where a value does not apply, so that readers need
// not test for presence. CsvDocument is built on this and relies on the keys being there.
ojson RowJson(const Row& row) {
    ojson out;
    out["file"] = row.file;
    out["status"] = RowStatusName(row.status);
    out["error"] = row.error.empty() ? ojson(nullptr) : ojson(row.error);
    out["group"] = row.truth && !row.truth->group.empty() ? ojson(row.truth->group) : ojson(nullptr);
    const bool scored = row.status == RowStatus::Scored;
    // A file that failed after its image was read still has a size to report; one that was never
    // read has width 0.
    const bool seen = row.status != RowStatus::NotInBatch && row.observed.width > 0;
    out["width"] = seen ? ojson(row.observed.width) : ojson(nullptr);
    out["height"] = seen ? ojson(row.observed.height) : ojson(nullptr);
    std::array<ojson, 4> reported, truth, found, rule, error, mm, verdict, open;
    const CropRect& r = row.observed.box;
    const std::int32_t rv[4] = {r.left, r.top, r.right, r.bottom};
    const bool fv[4] = {row.observed.found.left, row.observed.found.top, row.observed.found.right,
                        row.observed.found.bottom};
    const BorderRule ru[4] = {row.observed.rules.left, row.observed.rules.top, row.observed.rules.right,
                              row.observed.rules.bottom};
    // Separate from `scored`: a file without a truth, or with one that cannot be used, still shows
    // its rectangle when the detector succeeded.
    const bool haveBox = row.observed.ok;
    for (std::size_t i = 0; i < 4; ++i) {
        if (haveBox) {
            reported[i] = rv[i];
            found[i] = fv[i];
            rule[i] = RuleName(ru[i]);
        }
        // Does not depend on the status, so a failed file and an unmatched truth entry also show
        // the true rectangle.
        if (row.truth) {
            const CropRect& t = row.truth->rect;
            const std::int32_t tv[4] = {t.left, t.top, t.right, t.bottom};
            truth[i] = tv[i];
            open[i] = row.truth->open[i];
        }
        if (scored) {
            const BorderScore& b = row.score.borders[i];
            error[i] = b.error;
            mm[i] = b.errorMm ? ojson(*b.errorMm) : ojson(nullptr);
            verdict[i] = VerdictName(b.verdict);
        }
    }
    out["reported"] = haveBox ? Sides(reported) : ojson(nullptr);
    out["found"] = haveBox ? Sides(found) : ojson(nullptr);
    out["rule"] = haveBox ? Sides(rule) : ojson(nullptr);
    out["truth"] = row.truth ? Sides(truth) : ojson(nullptr);
    out["open"] = row.truth ? Sides(open) : ojson(nullptr);
    out["error_px"] = scored ? Sides(error) : ojson(nullptr);
    // One border can answer for all four because ScoreFile takes the two spacings as a pair.
    out["error_mm"] = scored && row.score.borders[0].errorMm ? Sides(mm) : ojson(nullptr);
    out["verdict"] = scored ? Sides(verdict) : ojson(nullptr);
    out["iou"] = scored && row.score.iou ? ojson(*row.score.iou) : ojson(nullptr);
    out["right"] = scored ? ojson(row.score.right) : ojson(nullptr);
    return out;
}

// The hit counts are keyed by their tolerance and the verdict counts by name. The median is null
// for a set without borders, where Median alone would say 0.
ojson StatsJson(const BorderStats& b) {
    ojson out;
    out["count"] = b.count;
    out["median_error_px"] = b.count ? ojson(Median(b.errors)) : ojson(nullptr);
    ojson within;
    for (int i = 0; i < 4; ++i) within[std::to_string(kHitTolerances[i])] = b.hits[i];
    out["within_px"] = within;
    ojson verdicts;
    for (int i = 0; i < 4; ++i) verdicts[VerdictName(Verdict(i))] = b.verdicts[i];
    out["verdicts"] = verdicts;
    return out;
}

std::string JsonDocument(const std::vector<Row>& rows, const Summary& s, const EvalOptions& options) {
    ojson doc;
    doc["schema"] = kEvalSchema;
    doc["truth"] = options.truth;
    doc["tolerance_px"] = options.tolerance;
    doc["open_sides"] = OpenSidesName(options.crop.openSides);
    ojson summary;
    ojson counts;
    for (int i = 0; i < 5; ++i) counts[RowStatusName(RowStatus(i))] = s.counts[i];
    summary["files"] = counts;
    summary["right"] = s.right;
    summary["iou_median"] = s.ious.empty() ? ojson(nullptr) : ojson(Median(s.ious));
    summary["iou_undefined"] = s.iouUndefined;
    ojson borders;
    for (int i = 0; i < kEvalSides; ++i) borders[kEvalSideNames[i]] = StatsJson(s.sides[i]);
    borders["all"] = StatsJson(s.all);
    summary["borders"] = borders;
    ojson groups = ojson::array();
    for (const std::string& name : s.groups) {
        const GroupStats& g = s.byGroup[name];
        ojson verdicts;
        for (int i = 0; i < 4; ++i) verdicts[VerdictName(Verdict(i))] = g.verdicts[i];
        groups.push_back({{"group", name},
                          {"files", g.files},
                          {"right", g.right},
                          {"verdicts", verdicts},
                          {"iou_median", g.ious.empty() ? ojson(nullptr) : ojson(Median(g.ious))}});
    }
    summary["groups"] = groups;
    doc["summary"] = summary;
    doc["files"] = ojson::array();
    for (const Row& row : rows) doc["files"].push_back(RowJson(row));
    // The replace handler turns bytes that are not valid UTF-8, as a file name may hold, into the
    // replacement character; the default handler would throw and lose the report.
    return doc.dump(1, ' ', false, ojson::error_handler_t::replace) + "\n";
}

// A field with a comma, quote or line break is wrapped in quotes and its own quotes are doubled:
// a"b becomes "a""b". Others pass unchanged.
std::string CsvField(const std::string& text) {
    if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

// Flattens the RowJson of each row. The prefixes in the header and the names in the row loop are
// two lists that must agree in order and number, or values would land under the wrong column.
std::string CsvDocument(const std::vector<Row>& rows) {
    std::string header = "file,status,error,group,width,height";
    for (const char* part : {"", "truth_", "found_", "rule_", "error_px_", "error_mm_", "verdict_"})
        for (const char* side : kEvalSideNames) header += std::string(",") + part + side;
    std::string out = header + ",iou,right\n";
    for (const Row& row : rows) {
        const ojson j = RowJson(row);
        // Null becomes an empty cell. Strings are taken directly instead of through dump, which
        // would add json quoting and throw on invalid UTF-8.
        const auto cell = [](const ojson& v) -> std::string {
            if (v.is_null()) return "";
            if (v.is_string()) return CsvField(v.get<std::string>());
            if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
            return v.dump();
        };
        std::string line = CsvField(row.file) + "," + RowStatusName(row.status) + "," + cell(j["error"]) + "," +
                           cell(j["group"]) + "," + cell(j["width"]) + "," + cell(j["height"]);
        // An object that is null still yields its four empty cells, which keeps later columns in
        // place.
        for (const char* name : {"reported", "truth", "found", "rule", "error_px", "error_mm", "verdict"})
            for (const char* side : kEvalSideNames)
                line += "," + (j[name].is_null() ? std::string() : cell(j[name][side]));
        out += line + "," + cell(j["iou"]) + "," + cell(j["right"]) + "\n";
    }
    return out;
}

// Makes text fit for svg content and for attributes in double quotes.
std::string Escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                // Control characters, which XML mostly forbids, become a question mark. The cast
                // matters where char is signed: bytes from 0x80 up would count as negative and
                // UTF-8 text would be lost.
                out += (unsigned char)c < 0x20 ? '?' : c;
        }
    }
    return out;
}

// One bar chart: stacked counts (found, then default) per labelled bin.
void BarPanel(std::ostringstream& svg, double x, double y, double w, double h, const std::string& title,
              const std::vector<const char*>& labels, const std::vector<std::size_t>& lower,
              const std::vector<std::size_t>& upper, const std::string& lowerColour, const std::string& upperColour) {
    // Starts at 1 so that a panel without counts does not divide by zero. Otherwise the tallest
    // stack fills the plot's height.
    std::size_t top = 1;
    for (std::size_t i = 0; i < labels.size(); ++i) top = std::max(top, lower[i] + upper[i]);
    // The margins leave room for the count scale at the left, the title above and two rows of
    // labels below. For a panel of 430 x 200 the plot is 386 x 122.
    const double plotX = x + 34, plotY = y + 36, plotW = w - 44, plotH = h - 78;
    svg << "<text x=\"" << x + 4 << "\" y=\"" << y + 14 << "\" class=\"t\">" << Escape(title) << "</text>\n";
    svg << "<line x1=\"" << plotX << "\" y1=\"" << plotY + plotH << "\" x2=\"" << plotX + plotW << "\" y2=\""
        << plotY + plotH << "\" class=\"a\"/>\n";
    svg << "<text x=\"" << plotX - 4 << "\" y=\"" << plotY + 8 << "\" class=\"n\" text-anchor=\"end\">" << top
        << "</text><text x=\"" << plotX - 4 << "\" y=\"" << plotY + plotH
        << "\" class=\"n\" text-anchor=\"end\">0</text>\n";
    const double step = plotW / double(labels.size());
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const double bx = plotX + step * double(i) + 1, bw = step - 2;
        // SVG's y grows downward, so a bar starts at the baseline minus its height, and the upper
        // part sits on the lower. With a top of 4, counts of 3 and 1 in a plot 122 high give 91.5
        // and 30.5.
        const double lowH = plotH * double(lower[i]) / double(top), upH = plotH * double(upper[i]) / double(top);
        if (lower[i])
            svg << "<rect x=\"" << Fixed(bx, 1) << "\" y=\"" << Fixed(plotY + plotH - lowH, 1) << "\" width=\""
                << Fixed(bw, 1) << "\" height=\"" << Fixed(lowH, 1) << "\" fill=\"" << lowerColour << "\"><title>"
                << lower[i] << "</title></rect>\n";
        if (upper[i])
            svg << "<rect x=\"" << Fixed(bx, 1) << "\" y=\"" << Fixed(plotY + plotH - lowH - upH, 1) << "\" width=\""
                << Fixed(bw, 1) << "\" height=\"" << Fixed(upH, 1) << "\" fill=\"" << upperColour << "\"><title>"
                << upper[i] << "</title></rect>\n";
        if (lower[i] + upper[i])
            svg << "<text x=\"" << Fixed(bx + bw / 2, 1) << "\" y=\"" << Fixed(plotY + plotH - lowH - upH - 2, 1)
                << "\" class=\"n\" text-anchor=\"middle\">" << lower[i] + upper[i] << "</text>\n";
        // Alternate rows, so that long labels do not run into each other.
        svg << "<text x=\"" << Fixed(bx + bw / 2, 1) << "\" y=\"" << Fixed(plotY + plotH + 12 + double(i % 2) * 11, 1)
            << "\" class=\"n\" text-anchor=\"middle\">" << Escape(labels[i]) << "</text>\n";
    }
}

// Lays out two rows of error panels in the order left, right, top, bottom, then the IoU panel
// beside the legend, then a strip of groups if there are any. Positions are computed from panelW,
// panelH and groupRow, so a change to the space one part takes must also reach the offsets of
// those below it.
std::string Chart(const std::vector<Row>& rows, const Summary& s, const EvalOptions& options,
                  const std::string& title) {
    const double panelW = 440, panelH = 200;
    // With groups, a last panel of the right rectangles per group.
    const double groupRow = 18, groupsH = s.groups.empty() ? 0 : 40 + groupRow * double(s.groups.size());
    // Three rows of panels and the heading give 660; with three groups the strip adds 40 + 54, for
    // 754 in all.
    const double height = 3 * panelH + 60 + groupsH;
    std::ostringstream svg;
    svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << 2 * panelW + 20 << "\" height=\"" << height
        << "\" viewBox=\"0 0 " << 2 * panelW + 20 << " " << height << "\" font-family=\"sans-serif\">\n"
        << "<style>.t{font-size:13px;font-weight:bold}.n{font-size:10px}.a{stroke:#333}.s{font-size:12px}</style>\n"
        << "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>\n";
    const std::size_t scored = s.counts[int(RowStatus::Scored)];
    svg << "<text x=\"10\" y=\"20\" class=\"t\">" << Escape(title) << "</text>\n"
        << "<text x=\"10\" y=\"38\" class=\"s\">" << scored << " files, " << s.all.count << " borders; open sides "
        << OpenSidesName(options.crop.openSides) << "; right rectangles (all borders within " << options.tolerance
        << " px) " << Escape(Ratio(s.right, scored)) << "; signed error in px, + = inside the field"
        << "</text>\n";
    std::vector<const char*> errorLabels;
    for (const Bin& b : kErrorBins) errorLabels.push_back(b.label);
    for (int k = 0; k < kEvalSides; ++k) {
        const int side = kTextOrder[k];
        std::vector<std::size_t> found(kErrorBinCount), fallback(kErrorBinCount);
        for (const Row& row : rows) {
            if (row.status != RowStatus::Scored) continue;
            const BorderScore& b = row.score.borders[std::size_t(side)];
            // Picks the vector by whether a detected line settled the border, then counts the
            // error's bin in it.
            ++(b.found ? found : fallback)[std::size_t(ErrorBin(b.error))];
        }
        BarPanel(svg, 10 + (k % 2) * panelW, 50 + (k / 2) * panelH, panelW - 10, panelH,
                 std::string(kEvalSideNames[side]) + " border: signed error (px)", errorLabels, found, fallback,
                 "#2a9d4b", "#56b4d3");
    }
    // BarPanel wants two series; this panel has one, so the second is all zeros and draws nothing.
    std::vector<std::size_t> ious(kIouBinCount), none(kIouBinCount);
    for (double v : s.ious) ++ious[std::size_t(IouBin(v))];
    BarPanel(svg, 10, 50 + 2 * panelH, panelW - 10, panelH, "IoU of the kept area, per file",
             std::vector<const char*>(std::begin(kIouLabels), std::end(kIouLabels)), ious, none, "#4b6fb5", "#fff");
    const double lx = 10 + panelW + 10, ly = 50 + 2 * panelH + 30;
    svg << "<rect x=\"" << lx << "\" y=\"" << ly << "\" width=\"12\" height=\"12\" fill=\"#2a9d4b\"/><text x=\""
        << lx + 18 << "\" y=\"" << ly + 11 << "\" class=\"s\">settled by a detected line</text>\n"
        << "<rect x=\"" << lx << "\" y=\"" << ly + 20 << "\" width=\"12\" height=\"12\" fill=\"#56b4d3\"/><text x=\""
        << lx + 18 << "\" y=\"" << ly + 31 << "\" class=\"s\">no line: the open-sides rule placed it</text>\n"
        << "<text x=\"" << lx << "\" y=\"" << ly + 56 << "\" class=\"s\">bin labels: the bin's bound nearest 0;"
        << "</text><text x=\"" << lx << "\" y=\"" << ly + 72 << "\" class=\"s\">0 is -2..+2, 5 is +3..+5, 10 is +6..+10"
        << "</text>\n";
    if (!s.groups.empty()) {
        // The names get 300, and 90 is kept for margins and the count, which leaves bars of 490. A
        // group with half its files right fills 245.
        const double gy = 50 + 3 * panelH + 10, labelW = 300, barW = 2 * panelW - labelW - 90;
        svg << "<text x=\"14\" y=\"" << gy + 14 << "\" class=\"t\">right rectangles per level</text>\n";
        for (std::size_t i = 0; i < s.groups.size(); ++i) {
            const GroupStats& g = s.byGroup[s.groups[i]];
            const double y = gy + 26 + groupRow * double(i);
            const double share = g.files ? double(g.right) / double(g.files) : 0.0;
            svg << "<text x=\"" << 10 + labelW << "\" y=\"" << Fixed(y + 12, 1) << "\" class=\"s\" text-anchor=\"end\">"
                << Escape(s.groups[i]) << "</text>\n"
                << "<rect x=\"" << 20 + labelW << "\" y=\"" << Fixed(y + 2, 1) << "\" width=\"" << Fixed(barW, 1)
                << "\" height=\"" << groupRow - 4 << "\" fill=\"#eee\"/>\n"
                << "<rect x=\"" << 20 + labelW << "\" y=\"" << Fixed(y + 2, 1) << "\" width=\""
                << Fixed(barW * share, 1) << "\" height=\"" << groupRow - 4 << "\" fill=\"#2a9d4b\"/>\n"
                << "<text x=\"" << Fixed(28 + labelW + barW, 1) << "\" y=\"" << Fixed(y + 12, 1) << "\" class=\"s\">"
                << g.right << " of " << g.files << "</text>\n";
        }
    }
    svg << "</svg>\n";
    return svg.str();
}

// The observations of the json reports crop wrote, one object a line.
std::vector<Observation> ReadReports(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw InputError("cannot be read");
    std::vector<Observation> out;
    std::string line;
    for (std::size_t number = 1; std::getline(in, line); ++number) {
        // Blank lines are skipped but still counted, so the number in an error is the line's place
        // in the file.
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        const std::string where = "line " + std::to_string(number);
        nlohmann::json report;
        try {
            report = nlohmann::json::parse(line);
        } catch (const nlohmann::json::parse_error&) {
            throw InputError(where + ": not a json report (crop --format json writes one object a line)");
        }
        if (!report.is_object() || !report.contains("file") || !report["file"].is_string() ||
            !report.contains("status"))
            throw InputError(where + ": not a json report of quorvel crop");
        Observation o;
        o.path = report["file"].get<std::string>();
        o.ok = report["status"] == "ok";
        try {
            if (report.contains("width") && report["width"].is_number_integer()) {
                o.width = report["width"].get<std::int32_t>();
                o.height = report["height"].get<std::int32_t>();
            }
            if (!o.ok) {
                o.error = report.value("error", std::string("failed"));
            } else {
                // at() throws where a field is missing and get where its type is wrong; both are
                // json exceptions, which the handler below turns into one message with the line.
                o.box = {report.at("left").get<std::int32_t>(), report.at("top").get<std::int32_t>(),
                         report.at("right").get<std::int32_t>(), report.at("bottom").get<std::int32_t>()};
                const nlohmann::json& found = report.at("found");
                o.found = {found.at("left").get<bool>(), found.at("top").get<bool>(), found.at("right").get<bool>(),
                           found.at("bottom").get<bool>()};
                // Compares with RuleName's own strings, so this accepts what the reports print for
                // the four listed rules. A new rule must be added to the list or its reports are
                // refused.
                const auto rule = [&](const char* side) {
                    const std::string name = report.at("rule").at(side).get<std::string>();
                    for (BorderRule r : {BorderRule::Line, BorderRule::Inset, BorderRule::Edge, BorderRule::Hand})
                        if (name == RuleName(r)) return r;
                    throw InputError("unknown rule");
                };
                o.rules = {rule("left"), rule("top"), rule("right"), rule("bottom")};
            }
        } catch (const nlohmann::json::exception&) {
            throw InputError(where + ": a report of status ok needs its size, rectangle, found and rule");
        } catch (const InputError&) {
            throw InputError(where + ": a border's rule is not line, inset, edge or hand");
        }
        out.push_back(std::move(o));
    }
    return out;
}

// Runs one input through the detector as crop does; a raw file the labels
// describe is read with the labelled size and bit depth.
Observation Observe(const InputFile& input, const CropOptions& base, const TruthEntry* truth) {
    Observation o;
    o.path = input.path;
    // An input that already carries an error is passed on with it, and the detector is not run.
    if (!input.error.empty()) {
        o.error = input.error;
        return o;
    }
    // A copy, because `base` is shared by the whole batch and the size set below belongs to this
    // file alone.
    CropOptions options = base;
    // A raw file is given its size here because the reader takes it from the options. A bit depth
    // set by the user stays; the label's fills in only for 0.
    if (truth && truth->byStem && input.format == Format::Raw && truth->width > 0) {
        options.read.rawWidth = truth->width;
        options.read.rawHeight = truth->height;
        if (options.bitDepth == 0) options.bitDepth = truth->bitDepth;
    }
    // Through the worker, as crop reads and detects: a hostile file fails
    // alone, and the rectangle is crop's to the bit.
    FileResult result;
    const worker::Answer answer = ToolWorker().Run(DetectRequest(input.path, options));
    TakeAnswer(answer, result);
    o.ok = answer.ok;
    if (!answer.ok) o.error = answer.error;
    // Also runs for a failed answer whose image was read, so that the row can still show its size.
    if (result.haveImage) {
        o.width = result.width;
        o.height = result.height;
        o.rowSpacing = answer.loaded.image.rowSpacing;
        o.columnSpacing = answer.loaded.image.columnSpacing;
    }
    o.box = result.box;
    o.found = result.found;
    o.rules = result.rules;
    return o;
}

// Writes by length and flushes at once, so reports and messages keep their order when stdout and
// stderr go to the same place. Failures are not returned; for stdout, RunEval checks the stream's
// error flag at the end.
void Print(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

}  // namespace

// Loads the truth, gathers observations from crop's json reports or by running the detector, then
// joins the two into rows. Each row ends with one status, and the summary, report, chart and
// messages all derive from those rows. `truth` must not change once rows exist, as they point into
// it. A truth that cannot be loaded is a usage error, while an unreadable report ends with the
// failure code.
int RunEval(const EvalOptions& options) {
    PrepareOutputs();
    Truth truth;
    try {
        truth = Truth::Load(options.truth);
    } catch (const InputError& e) {
        // As crop treats a corrections file it cannot use.
        Print(stderr, "quorvel: " + ErrorLine(options.truth, e.what()) + "\n");
        return kExitUsage;
    }

    std::vector<Observation> observed;
    if (options.reports) {
        for (const std::string& path : options.crop.inputs) {
            try {
                std::vector<Observation> more = ReadReports(path);
                observed.insert(observed.end(), more.begin(), more.end());
            } catch (const InputError& e) {
                Print(stderr, "quorvel: " + ErrorLine(path, e.what()) + "\n");
                return kExitFailed;
            }
        }
    } else {
        std::vector<InputFile> inputs;
        if (options.crop.inputs.empty() && truth.kind() == Truth::Kind::Labels) {
            // The labelled samples themselves: NAME.raw beside NAME.json, named
            // from the truth's path as given.
            std::error_code error;
            const fs::path folder = fs::is_directory(options.truth, error) ? fs::path(options.truth)
                                                                           : fs::path(options.truth).parent_path();
            // Labels whose raw file is missing are not added; their entries match nothing later
            // and show up as not in the batch.
            for (const TruthEntry& e : truth.entries()) {
                const std::string raw = (folder / (e.name + ".raw")).string();
                if (fs::exists(raw)) inputs.push_back({raw, Format::Raw, ""});
            }
        } else if (options.crop.inputs.empty()) {
            Print(stderr, "quorvel: eval needs INPUT files (or --reports) unless the truth is a labelled directory\n");
            return kExitUsage;
        } else {
            inputs = CollectInputs(options.crop.inputs, options.crop.recursive, options.crop.read);
        }
        Progress progress(inputs.size(), isatty(STDERR_FILENO) != 0);
        // Sized beforehand so that each result goes to the slot of its input and the rows follow
        // the input order.
        observed.resize(inputs.size());
        RunOrdered<Observation>(
            inputs.size(), options.crop.jobs,
            [&](std::size_t i) {
                // The match is needed before detection for the size of a raw file. The rows below
                // look it up again, because observations read from reports have not been through
                // here.
                const std::vector<std::size_t> named = truth.Named(inputs[i].path);
                return Observe(inputs[i], options.crop, named.empty() ? nullptr : &truth.entries()[named.front()]);
            },
            [&](std::size_t i, const Observation& o) { observed[i] = o; },
            [&](std::size_t done) { progress.Update(done); });
        progress.Clear();
    }

    std::vector<Row> rows;
    std::vector<bool> used(truth.entries().size(), false);
    for (const Observation& o : observed) {
        Row row;
        row.file = o.path;
        row.observed = o;
        const std::vector<std::size_t> named = truth.Named(o.path);
        // Marks all matches, repeats included, so that a duplicate entry is not reported as
        // missing from the batch.
        for (std::size_t index : named) used[index] = true;
        if (!named.empty()) row.truth = &truth.entries()[named.front()];
        // Entries that agree on the rectangle are taken as one truth, and the first, lowest in
        // position, is used. A differing one makes the file unscorable, as nothing says which is
        // right.
        for (std::size_t index : named)
            if (truth.entries()[index].rect != row.truth->rect) {
                row.status = RowStatus::TruthError;
                row.error = "the truth names this file more than once, with different rectangles";
            }
        // Left empty so that a contradictory truth keeps its status even if the file also failed.
        if (row.status == RowStatus::TruthError) {
        } else if (!o.ok) {
            row.status = RowStatus::Failed;
            row.error = o.error;
        } else if (named.empty()) {
            row.status = RowStatus::NoTruth;
        } else {
            // ScoreFile throws for an empty true rectangle or a size that does not match; that
            // spoils this row only and the batch goes on.
            try {
                row.score = ScoreFile(o, *row.truth, options.tolerance);
            } catch (const InputError& e) {
                row.status = RowStatus::TruthError;
                row.error = e.what();
            }
        }
        rows.push_back(std::move(row));
    }
    for (std::size_t i = 0; i < used.size(); ++i) {
        if (used[i]) continue;
        Row row;
        row.status = RowStatus::NotInBatch;
        row.file = truth.entries()[i].name;
        row.truth = &truth.entries()[i];
        rows.push_back(std::move(row));
    }

    std::vector<std::string> groups;
    // Each group once, by first appearance. It is taken from the truth rather than the rows, so a
    // group with no scored file is still listed.
    for (const TruthEntry& e : truth.entries())
        if (!e.group.empty() && std::find(groups.begin(), groups.end(), e.group) == groups.end())
            groups.push_back(e.group);
    const Summary summary = Summarize(rows, groups);
    std::string report;
    switch (options.format) {
        case ReportFormat::Text:
            for (const Row& row : rows) report += TextRow(row);
            report += TextSummary(summary, options);
            break;
        case ReportFormat::Json:
            report = JsonDocument(rows, summary, options);
            break;
        case ReportFormat::Csv:
            report = CsvDocument(rows);
            break;
    }
    Print(stdout, report);

    if (!options.chart.empty()) {
        try {
            const fs::path parent = fs::path(options.chart).parent_path();
            if (!parent.empty()) EnsureDirectory(parent.string());
            const std::string svg =
                Chart(rows, summary, options, options.title.empty() ? "quorvel eval" : options.title);
            WriteAtomically(options.chart, OutputPolicy{options.force, {}}, [&](const std::string& temp) {
                std::ofstream out(temp, std::ios::binary);
                out << svg;
                // Closed before the test so that a failure while flushing the last data is seen;
                // the destructor would swallow it.
                out.close();
                if (!out) throw InputError("cannot write the chart");
            });
        } catch (const std::exception& e) {
            Print(stderr, "quorvel: " + ErrorLine(options.chart, e.what()) + "\n");
            return kExitFailed;
        }
    }

    // Nothing is dropped unsaid: what could not be scored is also on stderr.
    std::size_t problems = 0;
    for (const Row& row : rows) {
        switch (row.status) {
            case RowStatus::Scored:
                break;
            case RowStatus::Failed:
            case RowStatus::TruthError:
                // Only failures and unusable truths count as problems. A file without a truth and
                // an entry without a file are reported but do not by themselves change the exit
                // code.
                ++problems;
                Print(stderr, "quorvel: " + ErrorLine(row.file, row.error) + "\n");
                break;
            case RowStatus::NoTruth:
                Print(stderr, "quorvel: " + ErrorLine(row.file, "no truth names this file") + "\n");
                break;
            case RowStatus::NotInBatch:
                Print(stderr, "quorvel: " + ErrorLine(row.file, "named by the truth, not in the batch") + "\n");
                break;
        }
    }
    char line[200];
    // The numbers are read by position and so follow the order of RowStatus.
    std::snprintf(line, sizeof line,
                  "quorvel eval: %zu scored, %zu failed, %zu without truth, %zu truth entries not in "
                  "the batch, %zu unusable truths\n",
                  summary.counts[0], summary.counts[1], summary.counts[2], summary.counts[3], summary.counts[4]);
    Print(stderr, line);
    // The error flag is checked last, since it covers the writes of the whole report.
    if (std::ferror(stdout)) {
        Print(stderr, "quorvel: cannot write the report to standard output\n");
        return kExitFailed;
    }
    // At least one file must be scored: a batch where no truth matches may have no problems but
    // still ends with kExitFailed.
    return problems == 0 && summary.counts[0] > 0 ? kExitOk : kExitFailed;
}

}  // namespace quorvel::tool
