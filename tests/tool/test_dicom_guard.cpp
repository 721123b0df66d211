// Hostile DICOM files: each kind of file that made the GDCM-based reader abort,
// overflow a buffer, allocate without bound or report a wrong image as a
// success must now be refused with one clear InputError, and the tool must
// exit 1 for it naming the reason. The files are written byte by byte, or
// built around code streams that gdcmconv makes from a file the test wrote.
// Files that look unusual but are well formed keep reading.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "dicom_bytes.h"
#include "io/dicom_io.h"
#include "tool_harness.h"

namespace quorvel::tool::test {
namespace {

constexpr const char* kExplicit = "1.2.840.10008.1.2.1";
constexpr const char* kRle = "1.2.840.10008.1.2.5";
constexpr const char* kJpegLossless = "1.2.840.10008.1.2.4.70";
constexpr const char* kJpegLs = "1.2.840.10008.1.2.4.80";
constexpr const char* kJpeg2000 = "1.2.840.10008.1.2.4.90";

constexpr int kWidth = 67, kHeight = 45, kBits = 12;

struct Hostile {
    std::string name;
    std::string bytes;
    std::string reason;  // a part of the message
    DicomLimits limits = {};
    bool viaTool = true;  // false where the limits are below what the tool's options accept
    bool needsGdcmconv = false;
};

// Shown by name in the test's output, not as its bytes.
void PrintTo(const Hostile& c, std::ostream* out) { *out << c.name; }

// The test's name of a case: its words joined by underscores.
std::string CaseName(const ::testing::TestParamInfo<Hostile>& info) {
    std::string name;
    bool gap = false;
    for (const char c : info.param.name) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0) {
            gap = !name.empty();
            continue;
        }
        if (gap) name += '_';
        name += c;
        gap = false;
    }
    return name;
}

// The fragments gdcmconv makes of the test image, made once per process for
// each option. Without gdcmconv, `missing` is set and each is a stand-in of
// zeros, so that the tables still list every case (and the cases that need
// the streams skip).
class Streams {
public:
    static Streams& Get() {
        static Streams streams;
        return streams;
    }

    const std::vector<std::string>& Of(const std::string& option, int bitsAllocated = 16) {
        const std::string key = option + "/" + std::to_string(bitsAllocated);
        const auto known = made_.find(key);
        if (known != made_.end()) return known->second;
        std::vector<std::string> fragments;
        if (std::system("command -v gdcmconv >/dev/null 2>&1") == 0) {
            const int bits = bitsAllocated == 8 ? 8 : kBits;
            const std::string source = dir_ / "source.dcm";
            WriteText(source, Encode(Radiograph(kWidth, kHeight, bits, Pattern(kWidth, kHeight, bits), "MONOCHROME1",
                                                bitsAllocated),
                                     Layout::Part10));
            const std::string converted = dir_ / "converted.dcm";
            const std::string command = "gdcmconv " + option + " '" + source + "' '" + converted + "' >/dev/null";
            if (std::system(command.c_str()) == 0) fragments = FragmentsOf(ReadText(converted));
        }
        if (fragments.empty()) {
            missing = true;
            fragments = {std::string(300, '\0')};
        }
        return made_[key] = fragments;
    }

    bool missing = false;

private:
    TempDir dir_;
    std::map<std::string, std::vector<std::string>> made_;
};

// The test image with its pixel data replaced by `fragments`, and
// attributes changed by `change`.
template <class Change>
std::string Around(const std::vector<std::string>& fragments, const std::string& ts, Change change,
                   int bitsAllocated = 16) {
    const int bits = bitsAllocated == 8 ? 8 : kBits;
    Elements e = Radiograph(kWidth, kHeight, bits, {}, "MONOCHROME1", bitsAllocated);
    e[T(0x7FE0, 0x0010)] = {"encapsulated", Encapsulated(fragments)};
    change(e);
    return Encode(e, Layout::Part10, ts);
}

class DicomGuardTest : public ::testing::Test {
protected:
    std::string Write(const std::string& name, const std::string& bytes) const {
        const std::string path = dir_ / name;
        WriteText(path, bytes);
        return path;
    }

    void ExpectRefused(const Hostile& c) {
        if (c.needsGdcmconv && Streams::Get().missing) GTEST_SKIP() << "needs gdcmconv";
        const std::string path = Write("hostile.dcm", c.bytes);
        try {
            ReadDicom(path, -1, c.limits);
            ADD_FAILURE() << "read without error";
        } catch (const InputError& error) {
            const std::string message = error.what();
            EXPECT_NE(message.find(c.reason), std::string::npos) << message;
            EXPECT_EQ(message.find('\n'), std::string::npos) << message;
        }
        if (!c.viaTool) return;
        // The tool is given the same limits, so that the check under test, not
        // its default --max-pixels, is the one that refuses the file.
        const std::uint64_t memoryMiB = std::min<std::uint64_t>(c.limits.maxMemory >> 20, std::uint64_t{1} << 24);
        const RunResult run = RunTool({"crop", "--max-pixels", std::to_string(c.limits.maxPixels), "--max-memory",
                                       std::to_string(memoryMiB), path});
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find(path + ": "), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
    }

