// A corrections file is untrusted input: every malformed value refuses the
// whole file with a reason naming the entry, nothing in it can exhaust the
// parser, entries that match no input are named, and a file whose name is
// not UTF-8 can be corrected through the review page's data.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cli/corrections.h"
#include "tool_harness.h"

namespace quorvel::tool::test {
namespace {

// A document of one correction whose members are `members`, JSON as written.
std::string One(const std::string& members) { return "{\"corrections\": [{" + members + "}]}"; }

const std::string kGood =
    R"("file": "a.png", "width": 600, "height": 500, "left": 10, "top": 20, "right": 590, "bottom": 480)";

struct Malformed {
    const char* what;
    std::string text;
    const char* reason;  // a part of the message
};

class MalformedCorrections : public ::testing::TestWithParam<Malformed> {};

TEST_P(MalformedCorrections, AreRefusedNamingTheEntry) {
    const Malformed& c = GetParam();
    try {
        Corrections::Parse(c.text);
        ADD_FAILURE() << "parsed";
    } catch (const InputError& error) {
        EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
    }
}

std::string Replace(std::string s, const std::string& from, const std::string& to) {
    return s.replace(s.find(from), from.size(), to);
}

const Malformed kMalformed[] = {
    // Numbers: only integers in range, whatever their size in the text.
    {"a number beyond double", One(Replace(kGood, "590", "1e400")),
     "correction 1 (a.png): \"right\" must be an integer from 11 to 600, not 1e400"},
    {"2^64 - 1", One(Replace(kGood, "590", "18446744073709551615")),
     "correction 1 (a.png): \"right\" is 18446744073709551615, out of range"},
    {"a fraction", One(Replace(kGood, "480", "480.0")), "\"bottom\" must be an integer from 21 to 500, not 480.0"},
    {"a string for a number", One(Replace(kGood, "480", "\"480\"")), "\"bottom\" must be an integer"},
    {"a negative left", One(Replace(kGood, "10,", "-2,")), "\"left\" is -2, out of range (an integer from 0 to 599)"},
    {"right beyond the width", One(Replace(kGood, "590", "601")), "\"right\" is 601, out of range"},
    {"an empty rectangle", One(Replace(kGood, "590", "10")), "\"right\" is 10, out of range (an integer from 11"},
    {"a width of 0", One(Replace(kGood, "600", "0")), "\"width\" is 0, out of range"},
    // Keys: each once, each known.
    {"a key twice", One(kGood + ", \"right\": 12"), "correction 1 (a.png): the key \"right\" is given twice"},
    {"an unknown key", One(kGood + ", \"rotation\": 90"), "correction 1 (a.png): unknown key \"rotation\""},
    {"an unknown top-level key", "{\"corrections\": [], \"colour\": 1}", "unknown key \"colour\""},
    {"\"corrections\" twice", "{\"corrections\": [], \"corrections\": []}", "the key \"corrections\" is given twice"},
    {"a missing key", One(Replace(kGood, ", \"height\": 500", "")), "\"height\" is missing"},
    // Names: not empty, no NUL (which would match the path before it).
    {"a NUL in the name", One(Replace(kGood, "a.png", "a.png\\u0000.dcm")), "\"file\" holds a NUL"},
    {"an empty name", One(Replace(kGood, "a.png", "")), "\"file\" is empty"},
    {"a name that is a number", One(Replace(kGood, "\"a.png\"", "7")), "\"file\" must be a string"},
    // Text: JSON, UTF-8, surrogates only as escaped bytes or in pairs.
    {"a lone low surrogate", One(Replace(kGood, "a.png", "a\\udc10")), "a lone low surrogate"},
    {"a lone high surrogate", One(Replace(kGood, "a.png", "a\\ud800b")), "a lone high surrogate"},
    {"a raw byte that is not UTF-8", One(Replace(kGood, "a.png", "a\xFF")), "text that is not UTF-8"},
    {"a cut document", "{\"corrections\": [{\"file\"", "not valid JSON"},
    {"text after the document", "{\"corrections\": []} x", "text after the end of the document"},
    {"nesting past the limit", std::string(100000, '[') + std::string(100000, ']'), "nested more than 16 levels deep"},
    // The review page's other keys.
    {"a time that is none", "{\"corrections\": [], \"exported\": \"yesterday\"}",
     "\"exported\" is not an ISO 8601 time"},
    {"a mark of another state", "{\"corrections\": [], \"reviewed\": [{\"file\": \"a.png\", \"state\": \"maybe\"}]}",
     "review mark 1 (a.png): \"state\" must be \"ok\" or \"corrected\""},
    {"a mark with an unknown key",
     "{\"corrections\": [], \"reviewed\": [{\"file\": \"a.png\", \"state\": \"ok\", \"x\": 1}]}",
     "review mark 1: unknown key \"x\""},
};

std::string CaseName(const ::testing::TestParamInfo<Malformed>& info) {
    std::string name;
    for (const char* p = info.param.what; *p != '\0'; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) != 0 ? *p : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Corrections, MalformedCorrections, ::testing::ValuesIn(kMalformed), CaseName);

// What the page exports reads whole: every optional key, escapes decoded, an
// escaped byte back as the byte.
TEST(CorrectionsFile, ReadsEveryKeyThePageWrites) {
    const Corrections c = Corrections::Parse(R"({
        "schema": "quorvel-corrections/1", "tool": "quorvel 1.0.0", "review": "/data/review",
        "exported": "2026-12-26T10:40:00.000Z",
        "corrections": [{"file": "scans/\u00e9t\u00e9 \ud83d\ude00 \udcff.dcm", "canonical": "/data/scans/x.dcm",
                         "width": 2000, "height": 2400, "left": 0, "top": 96, "right": 2000, "bottom": 2310}],
        "reviewed": [{"file": "scans/a.dcm", "state": "ok"}, {"file": "scans/b.dcm", "state": "corrected"}]})");
    ASSERT_EQ(c.entries().size(), 1u);
    EXPECT_EQ(c.entries()[0].file, "scans/\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80 \xFF.dcm");
    EXPECT_EQ(c.entries()[0].canonical, "/data/scans/x.dcm");
    EXPECT_EQ(c.entries()[0].rect, (CropRect{0, 96, 2000, 2310}));
    ASSERT_EQ(c.reviewed().size(), 2u);
    EXPECT_FALSE(c.reviewed()[0].corrected);
    EXPECT_TRUE(c.reviewed()[1].corrected);
    EXPECT_EQ(c.exported(), "2026-12-26T10:40:00.000Z");
}

// A file past the size limit is refused as it is read, without reading it all.
TEST(CorrectionsFile, AFileBeyondTheSizeLimitIsRefused) {
    TempDir dir;
    const std::string path = dir / "huge.json";
    std::ofstream(path) << "{";
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(kMaxCorrectionsBytes) + 1), 0);
    EXPECT_THROW(Corrections::Load(path), InputError);
    // A FIFO would block the parent for ever: only regular files are read.
    const std::string fifo = dir / "fifo.json";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_THROW(Corrections::Load(fifo), InputError);
}

