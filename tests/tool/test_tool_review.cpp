// quorvel review without a browser (the site it writes, its data safe in a
// script) and crop --corrections: which files a corrections file names, what
// is an error for one file and what for the run, and that every output and the
// report take the rectangle set by hand.
#include <gdcmReader.h>

#include <algorithm>
#include <cstdlib>

#include "cli/corrections.h"
#include "cli/review.h"
#include "io/image_io.h"
#include "tool_harness.h"

namespace quorvel::tool::test {
namespace {

using nlohmann::json;

// Writes a phantom with the tool itself (the default field, all four blades
// inside the image) and returns its path.
std::string Phantom(const TempDir& dir, const std::string& name) {
    const std::string path = dir / name;
    const RunResult r = RunTool({"phantom", "--size", "600x500", path});
    EXPECT_EQ(r.status, 0) << r.err;
    return path;
}

json Entry(const std::string& file, std::int32_t w, std::int32_t h, std::int32_t l, std::int32_t t, std::int32_t r,
           std::int32_t b) {
    return {{"file", file}, {"width", w}, {"height", h}, {"left", l}, {"top", t}, {"right", r}, {"bottom", b}};
}

std::string CorrectionsFile(const TempDir& dir, const json& entries) {
    const std::string path = dir / "corrections.json";
    WriteText(path, json{{"schema", kCorrectionsSchema}, {"corrections", entries}}.dump());
    return path;
}

std::string DicomValue(const std::string& path, std::uint16_t group, std::uint16_t element) {
    gdcm::Reader reader;
    reader.SetFileName(path.c_str());
    if (!reader.Read()) return "?";
    const gdcm::DataSet& ds = reader.GetFile().GetDataSet();
    const gdcm::Tag tag(group, element);
    if (!ds.FindDataElement(tag) || ds.GetDataElement(tag).GetByteValue() == nullptr) return "";
    const gdcm::ByteValue* v = ds.GetDataElement(tag).GetByteValue();
    std::string text(v->GetPointer(), v->GetLength());
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
    return text;
}

// The data of a results.js or details script: the JSON text inside its
// string literal, whose only escapes are \\ and \'.
json ResultsOf(const std::string& script) {
    const std::string open = "JSON.parse('";
    const std::size_t at = script.find(open);
    const std::size_t end = script.rfind("')");
    if (at == std::string::npos || end == std::string::npos || end < at) return nullptr;
    std::string text;
    for (std::size_t i = at + open.size(); i < end; ++i) {
        if (script[i] == '\\') ++i;
        text += script[i];
    }
    return json::parse(text);
}

// Every file's report in a review's details/ scripts, in input order.
json ReportsOf(const std::string& site) {
    json rows = json::array();
    for (std::size_t chunk = 0;; ++chunk) {
        std::string name = std::to_string(chunk);
        name = site + "/details/" + std::string(6 - name.size(), '0') + name + ".js";
        if (!std::filesystem::exists(name)) break;
        for (const json& row : ResultsOf(ReadText(name))) rows.push_back(row);
    }
    return rows;
}

// The digest of the selection passes names, for each step, the next
// candidate equal to it, so that equal candidates of a band stay apart; a
// step that matches none is '?'; a trace of a detector that stopped early
// has none.
TEST(ReviewData, SelectionDigestMatchesEachStepToTheNextEqualCandidate) {
    const auto line = [](int angle, int distance, int position, const char* band) {
        return json{{"angle", angle}, {"distance", distance}, {"position", position}, {"band", band}};
    };
    const auto step = [&](int angle, int distance, int position, const char* band, bool won) {
        json s = line(angle, distance, position, band);
        s["won"] = won;
        return s;
    };
    json trace = {
        {"completed", true},
        {"candidates",
         {line(0, 500, 500, "right"), line(180, 40, 40, "left"), line(180, 40, 40, "left"),
          line(270, 400, 400, "bottom"), line(45, 9, 9, "none")}},
        {"passes",
         {{{"border", "right"}, {"steps", {step(0, 500, 500, "right", true)}}},
          {{"border", "top"}, {"steps", json::array()}},
          {{"border", "left"}, {"steps", {step(180, 40, 40, "left", true), step(180, 40, 40, "left", false)}}},
          {{"border", "bottom"},
           {"steps", {step(270, 400, 400, "bottom", false), step(270, 401, 401, "bottom", true)}}},
          {{"border", "right"}, {"steps", {step(0, 500, 500, "right", false)}}}}}};
    EXPECT_EQ(SelectionDigest(trace), "rllbn/r0+/t/l1+,2/b3,?+/r0");
    trace["completed"] = false;
    EXPECT_EQ(SelectionDigest(trace), "");
    EXPECT_EQ(SelectionDigest(nullptr), "");
}

// Which entry applies to the input "in/a.png" run from the folder above it:
// by the path as given, by its canonical path, by the entry's "canonical"
// when its "file" does not lead there; and when none applies.
TEST(CropCorrections, NameFilesByThePathAsGivenOrByCanonicalPath) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "in");
    Phantom(dir, "in/a.png");
    const std::string canonical = std::filesystem::canonical(dir.path() / "in" / "a.png").string();
    struct Case {
        const char* what;
        json entry;
        bool applies;
    };
    const Case cases[] = {
        {"the path as given", Entry("in/a.png", 600, 500, 10, 20, 590, 480), true},
        {"another spelling of it", Entry("./in/../in/a.png", 600, 500, 10, 20, 590, 480), true},
        {"its absolute path", Entry(canonical, 600, 500, 10, 20, 590, 480), true},
        {"the canonical field",
         [&] {
             json e = Entry("elsewhere/a.png", 600, 500, 10, 20, 590, 480);
             e["canonical"] = canonical;
             return e;
         }(),
         true},
        {"another file of the same name", Entry("other/a.png", 600, 500, 10, 20, 590, 480), false},
    };
    const std::string cwd = std::filesystem::current_path().string();
    std::filesystem::current_path(dir.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = CorrectionsFile(dir, json::array({c.entry}));
        const RunResult r = RunTool({"crop", "--format", "json", "--corrections", file, "in/a.png"});
        ASSERT_EQ(r.status, 0) << r.err;
        const json row = JsonLines(r.out).at(0);
        const Rect hand{10, 590, 20, 480};
        EXPECT_EQ(ReportedRect(row) == hand, c.applies) << ReportedRect(row);
        EXPECT_EQ(row.at("rule").at("left"), c.applies ? "hand" : "line");
        // The borders found stay the detector's either way.
        EXPECT_EQ(row.at("found").at("left"), true);
    }
    std::filesystem::current_path(cwd);
}

