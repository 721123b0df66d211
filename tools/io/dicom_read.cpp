// DICOM reading through GDCM: the guard first, then GDCM's reader, then one
// frame taken from the decoded (or, for native data, the stored) pixels. GDCM
// keeps every dataset in memory as little endian whatever the file's byte
// order, so values are read here in little endian.
#include <cstdint>
#include <locale>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gdcmDataSet.h>
#include <gdcmFile.h>
#include <gdcmImage.h>
#include <gdcmImageReader.h>
#include <gdcmReader.h>
#include <gdcmTrace.h>

#include "io/dicom_guard.h"
#include "io/dicom_internal.h"
#include "io/dicom_io.h"

namespace quorvel::tool {
namespace dicom {

// GDCM reports problems on stderr; the tool reports them itself, once per file.
void QuietToolkit() {
    static std::once_flag once;
    std::call_once(once, [] {
        gdcm::Trace::SetDebug(false);
        gdcm::Trace::SetWarning(false);
        gdcm::Trace::SetError(false);
    });
}

std::string GetString(const gdcm::DataSet& ds, const Tag& tag) {
    if (!ds.FindDataElement(tag)) return {};
    const gdcm::ByteValue* value = ds.GetDataElement(tag).GetByteValue();
    if (value == nullptr) return {};
    std::string s(value->GetPointer(), value->GetLength());
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    s.erase(0, s.find_first_not_of(' '));
    return s;
}

std::int32_t GetUS(const gdcm::DataSet& ds, const Tag& tag) {
    if (!ds.FindDataElement(tag)) return 0;
    const gdcm::ByteValue* value = ds.GetDataElement(tag).GetByteValue();
    if (value == nullptr || value->GetLength() < 2) return 0;
    const auto* p = reinterpret_cast<const std::uint8_t*>(value->GetPointer());
    return p[0] | (p[1] << 8);
}

std::string TransferSyntaxUid(const gdcm::File& file) { return GetString(file.GetHeader(), Tag(0x0002, 0x0010)); }

namespace {

// Why GDCM could not make an image of the file, as one line.
std::string WhyUnreadable(const std::string& path) {
    gdcm::Reader reader;
    reader.SetFileName(path.c_str());
    if (!Succeeds([&] { return reader.Read(); })) return "not a readable DICOM file (truncated or corrupt)";
    const gdcm::DataSet& ds = reader.GetFile().GetDataSet();
    if (ds.FindDataElement(Tag(0x7FE0, 0x0008)) || ds.FindDataElement(Tag(0x7FE0, 0x0009)))
        return "floating-point pixel data is not supported";
    if (!ds.FindDataElement(kPixelData)) return "the DICOM file holds no image (no Pixel Data)";
    const std::string ts = TransferSyntaxUid(reader.GetFile());
    if (!ts.empty() && TransferSyntaxName(ts) == nullptr)
        return "transfer syntax " + ts + " is not decoded by any installed codec";
    return "the image attributes or the pixel data are missing or inconsistent";
}

}  // namespace

Frame DecodeFrame(const gdcm::ImageReader& reader, const DicomImageInfo& info, int frame) {
    const gdcm::Image& image = reader.GetImage();
    const gdcm::PixelFormat& format = image.GetPixelFormat();
    Frame out;
    out.photometric = info.photometric;
    out.bitsAllocated = info.bitsAllocated;
    out.bitsStored = info.bitsStored;
    out.highBit = info.highBit;
    out.isSigned = info.isSigned;
    // The guard has read the attributes from the file; GDCM's buffer is laid
    // out as GDCM reads them, so the two must agree. (GDCM reports the
    // precision of a JPEG 2000 code stream as Bits Stored, which may exceed the
    // file's: the file's counts.)
    const std::uint64_t width = image.GetDimension(0), height = image.GetDimension(1);
    const std::uint64_t frames = image.GetNumberOfDimensions() > 2 ? image.GetDimension(2) : 1;
    if (width != std::uint64_t(info.width) || height != std::uint64_t(info.height) || frames != info.frames ||
        format.GetSamplesPerPixel() != 1 || format.GetBitsAllocated() != info.bitsAllocated)
        throw InputError("the image attributes or the pixel data are missing or inconsistent");
    if (frames > 1 && frame < 0)
        throw InputError("the file has " + std::to_string(frames) + " frames; choose one with --frame N (0 to " +
                         std::to_string(frames - 1) + ")");
    const std::uint64_t index = frame < 0 ? 0 : static_cast<std::uint64_t>(frame);
    if (index >= frames)
        throw InputError("frame " + std::to_string(index) + " does not exist; the file has " + std::to_string(frames) +
                         (frames == 1 ? " frame" : " frames") + " (numbered from 0)");

    const std::uint64_t bytesPerSample = static_cast<std::uint64_t>(out.bitsAllocated) / 8;
    const std::uint64_t frameBytes = width * height * bytesPerSample;
    // Native pixel data is taken as stored, because GDCM's decoded buffer
    // clears the bits above Bits Stored even when High Bit puts the sample
    // there. Codecs deliver their samples in the low bits.
    const gdcm::DataSet& ds = reader.GetFile().GetDataSet();
    const gdcm::ByteValue* native =
        ds.FindDataElement(kPixelData) ? ds.GetDataElement(kPixelData).GetByteValue() : nullptr;
    std::vector<char> buffer;
    const char* data = nullptr;
    if (!info.encapsulated && native != nullptr) {
        if (native->GetLength() < frameBytes * frames)
            throw InputError("the pixel data is shorter than Rows x Columns x frames (truncated file)");
        data = native->GetPointer();
    } else {
        out.highBit = out.bitsStored - 1;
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
    const std::uint32_t kept = ((std::uint32_t{1} << out.bitsStored) - 1) << shift;
    const std::size_t count = static_cast<std::size_t>(width * height);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data) + index * frameBytes;
    out.words.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t word =
            bytesPerSample == 2 ? static_cast<std::uint32_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)) : bytes[i];
        out.words[i] = static_cast<std::uint16_t>(word & kept);
    }
    return out;
}

