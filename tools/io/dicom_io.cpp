// DICOM input and output through GDCM. GDCM keeps every dataset in memory as
// little endian whatever the file's byte order, so values are read and written
// here in little endian throughout.
#include "io/dicom_io.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <tuple>
#include <vector>

#include <gdcmDataSet.h>
#include <gdcmFile.h>
#include <gdcmFileExplicitFilter.h>
#include <gdcmImage.h>
#include <gdcmImageReader.h>
#include <gdcmItem.h>
#include <gdcmReader.h>
#include <gdcmSequenceOfItems.h>
#include <gdcmTrace.h>
#include <gdcmTransferSyntax.h>
#include <gdcmUIDGenerator.h>
#include <gdcmWriter.h>

#include "quorvel.h"

namespace quorvel::tool {
namespace {

using gdcm::Tag;

// The SOP Class UIDs this code gives its output. The first marks the presentation state of
// WriteDicomShutterState. The second is used by WriteDicomImage, and by NewInstance for a dataset
// that has no class of its own.
constexpr const char* kGrayscalePresentationState = "1.2.840.10008.5.1.4.1.1.11.1";
constexpr const char* kSecondaryCapture = "1.2.840.10008.5.1.4.1.1.7";

const Tag kSopClassUid(0x0008, 0x0016);
const Tag kSopInstanceUid(0x0008, 0x0018);
const Tag kStudyInstanceUid(0x0020, 0x000D);
const Tag kSeriesInstanceUid(0x0020, 0x000E);
const Tag kRows(0x0028, 0x0010);
const Tag kColumns(0x0028, 0x0011);
const Tag kPixelData(0x7FE0, 0x0010);

// GDCM reports problems on stderr; the tool reports them itself, once per file.
void QuietToolkit() {
    // GDCM's trace switches are global to the process, so setting them once is enough. The
    // once_flag lets several threads reach this point together without racing on them.
    static std::once_flag once;
    std::call_once(once, [] {
        gdcm::Trace::SetDebug(false);
        gdcm::Trace::SetWarning(false);
        gdcm::Trace::SetError(false);
    });
}

// A fresh UID on each call. The writers use it for the instance they create and for study or
// series identifiers that the source lacks.
std::string NewUid() {
    gdcm::UIDGenerator generator;
    return generator.Generate();
}

// Date (DA) and time (TM) of now, in local time as DICOM expects.
std::string Now(const char* format) {
    std::time_t t = std::time(nullptr);
    // localtime_r fills a caller's structure, unlike localtime, whose shared static result another
    // thread could overwrite. The callers' formats give at most eight characters ("%Y%m%d") or six
    // ("%H%M%S"), so text[16] has room for them and the terminator. A longer format needs a larger
    // buffer.
    std::tm local{};
    localtime_r(&t, &local);
    char text[16];
    std::strftime(text, sizeof text, format, &local);
    return text;
}

// Reads through the raw byte value, so the result does not depend on the VR stored with the
// element. An absent element, an empty one and one holding a sequence all come back as an empty
// string, so callers cannot tell these apart.
std::string GetString(const gdcm::DataSet& ds, const Tag& tag) {
    if (!ds.FindDataElement(tag)) return {};
    const gdcm::ByteValue* value = ds.GetDataElement(tag).GetByteValue();
    if (value == nullptr) return {};
    std::string s(value->GetPointer(), value->GetLength());
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    // For an empty string find_first_not_of returns npos, and erasing from 0 with that count is
    // still valid and leaves it empty.
    s.erase(0, s.find_first_not_of(' '));
    return s;
}

// Text values are padded to even length, UIDs with NUL and the rest with space.
void PutString(gdcm::DataSet& ds, const Tag& tag, gdcm::VR vr, std::string value) {
    // An empty value has even length and stays empty, which is how the writers store attributes
    // that must be present without a value. "PR" is stored as it is, while "OT1" would gain a
    // space.
    if (value.size() % 2 != 0) value.push_back(vr == gdcm::VR::UI ? '\0' : ' ');
    gdcm::DataElement de(tag);
    de.SetVR(vr);
    de.SetByteValue(value.data(), static_cast<std::uint32_t>(value.size()));
    ds.Replace(de);
}

// Stores the bytes as given, replacing an element with the same tag. No padding is added here, so
// the caller must pass an even count, as WriteDicomCrop does by padding its pixels. Multi-byte
// numbers must already be in little endian.
void PutBytes(gdcm::DataSet& ds, const Tag& tag, gdcm::VR vr, const std::vector<std::uint8_t>& bytes) {
    gdcm::DataElement de(tag);
    de.SetVR(vr);
    de.SetByteValue(reinterpret_cast<const char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()));
    ds.Replace(de);
}

// Emits the low `size` bytes of the value, least significant first: 0x0123 with size 2 gives 23
// 01. With size 1 the higher bits are dropped, which suits 8-bit samples held in 16-bit words.
void AppendLittleEndian(std::vector<std::uint8_t>& bytes, std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void PutUS(gdcm::DataSet& ds, const Tag& tag, std::uint16_t value) {
    std::vector<std::uint8_t> bytes;
    AppendLittleEndian(bytes, value, 2);
    PutBytes(ds, tag, gdcm::VR::US, bytes);
}

// One element with two values, such as the column and row of a Displayed Area corner. The casts to
// unsigned keep the two's complement bits, so negative values would be stored correctly too.
void PutSL(gdcm::DataSet& ds, const Tag& tag, std::int32_t first, std::int32_t second) {
    std::vector<std::uint8_t> bytes;
    AppendLittleEndian(bytes, static_cast<std::uint32_t>(first), 4);
    AppendLittleEndian(bytes, static_cast<std::uint32_t>(second), 4);
    PutBytes(ds, tag, gdcm::VR::SL, bytes);
}

// A sequence of the given items, with undefined lengths as writers usually emit.
void PutSequence(gdcm::DataSet& ds, const Tag& tag, const std::vector<gdcm::DataSet>& items) {
    // The sequence is reference counted, so it is created on the heap. The element made below
    // shares it after this smart pointer has gone out of scope.
    gdcm::SmartPointer<gdcm::SequenceOfItems> sequence = new gdcm::SequenceOfItems();
    sequence->SetLengthToUndefined();
    for (const gdcm::DataSet& nested : items) {
        gdcm::Item item;
        item.SetVLToUndefined();
        item.SetNestedDataSet(nested);
        sequence->AddItem(item);
    }
    gdcm::DataElement de(tag);
    de.SetVR(gdcm::VR::SQ);
    de.SetValue(*sequence);
    de.SetVLToUndefined();
    ds.Replace(de);
}

// An element absent from the source leaves the target untouched. The element is taken over with
// its VR as it stands, which is why WriteDicomShutterState makes its source explicit before
// copying from it.
void CopyElement(gdcm::DataSet& to, const gdcm::DataSet& from, const Tag& tag) {
    if (from.FindDataElement(tag)) to.Replace(from.GetDataElement(tag));
}

void RemoveWhere(gdcm::DataSet& ds, bool (*drop)(const Tag&)) {
    // Tags are collected first and removed afterwards, because removing an element while iterating
    // over the set would invalidate the iterator. Just the dataset's own elements are tested, not
    // those nested in its sequences.
    std::vector<Tag> doomed;
    for (const gdcm::DataElement& de : ds.GetDES())
        if (drop(de.GetTag())) doomed.push_back(de.GetTag());
    for (const Tag& tag : doomed) ds.Remove(tag);
}

// The Display Shutter module: shape, the edges of every shape, presentation value and colour.
bool IsDisplayShutter(const Tag& tag) {
    // The range includes the shutter presentation value (0018,1622), so PutShutter has to clear
    // this range before it writes the new shutter, or it would delete its own values.
    return tag.GetGroup() == 0x0018 && tag.GetElement() >= 0x1600 && tag.GetElement() <= 0x1624;
}

// Attributes that describe pixel positions or the whole pixel matrix, which a
// crop makes wrong: display shutters, collimator edges, overlays, the icon,
// extreme pixel values, frame timing and offset tables.
bool IsInvalidatedByCrop(const Tag& tag) {
    const std::uint16_t group = tag.GetGroup();
    const std::uint16_t element = tag.GetElement();
    if (IsDisplayShutter(tag)) return true;
    if (group == 0x0018 && element >= 0x1700 && element <= 0x1720) return true;  // collimator shape and edges
    if (group >= 0x6000 && group <= 0x601E && group % 2 == 0) return true;       // overlays
    // Smallest and largest pixel value: the extremes of the full matrix need not occur inside the
    // crop.
    if (group == 0x0028 && (element == 0x0106 || element == 0x0107)) return true;
    if (group == 0x0028 && element == 0x0009) return true;  // frame increment pointer: one frame remains
    if (group == 0x0018 && element == 0x1065) return true;  // frame time vector
    if (group == 0x0088 && element == 0x0200) return true;  // icon image sequence
    if (group == 0x7FE0 && (element == 0x0001 || element == 0x0002)) return true;  // extended offset table
    return false;
}

// Digital signatures no longer match a changed dataset, and group lengths
// (retired, and not recomputed on writing) no longer match its groups.
bool IsInvalidatedByAnyChange(const Tag& tag) {
    // The three tests are the Digital Signatures Sequence, the MAC Parameters Sequence, and
    // element 0000 of whichever group, which is a group length.
    return (tag.GetGroup() == 0xFFFA && tag.GetElement() == 0xFFFA) ||
           (tag.GetGroup() == 0x4FFE && tag.GetElement() == 0x0001) || tag.GetElement() == 0x0000;
}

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
    // Matches whole UIDs, so "1.2.840.10008.1.2" does not match the longer ones that begin with
    // it. A null result doubles as the test for an unsupported syntax in CheckFile and
    // WhyUnreadable, so adding a row here also lets files of that syntax through to GDCM.
    for (const auto& [key, name] : kNames)
        if (uid == key) return name;
    return nullptr;
}

// The UID comes from the file meta header, not the dataset, and is empty for a bare dataset
// without one. It must be read before WriteFile, which clears that header.
std::string TransferSyntaxUid(const gdcm::File& file) {
    return GetString(file.GetHeader(), Tag(0x0002, 0x0010));
}

// GDCM reports failure by result or by exception; either is a false here.
template <class Step>
bool Succeeds(Step step) {
    // The step runs inside the try block, so what it captures by reference is used before this
    // returns. An exception not derived from std::exception passes through to the caller.
    try {
        return step();
    } catch (const std::exception&) {
        return false;
    }
}

// Why GDCM could not make an image of the file, as one line.
std::string WhyUnreadable(const std::string& path) {
    // Called once ImageReader has failed. The plain Reader parses the elements without building an
    // image, so its success shows that the file is readable and the fault lies in what it
    // contains. The file is read a second time for this, on the error path alone.
    gdcm::Reader reader;
    reader.SetFileName(path.c_str());
    if (!Succeeds([&] { return reader.Read(); })) return "not a readable DICOM file (truncated or corrupt)";
    const gdcm::DataSet& ds = reader.GetFile().GetDataSet();
    // Tested before Pixel Data, since a floating-point image stores its samples under these tags
    // instead and would otherwise be reported as holding no image.
    if (ds.FindDataElement(Tag(0x7FE0, 0x0008)) || ds.FindDataElement(Tag(0x7FE0, 0x0009)))
        return "floating-point pixel data is not supported";
    if (!ds.FindDataElement(kPixelData)) return "the DICOM file holds no image (no Pixel Data)";
    const std::string ts = TransferSyntaxUid(reader.GetFile());
    if (!ts.empty() && TransferSyntaxName(ts) == nullptr)
        return "transfer syntax " + ts + " is not decoded by any installed codec";
    return "the image attributes or the pixel data are missing or inconsistent";
}

// Checks that every element, item and fragment of a file lies inside it, before
// GDCM reads it: GDCM as Debian builds it stops the whole process (a failed
// assertion or a division by zero) on some truncated files instead of
// reporting an error. Only lengths are checked here; GDCM does the reading.
class StructureCheck {
public:
    // Keeps a reference to the stream, which must outlive this object and be in a good state,
    // since the size is taken by seeking to its end. Each later read sets its own position, so
    // where the stream stands afterwards does not matter.
    explicit StructureCheck(std::istream& in) : in_(in) {
        in_.seekg(0, std::ios::end);
        size_ = static_cast<std::uint64_t>(in_.tellg());
    }