    TempDir dir_;
};

// The greyscale test image, 12 bits in 16, as a plain Part 10 file.
Elements Good() { return Radiograph(kWidth, kHeight, kBits, Pattern(kWidth, kHeight, kBits)); }

std::string Bytes(const Elements& e, const std::string& ts = kExplicit) { return Encode(e, Layout::Part10, ts); }

// A Part 10 file of implicit VR little endian `e`.
std::string ImplicitBytes(const Elements& e) {
    return MetaHeader("1.2.840.10008.1.2", e.at(T(0x0008, 0x0016)).bytes, e.at(T(0x0008, 0x0018)).bytes) +
           Encode(e, Layout::BareImplicit);
}

// An explicit VR little endian element header with a long length.
std::string LongHeader(std::uint16_t group, std::uint16_t element, const char* vr, std::uint32_t length) {
    return LittleEndian(group, 2) + LittleEndian(element, 2) + vr + std::string(2, '\0') + LittleEndian(length, 4);
}

// The test image with a Referenced Image Sequence (0008,1140) of undefined
// length holding one empty item of undefined length, its item and sequence
// delimiters of the given lengths (0 in a well-formed file).
std::string WithUndefinedSequence(std::uint32_t itemDelimiter, std::uint32_t sequenceDelimiter) {
    const std::string bytes = Bytes(Good());
    const std::string sequence = LongHeader(0x0008, 0x1140, "SQ", 0xFFFFFFFFu) + LittleEndian(0xFFFE, 2) +
                                 LittleEndian(0xE000, 2) + LittleEndian(0xFFFFFFFFu, 4) + LittleEndian(0xFFFE, 2) +
                                 LittleEndian(0xE00D, 2) + LittleEndian(itemDelimiter, 4) + LittleEndian(0xFFFE, 2) +
                                 LittleEndian(0xE0DD, 2) + LittleEndian(sequenceDelimiter, 4);
    const std::size_t at = bytes.find(std::string("\x10\x00\x10\x00PN", 6));  // Patient's Name, next in order
    return bytes.substr(0, at) + sequence + bytes.substr(at);
}

