// DICOM writers through GDCM: the crop as a derived image, the display shutter
// in a presentation state or in a copy of the image, and new images for the
// phantom command. GDCM keeps every dataset in memory as little endian, so
// values are written here in little endian. Every failure is an InputError.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <ostream>
#include <streambuf>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gdcmDataSet.h>
#include <gdcmFile.h>
#include <gdcmFileExplicitFilter.h>
#include <gdcmImage.h>
#include <gdcmImageReader.h>
#include <gdcmItem.h>
#include <gdcmMediaStorage.h>
#include <gdcmSequenceOfItems.h>
#include <gdcmTransferSyntax.h>
#include <gdcmUIDGenerator.h>
#include <gdcmWriter.h>

#include "io/dicom_internal.h"
#include "io/dicom_io.h"
#include "io/dicom_values.h"
#include "quorvel.h"

namespace quorvel::tool {
namespace {

using namespace dicom;

constexpr const char* kGrayscalePresentationState = "1.2.840.10008.5.1.4.1.1.11.1";
constexpr const char* kSecondaryCapture = "1.2.840.10008.5.1.4.1.1.7";

std::string NewUid() {
    gdcm::UIDGenerator generator;
    return generator.Generate();
}

// Date (DA) and time (TM) of now, in local time as DICOM expects.
std::string Now(const char* format) {
    std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    char text[16];
    std::strftime(text, sizeof text, format, &local);
    return text;
}

// Text values are padded to even length, UIDs with NUL and the rest with space.
void PutString(gdcm::DataSet& ds, const Tag& tag, gdcm::VR vr, std::string value) {
    if (value.size() % 2 != 0) value.push_back(vr == gdcm::VR::UI ? '\0' : ' ');
    gdcm::DataElement de(tag);
    de.SetVR(vr);
    de.SetByteValue(value.data(), static_cast<std::uint32_t>(value.size()));
    ds.Replace(de);
}

void PutBytes(gdcm::DataSet& ds, const Tag& tag, gdcm::VR vr, const std::vector<std::uint8_t>& bytes) {
    gdcm::DataElement de(tag);
    de.SetVR(vr);
    de.SetByteValue(reinterpret_cast<const char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()));
    ds.Replace(de);
}

void AppendLittleEndian(std::vector<std::uint8_t>& bytes, std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void PutUS(gdcm::DataSet& ds, const Tag& tag, std::uint16_t value) {
    std::vector<std::uint8_t> bytes;
    AppendLittleEndian(bytes, value, 2);
    PutBytes(ds, tag, gdcm::VR::US, bytes);
}

void PutSL(gdcm::DataSet& ds, const Tag& tag, std::int32_t first, std::int32_t second) {
    std::vector<std::uint8_t> bytes;
    AppendLittleEndian(bytes, static_cast<std::uint32_t>(first), 4);
    AppendLittleEndian(bytes, static_cast<std::uint32_t>(second), 4);
    PutBytes(ds, tag, gdcm::VR::SL, bytes);
}

// A sequence of the given items, with undefined lengths as writers usually emit.
void PutSequence(gdcm::DataSet& ds, const Tag& tag, const std::vector<gdcm::DataSet>& items) {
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

void RemoveWhere(gdcm::DataSet& ds, bool (*drop)(const Tag&)) {
    std::vector<Tag> doomed;
    for (const gdcm::DataElement& de : ds.GetDES())
        if (drop(de.GetTag())) doomed.push_back(de.GetTag());
    for (const Tag& tag : doomed) ds.Remove(tag);
}

// The Display Shutter module: shape, the edges of every shape, presentation value and colour.
bool IsDisplayShutter(const Tag& tag) {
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
    return (tag.GetGroup() == 0xFFFA && tag.GetElement() == 0xFFFA) ||
           (tag.GetGroup() == 0x4FFE && tag.GetElement() == 0x0001) || tag.GetElement() == 0x0000;
}

// Implicit-VR datasets carry no VRs; an explicit-VR output needs them from the dictionary.
void MakeExplicit(gdcm::File& file) {
    const std::string ts = TransferSyntaxUid(file);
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
    // GDCM reads a Part 10 file whose SOP Class it does not know as an image
    // storage class as no image at all (a bare dataset it reads leniently), so
    // such a copy becomes a Secondary Capture image, which it reads back.
    // The class is written again as UI whatever VR the source gave it, since
    // the new file meta header takes it, VR and all, and is read strictly.
    const std::string sopClass = GetString(ds, kSopClassUid);
    const bool image = gdcm::MediaStorage::IsImage(gdcm::MediaStorage::GetMSType(sopClass.c_str()));
    PutString(ds, kSopClassUid, gdcm::VR::UI, image ? sopClass : std::string(kSecondaryCapture));
    PutString(ds, kSopInstanceUid, gdcm::VR::UI, NewUid());
    if (GetString(ds, kStudyInstanceUid).empty()) PutString(ds, kStudyInstanceUid, gdcm::VR::UI, NewUid());
    if (GetString(ds, kSeriesInstanceUid).empty()) PutString(ds, kSeriesInstanceUid, gdcm::VR::UI, NewUid());
    PutString(ds, Tag(0x0008, 0x0012), gdcm::VR::DA, Now("%Y%m%d"));
    PutString(ds, Tag(0x0008, 0x0013), gdcm::VR::TM, Now("%H%M%S"));
    RemoveWhere(ds, IsInvalidatedByAnyChange);
}

// A stream buffer over a file that never fails: GDCM's writer asserts when its
// stream does, as a full disk makes it. The first error is kept, and
// whatever comes after it is dropped.
class FileSink : public std::streambuf {
public:
    explicit FileSink(int fd) : fd_(fd) { setp(buffer_, buffer_ + sizeof buffer_); }
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    // 0, or the errno of the first write that failed.
    int Finish() {
        Drain();
        return error_;
    }

protected:
    int_type overflow(int_type c) override {
        Drain();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    int sync() override {
        Drain();
        return 0;
    }

private:
    void Drain() {
        const char* p = pbase();
        std::size_t left = static_cast<std::size_t>(pptr() - pbase());
        while (left > 0 && error_ == 0) {
            const ssize_t written = ::write(fd_, p, left);
            if (written < 0) {
                if (errno != EINTR) error_ = errno;
                continue;
            }
            p += written;
            left -= static_cast<std::size_t>(written);
        }
        setp(buffer_, buffer_ + sizeof buffer_);
    }

    int fd_;
    int error_ = 0;
    char buffer_[1 << 16];
};

std::string WriteError(int error) {
    if (error == ENOSPC) return "the disk is full (" + std::string(std::strerror(error)) + ")";
    if (error == EDQUOT) return "the disk quota is used up (" + std::string(std::strerror(error)) + ")";
    return std::strerror(error);
}

// Removes what WriteFile wrote: a regular file only, never a device or a link
// the path may name.
void RemoveWritten(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) unlink(path.c_str());
}

// What a written file must be read back as.
enum class Holds { Image, NoImage };

// Writes a Part 10 file with a file meta header made afresh from the dataset,
// then reads it back as the tool reads its inputs (the guard, then GDCM, and
// for an image its first frame decoded), so that no output that would be
// refused as an input is ever called written. What was written is removed when
// anything fails.
void WriteFile(gdcm::File& file, const gdcm::TransferSyntax& ts, const std::string& outputPath, Holds holds,
               const DicomLimits& limits = {}) {
    file.GetHeader().Clear();
    file.GetHeader().SetDataSetTransferSyntax(ts);
    const int fd = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw InputError("cannot create the file: " + WriteError(errno));
    FileSink sink(fd);
    std::ostream out(&sink);
    gdcm::Writer writer;
    writer.SetFile(file);
    writer.SetStream(out);
    const bool written = Succeeds([&] { return writer.Write(); });
    out.flush();
    int error = sink.Finish();
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0 || !written) {
        RemoveWritten(outputPath);
        throw InputError("cannot write the DICOM file" + (error != 0 ? ": " + WriteError(error) : std::string()));
    }
    // The dataset is not needed any more: its memory goes before the file's is taken.
    file.GetDataSet().Clear();
    try {
        CheckDicomOutput(outputPath, holds == Holds::Image, limits);
    } catch (const InputError& error) {
        RemoveWritten(outputPath);
        throw InputError(std::string("the DICOM output does not read back (") + error.what() +
                         "), so it is not written");
    }
}

ShutterEdges CheckedEdges(const CropRect& box, std::int32_t width, std::int32_t height) {
    const ShutterEdges edges = ShutterEdgesFor(box, width, height);
    if (edges.leftVertical > edges.rightVertical || edges.upperHorizontal > edges.lowerHorizontal)
        throw InputError("the crop rectangle is empty inside the image");
    return edges;
}

void PutShutter(gdcm::DataSet& ds, const ShutterEdges& edges) {
    RemoveWhere(ds, IsDisplayShutter);
    PutString(ds, Tag(0x0018, 0x1600), gdcm::VR::CS, "RECTANGULAR");
    PutString(ds, Tag(0x0018, 0x1602), gdcm::VR::IS, std::to_string(edges.leftVertical));
    PutString(ds, Tag(0x0018, 0x1604), gdcm::VR::IS, std::to_string(edges.rightVertical));
    PutString(ds, Tag(0x0018, 0x1606), gdcm::VR::IS, std::to_string(edges.upperHorizontal));
    PutString(ds, Tag(0x0018, 0x1608), gdcm::VR::IS, std::to_string(edges.lowerHorizontal));
    PutUS(ds, Tag(0x0018, 0x1622), 0);  // black outside the field
}

}  // namespace

void CheckDicomOutput(const std::string& path, bool holdsImage, const DicomLimits& limits) {
    if (holdsImage) {
        gdcm::ImageReader reader;
        const DicomImageInfo info = ReadImage(reader, path, limits);
        DecodeFrame(reader, info, 0);
    } else {
        ReadDataSet(path, true, limits, false);
    }
}

ShutterEdges ShutterEdgesFor(const CropRect& box, std::int32_t width, std::int32_t height) {
    const auto clip = [](std::int32_t v, std::int32_t size) { return std::clamp(v, std::int32_t{0}, size); };
    return ShutterEdges{clip(box.left, width) + 1, clip(box.right, width), clip(box.top, height) + 1,
                        clip(box.bottom, height)};
}

void WriteDicomCrop(const std::string& inputPath, int frame, const CropRect& box, const std::string& derivation,
                    const std::string& outputPath, const DicomLimits& limits) {
    gdcm::ImageReader reader;
    const DicomImageInfo info = ReadImage(reader, inputPath, limits);
    const Frame decoded = DecodeFrame(reader, info, frame);
    const ShutterEdges edges = CheckedEdges(box, decoded.width, decoded.height);
    const std::int32_t left = edges.leftVertical - 1, right = edges.rightVertical;
    const std::int32_t top = edges.upperHorizontal - 1, bottom = edges.lowerHorizontal;

    std::vector<std::uint8_t> pixels;
    for (std::int32_t y = top; y < bottom; ++y)
        for (std::int32_t x = left; x < right; ++x)
            AppendLittleEndian(pixels, decoded.words[static_cast<std::size_t>(y) * decoded.width + x],
                               decoded.bitsAllocated / 8);
    if (pixels.size() % 2 != 0) pixels.push_back(0);

    gdcm::File& file = reader.GetFile();
    const bool wasLossy = gdcm::TransferSyntax(reader.GetImage().GetTransferSyntax()).IsLossy();
    const bool multiFrame = reader.GetImage().GetNumberOfDimensions() > 2 && reader.GetImage().GetDimension(2) > 1;
    MakeExplicit(file);
    gdcm::DataSet& ds = file.GetDataSet();
    const std::string sourceClass = GetString(ds, kSopClassUid);
    const std::string sourceInstance = GetString(ds, kSopInstanceUid);

    RemoveWhere(ds, IsInvalidatedByCrop);
    PutBytes(ds, kPixelData, decoded.bitsAllocated == 8 ? gdcm::VR::OB : gdcm::VR::OW, pixels);
    PutUS(ds, kRows, static_cast<std::uint16_t>(bottom - top));
    PutUS(ds, kColumns, static_cast<std::uint16_t>(right - left));
    PutUS(ds, Tag(0x0028, 0x0102), static_cast<std::uint16_t>(decoded.highBit));
    if (ds.FindDataElement(Tag(0x0028, 0x0008))) PutString(ds, Tag(0x0028, 0x0008), gdcm::VR::IS, "1");
    if (wasLossy) PutString(ds, Tag(0x0028, 0x2110), gdcm::VR::CS, "01");

    // Image Type: the first two values become DERIVED\SECONDARY, the rest stay.
    std::string imageType = GetString(ds, Tag(0x0008, 0x0008));
    std::vector<std::string> values;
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
    for (const std::string& value : values) imageType += (imageType.empty() ? "" : "\\") + value;
    PutString(ds, Tag(0x0008, 0x0008), gdcm::VR::CS, imageType);

    const std::string description =
        !derivation.empty()
            ? derivation
            : "Cropped to the exposed field by quorvel " QUORVEL_VERSION_STRING ": columns " + std::to_string(left) +
                  "-" + std::to_string(right - 1) + ", rows " + std::to_string(top) + "-" + std::to_string(bottom - 1);
    // An earlier derivation (a lossy compression, say) stays on record before this one.
    const std::string earlier = GetString(ds, Tag(0x0008, 0x2111));
    const std::string history = earlier.empty() ? description : earlier + "; " + description;
    PutString(ds, Tag(0x0008, 0x2111), gdcm::VR::ST, (history.size() <= 1024 ? history : description).substr(0, 1024));
    if (!sourceClass.empty() && !sourceInstance.empty()) {
        gdcm::DataSet source;
        PutString(source, Tag(0x0008, 0x1150), gdcm::VR::UI, sourceClass);
        PutString(source, Tag(0x0008, 0x1155), gdcm::VR::UI, sourceInstance);
        if (multiFrame) PutString(source, Tag(0x0008, 0x1160), gdcm::VR::IS, std::to_string(frame + 1));
        PutSequence(ds, Tag(0x0008, 0x2112), {source});
    }
    NewInstance(ds);
    WriteFile(file, gdcm::TransferSyntax::ExplicitVRLittleEndian, outputPath, Holds::Image, limits);
}

void WriteDicomShutterInImage(const std::string& inputPath, const CropRect& box, const std::string& outputPath,
                              const DicomLimits& limits) {
    const gdcm::SmartPointer<gdcm::File> file = ReadDataSet(inputPath, true, limits);
    gdcm::DataSet& ds = file->GetDataSet();
    const gdcm::TransferSyntax ts = file->GetHeader().GetDataSetTransferSyntax();
    PutShutter(ds, CheckedEdges(box, GetUS(ds, kColumns), GetUS(ds, kRows)));
    NewInstance(ds);
    WriteFile(*file, ts, outputPath, Holds::Image, limits);
}

namespace {

// The bytes of an element, padding included; empty when absent.
std::string ElementBytes(const gdcm::DataSet& ds, const Tag& tag) {
    if (!ds.FindDataElement(tag)) return {};
    const gdcm::ByteValue* value = ds.GetDataElement(tag).GetByteValue();
    return value == nullptr ? std::string() : std::string(value->GetPointer(), value->GetLength());
}

// Copies attributes of the image into the presentation state only when their
// values are valid for their VR, and records each one left out or set empty.
class CheckedCopy {
public:
    CheckedCopy(const gdcm::DataSet& image, gdcm::DataSet& state, std::vector<std::string>& notes)
        : image_(image), state_(state), notes_(notes), repertoire_(RepertoireOf(image)) {}

