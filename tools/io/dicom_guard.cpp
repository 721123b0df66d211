// The DICOM guard: checks a file's structure, its image attributes and its
// code streams from the file's own bytes before GDCM reads it. GDCM as Debian
// builds it stops the whole process (a failed assertion, a heap overflow in a
// codec) on some malformed files instead of reporting an error, and decodes
// others to an image of whatever size the header claims, so whatever could
// lead it there is refused here with an InputError.
#include "io/dicom_guard.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gdcmMediaStorage.h>
#include <zlib.h>

#include "io/dicom_internal.h"
#include "io/image.h"

namespace quorvel::tool {
namespace dicom {

namespace {

struct Syntax {
    const char* uid;
    const char* name;
    bool encapsulated;
};

// The transfer syntaxes this build decodes, with the names errors use.
constexpr Syntax kSyntaxes[] = {
    {"1.2.840.10008.1.2", "implicit VR little endian", false},
    {"1.2.840.10008.1.2.1", "explicit VR little endian", false},
    {"1.2.840.10008.1.2.1.99", "deflated explicit VR little endian", false},
    {"1.2.840.10008.1.2.2", "explicit VR big endian", false},
    {"1.2.840.10008.1.2.5", "RLE lossless", true},
    {"1.2.840.10008.1.2.4.50", "JPEG baseline", true},
    {"1.2.840.10008.1.2.4.51", "JPEG extended", true},
    {"1.2.840.10008.1.2.4.57", "JPEG lossless", true},
    {"1.2.840.10008.1.2.4.70", "JPEG lossless SV1", true},
    {"1.2.840.10008.1.2.4.80", "JPEG-LS lossless", true},
    {"1.2.840.10008.1.2.4.81", "JPEG-LS near-lossless", true},
    {"1.2.840.10008.1.2.4.90", "JPEG 2000 lossless", true},
    {"1.2.840.10008.1.2.4.91", "JPEG 2000", true},
};

const Syntax* FindSyntax(const std::string& uid) {
    for (const Syntax& syntax : kSyntaxes)
        if (uid == syntax.uid) return &syntax;
    return nullptr;
}

}  // namespace

const char* TransferSyntaxName(const std::string& uid) {
    const Syntax* syntax = FindSyntax(uid);
    return syntax != nullptr ? syntax->name : nullptr;
}

}  // namespace dicom

namespace {

using dicom::FindSyntax;
using dicom::Syntax;

constexpr const char* kDeflated = "1.2.840.10008.1.2.1.99";
constexpr const char* kBigEndian = "1.2.840.10008.1.2.2";
constexpr std::uint32_t kUndefined = 0xFFFFFFFFu;

// Every value representation the standard defines; GDCM asserts on others.
bool IsValidVr(const std::uint8_t* p) {
    static const char* const kVRs[] = {"AE", "AS", "AT", "CS", "DA", "DS", "DT", "FL", "FD", "IS", "LO", "LT",
                                       "OB", "OD", "OF", "OL", "OW", "PN", "SH", "SL", "SQ", "SS", "ST", "TM",
                                       "UC", "UI", "UL", "UN", "UR", "US", "UT", "OV", "SV", "UV"};
    for (const char* vr : kVRs)
        if (p[0] == vr[0] && p[1] == vr[1]) return true;
    return false;
}

bool HasLongLength(const std::uint8_t* vr) {
    static const char* const kLong[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ", "SV", "UC", "UN", "UR", "UT", "UV"};
    for (const char* v : kLong)
        if (vr[0] == v[0] && vr[1] == v[1]) return true;
    return false;
}

std::uint32_t Number(const std::uint8_t* p, int size, bool bigEndian) {
    std::uint32_t value = 0;
    for (int i = 0; i < size; ++i) value |= std::uint32_t{p[bigEndian ? size - 1 - i : i]} << (8 * i);
    return value;
}

struct Broken {
    std::string reason;
};
[[noreturn]] void Fail(std::string reason) { throw Broken{std::move(reason)}; }
[[noreturn]] void Truncated() { Fail("truncated file (an element runs past its end)"); }
[[noreturn]] void Corrupt() { Fail("corrupt DICOM structure"); }

std::string Hex(std::uint32_t tag) {
    char text[16];
    std::snprintf(text, sizeof text, "(%04X,%04X)", tag >> 16, tag & 0xFFFF);
    return text;
}

[[noreturn]] void OutOfOrder(std::uint32_t tag) {
    Fail("corrupt DICOM structure (" + Hex(tag) + " repeats or is out of ascending order)");
}

// The bytes the guard walks: the file itself, or an inflated dataset.
class Source {
public:
    virtual ~Source() = default;
    virtual std::uint64_t Size() const = 0;
    // False when the bytes are not all there.
    virtual bool Read(std::uint64_t pos, std::uint8_t* out, std::size_t count) = 0;
};

class FileSource : public Source {
public:
    explicit FileSource(std::istream& in) : in_(in) {
        in_.clear();
        in_.seekg(0, std::ios::end);
        const std::streamoff end = in_.tellg();
        size_ = end < 0 ? 0 : static_cast<std::uint64_t>(end);
    }
    std::uint64_t Size() const override { return size_; }
    bool Read(std::uint64_t pos, std::uint8_t* out, std::size_t count) override {
        if (pos > size_ || count > size_ - pos) return false;
        in_.clear();
        in_.seekg(static_cast<std::streamoff>(pos));
        in_.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(count));
        return static_cast<std::size_t>(in_.gcount()) == count;
    }

private:
    std::istream& in_;
    std::uint64_t size_ = 0;
};

// A top-level attribute the guard reads: its VR as written ("" in implicit VR)
// and the first bytes of its value.
struct Attribute {
    std::string vr;
    std::uint64_t length = 0;
    std::vector<std::uint8_t> value;  // at most kKeptBytes
};
constexpr std::size_t kKeptBytes = 64;

bool IsKeptAttribute(std::uint32_t tag) {
    switch (tag) {
        case 0x00080010:  // Recognition Code (ACR-NEMA)
        case 0x00080016:  // SOP Class UID
        case 0x00280002:  // Samples per Pixel
        case 0x00280004:  // Photometric Interpretation
        case 0x00280008:  // Number of Frames
        case 0x00280010:  // Rows
        case 0x00280011:  // Columns
        case 0x00280100:  // Bits Allocated
        case 0x00280101:  // Bits Stored
        case 0x00280102:  // High Bit
        case 0x00280103:  // Pixel Representation
        case 0x7FE00008:  // Float Pixel Data
        case 0x7FE00009:  // Double Float Pixel Data
            return true;
        default:
            return false;
    }
}

struct Span {
    std::uint64_t pos = 0, length = 0;
};

// What the walk found.
struct Facts {
    bool hasMeta = false;
    std::string transferSyntax;
    std::string mediaStorageClass;  // (0002,0002)
    bool explicitVr = true, bigEndian = false;
    std::uint64_t datasetBytes = 0;
    std::map<std::uint32_t, Attribute> attributes;
    bool pixelData = false, encapsulated = false;
    Span native;
    std::vector<Span> fragments;  // the offset table first
};

// The expected VR of the file meta elements GDCM reads, "" for any valid one.
const char* MetaVr(std::uint16_t element) {
    switch (element) {
        case 0x0000:
            return "UL";
        case 0x0001:
        case 0x0102:
            return "OB";
        case 0x0002:
        case 0x0003:
        case 0x0010:
        case 0x0012:
        case 0x0100:
            return "UI";
        case 0x0013:
            return "SH";
        case 0x0016:
        case 0x0017:
        case 0x0018:
            return "AE";
        case 0x0026:
        case 0x0027:
        case 0x0028:
            return "UR";
        default:
            return "";
    }
}

// The attributes GDCM's image reader takes with typed access, which asserts
// when the VR written is not the one it expects: the image pixel attributes,
// spacing, position and orientation, rescale, lossy compression, LUTs, overlays (any 60xx
// group), the icon, the functional groups. At any depth, since GDCM reads some
// inside sequences (an icon, a functional group). UN, which GDCM reads as the
// dictionary says, passes.
const char* ExpectedVrs(std::uint32_t tag) {
    if ((tag >> 16) >= 0x6000 && (tag >> 16) <= 0x601E && (tag >> 16) % 2 == 0) tag = 0x60000000u | (tag & 0xFFFF);
    switch (tag) {
        case 0x00280002:
        case 0x00280006:
        case 0x00280010:
        case 0x00280011:
        case 0x00280100:
        case 0x00280101:
        case 0x00280102:
        case 0x00280103:
        case 0x60000010:
        case 0x60000011:
        case 0x60000100:
        case 0x60000102:
            return "US";
        case 0x00280106:
        case 0x00280107:
        case 0x00281101:
        case 0x00281102:
        case 0x00281103:
        case 0x00283002:
            return "US SS";
        case 0x60000050:
            return "SS";
        case 0x00280030:
        case 0x00181164:
        case 0x00182010:
        case 0x30020011:
        case 0x00180088:
        case 0x00180050:
        case 0x00200032:
        case 0x00200037:
        case 0x00281052:
        case 0x00281053:
        case 0x00181063:
            return "DS";
        case 0x00280008:
        case 0x00280034:
            return "IS";
        case 0x00280004:
        case 0x00282110:
            return "CS";
        case 0x00281054:
            return "LO";
        case 0x00280009:
            return "AT";
        case 0x00281201:
        case 0x00281202:
        case 0x00281203:
            return "OW";
        case 0x00283006:
            return "US OW";
        case 0x60003000:
        case 0x7FE00010:
            return "OB OW";
        case 0x00880200:
        case 0x52009229:
        case 0x52009230:
        case 0x00289110:
        case 0x00209113:
        case 0x00209116:
        case 0x00289145:
        case 0x00283000:
        case 0x00283010:
        case 0x00186011:
            return "SQ";
        default:
            return nullptr;
    }
}

void CheckReadVr(std::uint32_t tag, const std::string& vr) {
    const char* expected = ExpectedVrs(tag);
    if (expected == nullptr || vr == "UN") return;
    for (const char* p = expected; *p != '\0'; p += p[2] == ' ' ? 3 : 2)
        if (vr[0] == p[0] && vr[1] == p[1]) return;
    std::string list(expected);
    std::replace(list.begin(), list.end(), ' ', '/');
    Fail(Hex(tag) + " has VR " + vr + "; it must be " + list);
}

// A deflated dataset (raw deflate, as the transfer syntax defines it), read
// as it inflates: the guard walks it front to back, so only a small window of
// it is ever held. Its size comes from a first pass that inflates and counts.
class InflatedSource : public Source {
public:
    InflatedSource(Source& file, std::uint64_t start, std::uint64_t cap) : file_(file), start_(start) {
        Restart();
        std::vector<std::uint8_t> scratch(kChunk);
        for (;;) {
            const std::size_t got = Inflate(scratch.data(), scratch.size());
            if (got == 0) break;
            size_ += got;
            if (size_ > cap) {
                constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
                Fail("the deflated dataset inflates to more than " + std::to_string(cap / kMiB) +
                     " MiB, the memory limit (--max-memory)");
            }
        }
        Restart();
    }