// A correction that does not fit its file fails that file alone.
TEST(CropCorrections, ACorrectionThatDoesNotFitIsAnErrorForItsFileOnly) {
    TempDir dir;
    const std::string a = Phantom(dir, "a.png"), b = Phantom(dir, "b.png");
    struct Case {
        const char* what;
        json entries;
        const char* error;
    };
    const Case cases[] = {
        {"another size", json::array({Entry(a, 600, 501, 10, 20, 590, 480)}),
         "the correction was made on a 600 x 501 image, this one is 600 x 500"},
        {"two rectangles", json::array({Entry(a, 600, 500, 10, 20, 590, 480), Entry(a, 600, 500, 12, 20, 590, 480)}),
         "more than once, with different rectangles"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RunResult r =
            RunTool({"crop", "--format", "json", "--corrections", CorrectionsFile(dir, c.entries), a, b});
        EXPECT_EQ(r.status, 1);
        const std::vector<json> rows = JsonLines(r.out);
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].at("status"), "error");
        EXPECT_NE(rows[0].at("error").get<std::string>().find(c.error), std::string::npos) << rows[0].at("error");
        EXPECT_NE(r.err.find(a + ": "), std::string::npos) << r.err;
        EXPECT_EQ(rows[1].at("status"), "ok");
    }
    // The same rectangle named twice is no conflict, and the image's full size fits.
    const json same = json::array({Entry(a, 600, 500, 0, 0, 600, 500), Entry(a, 600, 500, 0, 0, 600, 500)});
    const RunResult r = RunTool({"crop", "--format", "json", "--corrections", CorrectionsFile(dir, same), a});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReportedRect(JsonLines(r.out).at(0)), (Rect{0, 600, 0, 500}));
}

