// The crop report end to end: every json object and csv row against the field
// list of docs/report-schema.md, found and default borders in every form, and
// --open-sides keep followed by the crop, the shutter and the preview.
#include <png.h>

#include <gdcmReader.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>

#include "io/image_io.h"
#include "tool_harness.h"

namespace quorvel::tool::test {
namespace {

// The documented fields: "found.left" -> {"boolean"}, "left" -> {"integer", "null"}.
struct Schema {
    std::map<std::string, std::set<std::string>> types;
    std::vector<std::string> topLevel;  // in documented order
    std::string csvHeader;              // the header given in the document
};

Schema ReadSchema() {
    Schema schema;
    const std::string text = ReadText(QUORVEL_SOURCE_DIR "/docs/report-schema.md");
    std::istringstream in(text);
    const std::regex row(R"(^\| `([^`]+)` \| ([a-z ]+) \|)");
    bool inCsvBlock = false;
    for (std::string line; std::getline(in, line);) {
        if (line == "```csv") {
            inCsvBlock = true;
            continue;
        }
        if (inCsvBlock) {
            if (schema.csvHeader.empty()) schema.csvHeader = line;
            inCsvBlock = false;
            continue;
        }
        std::smatch m;
        if (!std::regex_search(line, m, row)) continue;
        const std::string path = m[1];
        std::istringstream words(m[2].str());
        std::set<std::string>& types = schema.types[path];
        for (std::string word; words >> word;)
            if (word != "or") types.insert(word);
        if (path.find_first_of(".[") == std::string::npos) schema.topLevel.push_back(path);
    }
    return schema;
}

std::string TypeOf(const nlohmann::json& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return "boolean";
    if (v.is_number_integer()) return "integer";
    if (v.is_number()) return "number";
    if (v.is_string()) return "string";
    if (v.is_array()) return "list";
    return "object";
}

// Every value of a report under its documented path name; the objects of a
// list are documented by their keys alone ("outputs[].kind").
void Walk(const nlohmann::json& value, const std::string& path,
          std::vector<std::pair<std::string, const nlohmann::json*>>& out) {
    const bool listItem = path.size() >= 2 && path.compare(path.size() - 2, 2, "[]") == 0;
    if (!path.empty() && !(listItem && value.is_object())) out.emplace_back(path, &value);
    if (value.is_object())
        for (const auto& [key, item] : value.items()) Walk(item, path.empty() ? key : path + "." + key, out);
    else if (value.is_array())
        for (const auto& item : value) Walk(item, path + "[]", out);
}

// Each value has a documented path and type; each documented key of an object
// that is present is present too.
void CheckAgainstSchema(const std::string& line, const Schema& schema, bool trace) {
    SCOPED_TRACE(line);
    const nlohmann::json report = nlohmann::json::parse(line);
    std::vector<std::pair<std::string, const nlohmann::json*>> values;
    Walk(report, "", values);
    std::set<std::string> objects{""};
    for (const auto& [path, value] : values) {
        const auto documented = schema.types.find(path);
        if (documented == schema.types.end()) {
            ADD_FAILURE() << "undocumented field " << path;
            continue;
        }
        EXPECT_EQ(documented->second.count(TypeOf(*value)), 1u) << path << " is " << TypeOf(*value);
        if (value->is_object()) objects.insert(path);
    }
    for (const auto& [path, types] : schema.types) {
        if (path.find("[]") != std::string::npos) continue;  // items are checked where they exist
        const std::size_t dot = path.rfind('.');
        const std::string parent = dot == std::string::npos ? "" : path.substr(0, dot);
        if (objects.count(parent) == 0) continue;
        if (path == "trace" && !trace) {
            EXPECT_FALSE(report.contains("trace"));
            continue;
        }
        const bool present = std::any_of(values.begin(), values.end(), [&](const auto& v) { return v.first == path; });
        EXPECT_TRUE(present) << "missing field " << path;
    }
    // The top level in the documented order (as written, not as sorted).
    std::vector<std::string> keys;
    const nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(line);
    for (const auto& [key, item] : ordered.items()) keys.push_back(key);
    std::vector<std::string> expected = schema.topLevel;
    if (!trace) expected.erase(std::remove(expected.begin(), expected.end(), "trace"), expected.end());
    EXPECT_EQ(keys, expected);
}

// RFC 4180 rows.
std::vector<std::vector<std::string>> CsvRows(const std::string& text) {
    std::vector<std::vector<std::string>> rows(1, std::vector<std::string>(1));
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"')
                rows.back().back() += text[++i];
            else if (c == '"')
                quoted = false;
            else
                rows.back().back() += c;
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            rows.back().emplace_back();
        } else if (c == '\n') {
            rows.emplace_back(1);
        } else {
            rows.back().back() += c;
        }
    }
    if (rows.back().size() == 1 && rows.back()[0].empty()) rows.pop_back();
    return rows;
}