// Malformed headers, refused before GDCM reads them.
std::vector<Hostile> HeaderCases() {
    const Elements good = Good();
    const std::string meta = MetaHeader("1.2.840.10008.1.2.1.99", Uid(kCrImageStorage), Uid(kImageUid));
    std::string dataset;
    for (const auto& [tag, value] : good) Put(dataset, tag, value, true);
    std::vector<Hostile> cases;
    // Deflated datasets: GDCM inflates them without checking what comes out.
    cases.push_back({"deflated element longer than the inflated dataset",
                     meta + Deflate(dataset + LongHeader(0x7FE1, 0x1010, "OB", 0xF0000000u) + std::string(100, '\0')),
                     "truncated file"});
    {
        const std::string whole = EncodeDeflated(good);
        cases.push_back(
            {"deflated stream cut short", whole.substr(0, whole.size() - 40), "truncated deflated dataset"});
    }
    cases.push_back(
        {"deflated stream that is not deflate data", meta + std::string(300, '\xFF'), "corrupt deflated dataset"});
    // The file meta group, which GDCM's meta reader asserts on.
    cases.push_back(
        {"made-up VR in group 0002",
         MetaHeader(kExplicit, Uid(kCrImageStorage), Uid(kImageUid), {{T(0x0002, 0x0012), {"QQ", Uid("1.2.3.4")}}}) +
             Bytes(good).substr(MetaHeader(kExplicit, Uid(kCrImageStorage), Uid(kImageUid)).size()),
         "(0002,0012) has no valid value representation"});
    cases.push_back(
        {"transfer syntax stored as OB",
         MetaHeader(kExplicit, Uid(kCrImageStorage), Uid(kImageUid), {{T(0x0002, 0x0010), {"OB", Uid(kExplicit)}}}) +
             Bytes(good).substr(MetaHeader(kExplicit, Uid(kCrImageStorage), Uid(kImageUid)).size()),
         "(0002,0010) has VR OB instead of UI"});
    {
        // A second Transfer Syntax UID after the first: GDCM keeps one copy, the guard must not see another.
        const std::string head = MetaHeader(kJpeg2000, Uid(kCrImageStorage), Uid(kImageUid));
        std::string again;
        Put(again, T(0x0002, 0x0010), {"UI", Uid(kExplicit)}, true);
        cases.push_back({"Transfer Syntax UID twice", head + again + Bytes(good).substr(head.size()),
                         "(0002,0010) repeats or is out of ascending order"});
        // An element of another group inside the file meta group, as the fuzzer made it of
        // (0002,0013): the crops GDCM wrote of it had their file meta elements out of order.
        std::string inside;
        Put(inside, T(0x0000, 0x0000), {"SH", "OFFIS_DCMTK_367 "}, true);
        Put(inside, T(0x0002, 0x0016), {"AE", "GDCM"}, true);
        const std::string plain = MetaHeader(kExplicit, Uid(kCrImageStorage), Uid(kImageUid));
        cases.push_back({"another group inside group 0002", plain + inside + Bytes(good).substr(plain.size()),
                         "corrupt file meta header: (0002,0016) after an element of another group"});
        // A bare dataset that starts in group 0002 with letters that are no VR, which GDCM reads as implicit.
        cases.push_back({"bare group 0002 with a made-up VR",
                         std::string("\x02\x00\x00\x00"
                                     "DH\x00\x00",
                                     8) +
                             std::string(8, '\0'),
                         "(0002,0000) has no valid value representation"});
    }
    {
        // Element forms GDCM's explicit VR parser asserts on.
        Elements e = good;
        e[T(0x7FE0, 0x0010)] = {"SQ", ""};
        cases.push_back({"Pixel Data of VR SQ", Bytes(e), "(7FE0,0010) has VR SQ; it must be OB/OW"});
        e = good;
        e[T(0x0009, 0x1010)] = {"encapsulated", Encapsulated({"ab"})};
        cases.push_back({"OB of undefined length", Bytes(e), "(0009,1010) of VR OB has an undefined length"});
    }
    // Delimiters with a length: GDCM reads the one after encapsulated Pixel
    // Data as a fragment and allocates its 4 GB.
    {
        Elements e = good;
        e[T(0x7FE0, 0x0010)] = {"encapsulated", Encapsulated({std::string(64, '\x55')})};
        std::string bytes = Bytes(e, kRle);
        bytes.replace(bytes.size() - 4, 4, LittleEndian(0xFFFFFFF7u, 4));
        cases.push_back({"Pixel Data's sequence delimiter of length 0xFFFFFFF7", bytes,
                         "the Pixel Data's sequence delimiter has a length"});
    }
    // The transfer syntax against the pixel data.
    cases.push_back({"JPEG 2000 syntax over native pixel data", Bytes(good, kJpeg2000),
                     "says compressed pixel data, but the Pixel Data is not encapsulated"});
    {
        Elements e = good;
        e[T(0x7FE0, 0x0010)] = {"encapsulated", Encapsulated({std::string(64, '\x55')})};
        cases.push_back({"explicit syntax over encapsulated pixel data", Bytes(e),
                         "says uncompressed pixel data, but the Pixel Data is encapsulated"});
    }
    // Image attributes GDCM dereferences or asserts on.
    for (const char* photometric : {static_cast<const char*>(""), static_cast<const char*>(nullptr)}) {
        Elements e = good;
        if (photometric == nullptr)
            e.erase(T(0x0028, 0x0004));
        else
            e[T(0x0028, 0x0004)] = {"CS", photometric};
        cases.push_back({photometric == nullptr ? "no Photometric Interpretation" : "empty Photometric Interpretation",
                         Bytes(e), "no Photometric Interpretation"});
    }
    for (const std::uint16_t samples : {2, 5, 65535}) {
        Elements e = good;
        e[T(0x0028, 0x0002)] = {"US", US(samples)};
        cases.push_back({"Samples per Pixel " + std::to_string(samples), Bytes(e),
                         "colour image (" + std::to_string(samples) + " samples per pixel)"});
    }
    {
        Elements e = good;
        e[T(0x0028, 0x0010)] = {"UL", LittleEndian(kHeight, 4)};
        cases.push_back({"Rows stored as UL", Bytes(e), "(0028,0010) has VR UL; it must be US"});
        // Attributes GDCM's image reader takes typed, at the top and in an icon.
        e = good;
        e[T(0x0018, 0x1164)] = {"LO", "0.1\\0.1 "};
        cases.push_back({"Imager Pixel Spacing as LO", Bytes(e), "(0018,1164) has VR LO; it must be DS"});
        e = good;
        e[T(0x6002, 0x0010)] = {"UL", LittleEndian(16, 4)};
        e[T(0x6002, 0x0011)] = {"US", US(16)};
        e[T(0x6002, 0x0100)] = {"US", US(1)};
        e[T(0x6002, 0x3000)] = {"OW", std::string(32, '\0')};
        cases.push_back({"overlay Rows as UL", Bytes(e), "(6002,0010) has VR UL; it must be US"});
        e = good;
        e[T(0x0028, 0x2110)] = {"SS", US(12592)};
        cases.push_back({"Lossy Image Compression as SS", Bytes(e), "(0028,2110) has VR SS; it must be CS"});
        e = good;
        e[T(0x0028, 0x1053)] = {"FD", std::string(8, '\0')};
        cases.push_back({"Rescale Slope as FD", Bytes(e), "(0028,1053) has VR FD; it must be DS"});
        {
            std::string icon;
            Put(icon, T(0x0028, 0x0011), {"SS", US(8)}, true);
            const std::string item = LittleEndian(0xFFFE, 2) + LittleEndian(0xE000, 2) +
                                     LittleEndian(static_cast<std::uint32_t>(icon.size()), 4) + icon;
            e = good;
            e[T(0x0088, 0x0200)] = {"SQ", item};
            cases.push_back({"icon Columns as SS", Bytes(e), "(0028,0011) has VR SS; it must be US"});
        }
        e = good;
        e[T(0x0028, 0x0101)] = {"US", LittleEndian(kBits, 4)};
        cases.push_back({"Bits Stored of four bytes", Bytes(e), "Bits Stored (0028,0101) is not one 16-bit value"});
        e = good;
        e[T(0x0028, 0x0103)] = {"US", US(2)};
        cases.push_back({"Pixel Representation 2", Bytes(e), "Pixel Representation 2 is neither 0 nor 1"});
        e = good;
        e[T(0x0028, 0x0008)] = {"IS", "0 "};
        cases.push_back({"no frames", Bytes(e), "Number of Frames (0028,0008) is not a positive number: 0"});
    }
    // Classes GDCM knows as no image, on which its image reader asserts; it reads a UID up to a space.
    for (const char* uid : {"1.2.840.10008.5.1.4.1.1.11.1", "1.2.840.10008.3.1.2.3.1 7"}) {
        Elements e = good;
        e[T(0x0008, 0x0016)] = {"UI", Uid(uid)};
        cases.push_back({std::string("SOP Class ") + uid, Bytes(e), "not an image: SOP Class"});
    }
    // ACR-NEMA files, which GDCM reads by another path that asserts.
    {
        Elements e = good;
        e[T(0x0008, 0x0010)] = {"LO", "ACR-NEMA 2.0"};
        cases.push_back({"Recognition Code", Bytes(e), "an ACR-NEMA file (Recognition Code ACR-NEMA 2.0)"});
        e = good;
        e.erase(T(0x0008, 0x0016));
        cases.push_back({"bare dataset without SOP Class UID", Encode(e, Layout::BareImplicit),
                         "neither a file meta header nor a SOP Class UID"});
    }
    return cases;
}

