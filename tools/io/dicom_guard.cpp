// The DICOM guard: checks a file's structure before GDCM reads it. GDCM as
// Debian builds it stops the whole process (a failed assertion, a division by
// zero) on some malformed files instead of reporting an error, so whatever could
// lead it there is refused here, from the file's own bytes, with an InputError.
#include "io/dicom_guard.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>

#include "io/dicom_internal.h"
#include "io/image.h"

namespace quorvel::tool {
namespace dicom {

// The transfer syntaxes this build decodes, with the names errors use.
const char* TransferSyntaxName(const std::string& uid) {
    static const std::pair<const char*, const char*> kNames[] = {
        {"1.2.840.10008.1.2", "implicit VR little endian"},
        {"1.2.840.10008.1.2.1", "explicit VR little endian"},
        {"1.2.840.10008.1.2.1.99", "deflated explicit VR little endian"},
        {"1.2.840.10008.1.2.2", "explicit VR big endian"},
        {"1.2.840.10008.1.2.5", "RLE lossless"},
        {"1.2.840.10008.1.2.4.50", "JPEG baseline"},
        {"1.2.840.10008.1.2.4.51", "JPEG extended"},
        {"1.2.840.10008.1.2.4.57", "JPEG lossless"},
        {"1.2.840.10008.1.2.4.70", "JPEG lossless SV1"},
        {"1.2.840.10008.1.2.4.80", "JPEG-LS lossless"},
        {"1.2.840.10008.1.2.4.81", "JPEG-LS near-lossless"},
        {"1.2.840.10008.1.2.4.90", "JPEG 2000 lossless"},
        {"1.2.840.10008.1.2.4.91", "JPEG 2000"},
    };
    for (const auto& [key, name] : kNames)
        if (uid == key) return name;
    return nullptr;
}

}  // namespace dicom

namespace {

// Checks that every element, item and fragment of a file lies inside it, before
// GDCM reads it: GDCM as Debian builds it stops the whole process (a failed
// assertion or a division by zero) on some truncated files instead of
// reporting an error. Only lengths are checked here; GDCM does the reading.
class StructureCheck {
public:
    explicit StructureCheck(std::istream& in) : in_(in) {
        in_.seekg(0, std::ios::end);
        size_ = static_cast<std::uint64_t>(in_.tellg());
    }

    // The transfer syntax UID of the file meta header, once Problem() has run.
    const std::string& TransferSyntax() const { return ts_; }

    // An empty string when the structure holds, else why not.
    std::string Problem() {
        try {
            Walk();
        } catch (const Broken& broken) {
            return broken.reason;
        }
        return {};
    }

private:
    struct Broken {
        std::string reason;
    };
    static constexpr std::uint32_t kUndefined = 0xFFFFFFFFu;
    static constexpr int kMaxDepth = 32;

    [[noreturn]] static void Truncated() { throw Broken{"truncated file (an element runs past its end)"}; }
    [[noreturn]] static void Corrupt() { throw Broken{"corrupt DICOM structure"}; }