std::string Escaped(const std::string& item) {
    std::string out;
    for (char c : item) out += (c == ';' || c == '\\') ? std::string("\\") + c : std::string(1, c);
    return out;
}

// A json report as the document says its csv row reads: columns and cells.
std::vector<std::pair<std::string, std::string>> AsCsv(const nlohmann::json& report, const Schema& schema) {
    std::vector<std::pair<std::string, std::string>> cells;
    const auto cell = [](const nlohmann::json& v) -> std::string {
        if (v.is_null()) return "";
        if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
        if (v.is_string()) return v.get<std::string>();
        return v.dump();
    };
    for (const std::string& field : schema.topLevel) {
        if (!report.contains(field)) continue;
        const nlohmann::json& v = report.at(field);
        if (field == "found" || field == "rule") {
            for (const char* side : {"left", "top", "right", "bottom"})
                cells.emplace_back(field + "_" + side, v.is_null() ? "" : cell(v.at(side)));
        } else if (field == "outputs" || field == "notes") {
            std::string joined;
            for (const auto& item : v)
                joined += (joined.empty() ? "" : ";") + (field == "outputs"
                                                             ? Escaped(item.at("kind").get<std::string>()) + "=" +
                                                                   Escaped(item.at("path").get<std::string>())
                                                             : Escaped(item.get<std::string>()));
            cells.emplace_back(field, joined);
        } else {
            cells.emplace_back(field, cell(v));
        }
    }
    return cells;
}

// A uniform image: nothing for the detector to find.
void WriteFlat(const std::string& path, std::int32_t width, std::int32_t height) {
    LoadedImage flat;
    flat.image = {Format::Pgm,       width, height, 12, std::vector<std::uint16_t>(std::size_t(width) * height, 1500),
                  Polarity::Display, ""};
    WriteImageFile(flat, Format::Pgm, path);
}

struct Inputs {
    std::string blades, flat, tiny, broken, dicom, odd;
};

// Files that between them give every shape of report: four blades found, none
// found, too small for a rectangle, unreadable, a DICOM file with outputs, and
// a name that needs quoting and escaping in csv.
Inputs MakeInputs(const TempDir& dir) {
    Inputs in{dir / "blades.tif", dir / "flat.pgm", dir / "tiny.png",
              dir / "broken.png", dir / "knee.dcm", dir / "a,b;c\\d.png"};
    EXPECT_EQ(RunTool({"phantom", "--size", "400x320", "--field", "70,330,80,250", in.blades}).status, 0);
    WriteFlat(in.flat, 400, 320);
    EXPECT_EQ(RunTool({"phantom", "--size", "100x100", in.tiny}).status, 0);
    WriteText(in.broken, "\x89PNG\r\n\x1a\n broken");
    EXPECT_EQ(RunTool({"phantom", "--size", "400x320", "--field", "-40,330,80,250", "--no-anatomy", in.dicom}).status,
              0);
    EXPECT_EQ(RunTool({"phantom", "--size", "400x320", in.odd}).status, 0);
    return in;
}