    std::uint64_t Size() const override { return size_; }

    bool Read(std::uint64_t pos, std::uint8_t* out, std::size_t count) override {
        if (pos > size_ || count > size_ - pos) return false;
        if (pos < windowStart_) Restart();  // not expected: the walk goes forward
        // Drop what lies before pos, then inflate until the window holds the bytes.
        const std::uint64_t drop = std::min<std::uint64_t>(pos - windowStart_, window_.size());
        window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(drop));
        windowStart_ += drop;
        while (windowStart_ + window_.size() < pos + count) {
            if (windowStart_ + window_.size() < pos) {  // skip ahead without keeping
                std::vector<std::uint8_t> scratch(
                    static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, pos - windowStart_ - window_.size())));
                const std::size_t got = Inflate(scratch.data(), scratch.size());
                if (got == 0) return false;
                windowStart_ += window_.size() + got;
                window_.clear();
                continue;
            }
            const std::size_t before = window_.size();
            window_.resize(before + kChunk);
            const std::size_t got = Inflate(window_.data() + before, kChunk);
            window_.resize(before + got);
            if (got == 0) return false;
        }
        std::memcpy(out, window_.data() + (pos - windowStart_), count);
        return true;
    }

private:
    static constexpr std::size_t kChunk = std::size_t{1} << 16;

    // zlib's state, ended however the source ends (a constructor that throws included).
    struct Stream : z_stream {
        bool live = false;
        Stream() : z_stream{} {}
        ~Stream() { End(); }
        Stream(const Stream&) = delete;
        Stream& operator=(const Stream&) = delete;
        void End() {
            if (live) inflateEnd(this);
            live = false;
        }
    };

    void Restart() {
        stream_.End();
        static_cast<z_stream&>(stream_) = z_stream{};
        if (inflateInit2(&stream_, -MAX_WBITS) != Z_OK) Fail("cannot inflate the deflated dataset");
        stream_.live = true;
        ended_ = false;
        filePos_ = start_;
        window_.clear();
        windowStart_ = 0;
    }

    // Up to `room` more inflated bytes; 0 at the end of the stream.
    std::size_t Inflate(std::uint8_t* out, std::size_t room) {
        stream_.next_out = out;
        stream_.avail_out = static_cast<uInt>(room);
        while (!ended_ && stream_.avail_out == room) {
            if (stream_.avail_in == 0) {
                const std::size_t count =
                    static_cast<std::size_t>(std::min<std::uint64_t>(file_.Size() - filePos_, input_.size()));
                if (count == 0 || !file_.Read(filePos_, input_.data(), count)) Fail("truncated deflated dataset");
                filePos_ += count;
                stream_.next_in = input_.data();
                stream_.avail_in = static_cast<uInt>(count);
            }
            const int status = inflate(&stream_, Z_NO_FLUSH);
            if (status == Z_STREAM_END)
                ended_ = true;
            else if (status == Z_BUF_ERROR && stream_.avail_in == 0)
                continue;  // more input needed
            else if (status != Z_OK)
                Fail("corrupt deflated dataset");
        }
        return room - stream_.avail_out;
    }

    Source& file_;
    std::uint64_t start_ = 0, filePos_ = 0, size_ = 0;
    Stream stream_;
    bool ended_ = false;
    std::vector<std::uint8_t> input_ = std::vector<std::uint8_t>(kChunk);
    std::vector<std::uint8_t> window_;
    std::uint64_t windowStart_ = 0;
};