// A JPEG 2000 code stream whose first SOD marker (big-endian FF93) is patched
// into coded data, as the fuzzer found it.
std::string NoSod(std::string stream) {
    const std::size_t sod = stream.find("\xFF\x93");
    if (sod != std::string::npos) stream[sod] = '\x53';
    return stream;
}

// A JPEG stream with the precision of its frame header patched.
std::string Precision(std::string stream, int bits) {
    for (std::size_t at = 2; at + 4 < stream.size();) {
        const unsigned char marker = static_cast<unsigned char>(stream[at + 1]);
        if (marker >= 0xC0 && marker <= 0xC3) {
            stream[at + 4] = static_cast<char>(bits);
            break;
        }
        at += 2 + (static_cast<unsigned char>(stream[at + 2]) << 8 | static_cast<unsigned char>(stream[at + 3]));
    }
    return stream;
}

// Code streams that do not agree with the image attributes.
std::vector<Hostile> CodeStreamCases() {
    Streams& streams = Streams::Get();
    const std::vector<std::string> j2k = streams.Of("--j2k"), jls = streams.Of("--jpegls"), jpeg = streams.Of("--jpeg"),
                                   rle = streams.Of("--rle");
    const auto size = [](std::uint16_t columns, std::uint16_t rows) {
        return [=](Elements& e) {
            e[T(0x0028, 0x0010)] = {"US", US(rows)};
            e[T(0x0028, 0x0011)] = {"US", US(columns)};
        };
    };
    const auto eightBits = [](Elements& e) {
        e[T(0x0028, 0x0100)] = {"US", US(8)};
        e[T(0x0028, 0x0101)] = {"US", US(8)};
        e[T(0x0028, 0x0102)] = {"US", US(7)};
    };
    const std::string j2kShape = "the JPEG 2000 code stream is 67 x 45 with 1 component of ";
    const std::string jp2 = Jp2Wrapped(j2k[0], kWidth, kHeight, 16);
    std::vector<Hostile> cases = {
        // GDCM's JPEG 2000 decoder writes the code stream's size into a buffer of Rows x Columns.
        {"JPEG 2000 smaller than its code stream", Around(j2k, kJpeg2000, size(20, 20)), j2kShape},
        // Patched to 46000, it reported a 45880 x 45880 rectangle after two minutes and 20 GB.
        {"JPEG 2000 of 46000 x 46000 declared", Around(j2k, kJpeg2000, size(46000, 46000)), j2kShape},
        {"JPEG 2000 in a JP2 box, smaller", Around({jp2}, kJpeg2000, size(20, 20)), j2kShape},
        {"JPEG 2000 deeper than Bits Allocated", Around(j2k, kJpeg2000, eightBits), "1 sample of at most 8 bits"},
        {"JPEG 2000 in a JP2 box longer than its fragment",
         Around({jp2.substr(0, jp2.size() - j2k[0].size() - 8) + std::string("\x7F\xFF\xFF\xF0", 4) + "jp2c" + j2k[0]},
                kJpeg2000, [](Elements&) {}),
         "the code stream box runs past its data"},
        {"JPEG 2000 with a second frame declared",
         Around(j2k, kJpeg2000,
                [](Elements& e) {
                    e[T(0x0028, 0x0008)] = {"IS", "2 "};
                }),
         "the pixel data holds 1 frame, but Number of Frames says 2"},
        // GDCM walks a reversible stream's markers up to SOD without bounds.
        {"JPEG 2000 without SOD", Around({NoSod(j2k[0])}, kJpeg2000, [](Elements&) {}),
         "corrupt JPEG 2000 stream (bytes that are no marker before the first tile's data)"},
        {"JPEG 2000 whose first fragment ends inside its header",
         Around({j2k[0].substr(0, 60), j2k[0].substr(60)}, kJpeg2000, [](Elements&) {}), "corrupt JPEG 2000 stream ("},
        // GDCM's JPEG-LS decoder asserts on a stream smaller than Rows x Columns.
        {"JPEG-LS larger than its stream", Around(jls, kJpegLs, size(200, 200)), "the JPEG-LS frame is 67 x 45"},
        {"JPEG-LS smaller than its stream", Around(jls, kJpegLs, size(20, 20)), "the JPEG-LS frame is 67 x 45"},
        {"JPEG lossless of another size", Around(jpeg, kJpegLossless, size(67, 90)), "the JPEG frame is 67 x 45"},
        {"JPEG lossless cut to a tenth",
         Around({jpeg[0].substr(0, jpeg[0].size() / 10)}, kJpegLossless, [](Elements&) {}),
         "the JPEG stream is too short for Rows x Columns"},
        // GDCM's JPEG codec asserts on any libjpeg warning while it reads the header.
        {"JPEG with a JFIF header of version 2",
         Around({jpeg[0].substr(0, 2) + "\xFF\xE0" + std::string("\0\x10JFIF\0\x02\x01\0\0\x01\0\x01\0\0", 16) +
                 jpeg[0].substr(2)},
                kJpegLossless, [](Elements&) {}),
         "corrupt JPEG stream (JFIF version other than 1)"},
        // libjpeg reads the markers after the scan, and GDCM's source loops for ever on one running past the end.
        {"JPEG with a segment past its end after the scan",
         Around({jpeg[0].substr(0, jpeg[0].size() - 2) + "\xFF\xCC\xFF\xD9"}, kJpegLossless, [](Elements&) {}),
         "corrupt JPEG stream (a marker segment after the scan runs past the stream)"},
        {"JPEG with bytes between markers",
         Around({jpeg[0].substr(0, 2) + "\x12\x34" + jpeg[0].substr(2)}, kJpegLossless, [](Elements&) {}),
         "corrupt JPEG stream (bytes between markers)"},
        {"JPEG ending before its scan",
         Around({jpeg[0].substr(0, jpeg[0].find("\xFF\xDA"))}, kJpegLossless, [](Elements&) {}), "JPEG stream"},
        {"baseline JPEG of 6-bit samples",
         Around({Precision(streams.Of("--jpeg --lossy -q 90", 8).at(0), 6)}, "1.2.840.10008.1.2.4.50", eightBits, 8),
         "the JPEG frame has a sample precision of 6 bits"},
        {"lossless JPEG under the baseline syntax", Around(jpeg, "1.2.840.10008.1.2.4.50", [](Elements&) {}),
         "frame type SOF3, which its transfer syntax does not allow"},
        {"RLE of two bytes a sample read as one", Around(rle, kRle, eightBits, 8),
         "the RLE header has 2 segments, but Samples per Pixel and Bits Allocated need 1"},
    };
    {
        // GDCM's RLE and JPEG decoders assert when a byte per sample is not all stored.
        // gdcmconv cannot write RLE of an odd width: one segment of zeros in
        // runs of 128 (control byte -127) and a last run of the rest.
        std::string runs;
        int left = kWidth * kHeight;
        for (; left > 0; left -= 128) runs += std::string{char(257 - std::min(left, 128)), '\0'};
        const std::vector<std::string> rle8 = {LittleEndian(1, 4) + LittleEndian(64, 4) + std::string(56, '\0') + runs};
        const std::vector<std::string> jpeg8 = streams.Of("--jpeg", 8);
        const auto fiveOfEight = [](Elements& e) {
            e[T(0x0028, 0x0101)] = {"US", US(5)};
            e[T(0x0028, 0x0102)] = {"US", US(4)};
        };
        cases.push_back({"RLE of 5 bits stored in 8", Around(rle8, kRle, fiveOfEight, 8),
                         "5 bits stored in 8 allocated are not supported in RLE lossless pixel data"});
        cases.push_back({"JPEG lossless of 5 bits stored in 8", Around(jpeg8, kJpegLossless, fiveOfEight, 8),
                         "5 bits stored in 8 allocated are not supported in JPEG lossless SV1 pixel data"});
        cases.push_back({"JPEG baseline of 7 bits stored in 8",
                         Around(
                             streams.Of("--jpeg", 8), "1.2.840.10008.1.2.4.50",
                             [](Elements& e) {
                                 e[T(0x0028, 0x0101)] = {"US", US(7)};
                                 e[T(0x0028, 0x0102)] = {"US", US(6)};
                             },
                             8),
                         "7 bits stored in 8 allocated are not supported in JPEG baseline pixel data"});
    }
    {
        // The second segment starts where the first does: GDCM asserts on a segment of no bytes.
        std::string zero = rle[0];
        zero.replace(8, 4, zero.substr(4, 4));
        cases.push_back({"RLE segment of length 0", Around({zero}, kRle, [](Elements&) {}), "corrupt RLE header"});
        std::string past = rle[0];
        past.replace(8, 4, LittleEndian(static_cast<std::uint32_t>(past.size() + 2), 4));
        cases.push_back(
            {"RLE segment past its fragment", Around({past}, kRle, [](Elements&) {}), "corrupt RLE header"});
    }
    {
        // One segment of ten bytes cannot make 67 x 45 bytes.
        const std::string header = LittleEndian(1, 4) + LittleEndian(64, 4) + std::string(56, '\0');
        cases.push_back({"RLE segment too short", Around({header + std::string(10, '\0')}, kRle, eightBits, 8),
                         "the RLE segments are too short for Rows x Columns"});
    }
    for (Hostile& c : cases) c.needsGdcmconv = true;
    return cases;
}

