// The display shutters the tool writes, judged by DICOM tools this project did
// not write: DCMTK's dcmpschk and dcmp2pgm and dicom3tools' dciodvfy. For every
// real DICOM radiograph shared with the project and for a phantom in every
// transfer syntax the tool reads, the presentation state (--shutter-out) and
// the shuttered copy (--shutter-in-image) must pass the checkers, bar what the
// source image already fails, and render as the source does.
#include <algorithm>
#include <regex>
#include <set>

#include "tool_harness.h"

namespace quorvel::tool::test {
namespace {

bool HaveCheckers(std::string& missing) {
    for (const char* program : {"dcmpschk", "dciodvfy", "dcmp2pgm", "dcmodify", "gdcmconv", "dcmconv", "dcmcjpeg"})
        if (!OnPath(program)) missing += std::string(missing.empty() ? "" : ", ") + program;
    return missing.empty();
}

std::vector<std::string> Lines(const std::string& text, const std::regex& keep) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (std::regex_search(line, keep)) lines.push_back(line);
    return lines;
}

// dcmpschk's errors, one per attribute: "PatientSex (0010,0040)", or
// "(0008,0050)" where it names the attribute only by a dump line. An error it
// names no attribute for is kept by its message.
std::set<std::string> PsCheckErrors(const std::string& path) {
    const RunResult run = RunProgram({"dcmpschk", path});
    const std::string text = run.out + run.err;
    const std::regex error("^[EW]: Error: (.*)$"),
        named("^[EW]: +Affected attribute: (\\S+ \\([0-9A-Fa-f]{4},[0-9A-Fa-f]{4}\\))");
    const std::regex dumped("^W: (\\([0-9a-fA-F]{4},[0-9a-fA-F]{4}\\)) ");
    std::set<std::string> errors;
    std::string pending;
    std::istringstream in(text);
    std::smatch m;
    for (std::string line; std::getline(in, line);) {
        if (std::regex_search(line, m, error)) {
            if (!pending.empty()) errors.insert(pending);
            pending = m[1];
        } else if (!pending.empty() && (std::regex_search(line, m, named) || std::regex_search(line, m, dumped))) {
            errors.insert(m[1]);
            pending.clear();
        }
    }
    if (!pending.empty()) errors.insert(pending);
    if (errors.empty() && (run.status != 0 || text.find("Test passed") == std::string::npos))
        errors.insert("dcmpschk did not pass");
    return errors;
}

// dciodvfy's error lines.
std::set<std::string> IodErrors(const std::string& path) {
    const RunResult run = RunProgram({"dciodvfy", path});
    const std::vector<std::string> lines = Lines(run.out + run.err, std::regex("^Error"));
    return std::set<std::string>(lines.begin(), lines.end());
}

// A presentation state must name its image by the image's own UIDs, so an
// invalid UID of the source reappears in the reference; the tool keeps it on
// purpose (and notes it). Those are the only errors of a state forgiven, and
// only when the source has the same fault in the attribute referred to.
const std::pair<const char*, const char*> kReferences[] = {
    {"ReferencedSOPInstanceUID (0008,1155)", "SOPInstanceUID (0008,0018)"},
    {"ReferencedSOPClassUID (0008,1150)", "SOPClassUID (0008,0016)"},
    {"SeriesInstanceUID (0020,000E)", "SeriesInstanceUID (0020,000E)"},
    {"StudyInstanceUID (0020,000D)", "StudyInstanceUID (0020,000D)"},
};
const std::pair<const char*, const char*> kIodReferences[] = {
    {"(0x0008,0x1155)", "(0x0008,0x0018)"},
    {"(0x0008,0x1150)", "(0x0008,0x0016)"},
    {"(0x0020,0x000e)", "(0x0020,0x000e)"},
    {"(0x0020,0x000d)", "(0x0020,0x000d)"},
};

bool IsInheritedReference(const std::string& error, const std::set<std::string>& source) {
    for (const auto& [state, image] : kReferences)
        if (error == state && source.count(image) != 0) return true;
    return false;
}

bool IsInheritedIodReference(const std::string& error, const std::set<std::string>& source) {
    std::string lower = error;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    for (const auto& [state, image] : kIodReferences) {
        if (lower.find(state) == std::string::npos) continue;
        for (const std::string& s : source) {
            std::string l = s;
            std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) { return char(std::tolower(c)); });
            if (l.find(image) != std::string::npos) return true;
        }
    }
    // The summary line that accompanies any invalid value.
    return error.find("contains invalid data values") != std::string::npos && source.count(error) != 0;
}

