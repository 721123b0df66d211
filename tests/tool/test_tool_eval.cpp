// quorvel eval: the error and IoU arithmetic on small cases worked by hand, the
// three truth forms, files and truths without a partner reported in every
// format, the json reports read as the inputs run, and the phantom sweeps'
// truth checked against their samples.
#include <algorithm>
#include <cmath>
#include <set>

#include <gdcmDataElement.h>
#include <gdcmReader.h>
#include <gdcmWriter.h>

#include "cli/corrections.h"
#include "cli/eval.h"
#include "phantom/sweeps.h"
#include "tool_harness.h"

namespace quorvel::tool::test {
namespace {

// left, top, right, bottom: CropRect's order, which eval keeps.
struct ScoreCase {
    const char* name;
    CropRect truth;
    std::array<bool, 4> open;
    CropRect reported;
    BorderFlags found;
    int tolerance;
    std::array<std::int32_t, 4> errors;  // positive: inside the true field
    std::array<Verdict, 4> verdicts;
    std::optional<double> iou;
    bool right;
};

constexpr Verdict R = Verdict::FoundRight, W = Verdict::FoundWrong, B = Verdict::DefaultBlade, O = Verdict::DefaultOpen;

TEST(ToolEval, ErrorsVerdictsAndIoUOnSmallCases) {
    // A 100 x 100 image throughout; the IoU values are areas counted by hand.
    const ScoreCase cases[] = {
        {"exact",
         {10, 10, 90, 90},
         {},
         {10, 10, 90, 90},
         {true, true, true, true},
         10,
         {0, 0, 0, 0},
         {R, R, R, R},
         1.0,
         true},
        // The library's inset on a side whose blade is at the edge: 60 pixels
        // of field cut away, shown as default-blade, not as a found border.
        {"inset where the blade is at the edge",
         {0, 0, 100, 100},
         {},
         {60, 0, 100, 100},
         {false, true, true, true},
         10,
         {60, 0, 0, 0},
         {B, R, R, R},
         40.0 * 100 / (100 * 100),
         false},
        // Kept at the edge while the blade was 20 in: 20 pixels of shadow kept.
        {"edge where a blade was",
         {20, 0, 100, 100},
         {},
         {0, 0, 100, 100},
         {false, true, true, true},
         10,
         {-20, 0, 0, 0},
         {B, R, R, R},
         80.0 * 100 / (100 * 100),
         false},
        {"open sides kept at the edge",
         {0, 0, 100, 100},
         {true, true, false, false},
         {0, 0, 100, 100},
         {false, false, true, true},
         10,
         {0, 0, 0, 0},
         {O, O, R, R},
         1.0,
         true},
        // A line found on an open side is the dangerous case.
        {"a line where there is no blade",
         {0, 0, 100, 100},
         {true, false, false, false},
         {30, 0, 100, 100},
         {true, true, true, true},
         10,
         {30, 0, 0, 0},
         {W, R, R, R},
         0.7,
         false},
        // Right and bottom count inward too: a right border at 80 for a truth
        // of 90 cuts 10 pixels, a bottom at 95 for 90 keeps 5 of shadow.
        {"right and bottom signs",
         {10, 10, 90, 90},
         {},
         {10, 10, 80, 95},
         {true, true, true, true},
         10,
         {0, 0, 10, -5},
         {R, R, R, R},
         (70.0 * 80) / (80.0 * 80 + 70 * 5),
         true},
        {"one past the tolerance",
         {10, 10, 90, 90},
         {},
         {10, 10, 90, 79},
         {true, true, true, true},
         10,
         {0, 0, 0, 11},
         {R, R, R, W},
         69.0 / 80,
         false},
        // An inverted rectangle keeps nothing: its errors still say where each
        // border lies, its IoU is 0.
        {"inverted",
         {10, 10, 90, 90},
         {},
         {80, 10, 20, 90},
         {true, true, true, true},
         10,
         {70, 0, 70, 0},
         {W, R, W, R},
         0.0,
         false},
        {"empty",
         {10, 10, 90, 90},
         {},
         {50, 10, 50, 90},
         {true, true, true, true},
         10,
         {40, 0, 40, 0},
         {W, R, W, R},
         0.0,
         false},
        // Beyond the image a rectangle keeps only what lies inside it.
        {"past the image",
         {0, 0, 100, 100},
         {},
         {-40, 0, 140, 100},
         {true, true, true, true},
         50,
         {-40, 0, -40, 0},
         {R, R, R, R},
         1.0,
         true},
        {"nothing kept",
         {0, 0, 100, 100},
         {},
         {100, 0, 200, 100},
         {true, true, true, true},
         10,
         {100, 0, -100, 0},
         {W, R, W, R},
         0.0,
         false},
    };
    for (const ScoreCase& c : cases) {
        SCOPED_TRACE(c.name);
        TruthEntry truth;
        truth.rect = c.truth;
        truth.open = c.open;
        Observation observed;
        observed.ok = true;
        observed.width = observed.height = 100;
        observed.box = c.reported;
        observed.found = c.found;
        const FileScore score = ScoreFile(observed, truth, c.tolerance);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(score.borders[std::size_t(i)].error, c.errors[std::size_t(i)]) << kEvalSideNames[i];
            EXPECT_EQ(score.borders[std::size_t(i)].verdict, c.verdicts[std::size_t(i)]) << kEvalSideNames[i];
            EXPECT_FALSE(score.borders[std::size_t(i)].errorMm) << "no spacing, no mm";
        }
        ASSERT_EQ(score.iou.has_value(), c.iou.has_value());
        if (c.iou) {
            EXPECT_NEAR(*score.iou, *c.iou, 1e-12);
        }
        EXPECT_EQ(score.right, c.right);
    }
}

TEST(ToolEval, IoUOfTwoEmptyAreasIsUndefinedAndBadTruthsAreRefused) {
    EXPECT_FALSE(KeptIoU({50, 0, 50, 100}, {200, 0, 300, 100}, 100, 100));
    EXPECT_EQ(KeptArea({-10, -10, 20, 30}, 15, 25), 15 * 25);

    Observation observed;
    observed.ok = true;
    observed.width = 100;
    observed.height = 80;
    TruthEntry truth;
    truth.rect = {10, 10, 5, 70};  // inverted
    EXPECT_THROW(ScoreFile(observed, truth, 10), InputError);
    truth.rect = {10, 10, 90, 10};  // empty
    EXPECT_THROW(ScoreFile(observed, truth, 10), InputError);
    truth.rect = {10, 10, 90, 70};
    truth.width = 100;
    truth.height = 100;  // another image's truth
    EXPECT_THROW(ScoreFile(observed, truth, 10), InputError);
}

// Columns are spaced by the second value of Pixel Spacing, rows by the first.
TEST(ToolEval, MillimetresUseTheColumnSpacingAcrossAndTheRowSpacingDown) {
    TruthEntry truth;
    truth.rect = {10, 10, 90, 90};
    truth.rowSpacing = 0.1;
    truth.columnSpacing = 0.25;
    Observation observed;
    observed.ok = true;
    observed.width = observed.height = 100;
    observed.box = {14, 12, 90, 80};
    const FileScore score = ScoreFile(observed, truth, 10);
    EXPECT_DOUBLE_EQ(*score.borders[0].errorMm, 4 * 0.25);
    EXPECT_DOUBLE_EQ(*score.borders[1].errorMm, 2 * 0.1);
    EXPECT_DOUBLE_EQ(*score.borders[2].errorMm, 0.0);
    EXPECT_DOUBLE_EQ(*score.borders[3].errorMm, 10 * 0.1);

    // The file's own spacing wins over the truth's.
    observed.rowSpacing = 0.5;
    observed.columnSpacing = 2.0;
    const FileScore fromFile = ScoreFile(observed, truth, 10);
    EXPECT_DOUBLE_EQ(*fromFile.borders[0].errorMm, 4 * 2.0);
    EXPECT_DOUBLE_EQ(*fromFile.borders[1].errorMm, 2 * 0.5);
}

// A DICOM file's Pixel Spacing (else its Imager Pixel Spacing) reaches eval
// through the worker: row spacing first, so the left and right errors take the
// second value. A value that is not two positive numbers gives no mm.
TEST(ToolEval, MillimetresComeFromTheDicomFilesOwnSpacing) {
    struct SpacingCase {
        const char* name;
        std::uint16_t group, element;
        const char* value;
        double row, column;  // 0: no mm
    };
    const SpacingCase cases[] = {{"pixel.dcm", 0x0028, 0x0030, "0.1\\0.25", 0.1, 0.25},
                                 {"imager.dcm", 0x0018, 0x1164, "0.2\\0.15", 0.2, 0.15},
                                 {"broken.dcm", 0x0028, 0x0030, "0.1\\abc ", 0, 0}};
    TempDir dir;
    std::string truth = "{";
    std::vector<std::string> args{"eval", "--truth", dir / "truth.json", "--format", "json"};
    for (const SpacingCase& c : cases) {
        const std::string path = dir / c.name;
        WritePhantom(path, Format::Dicom);
        gdcm::Reader reader;
        reader.SetFileName(path.c_str());
        ASSERT_TRUE(reader.Read());
        gdcm::DataElement spacing(gdcm::Tag(c.group, c.element));
        spacing.SetVR(gdcm::VR::DS);
        spacing.SetByteValue(c.value, std::uint32_t(std::strlen(c.value)));
        reader.GetFile().GetDataSet().Replace(spacing);
        gdcm::Writer writer;
        writer.SetFileName(path.c_str());
        writer.SetFile(reader.GetFile());
        ASSERT_TRUE(writer.Write());
        truth += std::string(truth.size() > 1 ? "," : "") + "\"" + c.name +
                 "\": {\"left\": 70, \"top\": 50, \"right\": 330, \"bottom\": 270}";
        args.push_back(path);
    }
    WriteText(dir / "truth.json", truth + "}");
    const RunResult run = RunTool(args);
    ASSERT_EQ(run.status, 0) << run.err;
    const auto files = nlohmann::json::parse(run.out).at("files");
    ASSERT_EQ(files.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const SpacingCase& c = cases[i];
        SCOPED_TRACE(c.name);
        const auto& row = files.at(i);
        ASSERT_EQ(row.at("status"), "scored");
        if (c.row == 0) {
            EXPECT_TRUE(row.at("error_mm").is_null());
            continue;
        }
        const auto& px = row.at("error_px");
        const auto& mm = row.at("error_mm");
        EXPECT_DOUBLE_EQ(mm.at("left").get<double>(), px.at("left").get<int>() * c.column);
        EXPECT_DOUBLE_EQ(mm.at("right").get<double>(), px.at("right").get<int>() * c.column);
        EXPECT_DOUBLE_EQ(mm.at("top").get<double>(), px.at("top").get<int>() * c.row);
        EXPECT_DOUBLE_EQ(mm.at("bottom").get<double>(), px.at("bottom").get<int>() * c.row);
    }
}

TEST(ToolEval, TruthFormsAreToldApartAndReadWhole) {
    TempDir dir;
    // A mapping: names resolved from its own folder, options kept.
    fs::create_directories(dir / "set");
    WriteText(dir / "set/a.png", "x");
    WriteText(dir / "set/truth.json", R"({"schema": "quorvel-truth/1", "files": {
        "a.png": {"left": 1, "top": 2, "right": 30, "bottom": 40, "open_sides": ["top"], "group": "g",
                  "pixel_spacing": [0.1, 0.2], "width": 50, "height": 60},
        "gone.png": {"left": 0, "top": 0, "right": 5, "bottom": 5}}})");
    const Truth mapping = Truth::Load(dir / "set/truth.json");
    EXPECT_EQ(mapping.kind(), Truth::Kind::Mapping);
    ASSERT_EQ(mapping.entries().size(), 2u);
    const TruthEntry& a = mapping.entries()[0];
    EXPECT_EQ(a.rect, (CropRect{1, 2, 30, 40}));
    EXPECT_EQ(a.open, (std::array<bool, 4>{false, true, false, false}));
    EXPECT_EQ(a.group, "g");
    EXPECT_EQ(a.rowSpacing, 0.1);
    EXPECT_EQ(a.columnSpacing, 0.2);
    EXPECT_EQ(mapping.Named(dir / "set/a.png"), std::vector<std::size_t>{0});
    EXPECT_TRUE(mapping.Named(dir / "a.png").empty()) << "a name is resolved from the truth's folder";

    // Without the "files" wrapper it is the same mapping.
    const Truth bare =
        Truth::ParseMapping(R"({"a.png": {"left": 1, "top": 2, "right": 30, "bottom": 40}})", dir / "set");
    ASSERT_EQ(bare.entries().size(), 1u);
    EXPECT_EQ(bare.Named(dir / "set/a.png"), std::vector<std::size_t>{0});

    for (const char* bad : {R"({"a.png": {"left": 1, "top": 2, "right": 30}})",
                            R"({"a.png": {"left": 1, "top": 2, "right": 30, "bottom": 4.5}})",
                            R"({"a.png": {"left": 1, "top": 2, "right": 30, "bottom": 40, "open_sides": ["up"]}})",
                            R"({"a.png": {"left": 1, "top": 2, "right": 30, "bottom": 40, "pixel_spacing": [0, 1]}})",
                            R"({"schema": "other/1", "files": {}})", R"([1, 2])", "{"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(Truth::ParseMapping(bad, "."), InputError);
    }

    // Exported corrections read through the corrections parser; a border on
    // the image edge is an open side.
    WriteText(dir / "corrections.json", R"({"schema": "quorvel-corrections/1", "corrections": [
        {"file": ")" + dir / "set/a.png" + R"(", "width": 50, "height": 60,
         "left": 0, "top": 5, "right": 50, "bottom": 55}]})");
    const Truth corrections = Truth::Load(dir / "corrections.json");
    EXPECT_EQ(corrections.kind(), Truth::Kind::Corrections);
    ASSERT_EQ(corrections.entries().size(), 1u);
    EXPECT_EQ(corrections.entries()[0].open, (std::array<bool, 4>{true, false, true, false}));
    EXPECT_EQ(corrections.Named(dir / "set/a.png"), std::vector<std::size_t>{0});
    WriteText(dir / "bad-corrections.json", R"({"corrections": [{"file": "a.png", "width": 5}]})");
    EXPECT_THROW(Truth::Load(dir / "bad-corrections.json"), InputError);

    // A folder of labels: only those with a field count, each names NAME.*.
    fs::create_directories(dir / "labels");
    WriteText(dir / "labels/hip.json", R"({"width": 100, "height": 120, "bitDepth": 10,
        "field": {"left": 18, "right": 90, "top": 0, "bottom": 120}, "open_sides": ["top", "bottom"],
        "dicom": {"PixelSpacing": "[0.2000, 0.1500]"}})");
    WriteText(dir / "labels/chest.json", R"({"width": 100, "height": 120, "bitDepth": 8})");
    WriteText(dir / "labels/hip.raw", "x");
    const Truth labels = Truth::Load(dir / "labels");
    EXPECT_EQ(labels.kind(), Truth::Kind::Labels);
    ASSERT_EQ(labels.entries().size(), 1u);
    const TruthEntry& hip = labels.entries()[0];
    EXPECT_EQ(hip.rect, (CropRect{18, 0, 90, 120}));
    EXPECT_EQ(hip.open, (std::array<bool, 4>{false, true, false, true}));
    EXPECT_EQ(hip.rowSpacing, 0.2);
    EXPECT_EQ(hip.columnSpacing, 0.15);
    EXPECT_EQ(hip.bitDepth, 10);
    EXPECT_EQ(labels.Named(dir / "labels/hip.raw"), std::vector<std::size_t>{0});
    EXPECT_EQ(labels.Named(dir / "labels/hip.orig.dcm"), std::vector<std::size_t>{0});
    EXPECT_TRUE(labels.Named(dir / "set/hip.raw").empty()) << "labels name the files beside them";
    EXPECT_EQ(Truth::Load(dir / "labels/hip.json").entries().size(), 1u);
    fs::remove(dir / "labels/hip.json");
    EXPECT_THROW(Truth::Load(dir / "labels"), InputError) << "a folder without any labelled field";
}