    // The transfer syntax UID of the file meta header, once Problem() has run.
    const std::string& TransferSyntax() const { return ts_; }

    // An empty string when the structure holds, else why not.
    std::string Problem() {
        // The walking methods are nested several calls deep and report a problem by throwing
        // Broken. It is caught here, so callers see a plain string.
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
    // Bounds the recursion between DataSet and Sequence, so that deeply nested input ends as a
    // corrupt file and not as an exhausted call stack.
    static constexpr int kMaxDepth = 32;

    [[noreturn]] static void Truncated() { throw Broken{"truncated file (an element runs past its end)"}; }
    [[noreturn]] static void Corrupt() { throw Broken{"corrupt DICOM structure"}; }

    // Every read of the walk goes through here and is checked against the file's size. The walking
    // methods also check against the end of the enclosing sequence or item, which may come
    // earlier. The byte count test catches a file that delivers less than its size promised.
    void Bytes(std::uint64_t pos, std::uint8_t* out, std::size_t count) {
        if (pos + count > size_) Truncated();
        in_.seekg(static_cast<std::streamoff>(pos));
        in_.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(count));
        if (static_cast<std::size_t>(in_.gcount()) != count) Truncated();
    }
    // Assembles up to four bytes. The bytes 00 10 give 0x0010 in big endian and 0x1000 in little
    // endian. Widening each byte to 32 bits before the shift keeps a high top byte from
    // overflowing a signed int.
    static std::uint32_t Number(const std::uint8_t* p, int size, bool bigEndian) {
        std::uint32_t value = 0;
        for (int i = 0; i < size; ++i) value |= std::uint32_t{p[bigEndian ? size - 1 - i : i]} << (8 * i);
        return value;
    }
    static bool IsVr(const std::uint8_t* p) { return p[0] >= 'A' && p[0] <= 'Z' && p[1] >= 'A' && p[1] <= 'Z'; }
    // In explicit VR these types have two reserved bytes after the VR and then a 32-bit length,
    // which makes a 12-byte header. The others have a 16-bit length inside an 8-byte header. A
    // wrong answer here would misplace the start of every element that follows.
    static bool HasLongLength(const std::uint8_t* vr) {
        static const char* const kLong[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ", "SV", "UC", "UN", "UR", "UT", "UV"};
        for (const char* v : kLong)
            if (vr[0] == v[0] && vr[1] == v[1]) return true;
        return false;
    }

    // Finds where the elements begin, walks the file meta group to learn the transfer syntax, and
    // then hands the rest of the file to DataSet. Reaching the end without an exception means the
    // structure holds.
    void Walk() {
        std::uint8_t head[12];
        std::uint64_t pos = 0;
        std::string& ts = ts_;
        if (size_ >= 132) {
            Bytes(128, head, 4);
            // Without the "DICM" mark the position stays 0 and the file is walked as a bare
            // dataset. The meta loop below then leaves at once unless the file starts with group
            // 0002.
            if (std::memcmp(head, "DICM", 4) == 0) pos = 132;
        }
        // The file meta group: explicit VR little endian, group 0002.
        for (;;) {
            Bytes(pos, head, 8);
            // The first element of another group ends the header and is read again below as the
            // start of the dataset. The group's own length element is not relied on.
            if (Number(head, 2, false) != 0x0002) break;
            if (!IsVr(head + 4)) Corrupt();
            const bool longLength = HasLongLength(head + 4);
            // The first read took 8 bytes, enough for a short header. The long form needs the
            // 4-byte length that follows, so the header is read again at full size.
            if (longLength) Bytes(pos, head, 12);
            const std::uint64_t length = longLength ? Number(head + 8, 4, false) : Number(head + 6, 2, false);
            const std::uint64_t start = pos + (longLength ? 12 : 8);
            // Positions stay within the file size and lengths come from at most 32 bits, so these
            // 64-bit sums cannot wrap round and slip under the limit.
            if (length == kUndefined || start + length > size_) Truncated();
            if (Number(head + 2, 2, false) == 0x0010) {
                // A UID has at most 64 characters, so a longer declared length does not make this
                // allocate more.
                std::string uid(static_cast<std::size_t>(std::min<std::uint64_t>(length, 64)), '\0');
                Bytes(start, reinterpret_cast<std::uint8_t*>(uid.data()), uid.size());
                // Going through c_str() cuts the text at the first NUL, which drops the usual UID
                // padding. The loop below removes spaces, so that the UID compares equal to the
                // table's entries.
                ts = uid.c_str();
                while (!ts.empty() && ts.back() == ' ') ts.pop_back();
            }
            pos = start + length;
        }
        if (ts == "1.2.840.10008.1.2.1.99") return;  // deflated: zlib reports its own truncation
        // The first element shows the encoding, whatever the header says.
        Bytes(pos, head, 8);
        // An explicit VR element has two capital letters at offset 4, where an implicit one has
        // the low bytes of its length. Byte order cannot be seen in this way and is taken from the
        // transfer syntax.
        DataSet(pos, size_, IsVr(head + 4), ts == "1.2.840.10008.1.2.2", false, 0);
    }

    // A dataset from pos up to end, or to its item delimiter when inItem.
    std::uint64_t DataSet(std::uint64_t pos, std::uint64_t end, bool explicitVr, bool bigEndian, bool inItem,
                          int depth) {
        // Depth is 0 for the file's own dataset and grows by one for each sequence entered, so
        // nesting up to 32 levels is accepted.
        if (depth > kMaxDepth) Corrupt();
        std::uint8_t head[12];
        while (pos < end) {
            // A header that would cross the end of the enclosing item is refused even when the
            // file itself goes on. Otherwise bytes belonging to the next item would be read as
            // part of this one.
            if (pos + 8 > end) Truncated();
            Bytes(pos, head, 8);
            const std::uint32_t group = Number(head, 2, bigEndian), element = Number(head + 2, 2, bigEndian);
            if (group == 0xFFFE) {
                // An item delimiter is valid just where an item of undefined length is open. The
                // returned position lies after its 8 bytes. Other tags of group FFFE belong to
                // Sequence and Fragments and are corrupt here.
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
                // Implicit VR does not say which elements are sequences, so one with a defined
                // length is checked as a single block and not entered. One of undefined length is
                // entered below, because its end can be found in no other way.
                length = Number(head + 4, 4, bigEndian);
            }
            // An undefined length means that the value ends at a delimiter. For Pixel Data this is
            // a run of compressed fragments, whose contents are not elements, and elsewhere it is
            // a sequence of items. Both return the position after their delimiter.
            if (length == kUndefined) {
                pos = group == 0x7FE0 && element == 0x0010
                          ? Fragments(start, end, bigEndian)
                          : Sequence(start, end, true, sequenceExplicit, bigEndian, depth + 1);
            } else {
                if (start + length > end) Truncated();
                // The sequence is checked against its own declared end. Its return value is not
                // needed, since it comes back normally just when it stops exactly there.
                if (sequence) Sequence(start, start + length, false, sequenceExplicit, bigEndian, depth + 1);
                pos = start + length;
            }
        }
        // An item of undefined length leaves through its delimiter inside the loop, so arriving
        // here with inItem set means that the delimiter was missing.
        if (pos != end || inItem) Truncated();
        return pos;
    }

    // Walks the items of one sequence from pos and returns the position after it. With `undefined`
    // set, `end` is the limit of the enclosing dataset and a delimiter has to come first.
    // Otherwise `end` is the sequence's own end and the items must fill it exactly.
    std::uint64_t Sequence(std::uint64_t pos, std::uint64_t end, bool undefined, bool explicitVr, bool bigEndian,
                           int depth) {
        std::uint8_t head[8];
        while (undefined || pos < end) {
            if (pos + 8 > end) Truncated();
            Bytes(pos, head, 8);
            const std::uint32_t group = Number(head, 2, bigEndian), element = Number(head + 2, 2, bigEndian);
            const std::uint64_t length = Number(head + 4, 4, bigEndian);
            if (group != 0xFFFE) Corrupt();
            // A sequence delimiter inside a sequence of defined length fails the next test, since
            // nothing but items may stand there.
            if (element == 0xE0DD && undefined) return pos + 8;
            if (element != 0xE000) Corrupt();
            if (length == kUndefined) {
                // The item's length is unknown, so DataSet gets the outer limit and returns where
                // the item's delimiter ended.
                pos = DataSet(pos + 8, end, explicitVr, bigEndian, true, depth);
            } else {
                if (pos + 8 + length > end) Truncated();
                // The item's own end becomes the limit, so an element inside cannot reach into the
                // next item. For an item at 100 with length 20, the elements must fill bytes 108
                // to 127 and the next item starts at 128.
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
            // Fragments must state their length, because compressed data holds no markers this
            // walk could use to find where one ends.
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

// Combines the bytes in little endian, GDCM's order in memory: 00 02 gives 512. Since absent gives
// 0, callers for which 0 is a valid value test for the element first, as DecodeFrame does. If
// there are several values, the first is returned.
std::int32_t GetUS(const gdcm::DataSet& ds, const Tag& tag) {
    if (!ds.FindDataElement(tag)) return 0;
    const gdcm::ByteValue* value = ds.GetDataElement(tag).GetByteValue();
    if (value == nullptr || value->GetLength() < 2) return 0;
    const auto* p = reinterpret_cast<const std::uint8_t*>(value->GetPointer());
    return p[0] | (p[1] << 8);
}

// One decoded frame: the stored words with only the Bits Stored bits kept, in place.
struct Frame {
    std::int32_t width = 0, height = 0;
    int bitsAllocated = 16, bitsStored = 16, highBit = 15;
    bool isSigned = false;
    std::string photometric;
    std::vector<std::uint16_t> words;
};

// Checks that the image is of a kind the tool handles, picks the frame, and returns its words
// masked but not shifted. ReadDicom shifts them down for its samples, while WriteDicomCrop writes
// them back with the same High Bit. A negative `frame` means none was chosen, which is accepted
// for a single-frame file.
Frame DecodeFrame(const gdcm::ImageReader& reader, int frame) {
    const gdcm::Image& image = reader.GetImage();
    const gdcm::PixelFormat& format = image.GetPixelFormat();
    Frame out;
    out.photometric = gdcm::PhotometricInterpretation::GetPIString(image.GetPhotometricInterpretation());
    while (!out.photometric.empty() && out.photometric.back() == ' ') out.photometric.pop_back();
    if (format.GetSamplesPerPixel() != 1)
        throw InputError("colour image (" + std::to_string(format.GetSamplesPerPixel()) +
                         " samples per pixel); only greyscale images are supported");
    if (out.photometric != "MONOCHROME1" && out.photometric != "MONOCHROME2")
        throw InputError("colour image (Photometric Interpretation " + out.photometric +
                         "); only MONOCHROME1 and MONOCHROME2 are supported");
    if (format.GetScalarType() == gdcm::PixelFormat::FLOAT16 || format.GetScalarType() == gdcm::PixelFormat::FLOAT32 ||
        format.GetScalarType() == gdcm::PixelFormat::FLOAT64)
        throw InputError("floating-point pixel data is not supported");
    // The buffer is laid out as GDCM's pixel format says, but the bits that
    // count are the file's: GDCM reports the precision of a JPEG 2000 code
    // stream, which may exceed Bits Stored.
    const gdcm::DataSet& ds = reader.GetFile().GetDataSet();
    out.bitsAllocated = format.GetBitsAllocated();
    out.bitsStored = ds.FindDataElement(Tag(0x0028, 0x0101)) ? GetUS(ds, Tag(0x0028, 0x0101)) : format.GetBitsStored();
    // Without a High Bit the sample is taken to sit in the low bits, so 12 bits stored gives High
    // Bit 11.
    out.highBit = ds.FindDataElement(Tag(0x0028, 0x0102)) ? GetUS(ds, Tag(0x0028, 0x0102)) : out.bitsStored - 1;
    out.isSigned = format.GetPixelRepresentation() == 1;
    if (out.bitsAllocated > 16 || out.bitsStored > 16)
        throw InputError(std::to_string(out.bitsStored) + " bits stored in " + std::to_string(out.bitsAllocated) +
                         " allocated; at most 16 bits are supported");
    if (out.bitsAllocated != 8 && out.bitsAllocated != 16)
        throw InputError(std::to_string(out.bitsAllocated) + " bits allocated per sample are not supported");
    // The sample must fit between bit 0 and the top of the allocated word. With 12 bits stored in
    // 16, High Bit may be 11 to 15; 10 would place the lowest bit below zero. The shift and mask
    // further down rely on this.
    if (out.bitsStored < 1 || out.highBit < out.bitsStored - 1 || out.highBit >= out.bitsAllocated)
        throw InputError("inconsistent Bits Stored (" + std::to_string(out.bitsStored) + ") and High Bit (" +
                         std::to_string(out.highBit) + ")");

    const std::uint64_t width = image.GetDimension(0), height = image.GetDimension(1);
    const std::uint64_t frames = image.GetNumberOfDimensions() > 2 ? image.GetDimension(2) : 1;
    if (width == 0 || height == 0) throw InputError("the image has no pixels");
    // This limit also bounds the sizes computed below. With two bytes per sample a frame stays
    // under 2^32 bytes, so multiplying by a 32-bit frame count cannot overflow 64 bits.
    if (width > 65535 || height > 65535 || width * height >= (std::uint64_t{1} << 31))
        throw InputError("image too large (" + std::to_string(width) + " x " + std::to_string(height) +
                         "; at most 65535 per side and under 2^31 samples)");
    if (frames > 1 && frame < 0)
        throw InputError("the file has " + std::to_string(frames) + " frames; choose one with --frame N (0 to " +
                         std::to_string(frames - 1) + ")");
    const std::uint64_t index = frame < 0 ? 0 : static_cast<std::uint64_t>(frame);
    if (index >= frames)
        throw InputError("frame " + std::to_string(index) + " does not exist; the file has " +
                         std::to_string(frames) + (frames == 1 ? " frame" : " frames") + " (numbered from 0)");

    const std::uint64_t bytesPerSample = static_cast<std::uint64_t>(out.bitsAllocated) / 8;
    const std::uint64_t frameBytes = width * height * bytesPerSample;
    // Native pixel data is taken as stored, because GDCM's decoded buffer
    // clears the bits above Bits Stored even when High Bit puts the sample
    // there. Codecs deliver their samples in the low bits.
    const gdcm::ByteValue* native =
        ds.FindDataElement(kPixelData) ? ds.GetDataElement(kPixelData).GetByteValue() : nullptr;
    std::vector<char> buffer;
    const char* data = nullptr;
    // GetByteValue gives null for encapsulated data, which is held as fragments, so such data goes
    // to the codec branch. Native data also goes there when its Bits Allocated differs from GDCM's
    // pixel format, because the offsets below are computed from that format.
    if (native != nullptr && GetUS(ds, Tag(0x0028, 0x0100)) == out.bitsAllocated) {
        // The length is compared with the size of all the frames, not just the chosen one, so the
        // offset of any valid frame index lies inside the data.
        if (native->GetLength() < frameBytes * frames)
            throw InputError("the pixel data is shorter than Rows x Columns x frames (truncated file)");
        data = native->GetPointer();
    } else {
        // The decoded samples lie in the low bits, so the file's High Bit no longer describes
        // them. WriteDicomCrop writes this changed value into its output.
        out.highBit = out.bitsStored - 1;
        // Decoding fills the buffer with all the frames, even though one is kept. The size test
        // comes first, so a buffer too small for the frames is reported before GetBuffer is
        // called.
        buffer.resize(image.GetBufferLength());
        if (buffer.size() < frameBytes * frames || !image.GetBuffer(buffer.data())) {
            const std::string ts = TransferSyntaxUid(reader.GetFile());
            const char* name = TransferSyntaxName(ts);
            if (name == nullptr)
                throw InputError("transfer syntax " + (ts.empty() ? std::string("(unknown)") : ts) +
                                 " is not decoded by any installed codec");
            throw InputError(std::string("the ") + name + " pixel data cannot be decoded (truncated or corrupt)");
        }
        data = buffer.data();
    }

    out.width = static_cast<std::int32_t>(width);
    out.height = static_cast<std::int32_t>(height);
    const int shift = out.highBit + 1 - out.bitsStored;
    // With 12 bits stored and High Bit 15 the shift is 4 and the mask 0xFFF0. With High Bit 11 the
    // shift is 0 and the mask 0x0FFF. Bits outside the mask may hold unrelated data, such as old
    // overlays, and would distort the sample values.
    const std::uint32_t kept = ((std::uint32_t{1} << out.bitsStored) - 1) << shift;
    const std::size_t count = static_cast<std::size_t>(width * height);
    // The pointer refers to GDCM's dataset or to the local buffer, so the words are copied out
    // before either goes away.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data) + index * frameBytes;
    out.words.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t word =
            bytesPerSample == 2 ? static_cast<std::uint32_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)) : bytes[i];
        out.words[i] = static_cast<std::uint16_t>(word & kept);
    }
    return out;
}

// Refuses what is not DICOM, or whose structure does not hold, before GDCM reads it.
void CheckFile(const std::string& path) {
    // Comes before GDCM touches the file, and both ReadImage and ReadDataSet start here, so
    // reading paths need no call of their own.
    QuietToolkit();
    std::ifstream in(path, std::ios::binary);
    if (!in) throw InputError("cannot open the file");
    std::uint8_t head[132] = {};
    in.read(reinterpret_cast<char*>(head), sizeof head);
    if (!LooksLikeDicom(head, static_cast<std::size_t>(in.gcount()))) throw InputError("not a DICOM file");
    // Reading 132 bytes from a shorter file sets the stream's failure flags, and the seek in
    // StructureCheck would then fail. Such a file can still be a valid bare dataset.
    in.clear();
    StructureCheck check(in);
    const std::string problem = check.Problem();
    if (!problem.empty()) throw InputError(problem);
    const std::string& ts = check.TransferSyntax();
    // An empty UID is let through, because a bare dataset has no file meta header to name its
    // syntax.
    if (!ts.empty() && TransferSyntaxName(ts) == nullptr)
        throw InputError("transfer syntax " + ts + " is not decoded by any installed codec");
}

// On return the reader holds both the dataset and the image, which DecodeFrame and the writers
// then take from it. The detailed reason is worked out after a failure, so a good file is not read
// twice by GDCM.
void ReadImage(gdcm::ImageReader& reader, const std::string& path) {
    CheckFile(path);
    reader.SetFileName(path.c_str());
    if (!Succeeds([&] { return reader.Read(); })) throw InputError(WhyUnreadable(path));
}

// The dataset of a file, without decoding its pixels; the shutter state does
// not even read them. GDCM objects are reference counted and must live on the
// heap: a Writer or filter given a File takes a reference to it.
gdcm::SmartPointer<gdcm::File> ReadDataSet(const std::string& path, bool withPixelData) {
    // The structural check covers the whole file even when the pixels are not wanted, so a file
    // cut off inside its pixel data is refused here too.
    CheckFile(path);
    gdcm::Reader reader;
    reader.SetFileName(path.c_str());
    if (!Succeeds([&] { return withPixelData ? reader.Read() : reader.ReadUpToTag(kPixelData); }))
        throw InputError("not a readable DICOM file (truncated or corrupt)");
    // The returned smart pointer takes its reference while the local reader is still alive, so the
    // File outlives the reader.
    return &reader.GetFile();
}

// Implicit-VR datasets carry no VRs; an explicit-VR output needs them from the dictionary.
void MakeExplicit(gdcm::File& file) {
    const std::string ts = TransferSyntaxUid(file);
    // A missing UID is treated as implicit VR. Other syntaxes carry their VRs already and are left
    // unchanged.
    if (ts.empty() || ts == "1.2.840.10008.1.2") {
        gdcm::FileExplicitFilter filter;
        filter.SetFile(file);
        filter.SetChangePrivateTags(false);
        filter.SetUseVRUN(true);
        if (!filter.Change()) throw InputError("the dataset cannot be converted to explicit VR");
    }
}

// A copy is a new instance; a dataset without its identifiers gets new ones so
// that the output is a complete object.
void NewInstance(gdcm::DataSet& ds) {
    // The class is kept when there is one, while the instance UID in the next line is replaced in
    // every case. Callers that refer to the source image must therefore read its UIDs before
    // calling this.
    if (GetString(ds, kSopClassUid).empty()) PutString(ds, kSopClassUid, gdcm::VR::UI, kSecondaryCapture);
    PutString(ds, kSopInstanceUid, gdcm::VR::UI, NewUid());
    if (GetString(ds, kStudyInstanceUid).empty()) PutString(ds, kStudyInstanceUid, gdcm::VR::UI, NewUid());
    if (GetString(ds, kSeriesInstanceUid).empty()) PutString(ds, kSeriesInstanceUid, gdcm::VR::UI, NewUid());
    PutString(ds, Tag(0x0008, 0x0012), gdcm::VR::DA, Now("%Y%m%d"));
    PutString(ds, Tag(0x0008, 0x0013), gdcm::VR::TM, Now("%H%M%S"));
    // Runs after the other changes, so that signatures and group lengths copied from the source do
    // not reach the output.
    RemoveWhere(ds, IsInvalidatedByAnyChange);
}

// Writes a Part 10 file with a file meta header made afresh from the dataset,
// removing what was written when anything fails.
void WriteFile(gdcm::File& file, const gdcm::TransferSyntax& ts, const std::string& outputPath) {
    // Clearing drops the source's header, including its transfer syntax and instance UID. The
    // caller must pass the syntax in which the pixel data is now held, because nothing here
    // re-encodes it.
    file.GetHeader().Clear();
    file.GetHeader().SetDataSetTransferSyntax(ts);
    gdcm::Writer writer;
    writer.SetFile(file);
    writer.SetFileName(outputPath.c_str());
    if (!Succeeds([&] { return writer.Write(); })) {
        // Unlike the InputError used for bad input, a failure here is a runtime_error. The partial
        // file is removed first, so that it cannot be taken for a finished one.
        std::remove(outputPath.c_str());
        throw std::runtime_error("cannot write the DICOM file " + outputPath);
    }
}

ShutterEdges CheckedEdges(const CropRect& box, std::int32_t width, std::int32_t height) {
    // ShutterEdgesFor clips the box to the image. A box wholly to the right of a 100-column image
    // gives left 101 and right 100, and one of zero width at 50 gives 51 and 50; both are refused.
    // A width or height of 0, as GetUS returns for a missing attribute, fails the same way.
    const ShutterEdges edges = ShutterEdgesFor(box, width, height);
    if (edges.leftVertical > edges.rightVertical || edges.upperHorizontal > edges.lowerHorizontal)
        throw InputError("the crop rectangle is empty inside the image");
    return edges;
}

void PutShutter(gdcm::DataSet& ds, const ShutterEdges& edges) {
    // Removes the edges and vertices of a previous shutter of whatever shape, which would
    // otherwise stand beside the new rectangle and contradict it.
    RemoveWhere(ds, IsDisplayShutter);
    PutString(ds, Tag(0x0018, 0x1600), gdcm::VR::CS, "RECTANGULAR");
    PutString(ds, Tag(0x0018, 0x1602), gdcm::VR::IS, std::to_string(edges.leftVertical));
    PutString(ds, Tag(0x0018, 0x1604), gdcm::VR::IS, std::to_string(edges.rightVertical));
    PutString(ds, Tag(0x0018, 0x1606), gdcm::VR::IS, std::to_string(edges.upperHorizontal));
    PutString(ds, Tag(0x0018, 0x1608), gdcm::VR::IS, std::to_string(edges.lowerHorizontal));
    PutUS(ds, Tag(0x0018, 0x1622), 0);  // black outside the field
}

}  // namespace

bool LooksLikeDicom(const std::uint8_t* head, std::size_t size) {
    // The preamble's first 128 bytes are free for other uses, so they are not examined. The size
    // test must come first, since the mark ends at byte 132.
    if (size >= 132 && std::memcmp(head + 128, "DICM", 4) == 0) return true;
    // A bare dataset is judged by its first element header, which takes 8 bytes.
    if (size < 8) return false;
    const unsigned group = head[0] | (head[1] << 8);
    if (group != 0x0002 && group != 0x0008) return false;
    static const char* const kVRs[] = {"AE", "AS", "AT", "CS", "DA", "DS", "DT", "FL", "FD", "IS", "LO",
                                       "LT", "OB", "OD", "OF", "OL", "OW", "PN", "SH", "SL", "SQ", "SS",
                                       "ST", "TM", "UC", "UI", "UL", "UN", "UR", "US", "UT", "OV", "SV", "UV"};
    for (const char* vr : kVRs)
        if (head[4] == vr[0] && head[5] == vr[1]) return true;
    const std::uint32_t length = head[4] | (head[5] << 8) | (head[6] << 16) | (static_cast<std::uint32_t>(head[7]) << 24);
    // Reached when no VR follows the tag, so the four bytes are read as an implicit length. The
    // first element is expected to be small or of undefined length; a larger value suggests that
    // the file is something else.
    return length == 0xFFFFFFFFu || length < 0x10000u;
}

Image ReadDicom(const std::string& path, int frame) {
    gdcm::ImageReader reader;
    ReadImage(reader, path);
    const Frame decoded = DecodeFrame(reader, frame);
    const gdcm::DataSet& ds = reader.GetFile().GetDataSet();

    Image image;
    image.format = Format::Dicom;
    image.width = decoded.width;
    image.height = decoded.height;
    image.bitDepth = decoded.bitsStored;
    // Undoes the position that DecodeFrame left in place. With 12 bits stored and High Bit 15, the
    // word 0xABC0 becomes the sample 0xABC.
    const int shift = decoded.highBit + 1 - decoded.bitsStored;
    // Signed samples move up by half the range, which keeps their order.
    const std::uint16_t flip = decoded.isSigned ? static_cast<std::uint16_t>(1u << (decoded.bitsStored - 1)) : 0;
    // Flipping the sign bit maps two's complement onto an unsigned scale. With 12 bits the flip is
    // 2048: -2048 (0x800) becomes 0, 0 becomes 2048 and 2047 becomes 4095. The words are unsigned
    // and masked, so the shift brings in no copies of the sign.
    image.samples.resize(decoded.words.size());
    for (std::size_t i = 0; i < decoded.words.size(); ++i)
        image.samples[i] = static_cast<std::uint16_t>((decoded.words[i] >> shift) ^ flip);

    // Pixel Intensity Relationship Sign (SS), read from its bytes: GDCM's typed
    // access asserts on a value stored with another VR. +1: higher values mean
    // more X-ray beam intensity; -1: less.
    const Tag signTag(0x0028, 0x1041);
    const gdcm::ByteValue* signValue = ds.FindDataElement(signTag) ? ds.GetDataElement(signTag).GetByteValue() : nullptr;
    // Stays 0 when the attribute is absent or not exactly two bytes long, and Photometric
    // Interpretation decides below. GetUS returns -1 as 65535, and the cast to 16 bits restores
    // the sign.
    int sign = 0;
    if (signValue != nullptr && signValue->GetLength() == 2)
        sign = static_cast<std::int16_t>(GetUS(ds, signTag));
    // The explicit sign takes precedence over Photometric Interpretation, which says how values
    // are displayed and not how they relate to exposure. Values other than +1 and -1 are ignored.
    if (sign == 1 || sign == -1) {
        image.nativePolarity = sign == 1 ? Polarity::Exposure : Polarity::Display;
        image.polarityReason = sign == 1 ? "Pixel Intensity Relationship Sign +1" : "Pixel Intensity Relationship Sign -1";
    } else {
        image.nativePolarity = decoded.photometric == "MONOCHROME1" ? Polarity::Exposure : Polarity::Display;
        image.polarityReason = decoded.photometric;
    }
    if (decoded.isSigned)
        image.polarityReason += "; signed samples shifted by +" + std::to_string(flip);
    return image;
}

ShutterEdges ShutterEdgesFor(const CropRect& box, std::int32_t width, std::int32_t height) {
    // Turns a box that counts from 0 and excludes its right and bottom ends into edges that count
    // from 1 and include both. In a 100-column image, left 10 and right 50 give 11 and 50, the
    // same 40 columns. Left -5 and right 120 are clipped and give 1 and 100.
    const auto clip = [](std::int32_t v, std::int32_t size) { return std::clamp(v, std::int32_t{0}, size); };
    return ShutterEdges{clip(box.left, width) + 1, clip(box.right, width), clip(box.top, height) + 1,
                        clip(box.bottom, height)};
}

void WriteDicomCrop(const std::string& inputPath, int frame, const CropRect& box, const std::string& derivation,
                    const std::string& outputPath) {
    gdcm::ImageReader reader;
    ReadImage(reader, inputPath);
    const Frame decoded = DecodeFrame(reader, frame);
    const ShutterEdges edges = CheckedEdges(box, decoded.width, decoded.height);
    // Back to offsets from 0 with exclusive ends, now clipped to the image, so the loops below
    // cannot index outside the decoded words.
    const std::int32_t left = edges.leftVertical - 1, right = edges.rightVertical;
    const std::int32_t top = edges.upperHorizontal - 1, bottom = edges.lowerHorizontal;

    std::vector<std::uint8_t> pixels;
    for (std::int32_t y = top; y < bottom; ++y)
        for (std::int32_t x = left; x < right; ++x)
            AppendLittleEndian(pixels, decoded.words[static_cast<std::size_t>(y) * decoded.width + x],
                               decoded.bitsAllocated / 8);
    // A DICOM value must have even length. An 8-bit crop of 3 x 3 gives 9 bytes and gets a tenth;
    // 16-bit samples are even already.
    if (pixels.size() % 2 != 0) pixels.push_back(0);

    gdcm::File& file = reader.GetFile();
    // These facts describe the source and are taken while its header and image are still as read.
    // The output is uncompressed, but the loss from an earlier lossy compression remains, and the
    // flag set further down records it.
    const bool wasLossy = gdcm::TransferSyntax(reader.GetImage().GetTransferSyntax()).IsLossy();
    const bool multiFrame = reader.GetImage().GetNumberOfDimensions() > 2 && reader.GetImage().GetDimension(2) > 1;
    MakeExplicit(file);
    gdcm::DataSet& ds = file.GetDataSet();
    // Saved now because NewInstance replaces the instance UID, and the reference to the source
    // image needs the original one.
    const std::string sourceClass = GetString(ds, kSopClassUid);
    const std::string sourceInstance = GetString(ds, kSopInstanceUid);

    RemoveWhere(ds, IsInvalidatedByCrop);
    // Replaces the source's pixel data, including compressed fragments, with the single cropped
    // frame in native form. This matches the explicit little endian syntax given to WriteFile at
    // the end.
    PutBytes(ds, kPixelData, decoded.bitsAllocated == 8 ? gdcm::VR::OB : gdcm::VR::OW, pixels);
    PutUS(ds, kRows, static_cast<std::uint16_t>(bottom - top));
    PutUS(ds, kColumns, static_cast<std::uint16_t>(right - left));
    // Must agree with the words just written: the source's value for native data, and Bits Stored
    // - 1 for data that came from a codec.
    PutUS(ds, Tag(0x0028, 0x0102), static_cast<std::uint16_t>(decoded.highBit));
    // The crop holds one frame, so a count copied from a multi-frame source would promise more
    // data than there is. The attribute is not added to a file that lacked it.
    if (ds.FindDataElement(Tag(0x0028, 0x0008))) PutString(ds, Tag(0x0028, 0x0008), gdcm::VR::IS, "1");
    if (wasLossy) PutString(ds, Tag(0x0028, 0x2110), gdcm::VR::CS, "01");

    // Image Type: the first two values become DERIVED\SECONDARY, the rest stay.
    std::string imageType = GetString(ds, Tag(0x0008, 0x0008));
    std::vector<std::string> values;
    // Splits at backslashes and leaves through the break after the last value. The loop's
    // condition just skips an empty Image Type, and the resize below then supplies the two
    // required values.
    for (std::size_t start = 0; !imageType.empty();) {
        const std::size_t end = imageType.find('\\', start);
        values.push_back(imageType.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    values.resize(std::max<std::size_t>(values.size(), 2));
    values[0] = "DERIVED";
    values[1] = "SECONDARY";
    imageType.clear();
    // ORIGINAL\PRIMARY\AXIAL becomes DERIVED\SECONDARY\AXIAL. Empty values in later positions are
    // kept, since their position carries the meaning.
    for (const std::string& value : values) imageType += (imageType.empty() ? "" : "\\") + value;
    PutString(ds, Tag(0x0008, 0x0008), gdcm::VR::CS, imageType);

    const std::string description =
        !derivation.empty() ? derivation
                            : "Cropped to the exposed field by quorvel " QUORVEL_VERSION_STRING ": columns " +
                                  std::to_string(left) + "-" + std::to_string(right - 1) + ", rows " +
                                  std::to_string(top) + "-" + std::to_string(bottom - 1);
    // An earlier derivation (a lossy compression, say) stays on record before this one.
    const std::string earlier = GetString(ds, Tag(0x0008, 0x2111));
    const std::string history = earlier.empty() ? description : earlier + "; " + description;
    // This type of text holds at most 1024 characters. If the joined history is longer, the new
    // description is written alone, and it is cut if it exceeds the limit by itself.
    PutString(ds, Tag(0x0008, 0x2111), gdcm::VR::ST, (history.size() <= 1024 ? history : description).substr(0, 1024));
    // The reference needs both UIDs to identify an image, so it is left out entirely when either
    // is missing.
    if (!sourceClass.empty() && !sourceInstance.empty()) {
        gdcm::DataSet source;
        PutString(source, Tag(0x0008, 0x1150), gdcm::VR::UI, sourceClass);
        PutString(source, Tag(0x0008, 0x1155), gdcm::VR::UI, sourceInstance);
        // DICOM counts frames from 1 while the tool counts from 0. `frame` cannot be negative
        // here, because DecodeFrame refuses a multi-frame file with no frame chosen.
        if (multiFrame) PutString(source, Tag(0x0008, 0x1160), gdcm::VR::IS, std::to_string(frame + 1));
        PutSequence(ds, Tag(0x0008, 0x2112), {source});
    }
    NewInstance(ds);
    WriteFile(file, gdcm::TransferSyntax::ExplicitVRLittleEndian, outputPath);
}

// Keeps the pixels as they were encoded and changes the attributes around them, so nothing is
// decoded or lost. The shutter hides the area outside the box but does not remove it.
void WriteDicomShutterInImage(const std::string& inputPath, const CropRect& box, const std::string& outputPath) {
    const gdcm::SmartPointer<gdcm::File> file = ReadDataSet(inputPath, true);
    gdcm::DataSet& ds = file->GetDataSet();
    // Copied by value before WriteFile clears the header. The output must keep this syntax, since
    // the pixel data is passed on in its original encoding.
    const gdcm::TransferSyntax ts = file->GetHeader().GetDataSetTransferSyntax();
    // The size comes from the attributes, as there is no decoded image. If Rows or Columns is
    // absent it is 0, and CheckedEdges refuses the box.
    PutShutter(ds, CheckedEdges(box, GetUS(ds, kColumns), GetUS(ds, kRows)));
    NewInstance(ds);
    WriteFile(*file, ts, outputPath);
}

// Builds a separate object that refers to the image and carries the shutter, leaving the image
// file unchanged. It starts from an empty dataset and copies over what the state needs, so it sets
// its own identifiers and dates and does not call NewInstance.
void WriteDicomShutterState(const std::string& inputPath, const CropRect& box, const std::string& outputPath) {
    const gdcm::SmartPointer<gdcm::File> source = ReadDataSet(inputPath, false);
    // Must come before the copying below: the state is written in explicit VR, and elements from
    // an implicit source would arrive without their VRs.
    MakeExplicit(*source);
    const gdcm::DataSet& image = source->GetDataSet();
    const std::int32_t width = GetUS(image, kColumns), height = GetUS(image, kRows);
    const ShutterEdges edges = CheckedEdges(box, width, height);
    const std::string imageClass = GetString(image, kSopClassUid);
    const std::string imageInstance = GetString(image, kSopInstanceUid);
    const std::string imageSeries = GetString(image, kSeriesInstanceUid);
    if (imageClass.empty() || imageInstance.empty() || imageSeries.empty())
        throw InputError("the image lacks the SOP Class, SOP Instance or Series Instance UID a presentation state references");

    const gdcm::SmartPointer<gdcm::File> file = new gdcm::File;
    gdcm::DataSet& ds = file->GetDataSet();
    // SOP Common, Patient and General Study: the image's own identity.
    PutString(ds, kSopClassUid, gdcm::VR::UI, kGrayscalePresentationState);
    PutString(ds, kSopInstanceUid, gdcm::VR::UI, NewUid());
    CopyElement(ds, image, Tag(0x0008, 0x0005));  // Specific Character Set, for the copied names
    // Type 2 attributes: copied, or present and empty.
    const std::pair<Tag, gdcm::VR::VRType> required[] = {
        {Tag(0x0010, 0x0010), gdcm::VR::PN}, {Tag(0x0010, 0x0020), gdcm::VR::LO}, {Tag(0x0010, 0x0030), gdcm::VR::DA},
        {Tag(0x0010, 0x0040), gdcm::VR::CS}, {Tag(0x0008, 0x0020), gdcm::VR::DA}, {Tag(0x0008, 0x0030), gdcm::VR::TM},
        {Tag(0x0008, 0x0090), gdcm::VR::PN}, {Tag(0x0020, 0x0010), gdcm::VR::SH}, {Tag(0x0008, 0x0050), gdcm::VR::SH}};
    // The VR in the table is used just for the empty elements; a copied one keeps the VR it has in
    // the source.
    for (const auto& [tag, vr] : required) {
        if (image.FindDataElement(tag)) CopyElement(ds, image, tag);
        else PutString(ds, tag, vr, "");
    }
    for (const Tag& tag : {Tag(0x0010, 0x0021), Tag(0x0008, 0x1030), Tag(0x0020, 0x000D)}) CopyElement(ds, image, tag);
    // The study UID was copied just above if the image has one, which puts the state in the same
    // study. A new one is made if it was absent or empty.
    if (GetString(ds, kStudyInstanceUid).empty()) PutString(ds, kStudyInstanceUid, gdcm::VR::UI, NewUid());

    // General Series, Presentation Series and General Equipment.
    PutString(ds, Tag(0x0008, 0x0060), gdcm::VR::CS, "PR");
    // The state gets a series of its own, because a series holds a single modality and this one is
    // PR. The image's series UID appears in the reference below instead.
    PutString(ds, kSeriesInstanceUid, gdcm::VR::UI, NewUid());
    PutString(ds, Tag(0x0020, 0x0011), gdcm::VR::IS, "");
    PutString(ds, Tag(0x0008, 0x103E), gdcm::VR::LO, "Exposed field shutter");
    PutString(ds, Tag(0x0008, 0x0070), gdcm::VR::LO, "Quorvel");
    PutString(ds, Tag(0x0018, 0x1020), gdcm::VR::LO, QUORVEL_VERSION_STRING);

    // Presentation State Identification.
    PutString(ds, Tag(0x0020, 0x0013), gdcm::VR::IS, "1");
    PutString(ds, Tag(0x0070, 0x0080), gdcm::VR::CS, "QUORVEL_CROP");
    PutString(ds, Tag(0x0070, 0x0081), gdcm::VR::LO, "Exposed field found by quorvel");
    PutString(ds, Tag(0x0070, 0x0082), gdcm::VR::DA, Now("%Y%m%d"));
    PutString(ds, Tag(0x0070, 0x0083), gdcm::VR::TM, Now("%H%M%S"));
    PutString(ds, Tag(0x0070, 0x0084), gdcm::VR::PN, "");
    PutString(ds, Tag(0x0008, 0x0012), gdcm::VR::DA, Now("%Y%m%d"));
    PutString(ds, Tag(0x0008, 0x0013), gdcm::VR::TM, Now("%H%M%S"));

    // Presentation State Relationship: the one image this state applies to.
    gdcm::DataSet referencedImage;
    PutString(referencedImage, Tag(0x0008, 0x1150), gdcm::VR::UI, imageClass);
    PutString(referencedImage, Tag(0x0008, 0x1155), gdcm::VR::UI, imageInstance);
    gdcm::DataSet referencedSeries;
    PutString(referencedSeries, kSeriesInstanceUid, gdcm::VR::UI, imageSeries);
    // Built from the inside out: the image goes into an item of the series, and the series into an
    // item of the state. Each dataset must be complete before it is wrapped, so later changes to
    // it are not to be relied on.
    PutSequence(referencedSeries, Tag(0x0008, 0x1140), {referencedImage});
    PutSequence(ds, Tag(0x0008, 0x1115), {referencedSeries});

    // Display Shutter with Presentation State Shutter's presentation value.
    PutShutter(ds, edges);

    // Displayed Area: the whole image, so that switching the shutter off shows everything.
    gdcm::DataSet area;
    // The corners are given as column and then row, counted from 1 and inclusive, so an image of
    // 2000 columns and 1500 rows runs from 1\1 to 2000\1500.
    PutSL(area, Tag(0x0070, 0x0052), 1, 1);
    PutSL(area, Tag(0x0070, 0x0053), width, height);
    PutString(area, Tag(0x0070, 0x0100), gdcm::VR::CS, "SCALE TO FIT");
    const std::string aspect = GetString(image, Tag(0x0028, 0x0034));
    // Pixel Aspect Ratio needs two values. Without a backslash the source's value is missing or
    // incomplete, and square pixels are written.
    PutString(area, Tag(0x0070, 0x0102), gdcm::VR::IS, aspect.find('\\') != std::string::npos ? aspect : "1\\1");
    PutSequence(ds, Tag(0x0070, 0x005A), {area});

    // Modality and VOI LUTs as the image has them, so that the image looks as
    // it does without the state (a presentation state replaces the image's own).
    for (const Tag& tag : {Tag(0x0028, 0x1052), Tag(0x0028, 0x1053), Tag(0x0028, 0x1054), Tag(0x0028, 0x3000)})
        CopyElement(ds, image, tag);
    // Collected in a dataset of its own, because a state holds these values in a sequence item and
    // not at its top level.
    gdcm::DataSet voi;
    for (const Tag& tag : {Tag(0x0028, 0x1050), Tag(0x0028, 0x1051), Tag(0x0028, 0x1055), Tag(0x0028, 0x1056),
                           Tag(0x0028, 0x3010)})
        CopyElement(voi, image, tag);
    // A window needs both center and width, so an image with one of them and no VOI LUT gets no
    // sequence. An empty item would be no valid transformation.
    if (voi.FindDataElement(Tag(0x0028, 0x3010)) ||
        (voi.FindDataElement(Tag(0x0028, 0x1050)) && voi.FindDataElement(Tag(0x0028, 0x1051))))
        PutSequence(ds, Tag(0x0028, 0x3110), {voi});

    // Softcopy Presentation LUT: a state overrides Photometric Interpretation,
    // so a MONOCHROME1 image needs INVERSE to keep its look.
    const bool monochrome1 = GetString(image, Tag(0x0028, 0x0004)) == "MONOCHROME1";
    PutString(ds, Tag(0x2050, 0x0020), gdcm::VR::CS, monochrome1 ? "INVERSE" : "IDENTITY");

    WriteFile(*file, gdcm::TransferSyntax::ExplicitVRLittleEndian, outputPath);
}

// Builds a complete object from samples alone, with no source file. Samples are stored as unsigned
// 16-bit words whatever their bit depth, which also keeps the pixel data at an even length.
void WriteDicomImage(const Image& image, const std::string& outputPath) {
    QuietToolkit();
    if (image.width < 1 || image.height < 1 || image.width > 65535 || image.height > 65535 ||
        image.samples.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) ||
        image.bitDepth < 1 || image.bitDepth > 16)
        throw std::runtime_error("cannot write this image as DICOM: bad size or bit depth");
    // For 12 bits the maximum is 4095. A larger sample would set bits above High Bit, which a
    // reader masks off, so 4096 would come back as 0. It is refused instead.
    const std::uint32_t maximum = (std::uint32_t{1} << image.bitDepth) - 1;
    std::vector<std::uint8_t> pixels;
    pixels.reserve(image.samples.size() * 2);
    for (std::uint16_t sample : image.samples) {
        if (sample > maximum) throw std::runtime_error("cannot write this image as DICOM: a sample exceeds its bit depth");
        AppendLittleEndian(pixels, sample, 2);
    }

    const gdcm::SmartPointer<gdcm::File> file = new gdcm::File;
    gdcm::DataSet& ds = file->GetDataSet();
    const std::string date = Now("%Y%m%d"), time = Now("%H%M%S");
    // SOP Common, Patient, General Study, General Series, SC Equipment (a
    // synthetic image) and General Image.
    const std::tuple<Tag, gdcm::VR::VRType, std::string> text[] = {
        {kSopClassUid, gdcm::VR::UI, kSecondaryCapture},
        {Tag(0x0008, 0x0008), gdcm::VR::CS, "DERIVED\\SECONDARY"},
        {Tag(0x0010, 0x0010), gdcm::VR::PN, "Phantom^Quorvel"},
        {Tag(0x0010, 0x0020), gdcm::VR::LO, "QUORVEL-PHANTOM"},
        {Tag(0x0010, 0x0030), gdcm::VR::DA, ""},
        {Tag(0x0010, 0x0040), gdcm::VR::CS, "O"},
        {Tag(0x0008, 0x0020), gdcm::VR::DA, date},
        {Tag(0x0008, 0x0030), gdcm::VR::TM, time},
        {Tag(0x0008, 0x0090), gdcm::VR::PN, ""},
        {Tag(0x0020, 0x0010), gdcm::VR::SH, ""},
        {Tag(0x0008, 0x0050), gdcm::VR::SH, ""},
        {Tag(0x0008, 0x1030), gdcm::VR::LO, "Synthetic collimated radiograph"},
        {Tag(0x0008, 0x0060), gdcm::VR::CS, "OT"},
        {Tag(0x0020, 0x0011), gdcm::VR::IS, "1"},
        {Tag(0x0008, 0x0064), gdcm::VR::CS, "SYN"},
        {Tag(0x0008, 0x0070), gdcm::VR::LO, "Quorvel"},
        {Tag(0x0018, 0x1020), gdcm::VR::LO, QUORVEL_VERSION_STRING},
        {Tag(0x0020, 0x0013), gdcm::VR::IS, "1"},
        {Tag(0x0020, 0x0020), gdcm::VR::CS, ""},
    };
    // The table leaves out the instance, study and series UIDs, which NewInstance adds below. It
    // keeps the class set here, since that is not empty.
    for (const auto& [tag, vr, value] : text) PutString(ds, tag, vr, value);
    PutUS(ds, Tag(0x0028, 0x0002), 1);
    // Samples that grow with exposure are MONOCHROME1 (high values dark), as on film.
    PutString(ds, Tag(0x0028, 0x0004), gdcm::VR::CS,
              image.nativePolarity == Polarity::Exposure ? "MONOCHROME1" : "MONOCHROME2");
    PutUS(ds, kRows, static_cast<std::uint16_t>(image.height));
    PutUS(ds, kColumns, static_cast<std::uint16_t>(image.width));
    PutUS(ds, Tag(0x0028, 0x0100), 16);
    PutUS(ds, Tag(0x0028, 0x0101), static_cast<std::uint16_t>(image.bitDepth));
    // Samples lie in the low bits, so High Bit is one less than Bits Stored. ReadDicom then gets a
    // shift of 0 and returns the same values.
    PutUS(ds, Tag(0x0028, 0x0102), static_cast<std::uint16_t>(image.bitDepth - 1));
    PutUS(ds, Tag(0x0028, 0x0103), 0);
    PutBytes(ds, kPixelData, gdcm::VR::OW, pixels);
    NewInstance(ds);
    WriteFile(*file, gdcm::TransferSyntax::ExplicitVRLittleEndian, outputPath);
}

}  // namespace quorvel::tool