struct Pgm {
    int width = 0, height = 0;
    std::string pixels;
};

Pgm ReadPgm(const std::string& path) {
    const std::string data = ReadText(path);
    std::smatch m;
    Pgm pgm;
    if (std::regex_search(data, m, std::regex("^P5\\s+(\\d+)\\s+(\\d+)\\s+255\\s")) && m.position(0) == 0) {
        pgm.width = std::stoi(m[1]);
        pgm.height = std::stoi(m[2]);
        pgm.pixels = data.substr(std::size_t(m.length(0)));
    }
    return pgm;
}

// dcmp2pgm of an image (under a state when given), verbose so that its
// reading of the state is shown. On an uncompressed copy when DCMTK cannot
// decode the file itself.
struct Rendering {
    bool ok = false;
    std::string log;
    Pgm image;
};

Rendering Render(const std::string& image, const std::string& state, const std::string& out) {
    std::vector<std::string> argv{"dcmp2pgm", "-v"};
    if (!state.empty()) argv.insert(argv.end(), {"-p", state});
    argv.insert(argv.end(), {image, out});
    RunResult run = RunProgram(argv);
    if (run.status != 0 || !fs::exists(out)) {
        const std::string raw = out + ".raw.dcm";
        if (RunProgram({"gdcmconv", "--raw", image, raw}).status == 0) {
            argv[argv.size() - 2] = raw;
            run = RunProgram(argv);
        }
    }
    Rendering r;
    r.log = run.out + run.err;
    r.ok = run.status == 0 && fs::exists(out) && !std::regex_search(r.log, std::regex("(^|\n)[EF]: "));
    if (r.ok) r.image = ReadPgm(out);
    return r;
}

// The rectangular shutter as dcmp2pgm read it: "LV=187 RV=1398 UH=61 LH=2080".
std::string ShutterAsRead(const std::string& log) {
    std::smatch m;
    return std::regex_search(log, m, std::regex("Rectangular shutter: (LV=\\d+ RV=\\d+ UH=\\d+ LH=\\d+)")) ? m[1].str()
                                                                                                           : "none";
}

// Checks a rendering under a shutter for the rectangle r (0-based, exclusive
// right and bottom): outside it the shutter's value 0, inside it what the
// rendering without the shutter shows. A renderer that shows no shutter at all
// is reported, and then the two renderings must be the same.
void CheckShuttered(const Pgm& shuttered, const Pgm& open, const Rect& r, const std::string& what) {
    ASSERT_EQ(shuttered.width, open.width) << what;
    ASSERT_EQ(shuttered.height, open.height) << what;
    ASSERT_EQ(shuttered.pixels.size(), std::size_t(open.width) * std::size_t(open.height)) << what;
    std::size_t outside = 0, shutterValue = 0, insideChanged = 0;
    for (int y = 0; y < open.height; ++y)
        for (int x = 0; x < open.width; ++x) {
            const std::size_t i = std::size_t(y) * std::size_t(open.width) + std::size_t(x);
            const bool in = x >= r.left && x < r.right && y >= r.top && y < r.bottom;
            if (in) {
                insideChanged += shuttered.pixels[i] != open.pixels[i];
            } else {
                ++outside;
                shutterValue += shuttered.pixels[i] == '\0';
            }
        }
    EXPECT_EQ(insideChanged, 0u) << what << ": samples inside the field changed";
    if (outside == 0) return;
    if (shutterValue == outside) return;  // the shutter is drawn
    if (shuttered.pixels == open.pixels) {
        std::cout << "[ note ] " << what << ": dcmp2pgm reads the shutter but does not draw it; "
                  << "checked its reading of the edges and the untouched image instead\n";
        return;
    }
    ADD_FAILURE() << what << ": " << (outside - shutterValue) << " of " << outside
                  << " samples outside the field are neither the shutter's value nor the open image";
}