// Three phantoms, of which the truth names two and one more file that is not
// in the batch; a fourth input cannot be read. Nothing is dropped: every
// format lists each file and each truth entry with what became of it.
TEST(ToolEval, FilesWithoutTruthAndTruthWithoutFilesAreReportedInEveryFormat) {
    TempDir dir;
    for (const char* name : {"a.png", "b.png", "c.png"}) WritePhantom(dir / name, Format::Png);
    WriteText(dir / "broken.png", "\x89PNG\r\n\x1a\n broken");
    // SmallPhantom's blades: left 70, right 330, top 50, bottom 270 (the top
    // and bottom ones outside the search band, so left at the edge).
    WriteText(dir / "truth.json", R"({"files": {
        "a.png": {"left": 70, "top": 50, "right": 330, "bottom": 270},
        "b.png": {"left": 70, "top": 50, "right": 330, "bottom": 270, "group": "second"},
        "broken.png": {"left": 70, "top": 50, "right": 330, "bottom": 270},
        "missing.png": {"left": 1, "top": 1, "right": 2, "bottom": 2}}})");
    const std::vector<std::string> inputs{dir / "a.png", dir / "b.png", dir / "c.png", dir / "broken.png"};

    std::vector<std::string> args{"eval", "--truth", dir / "truth.json", "--format",
                                  "json", "--chart", dir / "chart.svg"};
    args.insert(args.end(), inputs.begin(), inputs.end());
    const RunResult json = RunTool(args);
    EXPECT_EQ(json.status, 1) << "a file failed";
    const auto doc = nlohmann::json::parse(json.out);
    EXPECT_EQ(doc.at("schema"), "quorvel-eval/1");
    EXPECT_EQ(doc.at("open_sides"), "keep");
    std::map<std::string, std::string> status;
    for (const auto& row : doc.at("files")) status[row.at("file").get<std::string>()] = row.at("status");
    const std::map<std::string, std::string> expected{{dir / "a.png", "scored"},
                                                      {dir / "b.png", "scored"},
                                                      {dir / "c.png", "no-truth"},
                                                      {dir / "broken.png", "failed"},
                                                      {"missing.png", "not-in-batch"}};
    EXPECT_EQ(status, expected);
    const auto& counts = doc.at("summary").at("files");
    EXPECT_EQ(counts.at("scored"), 2);
    EXPECT_EQ(counts.at("no-truth"), 1);
    EXPECT_EQ(counts.at("failed"), 1);
    EXPECT_EQ(counts.at("not-in-batch"), 1);
    for (const char* line : {"c.png: no truth names this file", "missing.png: named by the truth, not in the batch",
                             "broken.png: corrupt PNG"})
        EXPECT_NE(json.err.find(line), std::string::npos) << line << "\n" << json.err;

    // The scored rows hold the reported borders against the truth: the left
    // and right ones found near 70 and 330, the top and bottom ones kept at
    // the edge, 50 pixels of shadow each.
    const auto& a = doc.at("files").at(0);
    ASSERT_EQ(a.at("status"), "scored");
    EXPECT_EQ(a.at("error_px").at("top"), -50);
    EXPECT_EQ(a.at("error_px").at("bottom"), -50);
    EXPECT_EQ(a.at("verdict").at("top"), "default-blade");
    EXPECT_EQ(a.at("error_px").at("left"), a.at("reported").at("left").get<int>() - 70);
    EXPECT_EQ(a.at("error_px").at("right"), 330 - a.at("reported").at("right").get<int>());
    EXPECT_EQ(a.at("right"), false);
    EXPECT_EQ(doc.at("summary").at("groups").at(0).at("group"), "second");

    const std::string svg = ReadText(dir / "chart.svg");
    EXPECT_EQ(svg.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\"", 0), 0u);
    EXPECT_NE(svg.find("</svg>"), std::string::npos);

    args[4] = "csv";
    const RunResult csv = RunTool(args);
    EXPECT_NE(csv.err.find("exists"), std::string::npos) << "the chart is not replaced without --force";
    args.push_back("--force");
    const RunResult csvForced = RunTool(args);
    std::istringstream lines(csvForced.out);
    std::string header, line;
    std::getline(lines, header);
    EXPECT_EQ(header.rfind("file,status,error,group,width,height,left,top,right,bottom,truth_left", 0), 0u);
    std::set<std::string> csvStatus;
    while (std::getline(lines, line)) {
        const std::size_t first = line.find(',');
        csvStatus.insert(line.substr(first + 1, line.find(',', first + 1) - first - 1));
    }
    EXPECT_EQ(csvStatus, (std::set<std::string>{"scored", "no-truth", "failed", "not-in-batch"}));

    args[4] = "text";
    const RunResult text = RunTool(args);
    EXPECT_NE(text.out.find("missing.png: named by the truth, not in the batch"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("c.png: no truth names this file"), std::string::npos);
    EXPECT_NE(text.out.find("right rectangles (all four borders within 10 px): 0/2"), std::string::npos) << text.out;
}