    // Type 2 (`required`) attributes are present, empty when the image has no valid value.
    void Copy(const Tag& tag, gdcm::VR::VRType vr, const char* name, bool required) {
        Copy(state_, tag, vr, name, required);
    }

    // The same into a nested dataset; true when a valid value was copied.
    bool Copy(gdcm::DataSet& to, const Tag& tag, gdcm::VR::VRType vr, const char* name, bool required) {
        const std::string problem = Problem(tag, vr);
        if (Has(tag) && problem.empty()) {
            PutString(to, tag, vr, Raw(tag));
            return true;
        }
        if (!problem.empty()) Note(name, tag, required ? "set empty in" : "left out of", problem);
        if (required) PutString(to, tag, vr, "");
        return false;
    }

    // A UID by which the state refers to the image is kept as it is even when
    // invalid: a reference must match the image's value exactly.
    std::string Reference(const Tag& tag, const char* name) {
        const std::string problem = Problem(tag, gdcm::VR::UI);
        if (!problem.empty())
            notes_.push_back(std::string("the image's ") + name + " " + TagText(tag) + " is not a valid UID (" +
                             problem +
                             "); the presentation state refers to it unchanged, as a reference must match the image "
                             "(--shutter-in-image writes a copy that needs no reference)");
        return GetString(image_, tag);
    }