// A corrections file the tool cannot use stops the run before any file, as a
// usage error.
TEST(CropCorrections, AnUnusableCorrectionsFileStopsTheRun) {
    TempDir dir;
    const std::string a = Phantom(dir, "a.png");
    const std::string path = dir / "c.json";
    const std::pair<const char*, const char*> cases[] = {
        {"{\"corrections\": [", "not valid JSON"},
        {"[1, 2]", "expected an object with a \"corrections\" array"},
        {"{\"schema\": \"other/2\", \"corrections\": []}", "unknown schema"},
        {"{\"corrections\": [{\"file\": \"a.png\", \"height\": 5, \"left\": 0, \"top\": 0, \"right\": 1, \"bottom\": "
         "1}]}",
         "correction 1 (a.png): \"width\" is missing"},
        {"{\"corrections\": [{\"file\": \"a.png\", \"width\": 2.5, \"height\": 5, \"left\": 0, \"top\": 0, \"right\": "
         "1, "
         "\"bottom\": 1}]}",
         "correction 1 (a.png): \"width\" must be an integer from 1 to 2147483647, not 2.5"},
        {"{\"corrections\": [{\"width\": 1}]}", "correction 1: \"file\" is missing"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        WriteText(path, text);
        const RunResult r = RunTool({"crop", "--corrections", path, a});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(path + ": " + message), std::string::npos) << r.err;
    }
    const RunResult missing = RunTool({"crop", "--corrections", dir / "none.json", a});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("none.json: cannot be read"), std::string::npos) << missing.err;
}

// Every output takes the rectangle set by hand: the crop's size, the DICOM
// crop's and shutter's numbers, the text report.
TEST(CropCorrections, EveryOutputUsesTheRectangleSetByHand) {
    TempDir dir;
    const std::string png = Phantom(dir, "a.png");
    const std::string dcm = dir / "k.dcm";
    ASSERT_EQ(RunTool({"phantom", "--size", "600x500", dcm}).status, 0);
    const std::string file = CorrectionsFile(
        dir, json::array({Entry(png, 600, 500, 11, 21, 581, 471), Entry(dcm, 600, 500, 40, 30, 500, 420)}));
    const RunResult r = RunTool({"crop", "--corrections", file, "--crop-out", dir / "crops", "--shutter-out",
                                 dir / "shutters", "--overlay", dir / "previews", png, dcm});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("a.png: left 11 (hand), right 581 (hand), top 21 (hand), bottom 471 (hand) (570 x 450 of "
                         "600 x 500, 12-bit PNG, polarity display: PNG)\n"),
              std::string::npos)
        << r.out;
    const LoadedImage crop = ReadImageFile(dir / "crops/a.png", {});
    EXPECT_EQ(crop.image.width, 570);
    EXPECT_EQ(crop.image.height, 450);
    const LoadedImage dicomCrop = ReadImageFile(dir / "crops/k.dcm", {});
    EXPECT_EQ(dicomCrop.image.width, 460);
    EXPECT_EQ(dicomCrop.image.height, 390);
    EXPECT_NE(DicomValue(dir / "crops/k.dcm", 0x0008, 0x2111).find("set by hand: columns 40 to 499 and rows 30 to 419"),
              std::string::npos);
    const std::string state = dir / "shutters/k.gsps.dcm";
    EXPECT_EQ(DicomValue(state, 0x0018, 0x1602), "41");
    EXPECT_EQ(DicomValue(state, 0x0018, 0x1604), "500");
    EXPECT_EQ(DicomValue(state, 0x0018, 0x1606), "31");
    EXPECT_EQ(DicomValue(state, 0x0018, 0x1608), "420");
    EXPECT_TRUE(std::filesystem::exists(dir / "previews/a.overlay.png"));

    const RunResult inImage =
        RunTool({"crop", "--corrections", file, "--shutter-out", dir / "copies", "--shutter-in-image", dcm});
    ASSERT_EQ(inImage.status, 0) << inImage.err;
    const std::string copy = dir / "copies/k.shutter.dcm";
    EXPECT_EQ(DicomValue(copy, 0x0018, 0x1602), "41");
    EXPECT_EQ(DicomValue(copy, 0x0018, 0x1604), "500");
    EXPECT_EQ(DicomValue(copy, 0x0018, 0x1606), "31");
    EXPECT_EQ(DicomValue(copy, 0x0018, 0x1608), "420");
}