// One source image: both outputs, every checker, the renderings.
void CheckShutters(const std::string& source, const std::string& name) {
    SCOPED_TRACE(name);
    TempDir dir;
    const RunResult state = RunTool({"crop", "--format", "json", "--shutter-out", dir / "ps", source});
    const RunResult copy =
        RunTool({"crop", "--format", "json", "--shutter-out", dir / "in", "--shutter-in-image", source});
    ASSERT_EQ(state.status, 0) << state.err;
    ASSERT_EQ(copy.status, 0) << copy.err;
    const auto report = JsonLines(state.out).at(0);
    const Rect r = ReportedRect(report);
    const std::string stem = fs::path(source).stem().string();
    const std::string statePath = dir / ("ps/" + stem + ".gsps.dcm");
    const std::string copyPath = dir / ("in/" + stem + ".shutter.dcm");
    std::string notes;
    for (const auto& note : report.at("notes")) notes += note.get<std::string>() + "\n";

    const std::set<std::string> sourcePs = PsCheckErrors(source);
    const std::set<std::string> sourceIod = IodErrors(source);
    for (const std::string& e : PsCheckErrors(statePath))
        EXPECT_TRUE(IsInheritedReference(e, sourcePs)) << "dcmpschk on the state: " << e << "\nnotes:\n" << notes;
    for (const std::string& e : IodErrors(statePath))
        EXPECT_TRUE(IsInheritedIodReference(e, sourceIod)) << "dciodvfy on the state: " << e << "\nnotes:\n" << notes;
    // The copy changes nothing of the image but its shutter and identity, so
    // it may fail only where the source already does.
    for (const std::string& e : PsCheckErrors(copyPath))
        EXPECT_EQ(sourcePs.count(e), 1u) << "dcmpschk on the copy, not on the source: " << e;
    for (const std::string& e : IodErrors(copyPath))
        EXPECT_EQ(sourceIod.count(e), 1u) << "dciodvfy on the copy, not on the source: " << e;

    // The edges as DCMTK reads them: 1-based first and last column and row inside.
    const std::string edges = "LV=" + std::to_string(r.left + 1) + " RV=" + std::to_string(r.right) +
                              " UH=" + std::to_string(r.top + 1) + " LH=" + std::to_string(r.bottom);
    const Rendering plain = Render(source, "", dir / "plain.pgm");
    const Rendering underState = Render(source, statePath, dir / "state.pgm");
    ASSERT_TRUE(underState.ok) << underState.log;
    EXPECT_EQ(ShutterAsRead(underState.log), edges) << underState.log;
    EXPECT_NE(underState.log.find("Shutter presentation value: 0x0"), std::string::npos) << underState.log;

    // The same state without its shutter shows the open image.
    const std::string openState = dir / "open.dcm";
    fs::copy_file(statePath, openState);
    ASSERT_EQ(RunProgram({"dcmodify", "-nb", "-e", "(0018,1600)", "-e", "(0018,1602)", "-e", "(0018,1604)", "-e",
                          "(0018,1606)", "-e", "(0018,1608)", "-e", "(0018,1622)", openState})
                  .status,
              0);
    const Rendering open = Render(source, openState, dir / "open.pgm");
    ASSERT_TRUE(open.ok) << open.log;
    CheckShuttered(underState.image, open.image, r, "state");
    // The state keeps the image's look unless it says which LUT or window it left out.
    const bool lutLeftOut = std::regex_search(notes, std::regex("LUT|Window|Rescale"));
    if (plain.ok && !lutLeftOut) {
        EXPECT_EQ(open.image.pixels, plain.image.pixels) << "the state changes the image's look";
    }

    const Rendering shutteredCopy = Render(copyPath, "", dir / "copy.pgm");
    if (plain.ok) {
        ASSERT_TRUE(shutteredCopy.ok) << shutteredCopy.log;
        EXPECT_EQ(ShutterAsRead(shutteredCopy.log), edges) << shutteredCopy.log;
        CheckShuttered(shutteredCopy.image, plain.image, r, "copy");
    } else {
        std::cout << "[ note ] " << name << ": dcmp2pgm renders neither the image nor its copy without a state:\n"
                  << plain.log;
    }
}

// ---- Every real DICOM radiograph shared with the project.

std::vector<std::string> RealDicoms() {
    std::vector<std::string> files;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(QUORVEL_RADIOGRAPHS_DIR, error)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > 9 && name.compare(name.size() - 9, 9, ".orig.dcm") == 0) files.push_back(name);
    }
    std::sort(files.begin(), files.end());
    if (files.empty()) files.push_back("");  // one case that says they are absent
    return files;
}

class RealShutters : public ::testing::TestWithParam<std::string> {};

