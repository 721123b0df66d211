// DICOM reading through GDCM: the guard first, then GDCM's reader, then one
// frame taken from the decoded (or, for native data, the stored) pixels. GDCM
// keeps every dataset in memory as little endian whatever the file's byte
// order, so values are read here in little endian.
#include <cstdint>
#include <mutex>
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

std::string TransferSyntaxUid(const gdcm::File& file) {
    return GetString(file.GetHeader(), Tag(0x0002, 0x0010));
}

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
    out.highBit = ds.FindDataElement(Tag(0x0028, 0x0102)) ? GetUS(ds, Tag(0x0028, 0x0102)) : out.bitsStored - 1;
    out.isSigned = format.GetPixelRepresentation() == 1;
    if (out.bitsAllocated > 16 || out.bitsStored > 16)
        throw InputError(std::to_string(out.bitsStored) + " bits stored in " + std::to_string(out.bitsAllocated) +
                         " allocated; at most 16 bits are supported");
    if (out.bitsAllocated != 8 && out.bitsAllocated != 16)
        throw InputError(std::to_string(out.bitsAllocated) + " bits allocated per sample are not supported");
    if (out.bitsStored < 1 || out.highBit < out.bitsStored - 1 || out.highBit >= out.bitsAllocated)
        throw InputError("inconsistent Bits Stored (" + std::to_string(out.bitsStored) + ") and High Bit (" +
                         std::to_string(out.highBit) + ")");

    const std::uint64_t width = image.GetDimension(0), height = image.GetDimension(1);
    const std::uint64_t frames = image.GetNumberOfDimensions() > 2 ? image.GetDimension(2) : 1;
    if (width == 0 || height == 0) throw InputError("the image has no pixels");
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
    if (native != nullptr && GetUS(ds, Tag(0x0028, 0x0100)) == out.bitsAllocated) {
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

void ReadImage(gdcm::ImageReader& reader, const std::string& path) {
    QuietToolkit();
    CheckDicomFile(path);
    reader.SetFileName(path.c_str());
    if (!Succeeds([&] { return reader.Read(); })) throw InputError(WhyUnreadable(path));
}

gdcm::SmartPointer<gdcm::File> ReadDataSet(const std::string& path, bool withPixelData) {
    QuietToolkit();
    CheckDicomFile(path);
    gdcm::Reader reader;
    reader.SetFileName(path.c_str());
    if (!Succeeds([&] { return withPixelData ? reader.Read() : reader.ReadUpToTag(kPixelData); }))
        throw InputError("not a readable DICOM file (truncated or corrupt)");
    return &reader.GetFile();
}

}  // namespace dicom

using namespace dicom;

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
    const int shift = decoded.highBit + 1 - decoded.bitsStored;
    // Signed samples move up by half the range, which keeps their order.
    const std::uint16_t flip = decoded.isSigned ? static_cast<std::uint16_t>(1u << (decoded.bitsStored - 1)) : 0;
    image.samples.resize(decoded.words.size());
    for (std::size_t i = 0; i < decoded.words.size(); ++i)
        image.samples[i] = static_cast<std::uint16_t>((decoded.words[i] >> shift) ^ flip);

    // Pixel Intensity Relationship Sign (SS), read from its bytes: GDCM's typed
    // access asserts on a value stored with another VR. +1: higher values mean
    // more X-ray beam intensity; -1: less.
    const Tag signTag(0x0028, 0x1041);
    const gdcm::ByteValue* signValue = ds.FindDataElement(signTag) ? ds.GetDataElement(signTag).GetByteValue() : nullptr;
    int sign = 0;
    if (signValue != nullptr && signValue->GetLength() == 2)
        sign = static_cast<std::int16_t>(GetUS(ds, signTag));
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

}  // namespace quorvel::tool