TEST(ToolReport, JsonAndCsvCarryExactlyTheDocumentedFields) {
    const Schema schema = ReadSchema();
    ASSERT_FALSE(schema.topLevel.empty()) << "no field table in docs/report-schema.md";
    ASSERT_EQ(schema.types.at("schema"), std::set<std::string>{"integer"});
    TempDir dir;
    const Inputs in = MakeInputs(dir);
    const std::vector<std::string> files{in.blades, in.flat, in.tiny, in.broken, in.dicom, in.odd};

    for (const bool trace : {false, true}) {
        SCOPED_TRACE(trace ? "with --trace" : "without --trace");
        // Under the library's inset a 100 x 100 image has no usable rectangle:
        // a file that was read and still failed.
        std::vector<std::string> args{"crop",
                                      "--open-sides",
                                      "inset",
                                      "--overlay",
                                      dir / (trace ? "t" : "p"),
                                      "--shutter-out",
                                      dir / (trace ? "ts" : "ps")};
        if (trace) args.push_back("--trace");
        args.insert(args.end(), files.begin(), files.end());
        std::vector<std::string> jsonArgs = args, csvArgs = args;
        jsonArgs.insert(jsonArgs.begin() + 1, {"--format", "json"});
        csvArgs.insert(csvArgs.begin() + 1, {"--format", "csv", "--force"});
        const RunResult json = RunTool(jsonArgs);
        const RunResult csv = RunTool(csvArgs);
        EXPECT_EQ(json.status, 1) << "tiny and broken fail";
        const auto reports = JsonLines(json.out);
        ASSERT_EQ(reports.size(), files.size()) << json.out << json.err;
        std::istringstream lines(json.out);
        for (std::string line; std::getline(lines, line);) CheckAgainstSchema(line, schema, trace);
        for (const auto& report : reports) EXPECT_EQ(report.at("schema"), 2);
        const auto rows = CsvRows(csv.out);
        ASSERT_EQ(rows.size(), files.size() + 1) << csv.out;
        std::string header;
        for (const std::string& column : rows[0]) header += (header.empty() ? "" : ",") + column;
        EXPECT_EQ(header, schema.csvHeader + (trace ? ",trace" : ""));
        for (std::size_t i = 0; i < reports.size(); ++i) {
            const auto expected = AsCsv(reports[i], schema);
            ASSERT_EQ(rows[i + 1].size(), expected.size()) << csv.out;
            for (std::size_t c = 0; c < expected.size(); ++c) {
                EXPECT_EQ(rows[0][c], expected[c].first);
                if (expected[c].first == "trace")
                    EXPECT_EQ(rows[i + 1][c].empty() ? nlohmann::json() : nlohmann::json::parse(rows[i + 1][c]),
                              reports[i].at("trace"));
                else
                    EXPECT_EQ(rows[i + 1][c], expected[c].second) << "file " << files[i] << ", column " << rows[0][c];
            }
        }
        // An error carries no rectangle and says nothing was found.
        for (const std::size_t failed : {2u, 3u}) {
            EXPECT_EQ(reports[failed].at("status"), "error");
            for (const char* field : {"left", "top", "right", "bottom", "found", "rule"})
                EXPECT_TRUE(reports[failed].at(field).is_null()) << files[failed] << " " << field;
        }
        EXPECT_TRUE(reports[3].at("format").is_null()) << "the broken file was never read";
        EXPECT_EQ(reports[2].at("format"), "PNG");
        const auto& outputs = reports[4].at("outputs");
        ASSERT_EQ(outputs.size(), 2u);
        EXPECT_EQ(outputs[0].at("kind"), "shutter");
        EXPECT_EQ(outputs[1].at("kind"), "overlay");
    }
}

struct RuleCase {
    const char* name;
    const char* openSides;
    std::vector<std::string> phantom;  // phantom options; empty: a flat image
    bool found[4];                     // left, top, right, bottom, from the blades placed
    const char* rules[4];
};

