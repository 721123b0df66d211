#include "io/guard/element_walk.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <zlib.h>

#include "io/dicom_tags.h"

namespace quorvel::tool::guard {

namespace tag = dicom::tag;

namespace {

constexpr std::uint32_t kUndefined = 0xFFFFFFFFu;
constexpr int kMaxDepth = 32;

bool HasLongLength(const std::uint8_t* vr) {
    static const char* const kLong[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ", "SV", "UC", "UN", "UR", "UT", "UV"};
    for (const char* v : kLong)
        if (vr[0] == v[0] && vr[1] == v[1]) return true;
    return false;
}

[[noreturn]] void OutOfOrder(std::uint32_t t) {
    Fail("corrupt DICOM structure (" + Hex(t) + " repeats or is out of ascending order)");
}

bool IsKeptAttribute(std::uint32_t t) {
    switch (t) {
        case tag::kRecognitionCode:
        case tag::kSopClassUid:
        case tag::kSamplesPerPixel:
        case tag::kPhotometricInterpretation:
        case tag::kNumberOfFrames:
        case tag::kRows:
        case tag::kColumns:
        case tag::kBitsAllocated:
        case tag::kBitsStored:
        case tag::kHighBit:
        case tag::kPixelRepresentation:
        case tag::kFloatPixelData:
        case tag::kDoubleFloatPixelData:
            return true;
        default:
            return false;
    }
}

// The VR of the file meta elements GDCM reads, "" for any valid one.
const char* MetaVr(std::uint16_t element) {
    switch (element) {
        case tag::kMetaGroupLength:
            return "UL";
        case tag::kMetaVersion:
        case tag::kPrivateInformation:
            return "OB";
        case tag::kMediaStorageSopClassUid:
        case tag::kMediaStorageSopInstanceUid:
        case tag::kTransferSyntaxUid:
        case tag::kImplementationClassUid:
        case tag::kPrivateInformationCreatorUid:
            return "UI";
        case tag::kImplementationVersionName:
            return "SH";
        case tag::kSourceApplicationEntityTitle:
        case tag::kSendingApplicationEntityTitle:
        case tag::kReceivingApplicationEntityTitle:
            return "AE";
        case tag::kSourcePresentationAddress:
        case tag::kSendingPresentationAddress:
        case tag::kReceivingPresentationAddress:
            return "UR";
        default:
            return "";
    }
}

// The attributes GDCM's image reader takes with typed access, which asserts
// when the VR written is not the one it expects: the image pixel attributes,
// spacing, position and orientation, rescale, lossy compression, LUTs,
// overlays (any 60xx group), the icon, the functional groups. At any depth,
// since GDCM reads some inside sequences (an icon, a functional group). UN,
// which GDCM reads as the dictionary says, passes.
const char* ExpectedVrs(std::uint32_t t) {
    const std::uint32_t group = t >> 16;
    if (group >= 0x6000 && group <= 0x601E && group % 2 == 0) t = 0x60000000u | (t & 0xFFFF);
    switch (t) {
        case tag::kSamplesPerPixel:
        case tag::kPlanarConfiguration:
        case tag::kRows:
        case tag::kColumns:
        case tag::kBitsAllocated:
        case tag::kBitsStored:
        case tag::kHighBit:
        case tag::kPixelRepresentation:
        case tag::kOverlayRows:
        case tag::kOverlayColumns:
        case tag::kOverlayBitsAllocated:
        case tag::kOverlayBitPosition:
            return "US";
        case tag::kSmallestImagePixelValue:
        case tag::kLargestImagePixelValue:
        case tag::kRedPaletteDescriptor:
        case tag::kGreenPaletteDescriptor:
        case tag::kBluePaletteDescriptor:
        case tag::kLutDescriptor:
            return "US SS";
        case tag::kOverlayOrigin:
            return "SS";
        case tag::kPixelSpacing:
        case tag::kImagerPixelSpacing:
        case tag::kNominalScannedPixelSpacing:
        case tag::kPixelSpacingCalibrationSequence:
        case tag::kSpacingBetweenSlices:
        case tag::kSliceThickness:
        case tag::kImagePositionPatient:
        case tag::kImageOrientationPatient:
        case tag::kRescaleIntercept:
        case tag::kRescaleSlope:
        case tag::kFrameTime:
            return "DS";
        case tag::kNumberOfFrames:
        case tag::kPixelAspectRatio:
            return "IS";
        case tag::kPhotometricInterpretation:
        case tag::kLossyImageCompression:
            return "CS";
        case tag::kRescaleType:
            return "LO";
        case tag::kFrameIncrementPointer:
            return "AT";
        case tag::kRedPaletteData:
        case tag::kGreenPaletteData:
        case tag::kBluePaletteData:
            return "OW";
        case tag::kLutData:
            return "US OW";
        case tag::kOverlayData:
        case tag::kPixelData:
            return "OB OW";
        case tag::kIconImageSequence:
        case tag::kSharedFunctionalGroupsSequence:
        case tag::kPerFrameFunctionalGroupsSequence:
        case tag::kPixelMeasuresSequence:
        case tag::kPlanePositionSequence:
        case tag::kPlaneOrientationSequence:
        case tag::kPixelValueTransformationSequence:
        case tag::kModalityLutSequence:
        case tag::kVoiLutSequence:
        case tag::kSequenceOfUltrasoundRegions:
            return "SQ";
        default:
            return nullptr;
    }
}

// Groups the standard reserves: no element may use them. GDCM reads such an
// element inside an item, but writes the item so that it no longer parses.
bool IsReservedGroup(std::uint32_t group) {
    return group == 0x0001 || group == 0x0003 || group == 0x0005 || group == 0x0007 || group == 0xFFFF;
}

// The retired curve groups, 5000 to 50FE, which GDCM's image reader reads
// when any of them holds Curve Data.
bool IsCurveGroup(std::uint32_t group) { return group >= 0x5000 && group <= 0x50FE && group % 2 == 0; }

// The curve elements GDCM reads, with the VR those it takes typed must have;
// it asserts on any other element in a curve group, and on those of another VR.
bool IsKnownCurveElement(std::uint32_t element, const char** vr) {
    switch (element) {
        case 0x0005:  // Curve Dimensions
        case 0x0010:  // Number of Points
        case 0x0103:  // Data Value Representation
        case 0x0110:  // Curve Data Descriptor
        case 0x0112:  // Coordinate Start Value
        case 0x0114:  // Coordinate Step Value
            *vr = "US";
            return true;
        case 0x0000:  // group length
        case 0x0020:  // Type of Data
        case 0x0022:  // Curve Description
        case 0x0030:  // Axis Units
        case 0x0040:  // Axis Labels
        case 0x0104:  // Minimum Coordinate Value
        case 0x0105:  // Maximum Coordinate Value
        case 0x0106:  // Curve Range
        case 0x2500:  // Curve Label
        case 0x2600:  // Referenced Overlay Sequence
        case 0x2610:  // Referenced Overlay Group
        case 0x3000:  // Curve Data
            *vr = nullptr;
            return true;
        default:
            return false;
    }
}

void CheckReadVr(std::uint32_t t, const std::string& vr) {
    const char* expected = ExpectedVrs(t);
    if (expected == nullptr || vr == "UN") return;
    for (const char* p = expected; *p != '\0'; p += p[2] == ' ' ? 3 : 2)
        if (vr[0] == p[0] && vr[1] == p[1]) return;
    std::string list(expected);
    std::replace(list.begin(), list.end(), ' ', '/');
    Fail(Hex(t) + " has VR " + vr + "; it must be " + list);
}

}  // namespace

// ---- Sources.

FileSource::FileSource(std::istream& in) : in_(in) {
    in_.clear();
    in_.seekg(0, std::ios::end);
    const std::streamoff end = in_.tellg();
    size_ = end < 0 ? 0 : static_cast<std::uint64_t>(end);
}

bool FileSource::Read(std::uint64_t pos, std::uint8_t* out, std::size_t count) {
    if (pos > size_ || count > size_ - pos) return false;
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(pos));
    in_.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(count));
    return static_cast<std::size_t>(in_.gcount()) == count;
}