// Whatever a string holds, the script text has no <, >, & or line end of a
// script in it, is ASCII, and reads back to the same value.
TEST(ReviewData, ScriptSafeJsonKeepsEveryStringInsideTheScript) {
    const std::string names[] = {
        "</script><script>alert(1)</script>",
        "<!-- a",
        "a & b > c",
        "line\xE2\x80\xA8separator",
        "para\xE2\x80\xA9separator",
        "quote\" and back\\slash",
        "\xC3\xA9t\xC3\xA9 \xE6\x97\xA5",
        "tab\tand\nnewline",
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const nlohmann::ordered_json value = {{"file", name}, {"list", {name, 1, nullptr}}};
        const std::string text = ScriptSafeJson(value);
        EXPECT_EQ(text.find_first_of("<>&\n\r"), std::string::npos) << text;
        EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return (unsigned char)c < 0x80; })) << text;
        EXPECT_EQ(nlohmann::ordered_json::parse(text), value);
        const std::string script = ResultsScript(value);
        EXPECT_EQ(script.find_first_of("<>&\r"), std::string::npos) << script;
        EXPECT_EQ(std::count(script.begin(), script.end(), '\n'), 2) << script;
        EXPECT_EQ(ResultsOf(script), json(value));
        const std::string details = DetailsScript(3, value);
        EXPECT_EQ(details.find_first_of("<>&\r"), std::string::npos) << details;
        EXPECT_NE(details.find("QUORVEL_REVIEW_DETAILS(3, JSON.parse('"), std::string::npos) << details;
        EXPECT_EQ(ResultsOf(details), json(value));
    }
    // A name that is not UTF-8 keeps its bytes: each outside a valid sequence
    // as the escape \udcXX, which the page keeps as it is and the corrections
    // parser reads back as the byte.
    const std::string text =
        ScriptSafeJson(nlohmann::ordered_json{{"file", std::string("bad \xFF\xC3 byte \xC3\xA9")}});
    EXPECT_EQ(text, "{\"file\":\"bad \\udcff\\udcc3 byte \\u00e9\"}");
}