// Whether each border was found follows from the blades placed: a blade outside
// the search band (60 pixels in from the edge) or no blade at all cannot be.
// Found borders are the library's own; the others are its default inset, or
// with --open-sides keep the image edge. Text shows the rule of each border.
TEST(ToolReport, EachBorderSaysWhetherALineOrTheDefaultSettledIt) {
    const RuleCase cases[] = {
        {"four blades",
         "inset",
         {"--field", "70,330,80,250"},
         {true, true, true, true},
         {"line", "line", "line", "line"}},
        {"four blades, keep",
         "keep",
         {"--field", "70,330,80,250"},
         {true, true, true, true},
         {"line", "line", "line", "line"}},
        {"no left blade",
         "inset",
         {"--field", "-40,330,80,250", "--no-anatomy"},
         {false, true, true, true},
         {"inset", "line", "line", "line"}},
        {"no left blade, keep",
         "keep",
         {"--field", "-40,330,80,250", "--no-anatomy"},
         {false, true, true, true},
         {"edge", "line", "line", "line"}},
        {"flat", "inset", {}, {false, false, false, false}, {"inset", "inset", "inset", "inset"}},
        {"flat, keep", "keep", {}, {false, false, false, false}, {"edge", "edge", "edge", "edge"}},
        // Without --open-sides the borders no line settled go to the edge.
        {"no left blade, by default",
         nullptr,
         {"--field", "-40,330,80,250", "--no-anatomy"},
         {false, true, true, true},
         {"edge", "line", "line", "line"}},
        {"flat, by default", nullptr, {}, {false, false, false, false}, {"edge", "edge", "edge", "edge"}},
    };
    for (const RuleCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string input = dir / "in.pgm";
        if (c.phantom.empty()) {
            WriteFlat(input, 400, 320);
        } else {
            std::vector<std::string> args{"phantom", "--size", "400x320"};
            args.insert(args.end(), c.phantom.begin(), c.phantom.end());
            args.push_back(input);
            ASSERT_EQ(RunTool(args).status, 0);
        }
        std::vector<std::string> openSides;
        if (c.openSides) openSides = {"--open-sides", c.openSides};
        std::vector<std::string> jsonArgs{"crop", "--format", "json"}, textArgs{"crop"};
        jsonArgs.insert(jsonArgs.end(), openSides.begin(), openSides.end());
        textArgs.insert(textArgs.end(), openSides.begin(), openSides.end());
        jsonArgs.push_back(input);
        textArgs.push_back(input);
        const RunResult json = RunTool(jsonArgs);
        ASSERT_EQ(json.status, 0) << json.err;
        const auto report = JsonLines(json.out).at(0);
        const char* sides[4] = {"left", "top", "right", "bottom"};
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(report.at("found").at(sides[i]), c.found[i]) << sides[i];
            EXPECT_EQ(report.at("rule").at(sides[i]), c.rules[i]) << sides[i];
        }

        // The library's rectangle for the same samples, as the tool fed it.
        const LoadedImage loaded = ReadImageFile(input, ReadOptions{});
        const Rect library = LibraryRect(Inverted(loaded.image.samples, 12), 400, 320, 12);
        const std::int32_t libraryValue[4] = {library.left, library.top, library.right, library.bottom};
        const std::int32_t edge[4] = {0, 0, 400, 320};
        const std::int32_t inset[4] = {60, 60, 340, 260};
        for (int i = 0; i < 4; ++i) {
            const std::string rule = c.rules[i];
            const std::int32_t expected = rule == "edge" ? edge[i] : libraryValue[i];
            EXPECT_EQ(report.at(sides[i]).get<std::int32_t>(), expected) << sides[i];
            if (rule == "inset") {
                EXPECT_EQ(libraryValue[i], inset[i]) << sides[i] << ": the default is 60 pixels in";
            }
        }

        const RunResult text = RunTool(textArgs);
        const std::string expectedText = "left " + std::to_string(report.at("left").get<int>()) + " (" + c.rules[0] +
                                         "), right " + std::to_string(report.at("right").get<int>()) + " (" +
                                         c.rules[2] + "), top " + std::to_string(report.at("top").get<int>()) + " (" +
                                         c.rules[1] + "), bottom " + std::to_string(report.at("bottom").get<int>()) +
                                         " (" + c.rules[3] + ")";
        EXPECT_NE(text.out.find(input + ": " + expectedText + " ("), std::string::npos) << text.out;
    }
    // An image too small for any line (under 122 pixels a side) has no usable
    // rectangle under the inset, and by default is kept whole.
    TempDir dir;
    const std::string tiny = dir / "tiny.png";
    ASSERT_EQ(RunTool({"phantom", "--size", "100x100", tiny}).status, 0);
    EXPECT_EQ(RunTool({"crop", "--open-sides", "inset", tiny}).status, 1);
    const RunResult whole = RunTool({"crop", "--format", "json", tiny});
    ASSERT_EQ(whole.status, 0) << whole.err;
    const auto report = JsonLines(whole.out).at(0);
    EXPECT_EQ(ReportedRect(report), (Rect{0, 100, 0, 100}));
    for (const char* side : {"left", "top", "right", "bottom"}) EXPECT_EQ(report.at("rule").at(side), "edge") << side;
}