TEST_P(RealShutters, PassTheCheckersAndRenderAsTheSource) {
    std::string missing;
    if (!HaveCheckers(missing)) GTEST_SKIP() << "needs " << missing << " (dcmtk, dicom3tools, libgdcm-tools)";
    if (GetParam().empty()) GTEST_SKIP() << "no real DICOM radiographs in " << QUORVEL_RADIOGRAPHS_DIR;
    CheckShutters(std::string(QUORVEL_RADIOGRAPHS_DIR) + "/" + GetParam(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Dicom, RealShutters, ::testing::ValuesIn(RealDicoms()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string name =
                                 info.param.empty() ? "absent" : info.param.substr(0, info.param.size() - 9);
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

// ---- A phantom in every transfer syntax the tool reads.

struct Syntax {
    const char* name;
    const char* transferSyntax;
    std::vector<std::string> command;  // the converter and its options; input and output follow; empty: as written
    int bitDepth;                      // of the phantom: 8 for the 8-bit-only coder
};

std::ostream& operator<<(std::ostream& os, const Syntax& s) { return os << s.name; }

class PhantomShutters : public ::testing::TestWithParam<Syntax> {};

TEST_P(PhantomShutters, PassTheCheckersAndRenderAsTheSource) {
    std::string missing;
    if (!HaveCheckers(missing)) GTEST_SKIP() << "needs " << missing << " (dcmtk, dicom3tools, libgdcm-tools)";
    const Syntax& s = GetParam();
    TempDir dir;
    const std::string written = dir / "written.dcm", converted = dir / "knee.dcm";
    ASSERT_EQ(RunTool({"phantom", "--size", "400x320", "--bit-depth", std::to_string(s.bitDepth), "--field",
                       "70,330,80,250", written})
                  .status,
              0);
    if (s.command.empty()) {
        fs::copy_file(written, converted);
    } else {
        std::vector<std::string> argv = s.command;
        argv.insert(argv.end(), {written, converted});
        const RunResult conversion = RunProgram(argv);
        ASSERT_EQ(conversion.status, 0) << conversion.out << conversion.err;
    }
    const RunResult dump = RunProgram({"dcmdump", "-Un", "+P", "0002,0010", converted});
    ASSERT_NE(dump.out.find("[" + std::string(s.transferSyntax) + "]"), std::string::npos) << dump.out << dump.err;
    CheckShutters(converted, s.name);
}

INSTANTIATE_TEST_SUITE_P(
    Dicom, PhantomShutters,
    ::testing::Values(
        Syntax{"ExplicitLittle", "1.2.840.10008.1.2.1", {}, 12},
        Syntax{"ImplicitLittle", "1.2.840.10008.1.2", {"gdcmconv", "--implicit"}, 12},
        Syntax{"ExplicitBig", "1.2.840.10008.1.2.2", {"dcmconv", "+tb"}, 12},
        Syntax{"Deflated", "1.2.840.10008.1.2.1.99", {"gdcmconv", "--deflated"}, 12},
        Syntax{"Rle", "1.2.840.10008.1.2.5", {"gdcmconv", "--rle"}, 12},
        Syntax{"JpegBaseline", "1.2.840.10008.1.2.4.50", {"dcmcjpeg", "+eb"}, 8},
        Syntax{"JpegExtended", "1.2.840.10008.1.2.4.51", {"dcmcjpeg", "+ee"}, 12},
        Syntax{"JpegLossless", "1.2.840.10008.1.2.4.57", {"dcmcjpeg", "+el"}, 12},
        Syntax{"JpegLosslessSv1", "1.2.840.10008.1.2.4.70", {"gdcmconv", "--jpeg"}, 12},
        Syntax{"JpegLs", "1.2.840.10008.1.2.4.80", {"gdcmconv", "--jpegls"}, 12},
        Syntax{"JpegLsNearLossless", "1.2.840.10008.1.2.4.81", {"gdcmconv", "--jpegls", "--lossy", "-e", "2"}, 12},
        Syntax{"Jpeg2000Lossless", "1.2.840.10008.1.2.4.90", {"gdcmconv", "--j2k"}, 12},
        Syntax{"Jpeg2000", "1.2.840.10008.1.2.4.91", {"gdcmconv", "--j2k", "--lossy", "-q", "80"}, 12}),
    [](const ::testing::TestParamInfo<Syntax>& info) { return std::string(info.param.name); });

// ---- Values of the image that a presentation state may not carry as they are.

// LUT Data of 4096 entries as a file for dcmodify: entry i is 16 i, which
// needs all 16 bits, or i, which needs 12.
std::string LutData(const std::string& path, int scale) {
    std::string bytes;
    for (int i = 0; i < 4096; ++i) bytes += {char((scale * i) & 0xFF), char((scale * i) >> 8)};
    WriteText(path, bytes);
    return path;
}

struct Fault {
    const char* name;
    std::vector<std::string> edits;    // dcmodify options; "LUT16" and "LUT12" stand for LUT Data files
    const char* note;                  // what the report must say
    std::vector<const char*> present;  // tags ("gggg,eeee") the state must have
    std::vector<const char*> absent;   // and must not
};

std::ostream& operator<<(std::ostream& os, const Fault& f) { return os << f.name; }

class InvalidValues : public ::testing::TestWithParam<Fault> {};

// Each fault of a source image seen in real files, on a phantom: the state
// leaves the value out (or empty where the attribute is required), says so,
// passes the checkers and renders as the source; the source stays as it was.
TEST_P(InvalidValues, AreLeftOutOfTheStateAndNoted) {
    std::string missing;
    if (!HaveCheckers(missing)) GTEST_SKIP() << "needs " << missing << " (dcmtk, dicom3tools, libgdcm-tools)";
    const Fault& f = GetParam();
    TempDir dir;
    const std::string source = dir / "knee.dcm";
    ASSERT_EQ(RunTool({"phantom", "--size", "400x320", "--field", "70,330,80,250", source}).status, 0);
    std::vector<std::string> argv{"dcmodify", "-nb"};
    for (const std::string& edit : f.edits)
        argv.push_back(edit == "LUT16"   ? "(0028,3000)[0].(0028,3006)=" + LutData(dir / "lut.bin", 16)
                       : edit == "LUT12" ? "(0028,3000)[0].(0028,3006)=" + LutData(dir / "lut.bin", 1)
                                         : edit);
    argv.push_back(source);
    const RunResult edited = RunProgram(argv);
    ASSERT_EQ(edited.status, 0) << edited.out << edited.err;
    const std::string before = ReadText(source);

    const RunResult run = RunTool({"crop", "--format", "json", "--shutter-out", dir / "ps", source});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto notes = JsonLines(run.out).at(0).at("notes");
    EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [&](const auto& n) {
        return n.template get<std::string>().find(f.note) != std::string::npos;
    })) << notes;
    EXPECT_NE(run.err.find(f.note), std::string::npos) << "notes are said on stderr too";
    const RunResult dump = RunProgram({"dcmdump", "+L", dir / "ps/knee.gsps.dcm"});
    for (const char* tag : f.present) EXPECT_NE(dump.out.find(std::string("(") + tag + ")"), std::string::npos) << tag;
    for (const char* tag : f.absent) EXPECT_EQ(dump.out.find(std::string("(") + tag + ")"), std::string::npos) << tag;

    CheckShutters(source, f.name);
    EXPECT_EQ(ReadText(source), before) << "the source image was changed";
}

INSTANTIATE_TEST_SUITE_P(
    Dicom, InvalidValues,
    ::testing::Values(
        Fault{"SexNotACode", {"-i", "(0010,0040)=?"}, "Patient's Sex (0010,0040) set empty", {"0010,0040"}, {}},
        Fault{"BirthDateTooLong",
              {"-i", "(0010,0030)=d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f"},
              "Patient's Birth Date (0010,0030) set empty",
              {"0010,0030"},
              {}},
        Fault{"AccessionTooLong",
              {"-i", "(0008,0050)=ACCESSION-NUMBER-20C"},
              "Accession Number (0008,0050) set empty",
              {"0008,0050"},
              {}},
        Fault{"DescriptionWithControl",
              {"-i", "(0008,1030)=two\tcolumns"},
              "Study Description (0008,1030) left out",
              {},
              {"0008,1030"}},
        Fault{"BothModalityLuts",
              {"-i", "(0028,1052)=0", "-i", "(0028,1053)=1", "-i", "(0028,1054)=US", "-i",
               "(0028,3000)[0].(0028,3002)=4096\\0\\16", "-i", "(0028,3000)[0].(0028,3004)=US", "-if", "LUT16"},
              "Rescale Intercept and Slope (0028,1052-1053) left out",
              {"0028,3000", "0028,3006"},
              {"0028,1052", "0028,1053"}},
        Fault{"LutBitsDisagree",
              {"-i", "(0028,1052)=0", "-i", "(0028,1053)=1", "-i", "(0028,1054)=US", "-i",
               "(0028,3000)[0].(0028,3002)=4096\\0\\16", "-i", "(0028,3000)[0].(0028,3004)=US", "-if", "LUT12"},
              "Modality LUT Sequence (0028,3000) left out",
              {"0028,1052", "0028,1053", "0028,1054"},
              {"0028,3000"}},
        Fault{"WindowBelowOne",
              {"-i", "(0028,1050)=0.5", "-i", "(0028,1051)=0.25"},
              "Window Center and Width (0028,1050) left out",
              {},
              {"0028,1051"}},
        Fault{"ImageUidLeadingZero",
              {"-i", "(0008,0018)=999.999.01.23.45.6789"},
              "SOP Instance UID (0008,0018) is not a valid UID",
              {"0008,1155"},
              {}}),
    [](const ::testing::TestParamInfo<Fault>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel::tool::test