// Walks every element, item and fragment, checking that each lies inside the
// bytes and inside its parent, and keeps the top-level attributes the image
// checks need.
class Walker {
public:
    explicit Walker(Facts& facts) : facts_(facts) {}

    // The file meta group; returns where the dataset starts.
    std::uint64_t Meta(Source& source) {
        source_ = &source;
        std::uint8_t head[12];
        std::uint64_t pos = 0;
        if (source.Size() >= 132) {
            Bytes(128, head, 4);
            if (std::memcmp(head, "DICM", 4) == 0) pos = 132;
        }
        // Explicit VR little endian, group 0002, in ascending order (GDCM
        // keeps one of two equal tags, and which one decides the syntax).
        for (std::int64_t previous = -1;;) {
            if (pos == source.Size() && facts_.hasMeta) Fail("truncated file (nothing after the file meta header)");
            Bytes(pos, head, 8);
            if (Number(head, 2, false) != 0x0002) break;
            facts_.hasMeta = true;
            const std::uint16_t element = static_cast<std::uint16_t>(Number(head + 2, 2, false));
            if (element <= previous) OutOfOrder(0x00020000u | element);
            previous = element;
            if (!IsValidVr(head + 4))
                Fail("corrupt file meta header: " + Hex(0x00020000u | element) + " has no valid value representation");
            const char* expected = MetaVr(element);
            if (*expected != '\0' && (head[4] != expected[0] || head[5] != expected[1]))
                Fail("corrupt file meta header: " + Hex(0x00020000u | element) + " has VR " +
                     std::string(reinterpret_cast<const char*>(head + 4), 2) + " instead of " + expected);
            const bool longLength = HasLongLength(head + 4);
            if (longLength) Bytes(pos, head, 12);
            const std::uint64_t length = longLength ? Number(head + 8, 4, false) : Number(head + 6, 2, false);
            const std::uint64_t start = pos + (longLength ? 12 : 8);
            if (length == kUndefined || start + length > source.Size()) Truncated();
            if (element == 0x0010 || element == 0x0002) {
                std::string uid(static_cast<std::size_t>(std::min<std::uint64_t>(length, 64)), '\0');
                Bytes(start, reinterpret_cast<std::uint8_t*>(uid.data()), uid.size());
                std::string& kept = element == 0x0010 ? facts_.transferSyntax : facts_.mediaStorageClass;
                kept = uid.c_str();
                while (!kept.empty() && kept.back() == ' ') kept.pop_back();
            }
            pos = start + length;
        }
        return pos;
    }

    // The dataset from pos to the end of `source`.
    void Top(Source& source, std::uint64_t pos, bool bigEndian) {
        source_ = &source;
        std::uint8_t head[8];
        // The first element shows the encoding, whatever the header says.
        Bytes(pos, head, 8);
        facts_.explicitVr = IsValidVr(head + 4);
        facts_.bigEndian = bigEndian;
        facts_.datasetBytes = source.Size() - pos;
        DataSet(pos, source.Size(), facts_.explicitVr, bigEndian, false, 0);
    }

private:
    static constexpr int kMaxDepth = 32;

    void Bytes(std::uint64_t pos, std::uint8_t* out, std::size_t count) {
        if (!source_->Read(pos, out, count)) Truncated();
    }