// The site: the page's files, a preview and a small one per readable input of
// the size the data says (never larger than the image), the report's fields
// and the trace for each input, errors for the others, the files a walk left
// out, crop's csv report; an existing page is replaced only with --force, and
// then without the earlier run's previews.
TEST(Review, WritesThePageThePreviewsAndTheResults) {
    TempDir dir;
    const std::string a = Phantom(dir, "a.png");
    const std::string open = dir / "open.png";
    ASSERT_EQ(RunTool({"phantom", "--size", "600x500", "--field", "0,500,75,500", open}).status, 0);
    const std::string broken = dir / "broken.png";
    WriteText(broken, "no image");
    std::filesystem::create_directory(dir / "walk");
    const std::string tiny = dir / "walk/tiny.png";
    ASSERT_EQ(RunTool({"phantom", "--size", "200x150", "--field", "20,180,10,140", tiny}).status, 0);
    WriteText(dir / "walk/notes.txt", "not an image");
    WriteText(dir / "walk/empty.dcm", "");
    const std::string site = dir / "site";

    const RunResult r =
        RunTool({"review", "--out", site, "--preview-size", "300", "-j", "3", a, broken, open, dir / "walk"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, site + "/index.html\n");
    EXPECT_NE(r.err.find(broken + ": not a DICOM"), std::string::npos) << r.err;
    for (const char* name : {"index.html", "review.js", "review.css", "results.js", "report.csv"})
        EXPECT_TRUE(std::filesystem::exists(site + "/" + name)) << name;

    const json review = ResultsOf(ReadText(site + "/results.js"));
    ASSERT_TRUE(review.is_object());
    const json files = ReportsOf(site);
    ASSERT_EQ(files.size(), 4u);
    ASSERT_EQ(review.at("count"), 4);
    // The overview's columns are the reports' fields, in input order.
    const json& columns = review.at("columns");
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(i);
        for (const char* name : {"file", "status", "error", "width", "height", "left", "top", "right", "bottom"})
            EXPECT_EQ(columns.at(name).at(i), files[i].at(name)) << name;
        EXPECT_EQ(columns.at("canonical").at(i), files[i].at("review").at("canonical"));
        EXPECT_EQ(columns.at("selection").at(i), SelectionDigest(files[i].at("trace")));
        if (files[i].at("status") == "ok") {
            EXPECT_EQ(files[i].at("review").at("preview"),
                      "previews/00000" + std::to_string(i + 1) + ".png");  // the name the page derives
        }
    }
    EXPECT_EQ(columns.at("found").at(1), nullptr);
    EXPECT_EQ(columns.at("rule").at(1), nullptr);
    EXPECT_EQ(files[1].at("status"), "error");
    EXPECT_FALSE(files[1].at("review").contains("preview"));
    EXPECT_EQ(review.at("skipped"),
              (json::parse(R"([{"file": ")" + dir / "walk/empty.dcm" + R"(", "reason": "empty"}, {"file": ")" +
                           dir / "walk/notes.txt" + R"(", "reason": "not a DICOM, PNG, TIFF or PGM file"}])")));

    // report.csv is crop's csv report of the same inputs.
    EXPECT_EQ(review.at("csv"), "report.csv");
    EXPECT_EQ(ReadText(site + "/report.csv"), RunTool({"crop", "--format", "csv", a, broken, open, dir / "walk"}).out);

    // The 200 x 150 image keeps its size rather than being blown up to 300.
    const json& small = files[3].at("review");
    EXPECT_EQ(small.at("preview_width"), 200);
    EXPECT_EQ(small.at("preview_height"), 150);
    EXPECT_EQ(ReadImageFile(site + "/" + small.at("preview").get<std::string>(), {}).image.width, 200);

    // The data agrees with crop's report on the same files.
    const std::vector<json> crop = JsonLines(RunTool({"crop", "--format", "json", "--trace", a, open}).out);
    for (const auto& [row, report] : {std::pair{files[0], crop[0]}, std::pair{files[2], crop[1]}}) {
        EXPECT_EQ(ReportedRect(row), ReportedRect(report));
        EXPECT_EQ(row.at("found"), report.at("found"));
        EXPECT_EQ(row.at("trace"), report.at("trace"));
        const LoadedImage preview = ReadImageFile(site + "/" + row.at("review").at("preview").get<std::string>(), {});
        EXPECT_EQ(preview.image.width, row.at("review").at("preview_width"));
        EXPECT_EQ(preview.image.height, row.at("review").at("preview_height"));
        EXPECT_EQ(std::max(preview.image.width, preview.image.height), 300);
        const LoadedImage thumb = ReadImageFile(site + "/" + row.at("review").at("thumb").get<std::string>(), {});
        EXPECT_EQ(std::max(thumb.image.width, thumb.image.height), 192);
    }
    EXPECT_EQ(files[2].at("found"), (json{{"left", false}, {"top", true}, {"right", true}, {"bottom", false}}));
    EXPECT_EQ(columns.at("found").at(2), 2 + 4);
    const json& rule = files[2].at("rule");
    EXPECT_EQ(columns.at("rule").at(2), rule.at("left").get<std::string>().substr(0, 1) + "ll" +
                                            rule.at("bottom").get<std::string>().substr(0, 1));

    // --open-sides as crop has it: the borders without a line on the image edge.
    const RunResult keep = RunTool({"review", "--out", dir / "keep", "--open-sides", "keep", open});
    ASSERT_EQ(keep.status, 0) << keep.err;
    const json kept = ReportsOf(dir / "keep");
    const json& row = kept.at(0);
    EXPECT_EQ(row.at("left"), 0);
    EXPECT_EQ(row.at("bottom"), 500);
    EXPECT_EQ(row.at("rule"), (json{{"left", "edge"}, {"top", "line"}, {"right", "line"}, {"bottom", "edge"}}));
    EXPECT_EQ(ResultsOf(ReadText(dir / "keep/results.js")).at("columns").at("rule").at(0), "elle");

    const RunResult again = RunTool({"review", "--out", site, a});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("index.html"), std::string::npos) << again.err;
    // Replaced, the review keeps only its own previews; other files stay.
    WriteText(site + "/previews/notes.txt", "mine");
    ASSERT_TRUE(std::filesystem::exists(site + "/previews/000003.png"));
    EXPECT_EQ(RunTool({"review", "--out", site, "--force", a}).status, 0);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(site + "/previews"))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"000001.png", "000001.small.png", "notes.txt"}));
    EXPECT_EQ(ReportsOf(site).size(), 1u);
}

}  // namespace
}  // namespace quorvel::tool::test