DicomImageInfo ReadImage(gdcm::ImageReader& reader, const std::string& path, const DicomLimits& limits) {
    QuietToolkit();
    const DicomImageInfo info = CheckDicomFile(path, limits);
    reader.SetFileName(path.c_str());
    if (!Succeeds([&] { return reader.Read(); })) throw InputError(WhyUnreadable(path));
    return info;
}

gdcm::SmartPointer<gdcm::File> ReadDataSet(const std::string& path, bool withPixelData, const DicomLimits& limits,
                                           bool imageRequired) {
    QuietToolkit();
    if (imageRequired)
        CheckDicomFile(path, limits);
    else
        CheckDicomStructure(path, limits);
    gdcm::Reader reader;
    reader.SetFileName(path.c_str());
    if (!Succeeds([&] { return withPixelData ? reader.Read() : reader.ReadUpToTag(kPixelData); }))
        throw InputError("not a readable DICOM file (truncated or corrupt)");
    return &reader.GetFile();
}

// Pixel Spacing (0028,0030), else Imager Pixel Spacing (0018,1164): two DS
// values, row spacing first, read from their bytes; left at 0 unless both are
// positive numbers of at most a metre.
void PixelSpacingOf(const gdcm::DataSet& ds, double& row, double& column) {
    for (const Tag& tag : {Tag(0x0028, 0x0030), Tag(0x0018, 0x1164)}) {
        if (!ds.FindDataElement(tag)) continue;
        const gdcm::ByteValue* value = ds.GetDataElement(tag).GetByteValue();
        if (value == nullptr || value->GetLength() == 0 || value->GetLength() > 64) continue;
        std::string text(value->GetPointer(), value->GetLength());
        for (char& c : text)
            if (c == '\\' || c == '\0') c = ' ';
        std::istringstream in(text);
        in.imbue(std::locale::classic());
        double r = 0, c = 0;
        std::string rest;
        if (!(in >> r >> c) || (in >> rest) || !(r > 0 && r <= 1000) || !(c > 0 && c <= 1000)) continue;
        row = r;
        column = c;
        return;
    }
}

}  // namespace dicom

using namespace dicom;

Image ReadDicom(const std::string& path, int frame, const DicomLimits& limits) {
    gdcm::ImageReader reader;
    const DicomImageInfo info = ReadImage(reader, path, limits);
    Frame decoded = DecodeFrame(reader, info, frame);
    const gdcm::DataSet& ds = reader.GetFile().GetDataSet();

    Image image;
    image.format = Format::Dicom;
    image.width = decoded.width;
    image.height = decoded.height;
    image.bitDepth = decoded.bitsStored;
    const int shift = decoded.highBit + 1 - decoded.bitsStored;
    // Signed samples move up by half the range, which keeps their order.
    const std::uint16_t flip = decoded.isSigned ? static_cast<std::uint16_t>(1u << (decoded.bitsStored - 1)) : 0;
    // In place: a second image-sized buffer would be as many more pages to
    // fault in and to write.
    image.samples = std::move(decoded.words);
    for (std::uint16_t& sample : image.samples) sample = static_cast<std::uint16_t>((sample >> shift) ^ flip);

    // Pixel Intensity Relationship Sign (SS), read from its bytes: GDCM's typed
    // access asserts on a value stored with another VR. +1: higher values mean
    // more X-ray beam intensity; -1: less.
    const Tag signTag(0x0028, 0x1041);
    const gdcm::ByteValue* signValue =
        ds.FindDataElement(signTag) ? ds.GetDataElement(signTag).GetByteValue() : nullptr;
    int sign = 0;
    if (signValue != nullptr && signValue->GetLength() == 2) sign = static_cast<std::int16_t>(GetUS(ds, signTag));
    if (sign == 1 || sign == -1) {
        image.nativePolarity = sign == 1 ? Polarity::Exposure : Polarity::Display;
        image.polarityReason =
            sign == 1 ? "Pixel Intensity Relationship Sign +1" : "Pixel Intensity Relationship Sign -1";
    } else {
        image.nativePolarity = decoded.photometric == "MONOCHROME1" ? Polarity::Exposure : Polarity::Display;
        image.polarityReason = decoded.photometric;
    }
    if (decoded.isSigned) image.polarityReason += "; signed samples shifted by +" + std::to_string(flip);
    PixelSpacingOf(ds, image.rowSpacing, image.columnSpacing);
    return image;
}

}  // namespace quorvel::tool