    // A dataset from pos up to end, or to its item delimiter when inItem.
    std::uint64_t DataSet(std::uint64_t pos, std::uint64_t end, bool explicitVr, bool bigEndian, bool inItem,
                          int depth) {
        if (depth > kMaxDepth) Corrupt();
        const bool top = depth == 0;
        std::uint8_t head[12];
        std::int64_t previous = -1;
        while (pos < end) {
            if (pos + 8 > end) Truncated();
            Bytes(pos, head, 8);
            const std::uint32_t group = Number(head, 2, bigEndian), element = Number(head + 2, 2, bigEndian);
            const std::uint32_t tag = group << 16 | element;
            if (group == 0xFFFE) {
                if (inItem && element == 0xE00D) return pos + 8;
                Corrupt();
            }
            // GDCM reads the file meta group by its length and may take in what
            // the guard saw as the dataset's first elements; its writers then
            // make the outputs' file meta header of both.
            if (top && group == 0x0002)
                Fail("corrupt file meta header: " + Hex(tag) + " after an element of another group");
            // GDCM keeps one of two equal tags; the guard must see the same dataset.
            if (std::int64_t{tag} <= previous) OutOfOrder(tag);
            previous = tag;
            std::uint64_t start = pos + 8, length = 0;
            std::string vr;
            bool sequence = false, sequenceExplicit = explicitVr;
            if (explicitVr) {
                if (!IsValidVr(head + 4)) Corrupt();
                vr.assign(reinterpret_cast<const char*>(head + 4), 2);
                if (HasLongLength(head + 4)) {
                    Bytes(pos, head, 12);
                    length = Number(head + 8, 4, bigEndian);
                    start = pos + 12;
                } else {
                    length = Number(head + 6, 2, bigEndian);
                }
                sequence = vr == "SQ";
                if (vr == "UN" && length == kUndefined) {
                    sequence = true;  // an unknown sequence, encoded implicit little endian
                    sequenceExplicit = false;
                }
            } else {
                length = Number(head + 4, 4, bigEndian);
            }
            if (explicitVr) CheckReadVr(tag, vr);
            const bool pixelData = top && tag == 0x7FE00010;
            if (pixelData) facts_.pixelData = true;
            if (length == kUndefined) {
                // Only sequences and encapsulated Pixel Data may be of undefined
                // length; GDCM asserts on any other VR written so.
                if (explicitVr && tag != 0x7FE00010 && vr != "SQ" && vr != "UN")
                    Fail("corrupt DICOM structure (" + Hex(tag) + " of VR " + vr + " has an undefined length)");
                if (tag == 0x7FE00010) {
                    if (pixelData) facts_.encapsulated = true;
                    pos = Fragments(start, end, bigEndian, pixelData);
                } else {
                    pos = Sequence(start, end, true, sequenceExplicit, bigEndian, depth + 1);
                }
            } else {
                if (start + length > end) Truncated();
                if (sequence) Sequence(start, start + length, false, sequenceExplicit, bigEndian, depth + 1);
                if (pixelData) facts_.native = Span{start, length};
                if (top && IsKeptAttribute(tag)) {
                    Attribute& attribute = facts_.attributes[tag];
                    attribute.vr = vr;
                    attribute.length = length;
                    attribute.value.resize(static_cast<std::size_t>(std::min<std::uint64_t>(length, kKeptBytes)));
                    Bytes(start, attribute.value.data(), attribute.value.size());
                }
                pos = start + length;
            }
        }
        if (pos != end || inItem) Truncated();
        return pos;
    }

    std::uint64_t Sequence(std::uint64_t pos, std::uint64_t end, bool undefined, bool explicitVr, bool bigEndian,
                           int depth) {
        std::uint8_t head[8];
        while (undefined || pos < end) {
            if (pos + 8 > end) Truncated();
            Bytes(pos, head, 8);
            const std::uint32_t group = Number(head, 2, bigEndian), element = Number(head + 2, 2, bigEndian);
            const std::uint64_t length = Number(head + 4, 4, bigEndian);
            if (group != 0xFFFE) Corrupt();
            if (element == 0xE0DD && undefined) return pos + 8;
            if (element != 0xE000) Corrupt();
            if (length == kUndefined) {
                pos = DataSet(pos + 8, end, explicitVr, bigEndian, true, depth);
            } else {
                if (pos + 8 + length > end) Truncated();
                DataSet(pos + 8, pos + 8 + length, explicitVr, bigEndian, false, depth);
                pos += 8 + length;
            }
        }
        if (pos != end) Corrupt();
        return pos;
    }

    // Encapsulated pixel data: defined-length items up to a sequence delimiter.
    std::uint64_t Fragments(std::uint64_t pos, std::uint64_t end, bool bigEndian, bool keep) {
        std::uint8_t head[8];
        for (;;) {
            if (pos + 8 > end) Truncated();
            Bytes(pos, head, 8);
            const std::uint32_t group = Number(head, 2, bigEndian), element = Number(head + 2, 2, bigEndian);
            const std::uint64_t length = Number(head + 4, 4, bigEndian);
            if (group != 0xFFFE || (element != 0xE000 && element != 0xE0DD) || length == kUndefined) Corrupt();
            if (element == 0xE0DD) {
                // GDCM reads this delimiter's value as if it were a fragment,
                // allocating whatever its length says; the other delimiters'
                // lengths it ignores.
                if (length != 0) Fail("corrupt DICOM structure (the Pixel Data's sequence delimiter has a length)");
                return pos + 8;
            }
            if (pos + 8 + length > end) Truncated();
            if (keep) facts_.fragments.push_back(Span{pos + 8, length});
            pos += 8 + length;
        }
    }

    Facts& facts_;
    Source* source_ = nullptr;
};

// ---- The image attributes.

class Attributes {
public:
    Attributes(const Facts& facts) : facts_(facts) {}

    bool Has(std::uint32_t tag) const { return facts_.attributes.count(tag) != 0; }

    // A US value: one value of two bytes (the walk has checked the VR). GDCM
    // asserts on any other form.
    std::uint16_t US(std::uint32_t tag, const char* name) const {
        const Attribute& a = facts_.attributes.at(tag);
        if (a.length != 2) Fail(std::string(name) + " " + Hex(tag) + " is not one 16-bit value");
        return static_cast<std::uint16_t>(Number(a.value.data(), 2, facts_.bigEndian));
    }

    std::uint16_t RequiredUS(std::uint32_t tag, const char* name) const {
        if (!Has(tag)) Fail(std::string("the image lacks ") + name + " " + Hex(tag));
        return US(tag, name);
    }

    // A text value without its padding.
    std::string Text(std::uint32_t tag) const {
        const auto it = facts_.attributes.find(tag);
        if (it == facts_.attributes.end()) return {};
        std::string s(it->second.value.begin(), it->second.value.end());
        while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
        s.erase(0, s.find_first_not_of(' '));
        return s;
    }

private:
    const Facts& facts_;
};

std::string Printable(std::string s) {
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '?';
    return s;
}

// ---- Code streams. Each frame's stream is read across its fragments.