// A shutter edge, an integer string (IS).
int ShutterEdge(const gdcm::DataSet& ds, std::uint16_t element) {
    const gdcm::Tag tag(0x0018, element);
    if (!ds.FindDataElement(tag)) return -1;
    const gdcm::ByteValue* value = ds.GetDataElement(tag).GetByteValue();
    if (value == nullptr) return -1;
    return std::stoi(std::string(value->GetPointer(), value->GetLength()));
}

// With --open-sides keep the crop, the shutter and the preview all follow the
// reported rectangle: an open left side is cut nowhere, shuttered from column
// 1 and drawn dashed on the preview's edge, while found sides are solid.
TEST(ToolReport, CropShutterAndPreviewFollowTheReportedRectangle) {
    TempDir dir;
    const std::string input = dir / "knee.dcm";
    ASSERT_EQ(RunTool({"phantom", "--size", "400x320", "--field", "-40,330,80,250", "--no-anatomy", input}).status, 0);
    const RunResult run =
        RunTool({"crop", "--format", "json", "--open-sides", "keep", "--crop-out", dir / "crops", "--shutter-out",
                 dir / "gsps", "--overlay", dir / "previews", "--preview-size", "400", input});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto report = JsonLines(run.out).at(0);
    ASSERT_EQ(report.at("rule").at("left"), "edge");
    ASSERT_EQ(report.at("rule").at("top"), "line");
    const Rect r = ReportedRect(report);
    EXPECT_EQ(r.left, 0);

    const LoadedImage crop = ReadImageFile(dir / "crops/knee.dcm", ReadOptions{});
    EXPECT_EQ(crop.image.width, r.right - r.left);
    EXPECT_EQ(crop.image.height, r.bottom - r.top);

    gdcm::Reader reader;
    reader.SetFileName((dir / "gsps/knee.gsps.dcm").c_str());
    ASSERT_TRUE(reader.Read());
    const gdcm::DataSet& ds = reader.GetFile().GetDataSet();
    EXPECT_EQ(ShutterEdge(ds, 0x1602), r.left + 1);
    EXPECT_EQ(ShutterEdge(ds, 0x1604), r.right);
    EXPECT_EQ(ShutterEdge(ds, 0x1606), r.top + 1);
    EXPECT_EQ(ShutterEdge(ds, 0x1608), r.bottom);

    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, (dir / "previews/knee.overlay.png").c_str()));
    image.format = PNG_FORMAT_RGB;
    std::vector<std::uint8_t> rgb(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr));
    ASSERT_EQ(image.width, 400u);  // scale 1
    const auto colour = [&](int x, int y) {
        const std::uint8_t* p = &rgb[(std::size_t(y) * image.width + std::size_t(x)) * 3];
        return std::vector<int>{p[0], p[1], p[2]};
    };
    const std::vector<int> green{0, 220, 0}, cyan{0, 200, 255};
    // Along the open left side (column 0) dashes alternate with the image;
    // along the found right side every row is green.
    int dashed = 0, gaps = 0;
    for (int y = r.top; y < r.bottom; ++y) {
        colour(0, y) == cyan ? ++dashed : ++gaps;
        EXPECT_EQ(colour(r.right - 1, y), green) << "row " << y;
    }
    EXPECT_GT(dashed, 0);
    EXPECT_GT(gaps, 0) << "the open side should be dashed";
    EXPECT_EQ(colour((r.left + r.right) / 2, r.top), green);
}

}  // namespace
}  // namespace quorvel::tool::test