// An item holding `body` (elements of the item's own encoding), of defined length.
std::string Item(const std::string& body) {
    return LittleEndian(0xFFFE, 2) + LittleEndian(0xE000, 2) +
           LittleEndian(static_cast<std::uint32_t>(body.size()), 4) + body;
}

// Structures GDCM reads but its writers cannot write validly (they abort, or
// write what no reader parses), and curve groups its image reader asserts on.
std::vector<Hostile> StructureCases() {
    const Elements good = Good();
    std::vector<Hostile> cases;
    for (const bool explicitVr : {true, false}) {
        const std::string encoding = explicitVr ? " (explicit VR)" : " (implicit VR)";
        const auto bytes = [&](const Elements& e) { return explicitVr ? Bytes(e) : ImplicitBytes(e); };
        // As the campaign found it: its crop neither dcmdump nor the tool read.
        std::string reserved;
        Put(reserved, T(0x0001, 0x00B6), {"UN", "ABCD"}, explicitVr);
        Elements e = good;
        e[T(0x3002, 0x0030)] = {"SQ", Item(reserved)};
        cases.push_back(
            {"group 0001 in an item" + encoding, bytes(e), "(0001,00B6) is in a group the standard reserves"});
        std::string odd;
        Put(odd, T(0x0008, 0x0100), {"SH", "ABC"}, explicitVr);
        e = good;
        e[T(0x0008, 0x1140)] = {"SQ", Item(odd)};
        cases.push_back(
            {"odd length in an item" + encoding, bytes(e), "(0008,0100) inside a sequence item has an odd length, 3"});
    }
    for (const std::uint16_t group : {0x0003, 0x0007}) {
        Elements e = good;
        e[T(group, 0x0010)] = {"LO", "RESERVED"};
        cases.push_back(
            {"group " + std::to_string(group) + " at the top", Bytes(e), "is in a group the standard reserves"});
    }
    {
        Elements e = good;
        e[T(0xFFFF, 0x0010)] = {"LO", "RESERVED"};
        cases.push_back({"group FFFF at the top", Bytes(e), "(FFFF,0010) is in a group the standard reserves"});
    }
    const Elements curve = [&] {
        Elements e = good;
        e[T(0x5000, 0x0005)] = {"US", US(2)};
        e[T(0x5000, 0x0010)] = {"US", US(2)};
        e[T(0x5000, 0x0020)] = {"CS", "POLY"};
        e[T(0x5000, 0x3000)] = {"OW", std::string(8, '\0')};
        return e;
    }();
    {
        Elements e = curve;
        e[T(0x5000, 0x0007)] = {"US", US(1)};
        cases.push_back({"an element no curve has", Bytes(e), "(5000,0007) is no element of a curve"});
        e = curve;
        e[T(0x5000, 0x0005)] = {"SS", US(2)};
        cases.push_back({"Curve Dimensions as SS", Bytes(e), "(5000,0005) has VR SS; it must be US"});
        e = curve;
        e[T(0x5002, 0x0005)] = {"US", US(2)};
        cases.push_back({"a curve group without data beside one with it", Bytes(e),
                         "a curve group without Curve Data beside one with it"});
    }
    return cases;
}