class Stream {
public:
    Stream(Source& source, std::vector<Span> fragments) : source_(source), fragments_(std::move(fragments)) {
        for (const Span& f : fragments_) size_ += f.length;
    }
    std::uint64_t Size() const { return size_; }
    // False past the end.
    bool Read(std::uint64_t offset, std::uint8_t* out, std::size_t count) const {
        if (offset > size_ || count > size_ - offset) return false;
        for (const Span& f : fragments_) {
            if (count == 0) break;
            if (offset >= f.length) {
                offset -= f.length;
                continue;
            }
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, f.length - offset));
            if (!source_.Read(f.pos + offset, out, n)) return false;
            out += n;
            count -= n;
            offset = 0;
        }
        return count == 0;
    }
    std::uint32_t Big(std::uint64_t offset, int size, const char* what) const {
        std::uint8_t bytes[8];
        if (!Read(offset, bytes, static_cast<std::size_t>(size))) Fail(std::string("truncated ") + what);
        return Number(bytes, size, true);
    }

private:
    Source& source_;
    std::vector<Span> fragments_;
    std::uint64_t size_ = 0;
};

// What a frame's code stream says about itself.
struct StreamShape {
    std::uint64_t width = 0, height = 0;
    unsigned components = 0;
    unsigned precision = 0;
};

std::string ShapeMismatch(const char* what, const StreamShape& s, const DicomImageInfo& info) {
    return std::string("the ") + what + " is " + std::to_string(s.width) + " x " + std::to_string(s.height) + " with " +
           std::to_string(s.components) + (s.components == 1 ? " component" : " components") + " of " +
           std::to_string(s.precision) + " bits, but Rows, Columns, Samples per Pixel and Bits Allocated say " +
           std::to_string(info.width) + " x " + std::to_string(info.height) + ", 1 sample of at most " +
           std::to_string(info.bitsAllocated) + " bits";
}

// Whether every marker segment from `pos` on, in and after entropy-coded data,
// lies inside the stream, up to EOI or the stream's end. In coded data FF is
// followed by 00 (a stuffed byte), by FF (fill) or by a restart marker.
bool MarkerSegmentsInside(const Stream& s, std::uint64_t pos) {
    std::vector<std::uint8_t> chunk;
    std::uint64_t chunkStart = 0;
    const auto at = [&](std::uint64_t offset) {
        if (offset < chunkStart || offset >= chunkStart + chunk.size()) {
            chunkStart = offset;
            chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(std::uint64_t{1} << 16, s.Size() - offset)));
            if (!s.Read(offset, chunk.data(), chunk.size())) Fail("truncated JPEG stream");
        }
        return chunk[static_cast<std::size_t>(offset - chunkStart)];
    };
    while (pos + 1 < s.Size()) {
        if (at(pos) != 0xFF) {
            ++pos;
            continue;
        }
        const std::uint8_t next = at(pos + 1);
        if (next == 0xFF) {
            ++pos;
        } else if (next == 0x00 || next == 0x01 || (next >= 0xD0 && next <= 0xD7)) {
            pos += 2;
        } else if (next == 0xD9) {
            return true;  // EOI
        } else {
            if (pos + 4 > s.Size()) return false;
            const std::uint32_t length = std::uint32_t{at(pos + 2)} << 8 | at(pos + 3);
            if (length < 2 || length > s.Size() - pos - 2) return false;
            pos += 2 + length;
        }
    }
    return true;
}

// The frame header of a JPEG or JPEG-LS stream, read through the markers up to
// the first scan. GDCM's JPEG codec asserts on any warning of libjpeg while it
// reads the header (bytes between markers, a JFIF version other than 1, the
// stream ending before the scan), so all of that is refused here, as is a
// process the transfer syntax does not name.
StreamShape JpegShape(const Stream& s, const std::string& ts) {
    const bool jpegLs = ts == "1.2.840.10008.1.2.4.80" || ts == "1.2.840.10008.1.2.4.81";
    const char* what = jpegLs ? "JPEG-LS stream" : "JPEG stream";
    const auto corrupt = [&](const char* why) { Fail(std::string("corrupt ") + what + " (" + why + ")"); };
    if (s.Big(0, 2, what) != 0xFFD8) Fail(std::string("the ") + what + " does not start with SOI");
    // The frame header each syntax allows: SOF55; SOF0; SOF0 or SOF1; SOF3.
    const auto allowed = [&](std::uint32_t marker) {
        if (jpegLs) return marker == 0xF7;
        if (ts == "1.2.840.10008.1.2.4.50") return marker == 0xC0;
        if (ts == "1.2.840.10008.1.2.4.51") return marker == 0xC0 || marker == 0xC1;
        return marker == 0xC3;
    };
    StreamShape shape;
    bool haveFrame = false;
    for (std::uint64_t pos = 2;;) {
        std::uint32_t marker = s.Big(pos, 1, what);
        if (marker != 0xFF) corrupt("bytes between markers");
        do marker = s.Big(++pos, 1, what);
        while (marker == 0xFF);  // fill bytes
        ++pos;
        if (marker == 0x00 || marker == 0xD8 || marker == 0xD9) corrupt("no scan");
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
        const std::uint32_t length = s.Big(pos, 2, what);
        if (length < 2 || pos + length > s.Size()) corrupt("a marker segment runs past the stream");
        const bool sof =
            marker == 0xF7 || (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC);
        if (sof) {
            if (!allowed(marker)) {
                char name[8];
                std::snprintf(name, sizeof name, "%u", marker == 0xF7 ? 55u : marker - 0xC0);
                Fail(std::string("the ") + what + " is of frame type SOF" + name +
                     ", which its transfer syntax does not allow");
            }
            if (haveFrame || length < 8) corrupt("frame header");
            haveFrame = true;
            shape.precision = s.Big(pos + 2, 1, what);
            shape.height = s.Big(pos + 3, 2, what);
            shape.width = s.Big(pos + 5, 2, what);
            shape.components = s.Big(pos + 7, 1, what);
        }
        if (marker == 0xE0 && length >= 8) {
            std::uint8_t id[6];
            if (s.Read(pos + 2, id, sizeof id) && std::memcmp(id, "JFIF\0", 5) == 0 && id[5] != 1)
                corrupt("JFIF version other than 1");
        }
        if (marker == 0xDA) {
            if (!haveFrame) corrupt("a scan before the frame header");
            // libjpeg reads the markers after the scan as it finishes, and
            // GDCM's source skips a segment that runs past the stream for ever
            // (CharLS, which reads JPEG-LS, codes its data otherwise).
            if (!jpegLs && !MarkerSegmentsInside(s, pos + length))
                corrupt("a marker segment after the scan runs past the stream");
            return shape;
        }
        pos += length;
    }
}

// Where the code stream starts, bare or in the JP2 file format, and where it
// ends: the end of its box (0 is to the end) or of the stream.
struct CodeStreamSpan {
    std::uint64_t start = 0, end = 0;
};