    void DefaultRepertoire() { repertoire_ = Repertoire{}; }

    bool Has(const Tag& tag) const { return image_.FindDataElement(tag) && !Trimmed(Raw(tag)).empty(); }
    std::string Problem(const Tag& tag, gdcm::VR::VRType vr) const {
        return Has(tag) ? ValueProblem(vr, Raw(tag), repertoire_) : std::string();
    }
    void Note(const std::string& what, const Tag& tag, const char* action, const std::string& why) {
        notes_.push_back(what + " " + TagText(tag) + " " + action + " the presentation state: " + why);
    }
    void Note(const std::string& text) { notes_.push_back(text); }
    std::string Raw(const Tag& tag) const { return ElementBytes(image_, tag); }

private:
    static std::string TagText(const Tag& tag) {
        char text[16];
        std::snprintf(text, sizeof text, "(%04X,%04X)", tag.GetGroup(), tag.GetElement());
        return text;
    }
    static std::string Trimmed(std::string v) {
        while (!v.empty() && (v.back() == ' ' || v.back() == '\0')) v.pop_back();
        return v;
    }

    const gdcm::DataSet& image_;
    gdcm::DataSet& state_;
    std::vector<std::string>& notes_;
    Repertoire repertoire_;
};

// The first item of a sequence of the image, if any.
const gdcm::DataSet* FirstItem(const gdcm::DataSet& ds, const Tag& tag) {
    if (!ds.FindDataElement(tag)) return nullptr;
    const gdcm::SmartPointer<gdcm::SequenceOfItems> sequence = ds.GetDataElement(tag).GetValueAsSQ();
    if (!sequence || sequence->GetNumberOfItems() == 0) return nullptr;
    return &sequence->GetItem(1).GetNestedDataSet();
}

// A copy of a LUT item that LutProblem passed: the descriptor as US (or SS, as
// the image has it for signed pixels), the data as OW, a valid explanation,
// and for a Modality LUT its type ("US", unspecified, in place of an invalid one).
gdcm::DataSet LutItem(const gdcm::DataSet& from, bool modality) {
    const auto bytes = [&](const Tag& tag) {
        const std::string b = ElementBytes(from, tag);
        return std::vector<std::uint8_t>(b.begin(), b.end());
    };
    gdcm::DataSet item;
    const Tag descriptor(0x0028, 0x3002);
    const bool signedDescriptor = from.GetDataElement(descriptor).GetVR() == gdcm::VR::SS;
    PutBytes(item, descriptor, signedDescriptor ? gdcm::VR::SS : gdcm::VR::US, bytes(descriptor));
    PutBytes(item, Tag(0x0028, 0x3006), gdcm::VR::OW, bytes(Tag(0x0028, 0x3006)));
    const Repertoire repertoire = RepertoireOf(from);
    const std::string explanation = GetString(from, Tag(0x0028, 0x3003));
    if (!explanation.empty() && ValueProblem(gdcm::VR::LO, explanation, repertoire).empty())
        PutString(item, Tag(0x0028, 0x3003), gdcm::VR::LO, explanation);
    if (modality) {
        const std::string type = GetString(from, Tag(0x0028, 0x3004));
        PutString(item, Tag(0x0028, 0x3004), gdcm::VR::LO,
                  ValueProblem(gdcm::VR::LO, type, repertoire).empty() ? type : "US");
    }
    return item;
}

// The Modality LUT module of the state: the image's Modality LUT Sequence or
// its rescale, never both (a presentation state may carry only one), and
// only when valid.
void PutModalityLut(const gdcm::DataSet& image, gdcm::DataSet& ds, CheckedCopy& copy) {
    const Tag sequenceTag(0x0028, 0x3000), intercept(0x0028, 0x1052), slope(0x0028, 0x1053), type(0x0028, 0x1054);
    const gdcm::DataSet* lut = FirstItem(image, sequenceTag);
    const bool haveRescale = copy.Has(intercept) || copy.Has(slope);
    std::string rescaleProblem;
    if (haveRescale) {
        if (!copy.Has(intercept) || !copy.Has(slope))
            rescaleProblem = "the image has only one of the two";
        else if (!(rescaleProblem = copy.Problem(intercept, gdcm::VR::DS)).empty())
            rescaleProblem += " in the intercept";
        else if (!(rescaleProblem = copy.Problem(slope, gdcm::VR::DS)).empty())
            rescaleProblem += " in the slope";
        else if (GetString(image, intercept).find('\\') != std::string::npos ||
                 GetString(image, slope).find('\\') != std::string::npos)
            rescaleProblem = "more than one value";
    }
    if (lut != nullptr) {
        const std::string problem = LutProblem(*lut, true);
        if (problem.empty()) {
            PutSequence(ds, sequenceTag, {LutItem(*lut, true)});
            if (haveRescale)
                copy.Note(
                    "Rescale Intercept and Slope (0028,1052-1053) left out of the presentation state: the image "
                    "has both them and a Modality LUT Sequence, and a presentation state may carry only one; "
                    "the sequence is carried");
            return;
        }
        copy.Note("Modality LUT Sequence", sequenceTag, "left out of", problem);
    }
    if (!haveRescale) return;
    if (!rescaleProblem.empty()) {
        copy.Note("Rescale Intercept and Slope", intercept, "left out of", rescaleProblem);
        return;
    }
    PutString(ds, intercept, gdcm::VR::DS, GetString(image, intercept));
    PutString(ds, slope, gdcm::VR::DS, GetString(image, slope));
    // Rescale Type is required with a rescale; "US" (unspecified) when the image has none.
    const std::string rescaleType = GetString(image, type);
    if (!rescaleType.empty() && copy.Problem(type, gdcm::VR::LO).empty()) {
        PutString(ds, type, gdcm::VR::LO, rescaleType);
    } else {
        if (!rescaleType.empty()) copy.Note("Rescale Type", type, "set to US in", copy.Problem(type, gdcm::VR::LO));
        PutString(ds, type, gdcm::VR::LO, "US");
    }
}

// The Softcopy VOI LUT module: the image's window (every center with its
// width, each width at least 1 unless the function is LINEAR_EXACT or
// SIGMOID) and its VOI LUT, each only when valid.
void PutVoiLut(const gdcm::DataSet& image, gdcm::DataSet& ds, CheckedCopy& copy) {
    const Tag center(0x0028, 0x1050), width(0x0028, 0x1051), explanation(0x0028, 0x1055), function(0x0028, 0x1056);
    const Tag lutTag(0x0028, 0x3010);
    gdcm::DataSet voi;
    if (copy.Has(center) || copy.Has(width)) {
        std::string problem;
        const std::string fn = GetString(image, function);
        if (!copy.Has(center) || !copy.Has(width))
            problem = "the image has a window center or width without the other";
        else if (!(problem = copy.Problem(center, gdcm::VR::DS)).empty())
            problem += " in the center";
        else if (!(problem = copy.Problem(width, gdcm::VR::DS)).empty())
            problem += " in the width";
        else if (!fn.empty() && fn != "LINEAR" && fn != "LINEAR_EXACT" && fn != "SIGMOID")
            problem = "an unknown VOI LUT Function";
        if (problem.empty()) {
            const auto count = [](const std::string& v) { return std::count(v.begin(), v.end(), '\\') + 1; };
            const std::string c = GetString(image, center), w = GetString(image, width);
            if (count(c) != count(w)) problem = "a different number of centers and widths";
            const bool narrowAllowed = fn == "LINEAR_EXACT" || fn == "SIGMOID";
            for (std::size_t start = 0; problem.empty() && start <= w.size();) {
                const std::size_t end = std::min(w.find('\\', start), w.size());
                if (!narrowAllowed && std::strtod(w.substr(start, end - start).c_str(), nullptr) < 1.0)
                    problem = "a window width below 1, which only VOI LUT Function LINEAR_EXACT or SIGMOID allows";
                start = end + 1;
            }
        }
        if (problem.empty()) {
            PutString(voi, center, gdcm::VR::DS, GetString(image, center));
            PutString(voi, width, gdcm::VR::DS, GetString(image, width));
            copy.Copy(voi, explanation, gdcm::VR::LO, "Window Center & Width Explanation", false);
            if (!fn.empty()) PutString(voi, function, gdcm::VR::CS, fn);
        } else {
            copy.Note("Window Center and Width", center, "left out of", problem);
        }
    }
    if (const gdcm::DataSet* lut = FirstItem(image, lutTag)) {
        const std::string problem = LutProblem(*lut, false);
        if (problem.empty())
            PutSequence(voi, lutTag, {LutItem(*lut, false)});
        else
            copy.Note("VOI LUT Sequence", lutTag, "left out of", problem);
    }
    if (!voi.IsEmpty()) PutSequence(ds, Tag(0x0028, 0x3110), {voi});
}

}  // namespace

void WriteDicomShutterState(const std::string& inputPath, const CropRect& box, const std::string& outputPath,
                            std::vector<std::string>* notes, const DicomLimits& limits) {
    const gdcm::SmartPointer<gdcm::File> source = ReadDataSet(inputPath, false, limits);
    MakeExplicit(*source);
    const gdcm::DataSet& image = source->GetDataSet();
    const std::int32_t width = GetUS(image, kColumns), height = GetUS(image, kRows);
    const ShutterEdges edges = CheckedEdges(box, width, height);
    std::vector<std::string> said;
    const gdcm::SmartPointer<gdcm::File> file = new gdcm::File;
    gdcm::DataSet& ds = file->GetDataSet();
    CheckedCopy copy(image, ds, said);
    const std::string imageClass = copy.Reference(kSopClassUid, "SOP Class UID");
    const std::string imageInstance = copy.Reference(kSopInstanceUid, "SOP Instance UID");
    const std::string imageSeries = copy.Reference(kSeriesInstanceUid, "Series Instance UID");
    if (imageClass.empty() || imageInstance.empty() || imageSeries.empty())
        throw InputError(
            "the image lacks the SOP Class, SOP Instance or Series Instance UID a presentation state references");

    // SOP Common, Patient and General Study: the image's own identity, each
    // value copied only when valid for its VR (Type 2 ones are then empty).
    PutString(ds, kSopClassUid, gdcm::VR::UI, kGrayscalePresentationState);
    PutString(ds, kSopInstanceUid, gdcm::VR::UI, NewUid());
    // The character set of the copied names; without a valid one, names
    // outside the default repertoire cannot be carried either.
    if (!copy.Copy(ds, Tag(0x0008, 0x0005), gdcm::VR::CS, "Specific Character Set", false)) copy.DefaultRepertoire();
    struct Copied {
        Tag tag;
        gdcm::VR::VRType vr;
        const char* name;
        bool required;
    };
    const Copied identity[] = {
        {Tag(0x0010, 0x0010), gdcm::VR::PN, "Patient's Name", true},
        {Tag(0x0010, 0x0020), gdcm::VR::LO, "Patient ID", true},
        {Tag(0x0010, 0x0030), gdcm::VR::DA, "Patient's Birth Date", true},
        {Tag(0x0010, 0x0040), gdcm::VR::CS, "Patient's Sex", true},
        {Tag(0x0010, 0x1000), gdcm::VR::LO, "Other Patient IDs", false},
        {Tag(0x0008, 0x0020), gdcm::VR::DA, "Study Date", true},
        {Tag(0x0008, 0x0030), gdcm::VR::TM, "Study Time", true},
        {Tag(0x0008, 0x0090), gdcm::VR::PN, "Referring Physician's Name", true},
        {Tag(0x0020, 0x0010), gdcm::VR::SH, "Study ID", true},
        {Tag(0x0008, 0x0050), gdcm::VR::SH, "Accession Number", true},
        {Tag(0x0008, 0x1030), gdcm::VR::LO, "Study Description", false},
        // General Series: Laterality is Type 2C, needed when the body part is
        // paired; the image's series value, or empty (unknown) otherwise.
        {Tag(0x0020, 0x0060), gdcm::VR::CS, "Laterality", true},
    };
    for (const Copied& c : identity) copy.Copy(c.tag, c.vr, c.name, c.required);
    const std::string study = copy.Reference(kStudyInstanceUid, "Study Instance UID");
    PutString(ds, kStudyInstanceUid, gdcm::VR::UI, study.empty() ? NewUid() : study);

    // General Series, Presentation Series and General Equipment.
    PutString(ds, Tag(0x0008, 0x0060), gdcm::VR::CS, "PR");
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
    PutSequence(referencedSeries, Tag(0x0008, 0x1140), {referencedImage});
    PutSequence(ds, Tag(0x0008, 0x1115), {referencedSeries});

    // Display Shutter with Presentation State Shutter's presentation value.
    PutShutter(ds, edges);

    // Displayed Area: the whole image, so that switching the shutter off shows everything.
    gdcm::DataSet area;
    PutSL(area, Tag(0x0070, 0x0052), 1, 1);
    PutSL(area, Tag(0x0070, 0x0053), width, height);
    PutString(area, Tag(0x0070, 0x0100), gdcm::VR::CS, "SCALE TO FIT");
    const Tag aspectTag(0x0028, 0x0034);
    const std::string aspect = GetString(image, aspectTag);
    const bool aspectValid =
        copy.Problem(aspectTag, gdcm::VR::IS).empty() && std::count(aspect.begin(), aspect.end(), '\\') == 1;
    if (copy.Has(aspectTag) && !aspectValid)
        copy.Note("Pixel Aspect Ratio", aspectTag, "replaced by 1\\1 in", "it is not two integers");
    PutString(area, Tag(0x0070, 0x0102), gdcm::VR::IS, copy.Has(aspectTag) && aspectValid ? aspect : "1\\1");
    PutSequence(ds, Tag(0x0070, 0x005A), {area});

    // Modality and VOI LUTs as the image has them, so that the image looks as
    // it does without the state (a presentation state replaces the image's own).
    PutModalityLut(image, ds, copy);
    PutVoiLut(image, ds, copy);

    // Softcopy Presentation LUT: a state overrides Photometric Interpretation,
    // so a MONOCHROME1 image needs INVERSE to keep its look.
    const bool monochrome1 = GetString(image, Tag(0x0028, 0x0004)) == "MONOCHROME1";
    PutString(ds, Tag(0x2050, 0x0020), gdcm::VR::CS, monochrome1 ? "INVERSE" : "IDENTITY");

    WriteFile(*file, gdcm::TransferSyntax::ExplicitVRLittleEndian, outputPath, Holds::NoImage, limits);
    if (notes != nullptr) notes->insert(notes->end(), said.begin(), said.end());
}

void WriteDicomImage(const Image& image, const std::string& outputPath) {
    QuietToolkit();
    if (image.width < 1 || image.height < 1 || image.width > 65535 || image.height > 65535 ||
        image.samples.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) ||
        image.bitDepth < 1 || image.bitDepth > 16)
        throw InputError("cannot write this image as DICOM: bad size or bit depth");
    const std::uint32_t maximum = (std::uint32_t{1} << image.bitDepth) - 1;
    std::vector<std::uint8_t> pixels;
    pixels.reserve(image.samples.size() * 2);
    for (std::uint16_t sample : image.samples) {
        if (sample > maximum) throw InputError("cannot write this image as DICOM: a sample exceeds its bit depth");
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
    for (const auto& [tag, vr, value] : text) PutString(ds, tag, vr, value);
    PutUS(ds, Tag(0x0028, 0x0002), 1);
    // Samples that grow with exposure are MONOCHROME1 (high values dark), as on film.
    PutString(ds, Tag(0x0028, 0x0004), gdcm::VR::CS,
              image.nativePolarity == Polarity::Exposure ? "MONOCHROME1" : "MONOCHROME2");
    PutUS(ds, kRows, static_cast<std::uint16_t>(image.height));
    PutUS(ds, kColumns, static_cast<std::uint16_t>(image.width));
    PutUS(ds, Tag(0x0028, 0x0100), 16);
    PutUS(ds, Tag(0x0028, 0x0101), static_cast<std::uint16_t>(image.bitDepth));
    PutUS(ds, Tag(0x0028, 0x0102), static_cast<std::uint16_t>(image.bitDepth - 1));
    PutUS(ds, Tag(0x0028, 0x0103), 0);
    PutBytes(ds, kPixelData, gdcm::VR::OW, pixels);
    NewInstance(ds);
    WriteFile(*file, gdcm::TransferSyntax::ExplicitVRLittleEndian, outputPath, Holds::Image);
}

}  // namespace quorvel::tool