// Limits that hold before anything of the declared size is allocated.
std::vector<Hostile> LimitCases() {
    const Elements good = Good();
    std::vector<Hostile> cases;
    {
        // 16 MB of zeros in a private element deflate to about 16 KB.
        Elements e = good;
        e[T(0x0009, 0x1010)] = {"OB", std::string(16 << 20, '\0')};
        DicomLimits limits;
        limits.maxMemory = 4 << 20;
        cases.push_back(
            {"deflate bomb", EncodeDeflated(e), "inflates to more than 4 MiB, the memory limit", limits, false});
    }
    {
        DicomLimits limits;
        limits.maxPixels = kWidth * kHeight - 1;
        cases.push_back(
            {"more pixels than allowed", Bytes(good), "pixels exceeds the limit of 3014 (--max-pixels)", limits});
        // 600 x 500 samples of 16 bits: 0.6 MB of dataset, 1.2 MB of words and samples.
        limits = DicomLimits{};
        limits.maxMemory = 1 << 20;
        cases.push_back({"more memory than allowed", Bytes(Radiograph(600, 500, kBits, Pattern(600, 500, kBits))),
                         "needs about 2 MiB, more than the limit of 1 MiB (--max-memory)", limits, false});
    }
    {
        // 65535 x 65535 frames of 16 bits declared over 6030 bytes of samples.
        Elements e = good;
        e[T(0x0028, 0x0010)] = {"US", US(65535)};
        e[T(0x0028, 0x0011)] = {"US", US(32767)};
        cases.push_back({"declared far beyond the pixel data", Bytes(e), "shorter than Rows x Columns x frames"});
    }
    return cases;
}