CodeStreamSpan Jpeg2000CodeStream(const Stream& s) {
    const char* what = "JPEG 2000 stream";
    CodeStreamSpan span{0, s.Size()};
    if (s.Big(0, 4, what) == 0x0000000C && s.Big(4, 4, what) == 0x6A502020) {
        // Boxes up to the contiguous code stream box, 'jp2c'.
        for (std::uint64_t pos = 0;;) {
            std::uint64_t length = s.Big(pos, 4, what);
            const std::uint32_t type = s.Big(pos + 4, 4, what);
            std::uint64_t header = 8;
            if (length == 1) {
                length = std::uint64_t{s.Big(pos + 8, 4, what)} << 32 | s.Big(pos + 12, 4, what);
                header = 16;
            }
            if (type == 0x6A703263) {
                span.start = pos + header;
                if (length != 0) {
                    if (length < header || length > s.Size() - pos)
                        Fail("corrupt JPEG 2000 file format (the code stream box runs past its data)");
                    span.end = pos + length;
                }
                return span;
            }
            if (length < header) Fail("corrupt JPEG 2000 file format (no code stream box)");
            pos += length;
        }
    }
    return span;
}

// GDCM reads a JPEG 2000 code stream's markers itself, without bounds, to see
// whether it is reversible: from SOC through each segment's length to the
// first tile's SOD, or to a COD of the irreversible transform, reading the
// COD's tenth byte. It does so on the first fragment of the pixel data, so
// that walk must end inside the frame's first fragment; a stream without SOD
// would have it read its coded data as lengths and run out of its buffer.
void CheckJpeg2000Markers(const Stream& first) {
    const char* what = "JPEG 2000 stream";
    const CodeStreamSpan span = Jpeg2000CodeStream(first);
    const auto corrupt = [](const char* why) { Fail(std::string("corrupt JPEG 2000 stream (") + why + ")"); };
    for (std::uint64_t pos = span.start;;) {
        if (pos + 2 > span.end) corrupt("no SOD in its first fragment");
        const std::uint32_t marker = first.Big(pos, 2, what);
        pos += 2;
        if (marker >> 8 != 0xFF) corrupt("bytes that are no marker before the first tile's data");
        if (marker == 0xFF93) return;  // SOD
        // The markers without a length: reserved, SOC, EPH and EOC.
        if ((marker >= 0xFF30 && marker <= 0xFF3F) || marker == 0xFF4F || marker == 0xFF92 || marker == 0xFFD9)
            continue;
        if (pos + 2 > span.end) corrupt("no SOD in its first fragment");
        const std::uint32_t length = first.Big(pos, 2, what);
        if (length < 2 || length > span.end - pos) corrupt("a marker segment runs past its first fragment");
        if (marker == 0xFF52) {  // COD
            if (length < 12) corrupt("COD marker");
            if (first.Big(pos + 11, 1, what) == 0) return;  // irreversible: GDCM stops here
        }
        pos += length;
    }
}

// The SIZ marker of a JPEG 2000 code stream, bare or in the JP2 file format.
StreamShape Jpeg2000Shape(const Stream& s) {
    const char* what = "JPEG 2000 stream";
    const std::uint64_t pos = Jpeg2000CodeStream(s).start;
    if (s.Big(pos, 2, what) != 0xFF4F || s.Big(pos + 2, 2, what) != 0xFF51)
        Fail("the JPEG 2000 stream does not start with SOC and SIZ");
    const std::uint64_t siz = pos + 4;
    const std::uint32_t length = s.Big(siz, 2, what);
    const std::uint32_t xsiz = s.Big(siz + 4, 4, what), ysiz = s.Big(siz + 8, 4, what);
    const std::uint32_t xosiz = s.Big(siz + 12, 4, what), yosiz = s.Big(siz + 16, 4, what);
    const std::uint32_t csiz = s.Big(siz + 36, 2, what);
    if (xosiz >= xsiz || yosiz >= ysiz || csiz == 0 || length != 38 + 3 * csiz) Fail("corrupt JPEG 2000 SIZ marker");
    StreamShape shape;
    shape.width = xsiz - xosiz;
    shape.height = ysiz - yosiz;
    shape.components = csiz;
    for (std::uint32_t c = 0; c < csiz; ++c) {
        const std::uint64_t at = siz + 38 + 3 * std::uint64_t{c};
        const unsigned precision = (s.Big(at, 1, what) & 0x7F) + 1;
        // A subsampled component has another size than the image.
        if (s.Big(at + 1, 1, what) != 1 || s.Big(at + 2, 1, what) != 1)
            Fail("the JPEG 2000 stream has a subsampled component");
        shape.precision = std::max(shape.precision, precision);
    }
    return shape;
}

// The RLE header: as many segments as bytes per pixel, each within the frame,
// each able to hold its Rows x Columns bytes (a two-byte run gives at most 128).
void CheckRle(const Stream& s, const DicomImageInfo& info) {
    const char* what = "RLE header";
    std::uint8_t header[64];
    if (!s.Read(0, header, sizeof header)) Fail("truncated RLE header");
    const std::uint32_t segments = Number(header, 4, false);
    const std::uint32_t expected = static_cast<std::uint32_t>(info.bitsAllocated / 8);
    if (segments != expected)
        Fail("the RLE header has " + std::to_string(segments) +
             " segments, but Samples per Pixel and Bits Allocated need " + std::to_string(expected));
    const std::uint64_t pixels = std::uint64_t(info.width) * std::uint64_t(info.height);
    for (std::uint32_t i = 0; i < segments; ++i) {
        const std::uint64_t start = Number(header + 4 + 4 * i, 4, false);
        const std::uint64_t end = i + 1 < segments ? Number(header + 8 + 4 * i, 4, false) : s.Size();
        if ((i == 0 && start != 64) || start >= end || end > s.Size()) Fail(std::string("corrupt ") + what);
        if (pixels > 64 * (end - start))
            Fail("the RLE segments are too short for Rows x Columns (" + std::to_string(info.width) + " x " +
                 std::to_string(info.height) + ")");
    }
}