// Through the tool: a malformed file is a usage error before anything is
// written; entries that match no input are named on stderr.
TEST(CropCorrections, MalformedFilesStopTheRunAndStrayEntriesAreNamed) {
    TempDir dir;
    const std::string image = dir / "a.png";
    ASSERT_EQ(RunTool({"phantom", "--size", "600x500", image}).status, 0);
    const std::string file = dir / "c.json";
    WriteText(file, One(Replace(Replace(kGood, "a.png", image), "590", "1e400")));
    const RunResult bad = RunTool({"crop", "--corrections", file, "--crop-out", dir / "crops", image});
    EXPECT_EQ(bad.status, 2) << bad.err;
    EXPECT_NE(bad.err.find("\"right\" must be an integer"), std::string::npos) << bad.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "crops"));

    WriteText(file, "{\"corrections\": [{" + Replace(kGood, "a.png", image) + "}, {" +
                        Replace(kGood, "a.png", "elsewhere/b.png") + "}]}");
    const RunResult stray = RunTool({"crop", "--corrections", file, image});
    EXPECT_EQ(stray.status, 0) << stray.err;
    EXPECT_NE(stray.err.find("correction 2 (elsewhere/b.png) names no input"), std::string::npos) << stray.err;
    EXPECT_EQ(stray.err.find("correction 1"), std::string::npos) << stray.err;
}

// A file whose name is not UTF-8: the review page's data and the JSON report
// carry the name escaped, and a corrections file with that escaped name
// corrects the file.
TEST(CropCorrections, ANameThatIsNotUtf8TravelsEscaped) {
    TempDir dir;
    const std::string name = "bad\xFF\xC3name.png";
    const std::string image = dir / name;
    ASSERT_EQ(RunTool({"phantom", "--size", "600x500", image}).status, 0);
    const RunResult review = RunTool({"review", "--out", dir / "review", image});
    ASSERT_EQ(review.status, 0) << review.err;
    const std::string escaped = "bad\\udcff\\udcc3name.png";
    // results.js holds the JSON text in a string literal, its backslashes doubled.
    EXPECT_NE(ReadText(dir / "review/results.js").find("bad\\\\udcff\\\\udcc3name.png"), std::string::npos);
    const std::string file = dir / "c.json";
    WriteText(file, One(Replace(kGood, "a.png", (dir.path() / "").string() + escaped)));
    const RunResult crop = RunTool({"crop", "--format", "json", "--corrections", file, image});
    EXPECT_EQ(crop.status, 0) << crop.err;
    EXPECT_NE(crop.out.find(escaped), std::string::npos) << crop.out;
    EXPECT_NE(crop.out.find("\"left\":10,\"top\":20,\"right\":590,\"bottom\":480"), std::string::npos) << crop.out;
    EXPECT_NE(crop.out.find("\"hand\""), std::string::npos) << crop.out;
}

}  // namespace
}  // namespace quorvel::tool::test