    void Bytes(std::uint64_t pos, std::uint8_t* out, std::size_t count) {
        if (pos + count > size_) Truncated();
        in_.seekg(static_cast<std::streamoff>(pos));
        in_.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(count));
        if (static_cast<std::size_t>(in_.gcount()) != count) Truncated();
    }
    static std::uint32_t Number(const std::uint8_t* p, int size, bool bigEndian) {
        std::uint32_t value = 0;
        for (int i = 0; i < size; ++i) value |= std::uint32_t{p[bigEndian ? size - 1 - i : i]} << (8 * i);
        return value;
    }
    static bool IsVr(const std::uint8_t* p) { return p[0] >= 'A' && p[0] <= 'Z' && p[1] >= 'A' && p[1] <= 'Z'; }
    static bool HasLongLength(const std::uint8_t* vr) {
        static const char* const kLong[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ", "SV", "UC", "UN", "UR", "UT", "UV"};
        for (const char* v : kLong)
            if (vr[0] == v[0] && vr[1] == v[1]) return true;
        return false;
    }

    void Walk() {
        std::uint8_t head[12];
        std::uint64_t pos = 0;
        std::string& ts = ts_;
        if (size_ >= 132) {
            Bytes(128, head, 4);
            if (std::memcmp(head, "DICM", 4) == 0) pos = 132;
        }
        // The file meta group: explicit VR little endian, group 0002.
        for (;;) {
            Bytes(pos, head, 8);
            if (Number(head, 2, false) != 0x0002) break;
            if (!IsVr(head + 4)) Corrupt();
            const bool longLength = HasLongLength(head + 4);
            if (longLength) Bytes(pos, head, 12);
            const std::uint64_t length = longLength ? Number(head + 8, 4, false) : Number(head + 6, 2, false);
            const std::uint64_t start = pos + (longLength ? 12 : 8);
            if (length == kUndefined || start + length > size_) Truncated();
            if (Number(head + 2, 2, false) == 0x0010) {
                std::string uid(static_cast<std::size_t>(std::min<std::uint64_t>(length, 64)), '\0');
                Bytes(start, reinterpret_cast<std::uint8_t*>(uid.data()), uid.size());
                ts = uid.c_str();
                while (!ts.empty() && ts.back() == ' ') ts.pop_back();
            }
            pos = start + length;
        }
        if (ts == "1.2.840.10008.1.2.1.99") return;  // deflated: zlib reports its own truncation
        // The first element shows the encoding, whatever the header says.
        Bytes(pos, head, 8);
        DataSet(pos, size_, IsVr(head + 4), ts == "1.2.840.10008.1.2.2", false, 0);
    }

    // A dataset from pos up to end, or to its item delimiter when inItem.
    std::uint64_t DataSet(std::uint64_t pos, std::uint64_t end, bool explicitVr, bool bigEndian, bool inItem,
                          int depth) {
        if (depth > kMaxDepth) Corrupt();
        std::uint8_t head[12];
        while (pos < end) {
            if (pos + 8 > end) Truncated();
            Bytes(pos, head, 8);
            const std::uint32_t group = Number(head, 2, bigEndian), element = Number(head + 2, 2, bigEndian);
            if (group == 0xFFFE) {
                if (inItem && element == 0xE00D) return pos + 8;
                Corrupt();
            }
            std::uint64_t start = pos + 8, length = 0;
            bool sequence = false, sequenceExplicit = explicitVr;
            if (explicitVr) {
                if (!IsVr(head + 4)) Corrupt();
                if (HasLongLength(head + 4)) {
                    Bytes(pos, head, 12);
                    length = Number(head + 8, 4, bigEndian);
                    start = pos + 12;
                } else {
                    length = Number(head + 6, 2, bigEndian);
                }
                sequence = head[4] == 'S' && head[5] == 'Q';
                if (head[4] == 'U' && head[5] == 'N' && length == kUndefined) {
                    sequence = true;  // an unknown sequence, encoded implicit little endian
                    sequenceExplicit = false;
                }
            } else {
                length = Number(head + 4, 4, bigEndian);
            }
            if (length == kUndefined) {
                pos = group == 0x7FE0 && element == 0x0010
                          ? Fragments(start, end, bigEndian)
                          : Sequence(start, end, true, sequenceExplicit, bigEndian, depth + 1);
            } else {
                if (start + length > end) Truncated();
                if (sequence) Sequence(start, start + length, false, sequenceExplicit, bigEndian, depth + 1);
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
    std::uint64_t Fragments(std::uint64_t pos, std::uint64_t end, bool bigEndian) {
        std::uint8_t head[8];
        for (;;) {
            if (pos + 8 > end) Truncated();
            Bytes(pos, head, 8);
            const std::uint32_t group = Number(head, 2, bigEndian), element = Number(head + 2, 2, bigEndian);
            const std::uint64_t length = Number(head + 4, 4, bigEndian);
            if (group != 0xFFFE || (element != 0xE000 && element != 0xE0DD) || length == kUndefined) Corrupt();
            if (element == 0xE0DD) return pos + 8;
            if (pos + 8 + length > end) Truncated();
            pos += 8 + length;
        }
    }

    std::istream& in_;
    std::uint64_t size_ = 0;
    std::string ts_;
};

}  // namespace

bool LooksLikeDicom(const std::uint8_t* head, std::size_t size) {
    if (size >= 132 && std::memcmp(head + 128, "DICM", 4) == 0) return true;
    if (size < 8) return false;
    const unsigned group = head[0] | (head[1] << 8);
    if (group != 0x0002 && group != 0x0008) return false;
    static const char* const kVRs[] = {"AE", "AS", "AT", "CS", "DA", "DS", "DT", "FL", "FD", "IS", "LO",
                                       "LT", "OB", "OD", "OF", "OL", "OW", "PN", "SH", "SL", "SQ", "SS",
                                       "ST", "TM", "UC", "UI", "UL", "UN", "UR", "US", "UT", "OV", "SV", "UV"};
    for (const char* vr : kVRs)
        if (head[4] == vr[0] && head[5] == vr[1]) return true;
    const std::uint32_t length = head[4] | (head[5] << 8) | (head[6] << 16) | (static_cast<std::uint32_t>(head[7]) << 24);
    return length == 0xFFFFFFFFu || length < 0x10000u;
}

void CheckDicomFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw InputError("cannot open the file");
    std::uint8_t head[132] = {};
    in.read(reinterpret_cast<char*>(head), sizeof head);
    if (!LooksLikeDicom(head, static_cast<std::size_t>(in.gcount()))) throw InputError("not a DICOM file");
    in.clear();
    StructureCheck check(in);
    const std::string problem = check.Problem();
    if (!problem.empty()) throw InputError(problem);
    const std::string& ts = check.TransferSyntax();
    if (!ts.empty() && dicom::TransferSyntaxName(ts) == nullptr)
        throw InputError("transfer syntax " + ts + " is not decoded by any installed codec");
}

}  // namespace quorvel::tool