// The fragments of each frame: a frame starts at a fragment that starts a code
// stream (the codecs' start markers cannot occur inside their coded data), or
// for RLE, where every frame is one fragment, at each fragment.
std::vector<std::vector<Span>> SplitFrames(Source& source, const Facts& facts, const std::string& ts,
                                           std::uint64_t frames) {
    std::vector<std::vector<Span>> split;
    const bool rle = ts == "1.2.840.10008.1.2.5";
    const bool jpeg2000 = ts.rfind("1.2.840.10008.1.2.4.9", 0) == 0;
    for (std::size_t i = 1; i < facts.fragments.size(); ++i) {
        const Span& f = facts.fragments[i];
        bool starts = rle;
        if (!rle) {
            std::uint8_t head[8] = {};
            const bool whole = f.length >= 8 && source.Read(f.pos, head, 8);
            if (jpeg2000)
                starts = whole && ((head[0] == 0xFF && head[1] == 0x4F && head[2] == 0xFF && head[3] == 0x51) ||
                                   std::memcmp(head, "\0\0\0\x0CjP  ", 8) == 0);
            else
                starts = f.length >= 2 && source.Read(f.pos, head, 2) && head[0] == 0xFF && head[1] == 0xD8;
        }
        if (starts) split.emplace_back();
        if (split.empty()) Fail("the first pixel data fragment does not start a code stream");
        split.back().push_back(f);
    }
    if (split.size() != frames)
        Fail("the pixel data holds " + std::to_string(split.size()) + (split.size() == 1 ? " frame" : " frames") +
             ", but Number of Frames says " + std::to_string(frames));
    return split;
}

void CheckCodeStreams(Source& source, const Facts& facts, const DicomImageInfo& info) {
    const std::string& ts = facts.transferSyntax;
    for (const std::vector<Span>& frame : SplitFrames(source, facts, ts, info.frames)) {
        const Stream stream(source, frame);
        if (ts == "1.2.840.10008.1.2.5") {
            CheckRle(stream, info);
            continue;
        }
        const bool jpegLs = ts == "1.2.840.10008.1.2.4.80" || ts == "1.2.840.10008.1.2.4.81";
        const bool jpeg2000 = ts == "1.2.840.10008.1.2.4.90" || ts == "1.2.840.10008.1.2.4.91";
        const StreamShape shape = jpeg2000 ? Jpeg2000Shape(stream) : JpegShape(stream, ts);
        const char* what = jpeg2000 ? "JPEG 2000 code stream" : jpegLs ? "JPEG-LS frame" : "JPEG frame";
        if (shape.width != std::uint64_t(info.width) || shape.height != std::uint64_t(info.height) ||
            shape.components != 1 || shape.precision < 1 || shape.precision > unsigned(info.bitsAllocated))
            Fail(ShapeMismatch(what, shape, info));
        if (jpeg2000) CheckJpeg2000Markers(Stream(source, {frame.front()}));
        // The densest coding a JPEG process allows: a lossless one spends at
        // least a bit on each sample, a DCT one two bits on each block of 64.
        if (!jpegLs && !jpeg2000) {
            const bool lossless = ts == "1.2.840.10008.1.2.4.57" || ts == "1.2.840.10008.1.2.4.70";
            // GDCM's JPEG codec asserts on a DCT frame of another precision.
            if (!lossless && shape.precision != 8 && shape.precision != 12 && shape.precision != 16)
                Fail("the JPEG frame has a sample precision of " + std::to_string(shape.precision) +
                     " bits; a DCT frame is decoded only of 8, 12 or 16");
            const std::uint64_t perByte = lossless ? 8 : 256;
            if (std::uint64_t(info.width) * std::uint64_t(info.height) > perByte * stream.Size())
                Fail("the JPEG stream is too short for Rows x Columns (" + std::to_string(info.width) + " x " +
                     std::to_string(info.height) + ")");
        }
    }
}

// ---- The checks, in the order their messages are most useful.