// The tool's own json reports give what eval finds running the inputs, and
// --open-sides reaches the run: inset moves the open borders 60 pixels in.
TEST(ToolEval, ReportsAndRunsAgreeAndFollowTheOpenSides) {
    TempDir dir;
    WritePhantom(dir / "a.png", Format::Png);
    WriteText(dir / "truth.json", R"({"a.png": {"left": 70, "top": 50, "right": 330, "bottom": 270}})");
    for (const char* open : {"keep", "inset"}) {
        SCOPED_TRACE(open);
        const RunResult crop = RunTool({"crop", "--format", "json", "--open-sides", open, dir / "a.png"});
        ASSERT_EQ(crop.status, 0);
        WriteText(dir / "reports.json", crop.out);
        const RunResult fromReports =
            RunTool({"eval", "--truth", dir / "truth.json", "--format", "json", "--reports", dir / "reports.json"});
        const RunResult fromRun =
            RunTool({"eval", "--truth", dir / "truth.json", "--format", "json", "--open-sides", open, dir / "a.png"});
        ASSERT_EQ(fromReports.status, 0) << fromReports.err;
        ASSERT_EQ(fromRun.status, 0) << fromRun.err;
        const auto rowReports = nlohmann::json::parse(fromReports.out).at("files").at(0);
        const auto rowRun = nlohmann::json::parse(fromRun.out).at("files").at(0);
        EXPECT_EQ(rowReports, rowRun);
        EXPECT_EQ(rowRun.at("error_px").at("top"), std::string(open) == "keep" ? -50 : 10);
    }
    WriteText(dir / "not-a-report.json", "{\"file\": 1}\n");
    EXPECT_EQ(RunTool({"eval", "--truth", dir / "truth.json", "--reports", dir / "not-a-report.json"}).status, 1);
    // A truth that cannot be used stops the run, as a corrections file does.
    EXPECT_EQ(RunTool({"eval", "--truth", dir / "nowhere.json", dir / "a.png"}).status, 2);
    WriteText(dir / "deep.json", std::string(40, '[') + std::string(40, ']'));
    EXPECT_EQ(RunTool({"eval", "--truth", dir / "deep.json", dir / "a.png"}).status, 2);
}

