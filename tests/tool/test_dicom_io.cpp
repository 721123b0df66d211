// DICOM reading and writing: every transfer syntax a second encoder makes from a
// file the test writes byte by byte, polarity, refusals, and the crop and
// shutter outputs checked with DCMTK's dcmdump.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "dicom_bytes.h"
#include "io/dicom_guard.h"
#include "io/dicom_io.h"

namespace quorvel::tool {
namespace {

namespace fs = std::filesystem;
using namespace quorvel::tool::test;

// ---- Running the second toolkit on files the test made.

struct Result {
    // Stays -1 when the command could not be started or did not exit by itself, so a check against
    // 0 fails in those cases too.
    int status = -1;
    std::string output;  // stdout and stderr
};

// Each argument goes to the shell inside single quotes, so blanks and backslashes pass through
// unchanged. An argument must not contain a single quote itself, which would end the quoting
// early.
Result RunTool(const std::vector<std::string>& argv) {
    std::string command;
    for (const std::string& arg : argv) command += "'" + arg + "' ";
    // popen reads only standard output. Sending standard error to the same pipe lets Dump search
    // the messages and lets a failed check print them.
    command += "2>&1";
    Result result;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    // Reads to the end of the stream before pclose, so the tool never writes to a closed pipe. The
    // buffer has no terminating null, so the count from fread sets how much is appended.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.output.append(buffer, n);
    const int status = pclose(pipe);
    // pclose returns a packed wait status, not the exit code: on Linux an exit code of 1 arrives
    // as 256. A command ended by a signal has no exit code and gives -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Asks the shell to look the program up without running it. The exit status is 0 only when the
// name resolves.
bool Installed(const std::string& program) {
    return std::system(("command -v '" + program + "' >/dev/null 2>&1").c_str()) == 0;
}

// dcmdump of a file with UIDs as numbers; fails the test when DCMTK complains.
std::string Dump(const std::string& path) {
    // +L prints long values in full. Without it dcmdump shortens them, and a comparison with a
    // long description would fail.
    const Result dump = RunTool({"dcmdump", "-Un", "+L", path});
    EXPECT_EQ(dump.status, 0) << dump.output;
    // dcmdump can exit with 0 and still print warnings, so any line starting with E:, W: or F:
    // fails the test as well. Both checks are non-fatal, and the caller still gets the text.
    EXPECT_FALSE(std::regex_search(dump.output, std::regex("(^|\n)(E|W|F): "))) << dump.output;
    return dump.output;
}

// The values of every line for `tag` ("gggg,eeee") in a dump, nested ones included.
std::vector<std::string> Values(const std::string& dump, const std::string& tag) {
    // Values come back in the order in which the dump prints them, which the presentation state
    // test relies on to tell two series UIDs apart.
    std::vector<std::string> values;
    // Text values print in brackets, binary ones bare.
    const std::regex line("\\(" + tag + "\\) [A-Z]{2} (?:\\[([^\\]]*)\\]|([^ \\[][^ ]*))");
    // Group 1 holds a bracketed text value and group 2 a bare one, which ends at the first blank.
    // The choice is made on whether group 1 took part in the match, not on its length, so an empty
    // pair of brackets gives an empty string. A line such as "(0028,0010) US 45" gives "45".
    for (auto it = std::sregex_iterator(dump.begin(), dump.end(), line); it != std::sregex_iterator(); ++it)
        values.push_back((*it)[1].matched ? (*it)[1].str() : (*it)[2].str());
    return values;
}

// Insists on exactly one occurrence, nested ones included. With none or several it returns text
// such as "<2 values>", which matches no expected value and shows the count in the failure
// message.
std::string Value(const std::string& dump, const std::string& tag) {
    const std::vector<std::string> values = Values(dump, tag);
    return values.size() == 1 ? values[0] : "<" + std::to_string(values.size()) + " values>";
}

// Finds the tag at any depth, inside sequences too. Hex letters must be lower case, as dcmdump
// prints them.
bool Has(const std::string& dump, const std::string& tag) { return dump.find("(" + tag + ")") != std::string::npos; }

// Gives each test its own new folder and removes it afterwards, so tests can use the same file
// names without meeting each other's files.
class DicomTest : public ::testing::Test {
protected:
    // A skip or a failed assertion here keeps the test body from running, but TearDown still runs.
    void SetUp() override {
        if (!Installed("dcmdump") || !Installed("gdcmconv"))
            GTEST_SKIP() << "needs dcmdump (dcmtk) and gdcmconv (libgdcm-tools)";
        // mkdtemp replaces the X characters in place, so the pattern must be a writable array and
        // not a string literal. dir_ is set only after the folder exists.
        char pattern[] = "/tmp/quorvel-dicom-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // dir_ is still empty when SetUp skipped or could not make the folder, and then there is
        // nothing to remove.
        if (!dir_.empty()) fs::remove_all(dir_);
    }
    // The stream is a temporary, so the file is flushed and closed at the end of that statement,
    // before the path reaches a reader or an external tool. Writing the same name again replaces
    // the old content, which the loops over cases rely on.
    std::string Write(const std::string& name, const std::string& bytes) const {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    // Encodes the elements first and hands the bytes to the overload above. The default layout is
    // a Part 10 file.
    std::string Write(const std::string& name, const Elements& elements, Layout layout = Layout::Part10) const {
        return Write(name, Encode(elements, layout));
    }
    std::string dir_;
};

// ---- Transfer syntaxes.

struct Encoding {
    // Also becomes the last part of the test's name, so it must be unique and hold only letters,
    // digits and underscores.
    const char* name;
    std::vector<std::string> command;  // the converter and its options; input and output follow
    const char* transferSyntax;
    bool lossless;
    int bitsAllocated;  // of the test image: 8 for the 8-bit-only coders
};

// GoogleTest prints a parameter through this operator. Without it a failure would show the raw
// bytes of the struct.
std::ostream& operator<<(std::ostream& os, const Encoding& e) { return os << e.name; }

// Combines the temporary folder and the tool checks of DicomTest with one Encoding per run.
class TransferSyntaxTest : public DicomTest, public ::testing::WithParamInterface<Encoding> {};

// The path is: known samples to an uncompressed source, an external converter to the syntax under
// test, ReadDicom back to samples, then a shutter copy of the converted file read once more.
TEST_P(TransferSyntaxTest, DecodesToTheSamplesWritten) {
    const Encoding& e = GetParam();
    // SetUp checks only dcmdump and gdcmconv. Other converters, such as dcmcjpls, are checked
    // here, so a missing one skips its own rows and not the whole suite.
    if (!Installed(e.command[0])) GTEST_SKIP() << e.command[0] << " not installed";
    // Both sides are odd on purpose of coverage: at 8 bits the image takes 67 x 45 = 3015 bytes,
    // an odd length, while DICOM values have an even one. With 16 bits allocated only 12 are
    // stored.
    const int width = 67, height = 45, bits = e.bitsAllocated == 8 ? 8 : 12;
    const std::vector<std::uint16_t> samples = Pattern(width, height, bits);
    const std::string source =
        Write("source.dcm", Radiograph(width, height, bits, samples, "MONOCHROME1", e.bitsAllocated));
    const std::string converted = dir_ + "/converted.dcm";
    // Copied because the parameter is const. The converters take the input path and then the
    // output path after their options.
    std::vector<std::string> argv = e.command;
    argv.insert(argv.end(), {source, converted});
    const Result conversion = RunTool(argv);
    ASSERT_EQ(conversion.status, 0) << conversion.output;
    // Confirms that the converter really wrote the syntax named in the row. Otherwise the decoding
    // below could pass without touching the codec it is meant to test.
    ASSERT_EQ(Value(Dump(converted), "0002,0010"), e.transferSyntax);

    // -1 means that no frame was asked for. That works for a file with a single frame; one with
    // several is refused, as a later test checks.
    const Image image = ReadDicom(converted, -1);
    EXPECT_EQ(image.format, Format::Dicom);
    ASSERT_EQ(image.width, width);
    ASSERT_EQ(image.height, height);
    EXPECT_EQ(image.bitDepth, bits);
    ASSERT_EQ(image.samples.size(), samples.size());
    if (e.lossless) {
        EXPECT_EQ(image.samples, samples);
    } else {
        // Lossy coders may change any sample, so only the mean difference is bounded, at 2 percent
        // of full scale: 81.9 for 12 bits and 5.1 for 8 bits. The samples are promoted to int
        // before the subtraction, so a negative difference does not wrap.
        double error = 0;
        for (std::size_t i = 0; i < samples.size(); ++i) error += std::abs(image.samples[i] - samples[i]);
        EXPECT_LT(error / samples.size(), 0.02 * ((1 << bits) - 1)) << "mean absolute error";
    }

    // The shutter copy keeps the encoding and the pixel matrix.
    const std::string shuttered = dir_ + "/shuttered.dcm";
    // The box starts at column 3 counted from 0, so the left shutter edge, counted from 1, must be
    // 4.
    WriteDicomShutterInImage(converted, CropRect{3, 4, 60, 40}, shuttered);
    const std::string dump = Dump(shuttered);
    EXPECT_EQ(Value(dump, "0002,0010"), e.transferSyntax);
    EXPECT_EQ(Value(dump, "0018,1602"), "4");
    // Compared with the decoded converted file and not with the original pattern, since a lossy
    // conversion has already changed the samples. Coding them a second time would be likely to
    // show here.
    EXPECT_EQ(ReadDicom(shuttered, -1).samples, image.samples);
}

// RLE, lossless JPEG and lossless JPEG-LS are each listed twice, once written by GDCM and once by
// DCMTK, because two encoders can lay out the same syntax differently. The function at the end
// names the tests, for example Dicom/TransferSyntaxTest.DecodesToTheSamplesWritten/Rle.
INSTANTIATE_TEST_SUITE_P(
    Dicom, TransferSyntaxTest,
    ::testing::Values(
        Encoding{"ExplicitLittle", {"gdcmconv", "--raw"}, "1.2.840.10008.1.2.1", true, 16},
        Encoding{"ImplicitLittle", {"gdcmconv", "--implicit"}, "1.2.840.10008.1.2", true, 16},
        Encoding{"ExplicitBig", {"dcmconv", "+tb"}, "1.2.840.10008.1.2.2", true, 16},
        Encoding{"Deflated", {"gdcmconv", "--deflated"}, "1.2.840.10008.1.2.1.99", true, 16},
        Encoding{"Rle", {"gdcmconv", "--rle"}, "1.2.840.10008.1.2.5", true, 16},
        Encoding{"RleDcmtk8Bit", {"dcmcrle"}, "1.2.840.10008.1.2.5", true, 8},
        Encoding{"JpegLossless", {"gdcmconv", "--jpeg"}, "1.2.840.10008.1.2.4.70", true, 16},
        Encoding{"JpegLosslessDcmtk", {"dcmcjpeg", "+e1"}, "1.2.840.10008.1.2.4.70", true, 16},
        Encoding{"JpegBaseline", {"gdcmconv", "--jpeg", "--lossy", "-q", "90"}, "1.2.840.10008.1.2.4.50", false, 8},
        Encoding{"JpegExtended12Bit", {"dcmcjpeg", "+ee"}, "1.2.840.10008.1.2.4.51", false, 16},
        Encoding{"JpegLsLossless", {"gdcmconv", "--jpegls"}, "1.2.840.10008.1.2.4.80", true, 16},
        Encoding{"JpegLsLosslessDcmtk", {"dcmcjpls", "+el"}, "1.2.840.10008.1.2.4.80", true, 16},
        Encoding{
            "JpegLsNearLossless", {"gdcmconv", "--jpegls", "--lossy", "-e", "2"}, "1.2.840.10008.1.2.4.81", false, 16},
        Encoding{"Jpeg2000Lossless", {"gdcmconv", "--j2k"}, "1.2.840.10008.1.2.4.90", true, 16},
        Encoding{"Jpeg2000Lossy", {"gdcmconv", "--j2k", "--lossy", "-q", "80"}, "1.2.840.10008.1.2.4.91", false, 16}),
    [](const ::testing::TestParamInfo<Encoding>& info) { return std::string(info.param.name); });

// ---- Bare datasets, polarity, stored bits.

TEST_F(DicomTest, ReadsABareImplicitDataset) {
    const std::vector<std::uint16_t> samples = Pattern(40, 30, 10);
    Elements elements = Radiograph(40, 30, 10, samples, "MONOCHROME2");
    // MONOCHROME2 alone would give Display. The added sign of +1 must win and turn the result into
    // Exposure, which the last two checks look for.
    elements[T(0x0028, 0x1041)] = {"SS", LittleEndian(1, 2)};
    const std::string path = Write("bare.dcm", elements, Layout::BareImplicit);
    const Image image = ReadDicom(path, -1);
    EXPECT_EQ(image.width, 40);
    EXPECT_EQ(image.height, 30);
    EXPECT_EQ(image.bitDepth, 10);
    EXPECT_EQ(image.samples, samples);
    EXPECT_EQ(image.nativePolarity, Polarity::Exposure);
    EXPECT_EQ(image.polarityReason, "Pixel Intensity Relationship Sign +1");
}

// The sign, when present, decides the polarity, even against the photometric interpretation. Only
// without it does MONOCHROME1 mean Exposure and MONOCHROME2 mean Display. The reason text must
// name the element that decided.
TEST_F(DicomTest, PolarityFromSignElseFromPhotometricInterpretation) {
    struct Case {
        const char* photometric;
        int sign;  // 0: absent
        const char* vr;
        Polarity expected;
        const char* reason;
    };
    const Case cases[] = {
        {"MONOCHROME1", 0, "SS", Polarity::Exposure, "MONOCHROME1"},
        {"MONOCHROME2", 0, "SS", Polarity::Display, "MONOCHROME2"},
        {"MONOCHROME2", +1, "SS", Polarity::Exposure, "Pixel Intensity Relationship Sign +1"},
        {"MONOCHROME1", -1, "SS", Polarity::Display, "Pixel Intensity Relationship Sign -1"},
        {"MONOCHROME1", -1, "US", Polarity::Display, "Pixel Intensity Relationship Sign -1"},  // a writer's wrong VR
    };
    for (const Case& c : cases) {
        Elements elements = Radiograph(8, 8, 12, Pattern(8, 8, 12), c.photometric);
        // Converting -1 to unsigned gives 0xFFFFFFFF, whose low two bytes FF FF are -1 as SS.
        // Marked US, the same bytes would read as 65535, and the reader is still expected to take
        // them as -1.
        if (c.sign != 0) elements[T(0x0028, 0x1041)] = {c.vr, LittleEndian(static_cast<std::uint32_t>(c.sign), 2)};
        const Image image = ReadDicom(Write("polarity.dcm", elements), -1);
        EXPECT_EQ(image.nativePolarity, c.expected) << c.photometric << " sign " << c.sign;
        EXPECT_EQ(image.polarityReason, c.reason);
    }
}

// The stored value is the 12 bits that end at the high bit. With high bit 11 the word 0xF123 is
// masked to 0x123; with high bit 15 the word 0x123F is first shifted right by 15 + 1 - 12 = 4
// bits, which also gives 0x123.
TEST_F(DicomTest, SamplesUseOnlyTheBitsStoredAtTheHighBit) {
    // 12 bits stored; the other bits of each word carry garbage (an old-style overlay).
    struct Case {
        const char* name;
        int highBit, pixelRepresentation;
        std::uint16_t word;
        std::uint16_t expected;
        const char* reasonSuffix;
    };
    // In the signed rows the sign is bit 11 of the word, not bit 15. The word 0x0800 would be
    // +2048 as a 16-bit number, but as 12 bits it is -2048, and the shift by 2048 brings it to 0.
    // The shift keeps the order of the samples while making them unsigned.
    const Case cases[] = {
        {"low bits, garbage above", 11, 0, 0xF123, 0x123, ""},
        {"high bits, garbage below", 15, 0, 0x123F, 0x123, ""},
        {"signed -1 moves to 2047", 11, 1, 0xFFFF, 2047, "; signed samples shifted by +2048"},
        {"signed -2048 moves to 0", 11, 1, 0x0800, 0, "; signed samples shifted by +2048"},
        {"signed +2047 moves to 4095", 11, 1, 0x07FF, 4095, "; signed samples shifted by +2048"},
    };
    for (const Case& c : cases) {
        // All eight words are the same, so one expected value describes the whole 4 x 2 image. The
        // two assignments below replace the high bit and the pixel representation for each case.
        Elements elements = Radiograph(4, 2, 12, std::vector<std::uint16_t>(8, c.word), "MONOCHROME2");
        elements[T(0x0028, 0x0102)] = {"US", US(static_cast<std::uint16_t>(c.highBit))};
        elements[T(0x0028, 0x0103)] = {"US", US(static_cast<std::uint16_t>(c.pixelRepresentation))};
        const Image image = ReadDicom(Write("bits.dcm", elements), -1);
        EXPECT_EQ(image.bitDepth, 12) << c.name;
        EXPECT_EQ(image.samples, std::vector<std::uint16_t>(8, c.expected)) << c.name;
        EXPECT_EQ(image.polarityReason, std::string("MONOCHROME2") + c.reasonSuffix) << c.name;
    }
}

// Frames are numbered from 0 in the call. Asking for one must return its 30 samples alone and not
// the whole pixel data.
TEST_F(DicomTest, TakesTheFrameAsked) {
    std::vector<std::uint16_t> frames = Pattern(6, 5, 12);
    // The second frame falls from 4000 to 3971, so it cannot be mistaken for a repeat of the
    // first.
    for (std::size_t i = 0; i < 30; ++i) frames.push_back(static_cast<std::uint16_t>(4000 - i));
    Elements elements = Radiograph(6, 5, 12, frames);
    // Text values are padded with a blank to an even length.
    elements[T(0x0028, 0x0008)] = {"IS", "2 "};
    const std::string path = Write("frames.dcm", elements);
    EXPECT_EQ(ReadDicom(path, 0).samples, Pattern(6, 5, 12));
    EXPECT_EQ(ReadDicom(path, 1).samples, std::vector<std::uint16_t>(frames.begin() + 30, frames.end()));
}

// ---- What cannot be used.

TEST_F(DicomTest, RefusesWhatItCannotUseWithOneClearLine) {
    // Each case damages or changes one thing and expects an InputError whose message holds the
    // given words. The good file is encoded once, and the truncated cases are cut from it.
    const std::vector<std::uint16_t> samples = Pattern(16, 12, 12);
    const std::string good = Encode(Radiograph(16, 12, 12, samples), Layout::Part10);
    struct Case {
        const char* name;
        std::string bytes;
        int frame;
        const char* reason;  // a part of the message
    };
    std::vector<Case> cases;
    cases.push_back({"empty file", "", -1, "not a DICOM file"});
    // The 128-byte preamble is in place, and only the last letter of the four-letter mark after it
    // is wrong.
    cases.push_back({"wrong magic", std::string(128, '\0') + "DICX" + std::string(200, 'x'), -1, "not a DICOM file"});
    cases.push_back(
        {"text", "P5 not a dicom file at all, just some text of some length........", -1, "not a DICOM file"});
    // The pixels take 16 x 12 x 2 = 384 bytes at the end of the file, so removing 100 bytes cuts
    // into them and leaves the header whole.
    cases.push_back({"truncated in the pixels", good.substr(0, good.size() - 100), -1, "truncated"});
    // 200 bytes are enough for the preamble and the DICM mark, which end at 132, so the file is
    // recognised as DICOM and must fail later, in its elements.
    cases.push_back({"truncated in the header", good.substr(0, 200), -1, "truncated"});
    {
        // Three samples for each of 16 pixels make the 48 values, so the pixel data has the right
        // length and only the colour can be the reason for the refusal.
        Elements e = Radiograph(4, 4, 8, std::vector<std::uint16_t>(48, 7), "RGB", 8);
        e[T(0x0028, 0x0002)] = {"US", US(3)};
        e[T(0x0028, 0x0006)] = {"US", US(0)};
        cases.push_back({"colour", Encode(e, Layout::Part10), -1, "colour image (3 samples per pixel)"});
    }
    {
        // The helper takes 16-bit samples, so it is given none, and the pixel data is set by hand:
        // 4 x 4 pixels of 4 bytes are 64 bytes.
        Elements e = Radiograph(4, 4, 32, {}, "MONOCHROME2", 32);
        e[T(0x7FE0, 0x0010)] = {"OW", std::string(64, '\1')};
        cases.push_back({"32 bits", Encode(e, Layout::Part10), -1, "at most 16 bits"});
    }
    {
        // Float Pixel Data takes the place of the usual element. Pixel Representation goes too, as
        // it describes integer samples only. The 64 bytes are 16 floats of 4 bytes.
        Elements e = Radiograph(4, 4, 32, {}, "MONOCHROME2", 32);
        e.erase(T(0x7FE0, 0x0010));
        e.erase(T(0x0028, 0x0103));
        e[T(0x7FE0, 0x0008)] = {"OF", std::string(64, '\0')};
        cases.push_back({"float", Encode(e, Layout::Part10), -1, "floating-point"});
    }
    {
        // The same dataset serves two cases. Without a frame number it is ambiguous and refused;
        // with number 3 it is out of range, since three frames are numbered 0 to 2.
        Elements e = Radiograph(16, 12, 12, std::vector<std::uint16_t>(3 * 16 * 12, 5));
        e[T(0x0028, 0x0008)] = {"IS", "3 "};
        cases.push_back({"frames without --frame", Encode(e, Layout::Part10), -1, "has 3 frames"});
        cases.push_back({"frame out of range", Encode(e, Layout::Part10), 3, "frame 3 does not exist"});
    }
    {
        Elements e = Radiograph(16, 12, 12, samples);
        e.erase(T(0x7FE0, 0x0010));
        cases.push_back({"no pixel data", Encode(e, Layout::Part10), -1, "no image"});
    }
    {
        Elements e = Radiograph(16, 12, 12, samples);  // 65535 x 32769 is 2^31 + 32767 samples
        // Each side fits its 16-bit element, but the product does not fit a signed 32-bit integer.
        // The pixel data is also far too short here, so the expected message shows that the size
        // is checked before the length.
        e[T(0x0028, 0x0010)] = {"US", US(32769)};
        e[T(0x0028, 0x0011)] = {"US", US(65535)};
        cases.push_back({"too large", Encode(e, Layout::Part10), -1, "image too large (65535 x 32769"});
        // With 300 rows the product is 19,660,500 samples, below 2^31, so the size is accepted and
        // the 384 bytes of pixel data are found too short instead.
        e[T(0x0028, 0x0010)] = {"US", US(300)};
        cases.push_back({"pixel data too short", Encode(e, Layout::Part10), -1, "shorter than Rows x Columns"});
    }
    {
        // High-throughput JPEG 2000, which no installed codec decodes: an empty
        // offset table and one fragment.
        const std::string item = LittleEndian(0xFFFE, 2) + LittleEndian(0xE000, 2);
        Elements e = Radiograph(16, 12, 12, samples);
        // In order: an item of length 0, an item of length 8 with its bytes, and the sequence
        // delimiter, also of length 0. Each tag is written as two little-endian halves, group
        // first, so FFFE,E000 becomes FE FF 00 E0.
        e[T(0x7FE0, 0x0010)] = {"encapsulated", item + LittleEndian(0, 4) + item + LittleEndian(8, 4) +
                                                    std::string(8, '\x55') + LittleEndian(0xFFFE, 2) +
                                                    LittleEndian(0xE0DD, 2) + LittleEndian(0, 4)};
        cases.push_back({"unknown compression", Encode(e, Layout::Part10, "1.2.840.10008.1.2.4.201"), -1,
                         "transfer syntax 1.2.840.10008.1.2.4.201 is not decoded by any installed codec"});
    }
    for (const Case& c : cases) {
        // Every case overwrites the same file. That also makes the later check simple: the message
        // must not contain this path.
        const std::string path = Write("broken.dcm", c.bytes);
        try {
            ReadDicom(path, c.frame);
            // A non-fatal failure, so the remaining cases still run. An exception of another type
            // is not caught here and fails the whole test.
            ADD_FAILURE() << c.name << ": read without error";
        } catch (const InputError& error) {
            const std::string message = error.what();
            EXPECT_NE(message.find(c.reason), std::string::npos) << c.name << ": " << message;
            EXPECT_EQ(message.find(path), std::string::npos) << c.name << ": names the file";
            EXPECT_EQ(message.find('\n'), std::string::npos) << c.name << ": more than one line";
        }
    }
}

// GDCM as Debian builds it stops the process on some truncated files, so every
// cut must come back as an error (or, past the last sample, the whole image).
// Deflated data is left to zlib, which is slow on a cut stream: a few cuts do.
TEST_F(DicomTest, EveryCutOfAFileIsRefusedOrReadWhole) {
    // Writes each file again and again with a growing length and reads each piece. A read that
    // succeeds must return every sample correctly, so a partly filled image counts as a failure.
    const std::vector<std::uint16_t> samples = Pattern(24, 16, 12);
    const std::string source = Write("source.dcm", Radiograph(24, 16, 12, samples));
    // The second number is the distance between cuts in bytes: 1 tries every length, and 61 tries
    // about one in sixty-one. An empty option stands for the uncompressed source itself, which
    // needs no conversion.
    const std::pair<std::string, std::size_t> conversions[] = {
        {"", 1}, {"--implicit", 1}, {"--rle", 1}, {"--jpeg", 1}, {"--jpegls", 1}, {"--j2k", 1}, {"--deflated", 61}};
    for (const auto& [option, step] : conversions) {
        std::string whole = source;
        if (!option.empty()) {
            whole = dir_ + "/converted" + option + ".dcm";
            ASSERT_EQ(RunTool({"gdcmconv", option, source, whole}).status, 0);
        }
        std::ifstream in(whole, std::ios::binary);
        // The extra parentheses around the first iterator are needed. Without them the line would
        // declare a function instead of a string.
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::size_t cuts = 0, refused = 0;
        // Starts with an empty file and stops one byte short of the whole, so the complete file is
        // never among the cuts.
        for (std::size_t cut = 0; cut < bytes.size(); cut += step, ++cuts) {
            const std::string path = Write("cut.dcm", bytes.substr(0, cut));
            try {
                EXPECT_EQ(ReadDicom(path, -1).samples, samples) << whole << " cut at " << cut;
            } catch (const InputError&) {
                ++refused;
            }
        }
        // More than nine tenths of the cuts must be refused: of 1000 cuts, at least 901. This
        // leaves room for the few that fall after the last sample.
        EXPECT_GT(refused, cuts * 9 / 10) << whole;
    }
}

// Works on bytes in memory, so it needs neither the external tools nor the folder of the fixture.
TEST(DicomMagic, RecognisesPart10AndBareDatasetsOnly) {
    std::string part10(128, '\0');
    part10 += "DICM";
    // Group 0008, element 0005, then a 4-byte length of 10, as the implicit encoding has it. The
    // size is passed explicitly because the string holds null bytes and would otherwise end at the
    // first one.
    const std::string implicitGroup8("\x08\x00\x05\x00\x0a\x00\x00\x00", 8);
    // Group 0008, element 0008, then the type CS and a 2-byte length of 16. The literal is split
    // because C is a hex digit: joined, the escape before it would take in the C and change the
    // bytes.
    const std::string explicitGroup8(
        "\x08\x00\x08\x00"
        "CS\x10\x00",
        8);
    const auto looks = [](const std::string& s) {
        return LooksLikeDicom(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    EXPECT_TRUE(looks(part10));
    EXPECT_TRUE(looks(implicitGroup8));
    EXPECT_TRUE(looks(explicitGroup8));
    EXPECT_FALSE(looks(std::string("\x89PNG\r\n\x1a\n", 8)));
    EXPECT_FALSE(looks("II*\0\x08\0\0\0"));
    EXPECT_FALSE(looks("P5\n640 480\n65535\n"));
    EXPECT_FALSE(looks(std::string("\x08\x00\x05\x00\x0a\x00\x00\x10", 8)));  // implausible length
    // One byte short of the 132 needed, so the mark ends after DIC. The zero bytes at the start do
    // not pass as a bare dataset either.
    EXPECT_FALSE(looks(part10.substr(0, 131)));
}

// ---- Outputs.

TEST(DicomShutterEdges, NumberTheFirstAndLastPixelsInsideFromOne) {
    // The crop keeps columns left..right-1 and rows top..bottom-1, numbered from 0.
    struct Case {
        CropRect box;
        ShutterEdges edges;
    };
    // A box is given as left, top, right, bottom, but edges as left, right, upper, lower. The
    // first edge grows by one and the last keeps its number: the column just outside, counted from
    // 0, is the last one inside, counted from 1. Clipping comes first, so -7 becomes 0 and then 1,
    // and 140 becomes 100.
    const Case cases[] = {
        {{10, 5, 50, 30}, {11, 50, 6, 30}},       // columns 10..49 are 11..50 from one
        {{0, 0, 100, 80}, {1, 100, 1, 80}},       // the whole image
        {{-7, -1, 140, 95}, {1, 100, 1, 80}},     // clipped to the image
        {{99, 79, 100, 80}, {100, 100, 80, 80}},  // the last pixel alone
    };
    for (const Case& c : cases) {
        const ShutterEdges e = ShutterEdgesFor(c.box, 100, 80);
        EXPECT_EQ(e.leftVertical, c.edges.leftVertical);
        EXPECT_EQ(e.rightVertical, c.edges.rightVertical);
        EXPECT_EQ(e.upperHorizontal, c.edges.upperHorizontal);
        EXPECT_EQ(e.lowerHorizontal, c.edges.lowerHorizontal);
    }
}

// A source with what a crop must drop: a circular display shutter, an overlay
// and a group length.
Elements Decorated(const std::vector<std::uint16_t>& samples) {
    // Tests read this source back to see what each writer keeps, replaces or drops, so the values
    // here and the expectations there must change together.
    Elements e = Radiograph(67, 45, 12, samples);
    // The crop must keep this text and append its own after a semicolon.
    e[T(0x0008, 0x2111)] = {"ST", Padded("Lossless JPEG")};
    e[T(0x0018, 0x0000)] = {"UL", LittleEndian(40, 4)};  // a group length, which any change makes wrong
    e[T(0x0018, 0x1600)] = {"CS", "CIRCULAR"};
    // Two numbers separated by a backslash, which is doubled for C++. The final blank makes the
    // length even.
    e[T(0x0018, 0x1610)] = {"IS", "22\\33 "};
    e[T(0x0018, 0x1612)] = {"IS", "20"};
    // A window centre and width, which must survive in the crop and appear in the presentation
    // state.
    e[T(0x0028, 0x1050)] = {"DS", "2048"};
    e[T(0x0028, 0x1051)] = {"DS", "4096"};
    // The overlay has the size of the full image, so it would no longer fit a cropped one.
    e[T(0x6000, 0x0010)] = {"US", US(45)};
    e[T(0x6000, 0x0011)] = {"US", US(67)};
    e[T(0x6000, 0x0050)] = {"SS", LittleEndian(1, 2) + LittleEndian(1, 2)};
    return e;
}

// Crops the same picture from an explicit, a bare implicit and a JPEG-LS source. The samples and
// the checked header values must be equal for all three, whatever the encoding of the source.
TEST_F(DicomTest, CropIsADerivedImageOfTheCutRegion) {
    const std::vector<std::uint16_t> samples = Pattern(67, 45, 12);
    const std::string explicitSource = Write("source.dcm", Decorated(samples));
    const std::string bareSource = Write("bare.dcm", Decorated(samples), Layout::BareImplicit);
    const std::string lsSource = dir_ + "/jpegls.dcm";
    ASSERT_EQ(RunTool({"gdcmconv", "--jpegls", explicitSource, lsSource}).status, 0);
    const CropRect box{10, 5, 50, 30};
    std::vector<std::uint16_t> expected;
    // Right and bottom are outside the box, so this gives 40 columns and 25 rows. Samples are
    // stored row by row with 67 to a row: the first one taken is at 5 x 67 + 10 = 345 and the last
    // at 29 x 67 + 49 = 1992.
    for (int y = 5; y < 30; ++y)
        for (int x = 10; x < 50; ++x) expected.push_back(samples[static_cast<std::size_t>(y) * 67 + x]);

    for (const std::string& source : {explicitSource, bareSource, lsSource}) {
        SCOPED_TRACE(source);
        const std::string crop = dir_ + "/crop.dcm";
        WriteDicomCrop(source, -1, box, "Cropped by a test: columns 10-49, rows 5-29", crop);
        const Image image = ReadDicom(crop, -1);
        EXPECT_EQ(image.width, 40);
        EXPECT_EQ(image.height, 25);
        EXPECT_EQ(image.bitDepth, 12);
        EXPECT_EQ(image.samples, expected);
        EXPECT_EQ(image.nativePolarity, Polarity::Exposure);

        const std::string dump = Dump(crop);
        // The crop is written uncompressed, as explicit little endian, even from the JPEG-LS
        // source.
        EXPECT_EQ(Value(dump, "0002,0010"), "1.2.840.10008.1.2.1");
        EXPECT_EQ(Value(dump, "0008,0008"), "DERIVED\\SECONDARY\\CHEST");
        // The crop is a new object and needs its own instance UID, repeated in the file meta
        // header. It stays in the series of its source and refers back to the original by UID.
        const std::string uid = Value(dump, "0008,0018");
        EXPECT_NE(uid, kImageUid);
        EXPECT_EQ(Value(dump, "0002,0003"), uid);
        EXPECT_EQ(Value(dump, "0008,0016"), kCrImageStorage);
        EXPECT_EQ(Value(dump, "0020,000e"), kSeriesUid);
        EXPECT_EQ(Value(dump, "0008,2111"), "Lossless JPEG; Cropped by a test: columns 10-49, rows 5-29");
        EXPECT_EQ(Value(dump, "0008,1150"), kCrImageStorage);  // Source Image Sequence
        EXPECT_EQ(Value(dump, "0008,1155"), kImageUid);
        EXPECT_EQ(Value(dump, "0010,0010"), "Test^Patient");
        EXPECT_EQ(Value(dump, "0028,1050"), "2048");
        EXPECT_FALSE(Has(dump, "0018,1600")) << "old shutter kept";
        EXPECT_FALSE(Has(dump, "0018,1610"));
        EXPECT_FALSE(Has(dump, "6000,0010")) << "overlay kept";
        EXPECT_FALSE(Has(dump, "0018,0000")) << "stale group length kept";
    }
    // Left equals right, so the box has no columns. The writer must refuse it and must not leave
    // an empty output behind.
    EXPECT_THROW(WriteDicomCrop(explicitSource, -1, CropRect{50, 5, 50, 30}, "", dir_ + "/empty.dcm"), InputError);
    EXPECT_FALSE(fs::exists(dir_ + "/empty.dcm"));
}

TEST_F(DicomTest, CropOfAFrameKeepsThatFrameOnly) {
    std::vector<std::uint16_t> frames = Pattern(6, 5, 12);
    // A constant second frame makes a mistake in the choice of frame visible, whatever region is
    // cut.
    const std::vector<std::uint16_t> second(30, 777);
    frames.insert(frames.end(), second.begin(), second.end());
    Elements elements = Radiograph(6, 5, 12, frames);
    elements[T(0x0028, 0x0008)] = {"IS", "2 "};
    const std::string crop = dir_ + "/crop.dcm";
    // Frame 1 is the second one, as frames count from 0 here. The box is 3 columns by 2 rows,
    // which gives the 6 samples expected.
    WriteDicomCrop(Write("frames.dcm", elements), 1, CropRect{1, 0, 4, 2}, "", crop);
    EXPECT_EQ(ReadDicom(crop, -1).samples, std::vector<std::uint16_t>(6, 777));
    const std::string dump = Dump(crop);
    EXPECT_EQ(Value(dump, "0028,0008"), "1");
    EXPECT_EQ(Value(dump, "0008,1160"), "2");  // the source frame, numbered from one
    // With an empty description the writer makes its own text from the box. It names the last
    // column and row inside, so 1 to 4 is printed as 1-3.
    EXPECT_NE(Value(dump, "0008,2111").find("columns 1-3, rows 0-1"), std::string::npos) << dump;
}

// The crop and the shutter copy of `source`, each checked to read back; their
// paths, for the checks of their headers.
std::vector<std::string> CopiesThatReadBack(const std::string& source, const std::vector<std::uint16_t>& samples,
                                            const std::string& dir) {
    // The names are fixed, so a second call with the same folder replaces the files. The crop is
    // checked by its width, 50 - 10 = 40, and the shutter copy by all its samples, as a shutter
    // must not touch the pixels.
    const std::string crop = dir + "/crop.dcm", copy = dir + "/copy.dcm";
    WriteDicomCrop(source, -1, CropRect{10, 5, 50, 30}, "", crop);
    WriteDicomShutterInImage(source, CropRect{10, 5, 50, 30}, copy);
    EXPECT_EQ(ReadDicom(crop, -1).width, 40);
    EXPECT_EQ(ReadDicom(copy, -1).samples, samples);
    return {crop, copy};
}

// GDCM reads a bare dataset of a SOP Class it does not know as an image, but
// not a Part 10 file of that class: the crop and the shutter copy become
// Secondary Capture images so that they read back.
TEST_F(DicomTest, CopiesOfAnImageOfAnUnknownClassReadBack) {
    const std::vector<std::uint16_t> samples = Pattern(67, 45, 12);
    Elements e = Radiograph(67, 45, 12, samples);
    // A control character stands where the Secondary Capture UID has its last 8 before the dot, so
    // the class matches no known one while its length stays the same.
    e[T(0x0008, 0x0016)] = {"UI", Uid(std::string("1.2.840.1000\x18.5.1.4.1.1.7"))};
    const std::string source = Write("unknown.dcm", e, Layout::BareImplicit);
    // The source itself must be readable first. Otherwise the checks on the copies would say
    // nothing about the writers.
    ASSERT_EQ(ReadDicom(source, -1).samples, samples);
    for (const std::string& path : CopiesThatReadBack(source, samples, dir_)) {
        const std::string dump = Dump(path);
        EXPECT_EQ(Value(dump, "0008,0016"), "1.2.840.10008.5.1.4.1.1.7") << path;
        // The class in the file meta header must follow the one in the dataset, since both were
        // replaced.
        EXPECT_EQ(Value(dump, "0002,0002"), "1.2.840.10008.5.1.4.1.1.7") << path;
    }
}

// A SOP Class UID written with another VR (the image reader does not mind)
// must not carry that VR into the copies' file meta headers, which the reader
// then refuses.
TEST_F(DicomTest, CopiesOfAnImageWhoseClassHasAnotherVrReadBack) {
    const std::vector<std::uint16_t> samples = Pattern(67, 45, 12);
    Elements e = Radiograph(67, 45, 12, samples);
    // The value is a correct UID and only its type is wrong, so the class itself must survive in
    // the copies.
    e[T(0x0008, 0x0016)] = {"DA", Uid(kCrImageStorage)};
    const std::string source = Write("class-as-da.dcm", e, Layout::Part10);
    ASSERT_EQ(ReadDicom(source, -1).samples, samples);
    for (const std::string& path : CopiesThatReadBack(source, samples, dir_)) {
        const std::string dump = Dump(path);
        // Value ignores the type of an element, so the type is looked for in the text of the dump.
        EXPECT_NE(dump.find("(0002,0002) UI"), std::string::npos) << path;
        EXPECT_NE(dump.find("(0008,0016) UI"), std::string::npos) << path;
        EXPECT_EQ(Value(dump, "0002,0002"), kCrImageStorage) << path;
    }
}

// The state is a separate object without pixels. It must point to the image by class, instance and
// series UID, share its patient and study, and have a series and an instance UID of its own.
TEST_F(DicomTest, ShutterStateReferencesTheImageAndCarriesTheEdges) {
    const std::string source = Write("source.dcm", Decorated(Pattern(67, 45, 12)));
    const std::string state = dir_ + "/state.dcm";
    WriteDicomShutterState(source, CropRect{10, 5, 50, 30}, state);
    const std::string dump = Dump(state);
    EXPECT_EQ(Value(dump, "0002,0002"), "1.2.840.10008.5.1.4.1.1.11.1");
    EXPECT_EQ(Value(dump, "0008,0016"), "1.2.840.10008.5.1.4.1.1.11.1");
    EXPECT_EQ(Value(dump, "0002,0003"), Value(dump, "0008,0018"));
    EXPECT_NE(Value(dump, "0008,0018"), kImageUid);
    EXPECT_EQ(Value(dump, "0008,0060"), "PR");
    EXPECT_EQ(Value(dump, "0020,000d"), "1.2.826.0.1.3680043.9.7433.1.3");  // the image's study
    EXPECT_EQ(Value(dump, "0010,0010"), "Test^Patient");
    // The referenced series, in (0008,1115), comes before the state's own.
    const std::vector<std::string> series = Values(dump, "0020,000e");
    // Two series UIDs are expected, so Value cannot be used. The assertion is fatal because the
    // next lines index the result.
    ASSERT_EQ(series.size(), 2u);
    EXPECT_EQ(series[0], kSeriesUid);
    EXPECT_NE(series[1], kSeriesUid);
    EXPECT_EQ(Value(dump, "0008,1150"), kCrImageStorage);
    EXPECT_EQ(Value(dump, "0008,1155"), kImageUid);
    EXPECT_EQ(Value(dump, "0070,0080"), "QUORVEL_CROP");
    EXPECT_EQ(Value(dump, "0018,1600"), "RECTANGULAR");
    // The box 10, 5, 50, 30 becomes columns 11 to 50 and rows 6 to 30, counted from 1 with both
    // ends inside.
    EXPECT_EQ(Value(dump, "0018,1602"), "11");
    EXPECT_EQ(Value(dump, "0018,1604"), "50");
    EXPECT_EQ(Value(dump, "0018,1606"), "6");
    EXPECT_EQ(Value(dump, "0018,1608"), "30");
    EXPECT_EQ(Value(dump, "2050,0020"), "INVERSE");  // keeps the MONOCHROME1 look
    EXPECT_EQ(Value(dump, "0028,1050"), "2048");     // the image's window, in the state
    EXPECT_TRUE(Has(dump, "0070,005a"));
    // This checker is optional, so its absence does not skip the test. Its report is read as well
    // as its exit status.
    if (Installed("dcmpschk")) {
        const Result check = RunTool({"dcmpschk", state});
        EXPECT_EQ(check.status, 0) << check.output;
        EXPECT_NE(check.output.find("Test passed"), std::string::npos) << check.output;
    }
}

TEST_F(DicomTest, ShutterInImageReplacesTheOldShutter) {
    const std::vector<std::uint16_t> samples = Pattern(67, 45, 12);
    const std::string source = Write("source.dcm", Decorated(samples));
    const std::string copy = dir_ + "/copy.dcm";
    WriteDicomShutterInImage(source, CropRect{10, 5, 50, 30}, copy);
    EXPECT_EQ(ReadDicom(copy, -1).samples, samples);
    const std::string dump = Dump(copy);
    EXPECT_EQ(Value(dump, "0018,1600"), "RECTANGULAR");
    EXPECT_EQ(Value(dump, "0018,1602"), "11");
    EXPECT_EQ(Value(dump, "0018,1604"), "50");
    EXPECT_EQ(Value(dump, "0018,1606"), "6");
    EXPECT_EQ(Value(dump, "0018,1608"), "30");
    // The circle's centre must go along with its shape. Left in place, it would describe a shutter
    // that the header no longer names.
    EXPECT_FALSE(Has(dump, "0018,1610")) << "circular shutter kept";
    EXPECT_FALSE(Has(dump, "0018,0000")) << "stale group length kept";
    // The pixels are unchanged but the header is not, so the copy needs a new instance UID. Unlike
    // the crop it keeps its image type, since no pixel was derived.
    EXPECT_NE(Value(dump, "0008,0018"), kImageUid);
    EXPECT_EQ(Value(dump, "0002,0003"), Value(dump, "0008,0018"));
    EXPECT_EQ(Value(dump, "0008,0008"), "ORIGINAL\\PRIMARY\\CHEST");
    EXPECT_EQ(Value(dump, "0020,000e"), kSeriesUid);
}

// Starts from an image in memory instead of a file, so the writer has no source header to copy
// from. Exposure must come out as MONOCHROME1 and Display as MONOCHROME2, which is how the reader
// interprets them.
TEST_F(DicomTest, WrittenImageReadsBackWithItsPolarity) {
    for (const Polarity polarity : {Polarity::Exposure, Polarity::Display}) {
        Image image;
        image.width = 33;
        image.height = 21;
        image.bitDepth = 14;
        image.samples = Pattern(33, 21, 14);
        image.nativePolarity = polarity;
        const std::string path = dir_ + "/phantom.dcm";
        WriteDicomImage(image, path);
        const std::string dump = Dump(path);
        EXPECT_EQ(Value(dump, "0028,0004"), polarity == Polarity::Exposure ? "MONOCHROME1" : "MONOCHROME2");
        // The 14-bit samples are stored in 16-bit words, so the two numbers differ. Mixing them up
        // would change the bit depth read back.
        EXPECT_EQ(Value(dump, "0028,0100"), "16");
        EXPECT_EQ(Value(dump, "0028,0101"), "14");
        EXPECT_EQ(Value(dump, "0008,0016"), "1.2.840.10008.5.1.4.1.1.7");
        const Image back = ReadDicom(path, -1);
        EXPECT_EQ(back.samples, image.samples);
        EXPECT_EQ(back.bitDepth, 14);
        EXPECT_EQ(back.nativePolarity, polarity);
    }
}

// Every writer reports what it cannot write with the tool's one error type, and
// leaves no file behind.
TEST_F(DicomTest, WritersRefuseWithAnInputErrorAndLeaveNothing) {
    // A valid 5 x 4 image. Each case copies it and breaks one rule, so a refusal can have only one
    // cause.
    Image good;
    good.width = 5;
    good.height = 4;
    good.bitDepth = 12;
    good.samples = Pattern(5, 4, 12);
    struct Case {
        const char* name;
        Image image;
        std::string path;
    };
    std::vector<Case> cases;
    const std::string path = dir_ + "/out.dcm";
    {
        Image image = good;
        // Leaves 19 samples where 5 x 4 = 20 are needed.
        image.samples.pop_back();
        cases.push_back({"samples fewer than width x height", image, path});
    }
    {
        Image image = good;
        image.bitDepth = 0;
        cases.push_back({"bit depth 0", image, path});
    }
    {
        Image image = good;
        // 12 bits hold 0 to 4095, so this is the smallest value that does not fit.
        image.samples[7] = 4096;
        cases.push_back({"a sample above 12 bits", image, path});
    }
    cases.push_back({"a folder that does not exist", good, dir_ + "/missing/out.dcm"});
    for (const Case& c : cases) {
        EXPECT_THROW(WriteDicomImage(c.image, c.path), InputError) << c.name;
        EXPECT_FALSE(fs::exists(c.path)) << c.name;
    }
    // The other three writers take a file, not an image. Their source and box are valid here, and
    // only the missing folder can make them fail.
    const std::string source = Write("source.dcm", Radiograph(5, 4, 12, good.samples));
    const std::string nowhere = dir_ + "/missing/out.dcm";
    EXPECT_THROW(WriteDicomCrop(source, -1, CropRect{1, 1, 4, 3}, "", nowhere), InputError);
    EXPECT_THROW(WriteDicomShutterInImage(source, CropRect{1, 1, 4, 3}, nowhere), InputError);
    EXPECT_THROW(WriteDicomShutterState(source, CropRect{1, 1, 4, 3}, nowhere), InputError);
}

// A full disk is reported as one, by every writer, and what the path names
// (here a device, which GDCM's writer saw fail and asserted on) stays.
TEST_F(DicomTest, AFullDiskIsReportedAsAFullDisk) {
    // Linux lets this device be opened but fails every write with the error for no space left,
    // which imitates a full disk without filling one.
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "needs /dev/full";
    const std::string source = Write("source.dcm", Radiograph(5, 4, 12, Pattern(5, 4, 12)));
    const auto expectFull = [](const char* writer, const std::function<void()>& write) {
        try {
            write();
            ADD_FAILURE() << writer << " wrote to a full disk";
        } catch (const InputError& error) {
            EXPECT_NE(std::string(error.what()).find("the disk is full"), std::string::npos)
                << writer << ": " << error.what();
        }
        // A writer that removes its partial output after an error must not remove a device that
        // the path names.
        EXPECT_TRUE(fs::exists("/dev/full")) << writer;
    };
    const CropRect box{1, 1, 4, 3};
    expectFull("crop", [&] { WriteDicomCrop(source, -1, box, "", "/dev/full"); });
    expectFull("shutter in image", [&] { WriteDicomShutterInImage(source, box, "/dev/full"); });
    expectFull("shutter state", [&] { WriteDicomShutterState(source, box, "/dev/full"); });
}

// An output is checked as an input is before it counts as written: the crop
// GDCM wrote of an element of group 0001 inside an item, which dcmdump
// rejects, is refused; the tool's own outputs of a good image pass.
TEST_F(DicomTest, OutputsAreReadBackAsInputsAre) {
    const std::string broken =
        std::string(QUORVEL_SOURCE_DIR) + "/tests/fixtures/dicom/crop-written-with-group-0001.dcm";
    // First confirms that dcmdump rejects the fixture. Dump cannot be used for this, since it
    // would fail the test on the very complaint that is wanted.
    EXPECT_NE(std::system(("dcmdump '" + broken + "' >/dev/null 2>&1").c_str()), 0);
    try {
        // The second argument asks for the file to read back as an image too. Crops and shutter
        // copies are checked with true, a presentation state with false.
        CheckDicomOutput(broken, true);
        ADD_FAILURE() << "the broken crop reads back";
    } catch (const InputError& error) {
        EXPECT_NE(std::string(error.what()).find("(0001,00B6)"), std::string::npos) << error.what();
    }
    const std::string source = Write("source.dcm", Radiograph(50, 40, 12, Pattern(50, 40, 12)));
    const CropRect box{10, 5, 40, 30};
    WriteDicomCrop(source, -1, box, "", dir_ + "/crop.dcm");
    WriteDicomShutterInImage(source, box, dir_ + "/shutter.dcm");
    WriteDicomShutterState(source, box, dir_ + "/state.dcm");
    EXPECT_NO_THROW(CheckDicomOutput(dir_ + "/crop.dcm", true));
    EXPECT_NO_THROW(CheckDicomOutput(dir_ + "/shutter.dcm", true));
    EXPECT_NO_THROW(CheckDicomOutput(dir_ + "/state.dcm", false));
    // A state holds no image, so it does not read back as one.
    EXPECT_THROW(CheckDicomOutput(dir_ + "/state.dcm", true), InputError);
}

// ---- The real radiographs, where present.

TEST(DicomRealFiles, DecodeToTheConvertedSamples) {
    const fs::path dir = QUORVEL_RADIOGRAPHS_DIR;
    if (!fs::is_directory(dir)) GTEST_SKIP() << "no radiographs in " << dir;
    // Counts the files actually compared, so that a folder without usable originals ends as a skip
    // and not as an empty pass.
    int seen = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string file = entry.path().filename().string();
        const std::string suffix = ".orig.dcm";
        // The length test comes first because the subtraction is unsigned and would wrap for a
        // shorter name. It also rejects a file named just like the suffix, which would leave no
        // base name.
        if (file.size() <= suffix.size() || file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        const std::string name = file.substr(0, file.size() - suffix.size());
        const fs::path json = dir / (name + ".json"), raw = dir / (name + ".raw");
        // An original without both of its companion files has nothing to be compared with and is
        // left out of the count.
        if (!fs::exists(json) || !fs::exists(raw)) continue;
        SCOPED_TRACE(name);
        ++seen;
        const nlohmann::json meta = nlohmann::json::parse(std::ifstream(json));
        const Image image = ReadDicom(entry.path().string(), -1);
        ASSERT_EQ(image.width, meta.at("width").get<int>());
        ASSERT_EQ(image.height, meta.at("height").get<int>());
        EXPECT_EQ(image.bitDepth, meta.at("bitDepth").get<int>());
        std::ifstream in(raw, std::ios::binary);
        // Sized from the decoded image, whose width and height were just checked against the JSON
        // file. The raw file holds bare 16-bit words in the byte order of the machine.
        std::vector<std::uint16_t> converted(image.samples.size());
        in.read(reinterpret_cast<char*>(converted.data()), static_cast<std::streamsize>(converted.size() * 2));
        // A short raw file would leave zeros at the end of the vector, so this stops before they
        // are compared.
        ASSERT_EQ(static_cast<std::size_t>(in.gcount()), converted.size() * 2);
        // The converted files grow with exposure: inverted ones are (2^bits - 1) - v.
        if (meta.value("inverted", false))
            for (std::uint16_t& v : converted) v = static_cast<std::uint16_t>(((1u << image.bitDepth) - 1) - v);
        // For a 12-bit file marked as inverted, the loop above has turned a converted 1000 into
        // 4095 - 1000 = 3095, the value stored in the original. Every sample must then match
        // exactly.
        EXPECT_TRUE(image.samples == converted);
    }
    if (seen == 0) GTEST_SKIP() << "no DICOM originals in " << dir;
}

}  // namespace
}  // namespace quorvel::tool