DicomImageInfo CheckImage(Source& source, const Facts& facts, const DicomLimits& limits) {
    const Attributes a(facts);
    const std::string& ts = facts.transferSyntax;
    if (a.Has(0x00080010))
        Fail("an ACR-NEMA file (Recognition Code " + Printable(a.Text(0x00080010)) + "); only DICOM files are read");
    if (!facts.hasMeta && !a.Has(0x00080016))
        Fail("neither a file meta header nor a SOP Class UID: an ACR-NEMA file, which is not read");
    // GDCM's image reader asserts on a class it knows as no image, whether the
    // file meta header or the dataset names it; it reads a UID up to a space.
    for (const std::string& text : {facts.mediaStorageClass, a.Text(0x00080016)}) {
        const std::string uid = text.substr(0, text.find(' '));
        const gdcm::MediaStorage::MSType type = gdcm::MediaStorage::GetMSType(uid.c_str());
        if (!uid.empty() && type != gdcm::MediaStorage::MS_END && !gdcm::MediaStorage::IsImage(type))
            Fail("not an image: SOP Class " + Printable(uid) + " holds no image");
    }
    if (a.Has(0x7FE00008) || a.Has(0x7FE00009)) Fail("floating-point pixel data is not supported");
    if (!facts.pixelData) Fail("the DICOM file holds no image (no Pixel Data)");
    const Syntax* syntax = ts.empty() ? nullptr : FindSyntax(ts);
    if (!ts.empty() && syntax == nullptr)
        Fail("transfer syntax " + Printable(ts) + " is not decoded by any installed codec");
    const bool encapsulatedSyntax = syntax != nullptr && syntax->encapsulated;
    if (facts.encapsulated != encapsulatedSyntax)
        Fail(std::string("the transfer syntax (") + (syntax != nullptr ? syntax->name : "none, so uncompressed") +
             ") says " + (encapsulatedSyntax ? "compressed" : "uncompressed") + " pixel data, but the Pixel Data is " +
             (facts.encapsulated ? "encapsulated" : "not encapsulated"));
    if (facts.encapsulated && facts.fragments.size() < 2) Fail("the encapsulated Pixel Data holds no fragment");

    DicomImageInfo info;
    const int samples = a.Has(0x00280002) ? a.US(0x00280002, "Samples per Pixel") : 1;
    if (samples != 1)
        Fail("colour image (" + std::to_string(samples) + " samples per pixel); only greyscale images are supported");
    if (!a.Has(0x00280004) || a.Text(0x00280004).empty())
        Fail("the image has no Photometric Interpretation (0028,0004)");
    info.photometric = a.Text(0x00280004);
    if (info.photometric != "MONOCHROME1" && info.photometric != "MONOCHROME2")
        Fail("colour image (Photometric Interpretation " + Printable(info.photometric) +
             "); only MONOCHROME1 and MONOCHROME2 are supported");
    const std::uint16_t rows = a.RequiredUS(0x00280010, "Rows");
    const std::uint16_t columns = a.RequiredUS(0x00280011, "Columns");
    info.bitsAllocated = a.RequiredUS(0x00280100, "Bits Allocated");
    info.bitsStored = a.Has(0x00280101) ? a.US(0x00280101, "Bits Stored") : info.bitsAllocated;
    info.highBit = a.Has(0x00280102) ? a.US(0x00280102, "High Bit") : info.bitsStored - 1;
    const int representation = a.Has(0x00280103) ? a.US(0x00280103, "Pixel Representation") : 0;
    if (representation > 1) Fail("Pixel Representation " + std::to_string(representation) + " is neither 0 nor 1");
    info.isSigned = representation == 1;
    if (info.bitsAllocated > 16 || info.bitsStored > 16)
        Fail(std::to_string(info.bitsStored) + " bits stored in " + std::to_string(info.bitsAllocated) +
             " allocated; at most 16 bits are supported");
    if (info.bitsAllocated != 8 && info.bitsAllocated != 16)
        Fail(std::to_string(info.bitsAllocated) + " bits allocated per sample are not supported");
    if (info.bitsStored < 1 || info.highBit < info.bitsStored - 1 || info.highBit >= info.bitsAllocated)
        Fail("inconsistent Bits Stored (" + std::to_string(info.bitsStored) + ") and High Bit (" +
             std::to_string(info.highBit) + ")");
    // GDCM's RLE and JPEG decoders assert that a byte per sample is all
    // stored: they clear unused high bits of 16-bit samples only.
    const bool rleOrJpeg = ts == "1.2.840.10008.1.2.5" || ts == "1.2.840.10008.1.2.4.50" ||
                           ts == "1.2.840.10008.1.2.4.51" || ts == "1.2.840.10008.1.2.4.57" ||
                           ts == "1.2.840.10008.1.2.4.70";
    if (rleOrJpeg && info.bitsAllocated == 8 && info.bitsStored != 8)
        Fail(std::to_string(info.bitsStored) + " bits stored in 8 allocated are not supported in " + syntax->name +
             " pixel data (only in uncompressed, JPEG-LS and JPEG 2000)");
    if (a.Has(0x00280008)) {
        const std::string text = a.Text(0x00280008);
        if (!text.empty()) {
            if (text.size() > 12 || text.find_first_not_of("+0123456789") != std::string::npos ||
                text.find_first_of("0123456789") == std::string::npos || text.find('+', 1) != std::string::npos ||
                std::stoull(text) < 1)
                Fail("Number of Frames (0028,0008) is not a positive number: " + Printable(text));
            info.frames = std::stoull(text);
        }
    }

    const std::uint64_t width = columns, height = rows;
    if (width == 0 || height == 0) Fail("the image has no pixels");
    if (width * height >= (std::uint64_t{1} << 31))
        Fail("image too large (" + std::to_string(width) + " x " + std::to_string(height) +
             "; at most 65535 per side and under 2^31 samples)");
    info.width = columns;
    info.height = rows;
    info.encapsulated = facts.encapsulated;
    const std::uint64_t pixels = width * height;
    if (pixels > limits.maxPixels)
        Fail("image of " + std::to_string(width) + " x " + std::to_string(height) + " = " + std::to_string(pixels) +
             " pixels exceeds the limit of " + std::to_string(limits.maxPixels) + " (--max-pixels)");
    const std::uint64_t bytesPerSample = static_cast<std::uint64_t>(info.bitsAllocated) / 8;
    // Frames are at most 2^40 (12 digits): no product here overflows.
    const std::uint64_t allFrames = pixels * info.frames * bytesPerSample;
    if (!facts.encapsulated && facts.native.length < allFrames)
        Fail("the pixel data is shorter than Rows x Columns x frames (truncated file)");
    if (facts.encapsulated) CheckCodeStreams(source, facts, info);
    // GDCM holds the dataset and decodes every frame of compressed data; the
    // tool keeps one frame's words and its samples.
    const std::uint64_t peak = facts.datasetBytes + (facts.encapsulated ? allFrames : 0) + 4 * pixels;
    if (peak > limits.maxMemory) {
        constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
        Fail("decoding the image (" + std::to_string(width) + " x " + std::to_string(height) +
             (info.frames > 1 ? ", " + std::to_string(info.frames) + " frames" : std::string()) + ") needs about " +
             std::to_string((peak + kMiB - 1) / kMiB) + " MiB, more than the limit of " +
             std::to_string(limits.maxMemory / kMiB) + " MiB (--max-memory)");
    }
    return info;
}

}  // namespace

bool LooksLikeDicom(const std::uint8_t* head, std::size_t size) {
    if (size >= 132 && std::memcmp(head + 128, "DICM", 4) == 0) return true;
    if (size < 8) return false;
    const unsigned group = head[0] | (head[1] << 8);
    if (group != 0x0002 && group != 0x0008) return false;
    if (IsValidVr(head + 4)) return true;
    const std::uint32_t length =
        head[4] | (head[5] << 8) | (head[6] << 16) | (static_cast<std::uint32_t>(head[7]) << 24);
    return length == 0xFFFFFFFFu || length < 0x10000u;
}

DicomImageInfo CheckDicomFile(const std::string& path, const DicomLimits& limits) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw InputError("cannot open the file");
    std::uint8_t head[132] = {};
    in.read(reinterpret_cast<char*>(head), sizeof head);
    if (!LooksLikeDicom(head, static_cast<std::size_t>(in.gcount()))) throw InputError("not a DICOM file");
    try {
        FileSource file(in);
        Facts facts;
        Walker walker(facts);
        const std::uint64_t start = walker.Meta(file);
        if (facts.transferSyntax != kDeflated) {
            walker.Top(file, start, facts.transferSyntax == kBigEndian);
            return CheckImage(file, facts, limits);
        }
        InflatedSource inflated(file, start, limits.maxMemory);
        if (inflated.Size() == 0) Fail("the deflated dataset is empty");
        walker.Top(inflated, 0, false);
        return CheckImage(inflated, facts, limits);
    } catch (const Broken& broken) {
        throw InputError(broken.reason);
    }
}

}  // namespace quorvel::tool