// A sweep's truth file names every image it wrote, and its numbers are where
// the images' samples change: the first column (row) inside each blade is
// brighter than half way from shadow to field, the last one outside darker.
TEST(ToolEval, PhantomSweepTruthMatchesItsSamplesAndRoundTrips) {
    TempDir dir;
    const RunResult made = RunTool({"phantom", "--sweep", "open,edge", "--seeds", "1", dir / "sweeps"});
    ASSERT_EQ(made.status, 0) << made.err;
    for (const char* sweep : {"open", "edge"}) {
        SCOPED_TRACE(sweep);
        const std::string folder = dir / (std::string("sweeps/") + sweep);
        const auto truth = nlohmann::json::parse(ReadText(folder + "/truth.json"));
        EXPECT_EQ(truth.at("schema"), "quorvel-truth/1");
        std::set<std::string> images, named;
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().extension() == ".png") images.insert(entry.path().filename().string());
        for (const auto& [name, value] : truth.at("files").items()) {
            SCOPED_TRACE(name);
            named.insert(name);
            const LoadedImage loaded = ReadImageFile(folder + "/" + name, ReadOptions{});
            const Image& image = loaded.image;
            ASSERT_EQ(image.nativePolarity, Polarity::Display);
            const double full = double((1u << image.bitDepth) - 1u);
            // Exposure at (x, y), as a fraction of full scale.
            const auto at = [&](int x, int y) {
                return (full - image.samples[std::size_t(y) * std::size_t(image.width) + std::size_t(x)]) / full;
            };
            const double half = 0.5 * (0.08 + 0.75);  // the base scene's shadow and open field
            const int l = value.at("left"), t = value.at("top"), r = value.at("right"), b = value.at("bottom");
            std::set<std::string> open;
            for (const auto& side : value.at("open_sides")) open.insert(side.get<std::string>());
            const int midX = (l + r) / 2, midY = (t + b) / 2;
            // Along the middle row and column, away from the anatomy at the centre.
            EXPECT_GT(at(l, midY), half) << "left";
            EXPECT_GT(at(r - 1, midY), half) << "right";
            EXPECT_GT(at(midX, t), half) << "top";
            EXPECT_GT(at(midX, b - 1), half) << "bottom";
            EXPECT_EQ(open.count("left") == 1, l == 0);
            if (l > 0) {
                EXPECT_LT(at(l - 1, midY), half) << "left";
            }
            if (r < image.width) {
                EXPECT_LT(at(r, midY), half) << "right";
            }
            if (t > 0) {
                EXPECT_LT(at(midX, t - 1), half) << "top";
            }
            if (b < image.height) {
                EXPECT_LT(at(midX, b), half) << "bottom";
            }
        }
        EXPECT_EQ(images, named);

        const RunResult eval = RunTool({"eval", "--truth", folder + "/truth.json", "--format", "json", folder});
        ASSERT_EQ(eval.status, 0) << eval.err;
        const auto counts = nlohmann::json::parse(eval.out).at("summary").at("files");
        EXPECT_EQ(counts.at("scored"), images.size());
        EXPECT_EQ(counts.at("no-truth"), 0);
        EXPECT_EQ(counts.at("not-in-batch"), 0);
    }
}