// Files the fuzzer made from the project's own seeds, each of which stopped
// the process in GDCM before the guard refused it.
std::vector<Hostile> FuzzerFindings() {
    const std::pair<const char*, const char*> findings[] = {
        {"deflated-bad-element.dcm", "truncated deflated dataset"},
        {"deflated-explicit-element-104.dcm", "corrupt deflated dataset"},
        {"deflated-explicit-element-144.dcm", "corrupt deflated dataset"},
        {"deflated-huge-length.dcm", "corrupt DICOM structure"},
        {"deflated-inflate-bomb-timeout.dcm", "truncated deflated dataset"},
        {"meta-bogus-vr-implicit.dcm", "(0002,0000) has no valid value representation"},
        {"meta-explicit-assert-436.dcm", "(0002,0001) has no valid value representation"},
        {"pixel-data-ts-mismatch.dcm", "repeats or is out of ascending order"},
        {"rle-segment-length-assert.dcm", "at most 16 bits are supported"},
        {"pixel-data-of-vr-sq.dcm", "(7FE0,0010) has VR SQ; it must be OB/OW"},
        {"spacing-of-vr-lo.dcm", "(0018,2010) has VR LO; it must be DS"},
        {"undefined-length-ob.dcm", "(0008,2112) of VR OB has an undefined length"},
        {"jpeg-jfif-version.dcm", "corrupt JPEG stream (JFIF version other than 1)"},
        {"rle-bits-stored-5-of-8.dcm", "5 bits stored in 8 allocated are not supported in RLE lossless"},
        {"pixel-data-delimiter-length.dcm", "the Pixel Data's sequence delimiter has a length"},
        {"meta-other-group-inside.dcm", "(0002,0016) after an element of another group"},
        {"jpeg-marker-after-scan-timeout.dcm", "a marker segment after the scan runs past the stream"},
        {"lossy-compression-of-vr-ss.dcm", "(0028,2110) has VR SS; it must be CS"},
        {"sop-class-not-an-image.dcm", "not an image: SOP Class 1.2.840.10008.3.1.2.3.1 holds no image"},
        {"jpeg-baseline-precision-6.dcm", "the JPEG frame has a sample precision of 6 bits"},
        {"jpeg2000-no-sod.dcm", "corrupt JPEG 2000 stream (bytes that are no marker before the first tile's data)"},
        {"reserved-group-in-item.dcm", "(0001,00B6) is in a group the standard reserves"},
        {"odd-length-in-item.dcm", "(0008,0100) inside a sequence item has an odd length, 3"},
        {"curve-unknown-element.dcm", "(5000,0007) is no element of a curve"},
        {"curve-group-without-data.dcm", "a curve group without Curve Data beside one with it"},
        {"crop-written-with-group-0001.dcm", "(0001,00B6) is in a group the standard reserves"},
    };
    std::vector<Hostile> cases;
    for (const auto& [file, reason] : findings)
        cases.push_back({file, ReadText(std::string(QUORVEL_SOURCE_DIR) + "/tests/fixtures/dicom/" + file), reason});
    return cases;
}