namespace {
constexpr std::size_t kChunk = std::size_t{1} << 16;
}

// zlib's state, ended however the source ends (a constructor that throws included).
struct InflatedSource::Stream : z_stream {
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

// Its size comes from a first pass that inflates and counts.
InflatedSource::InflatedSource(Source& file, std::uint64_t start, std::uint64_t cap)
    : file_(file), start_(start), stream_(new Stream), input_(kChunk) {
    try {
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
    } catch (...) {
        delete stream_;
        throw;
    }
}

InflatedSource::~InflatedSource() { delete stream_; }

bool InflatedSource::Read(std::uint64_t pos, std::uint8_t* out, std::size_t count) {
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

void InflatedSource::Restart() {
    stream_->End();
    static_cast<z_stream&>(*stream_) = z_stream{};
    if (inflateInit2(stream_, -MAX_WBITS) != Z_OK) Fail("cannot inflate the deflated dataset");
    stream_->live = true;
    ended_ = false;
    filePos_ = start_;
    window_.clear();
    windowStart_ = 0;
}

// Up to `room` more inflated bytes; 0 at the end of the stream.
std::size_t InflatedSource::Inflate(std::uint8_t* out, std::size_t room) {
    z_stream& z = *stream_;
    z.next_out = out;
    z.avail_out = static_cast<uInt>(room);
    while (!ended_ && z.avail_out == room) {
        if (z.avail_in == 0) {
            const std::size_t count =
                static_cast<std::size_t>(std::min<std::uint64_t>(file_.Size() - filePos_, input_.size()));
            if (count == 0 || !file_.Read(filePos_, input_.data(), count)) Fail("truncated deflated dataset");
            filePos_ += count;
            z.next_in = input_.data();
            z.avail_in = static_cast<uInt>(count);
        }
        const int status = inflate(&z, Z_NO_FLUSH);
        if (status == Z_STREAM_END)
            ended_ = true;
        else if (status == Z_BUF_ERROR && z.avail_in == 0)
            continue;  // more input needed
        else if (status != Z_OK)
            Fail("corrupt deflated dataset");
    }
    return room - z.avail_out;
}

// ---- The walk.

std::uint64_t Walker::Meta(Source& source) {
    source_ = &source;
    std::uint8_t head[12];
    std::uint64_t pos = 0;
    if (source.Size() >= 132) {
        Bytes(128, head, 4);
        if (std::memcmp(head, "DICM", 4) == 0) pos = 132;
    }
    constexpr std::uint32_t kMetaGroup = 0x0002;
    // Explicit VR little endian, group 0002, in ascending order (GDCM keeps
    // one of two equal tags, and which one decides the syntax).
    for (std::int64_t previous = -1;;) {
        if (pos == source.Size() && facts_.hasMeta) Fail("truncated file (nothing after the file meta header)");
        Bytes(pos, head, 8);
        if (Number(head, 2, false) != kMetaGroup) break;
        facts_.hasMeta = true;
        const std::uint16_t element = static_cast<std::uint16_t>(Number(head + 2, 2, false));
        const std::uint32_t t = kMetaGroup << 16 | element;
        if (element <= previous) OutOfOrder(t);
        previous = element;
        if (!IsValidVr(head + 4)) Fail("corrupt file meta header: " + Hex(t) + " has no valid value representation");
        const char* expected = MetaVr(element);
        if (*expected != '\0' && (head[4] != expected[0] || head[5] != expected[1]))
            Fail("corrupt file meta header: " + Hex(t) + " has VR " +
                 std::string(reinterpret_cast<const char*>(head + 4), 2) + " instead of " + expected);
        const bool longLength = HasLongLength(head + 4);
        if (longLength) Bytes(pos, head, 12);
        const std::uint64_t length = longLength ? Number(head + 8, 4, false) : Number(head + 6, 2, false);
        const std::uint64_t start = pos + (longLength ? 12 : 8);
        if (length == kUndefined || start + length > source.Size()) Truncated();
        if (element == tag::kTransferSyntaxUid || element == tag::kMediaStorageSopClassUid) {
            std::string uid(static_cast<std::size_t>(std::min<std::uint64_t>(length, 64)), '\0');
            Bytes(start, reinterpret_cast<std::uint8_t*>(uid.data()), uid.size());
            std::string& kept = element == tag::kTransferSyntaxUid ? facts_.transferSyntax : facts_.mediaStorageClass;
            kept = uid.c_str();
            while (!kept.empty() && kept.back() == ' ') kept.pop_back();
        }
        pos = start + length;
    }
    return pos;
}

void Walker::Top(Source& source, std::uint64_t pos, bool bigEndian) {
    source_ = &source;
    std::uint8_t head[8];
    // The first element shows the encoding, whatever the header says.
    Bytes(pos, head, 8);
    facts_.explicitVr = IsValidVr(head + 4);
    facts_.bigEndian = bigEndian;
    facts_.datasetBytes = source.Size() - pos;
    DataSet(pos, source.Size(), facts_.explicitVr, bigEndian, false, 0);
    // GDCM counts the curves that hold Curve Data and then reads every curve
    // group into that many: one group more than curves overruns its table.
    bool withData = false, withoutData = false;
    for (const auto& [group, data] : facts_.curveGroups) (data ? withData : withoutData) = true;
    if (withData && withoutData)
        Fail("a curve group without Curve Data beside one with it (the retired groups 50xx are read together)");
}

void Walker::Curve(std::uint32_t t, const std::string& vr, std::uint64_t length) {
    const char* expected = nullptr;
    if (!IsKnownCurveElement(t & 0xFFFF, &expected))
        Fail(Hex(t) + " is no element of a curve (the retired group 50xx), and cannot be read as one");
    if (expected != nullptr && !vr.empty() && vr != expected && vr != "UN")
        Fail(Hex(t) + " has VR " + vr + "; it must be " + expected);
    bool& data = facts_.curveGroups[t >> 16];
    if ((t & 0xFFFF) == 0x3000 && length != 0 && length != kUndefined) data = true;
}

bool Walker::StartsWithItem(std::uint64_t pos, bool bigEndian) {
    std::uint8_t head[4];
    Bytes(pos, head, 4);
    return Number(head, 2, bigEndian) == tag::kDelimiterGroup && Number(head + 2, 2, bigEndian) == tag::kItem;
}

void Walker::Bytes(std::uint64_t pos, std::uint8_t* out, std::size_t count) {
    if (!source_->Read(pos, out, count)) Truncated();
}

// A dataset from pos up to end, or to its item delimiter when inItem.
std::uint64_t Walker::DataSet(std::uint64_t pos, std::uint64_t end, bool explicitVr, bool bigEndian, bool inItem,
                              int depth) {
    if (depth > kMaxDepth) Corrupt();
    const bool top = depth == 0;
    std::uint8_t head[12];
    std::int64_t previous = -1;
    while (pos < end) {
        if (pos + 8 > end) Truncated();
        Bytes(pos, head, 8);
        const std::uint32_t group = Number(head, 2, bigEndian), element = Number(head + 2, 2, bigEndian);
        const std::uint32_t t = group << 16 | element;
        if (group == tag::kDelimiterGroup) {
            if (inItem && element == tag::kItemDelimiter) return pos + 8;
            Corrupt();
        }
        if (IsReservedGroup(group))
            Fail("corrupt DICOM structure (" + Hex(t) +
                 " is in a group the standard reserves, which no element may use)");
        // GDCM reads the file meta group by its length and may take in what
        // the guard saw as the dataset's first elements; its writers then make
        // the outputs' file meta header of both.
        if (top && group == 0x0002) Fail("corrupt file meta header: " + Hex(t) + " after an element of another group");
        // GDCM keeps one of two equal tags; the guard must see the same dataset.
        if (std::int64_t{t} <= previous) OutOfOrder(t);
        previous = t;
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
        // Without a VR, a sequence of defined length is known only by its
        // tag, which GDCM looks up in its dictionary, and by its first item;
        // so is a sequence of VR UN. Every value that starts with an item is
        // walked as a sequence (in implicit VR, as an unknown sequence is), so
        // that nothing GDCM may parse goes unchecked; pixel data never is one.
        if ((!explicitVr || vr == "UN") && t != tag::kPixelData && length != kUndefined && length >= 8 &&
            start + length <= end && StartsWithItem(start, bigEndian)) {
            sequence = true;
            sequenceExplicit = false;
        }
        if (explicitVr) CheckReadVr(t, vr);
        // Every value has an even length. GDCM pads an odd one at the top
        // level, but inside an item its writers assert on it.
        if (!top && length != kUndefined && length % 2 != 0)
            Fail("corrupt DICOM structure (" + Hex(t) + " inside a sequence item has an odd length, " +
                 std::to_string(length) + ")");
        if (top && IsCurveGroup(group)) Curve(t, vr, length);
        const bool pixelData = top && t == tag::kPixelData;
        if (pixelData) facts_.pixelData = true;
        if (length == kUndefined) {
            // Only sequences and encapsulated Pixel Data may be of undefined
            // length; GDCM asserts on any other VR written so.
            if (explicitVr && t != tag::kPixelData && vr != "SQ" && vr != "UN")
                Fail("corrupt DICOM structure (" + Hex(t) + " of VR " + vr + " has an undefined length)");
            if (t == tag::kPixelData) {
                if (pixelData) facts_.encapsulated = true;
                pos = Fragments(start, end, bigEndian, pixelData);
            } else {
                pos = Sequence(start, end, true, sequenceExplicit, bigEndian, depth + 1);
            }
        } else {
            if (start + length > end) Truncated();
            if (sequence) Sequence(start, start + length, false, sequenceExplicit, bigEndian, depth + 1);
            if (pixelData) facts_.native = Span{start, length};
            if (top && IsKeptAttribute(t)) {
                Attribute& attribute = facts_.attributes[t];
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

std::uint64_t Walker::Sequence(std::uint64_t pos, std::uint64_t end, bool undefined, bool explicitVr, bool bigEndian,
                               int depth) {
    std::uint8_t head[8];
    while (undefined || pos < end) {
        if (pos + 8 > end) Truncated();
        Bytes(pos, head, 8);
        const std::uint32_t group = Number(head, 2, bigEndian), element = Number(head + 2, 2, bigEndian);
        const std::uint64_t length = Number(head + 4, 4, bigEndian);
        if (group != tag::kDelimiterGroup) Corrupt();
        if (element == tag::kSequenceDelimiter && undefined) return pos + 8;
        if (element != tag::kItem) Corrupt();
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
std::uint64_t Walker::Fragments(std::uint64_t pos, std::uint64_t end, bool bigEndian, bool keep) {
    std::uint8_t head[8];
    for (;;) {
        if (pos + 8 > end) Truncated();
        Bytes(pos, head, 8);
        const std::uint32_t group = Number(head, 2, bigEndian), element = Number(head + 2, 2, bigEndian);
        const std::uint64_t length = Number(head + 4, 4, bigEndian);
        if (group != tag::kDelimiterGroup || (element != tag::kItem && element != tag::kSequenceDelimiter) ||
            length == kUndefined)
            Corrupt();
        if (element == tag::kSequenceDelimiter) {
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

}  // namespace quorvel::tool::guard