// The sweeps' truth in whole pixels: a blade at 199.5 covers column 199 by
// half, so that column is the first inside; a tilted field counts at its
// outermost corners; a blade beyond the image leaves its side open.
TEST(ToolEval, SweepTruthIsTheFieldsBoundingBoxAtPixelCentres) {
    phantom::SweepImage image;
    image.params.width = 1200;
    image.params.height = 1000;
    image.params.field = {199.5, 1000.5, -3, 1000};
    phantom::SetTruth(image);
    EXPECT_EQ(image.left, 199);
    EXPECT_EQ(image.right, 1000);
    EXPECT_EQ(image.top, 0);
    EXPECT_EQ(image.bottom, 1000);
    EXPECT_EQ(image.open, (std::array<bool, 4>{false, true, false, true}));

    // The left blade turned by 50 degrees about (200, 500) in a field 400 high
    // (rows 300 to 700) reaches x = 200 - 200 tan 50 = -38 at row 300: beyond
    // the image, so that side is open.
    image.params.field = {200, 1000, 300, 700};
    image.params.tilt = {50, 0, 0, 0};
    phantom::SetTruth(image);
    EXPECT_EQ(image.left, 0);
    EXPECT_TRUE(image.open[0]);
    image.params.tilt = {5, 0, 0, 0};
    phantom::SetTruth(image);
    // 200 - 200 tan 5 = 182.502: the centre of column 182 lies just outside,
    // so 183 is the first column more than half inside.
    EXPECT_EQ(image.left, 183);
    EXPECT_EQ(image.right, 1000);
    for (const std::string& name : phantom::SweepNames()) {
        const auto images = phantom::Sweep(name, 2);
        EXPECT_FALSE(images.empty()) << name;
        std::set<std::string> names;
        for (const auto& i : images) names.insert(i.name);
        EXPECT_EQ(names.size(), images.size()) << name << ": names are unique";
    }
    EXPECT_THROW(phantom::Sweep("moon", 1), std::invalid_argument);
}

}  // namespace
}  // namespace quorvel::tool::test