// Each hostile file is refused by the reader and by the tool, with its reason.
class HostileFileTest : public DicomGuardTest, public ::testing::WithParamInterface<Hostile> {};

TEST_P(HostileFileTest, IsRefusedWithItsReason) { ExpectRefused(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Headers, HostileFileTest, ::testing::ValuesIn(HeaderCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(Structures, HostileFileTest, ::testing::ValuesIn(StructureCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(CodeStreams, HostileFileTest, ::testing::ValuesIn(CodeStreamCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(Limits, HostileFileTest, ::testing::ValuesIn(LimitCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(FuzzerFindings, HostileFileTest, ::testing::ValuesIn(FuzzerFindings()), CaseName);

// What the guard must let through: the same image in every wrapping it checks.
TEST_F(DicomGuardTest, WellFormedFilesOfEveryWrappingStillRead) {
    const std::vector<std::uint16_t> samples = Pattern(kWidth, kHeight, kBits);
    const Elements good = Good();
    std::vector<std::pair<std::string, std::string>> files = {
        {"deflated", EncodeDeflated(good)},
        {"bare implicit", Encode(good, Layout::BareImplicit)},
        {"a sequence and an item of undefined length", WithUndefinedSequence(0, 0)},
        // Lengths on these delimiters are malformed, but GDCM ignores them.
        {"an item delimiter of length 4", WithUndefinedSequence(4, 0)},
        {"a sequence delimiter of length 4", WithUndefinedSequence(0, 4)},
    };
    {
        // An odd length at the top level, which GDCM pads; two curves, each with its data.
        Elements e = good;
        e[T(0x0008, 0x1030)] = {"LO", "ODD"};
        for (const std::uint16_t group : {0x5000, 0x5002}) {
            e[T(group, 0x0005)] = {"US", US(2)};
            e[T(group, 0x0010)] = {"US", US(2)};
            e[T(group, 0x3000)] = {"OW", std::string(8, '\0')};
        }
        files.push_back({"an odd length at the top and two curves", Bytes(e)});
        files.push_back({"the same in implicit VR", ImplicitBytes(e)});
    }
    const std::vector<std::string> j2k = Streams::Get().Of("--j2k");
    if (!Streams::Get().missing) {
        files.push_back(
            {"JPEG 2000 in a JP2 box", Around({Jp2Wrapped(j2k[0], kWidth, kHeight, 16)}, kJpeg2000, [](Elements&) {})});
        // One code stream split over three fragments.
        const std::string& stream = j2k[0];
        const std::size_t third = stream.size() / 3 & ~std::size_t{1};
        files.push_back({"JPEG 2000 in three fragments",
                         Around({stream.substr(0, third), stream.substr(third, third), stream.substr(2 * third)},
                                kJpeg2000, [](Elements&) {})});
    }
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        const Image image = ReadDicom(Write("good.dcm", bytes), -1);
        EXPECT_EQ(image.width, kWidth);
        EXPECT_EQ(image.height, kHeight);
        EXPECT_EQ(image.samples, samples);
    }
}

// Fewer bits stored than a byte holds are refused only where GDCM's decoder
// cannot take them: uncompressed and JPEG 2000 data still read.
TEST_F(DicomGuardTest, FewBitsStoredInAByteStillReadWhereGdcmDecodesThem) {
    const std::vector<std::uint16_t> samples = Pattern(kWidth, kHeight, 5);
    const Elements plain = Radiograph(kWidth, kHeight, 5, samples, "MONOCHROME1", 8);
    std::vector<std::pair<std::string, std::string>> files = {{"uncompressed", Bytes(plain)}};
    const std::string source = Write("five.dcm", Bytes(plain));
    const std::string converted = Write("five-j2k.dcm", "");
    if (std::system(("gdcmconv --j2k '" + source + "' '" + converted + "'").c_str()) == 0)
        files.push_back({"JPEG 2000 lossless", ReadText(converted)});
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        const Image image = ReadDicom(Write("good.dcm", bytes), -1);
        EXPECT_EQ(image.bitDepth, 5);
        EXPECT_EQ(image.samples, samples);
    }
}

}  // namespace
}  // namespace quorvel::tool::test
