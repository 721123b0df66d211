/*
 * Writes a synthetic image as a DICOM file through GDCM. WriteDicomPhantom describes the pixel
 * layout on the writer's image, copies the samples in as little-endian bytes, then fills the data
 * set of the same writer with identifying attributes and writes it all at the end. Put pads and
 * stores one attribute at a time, and Uid supplies a fresh identifier for each call. Nothing
 * reaches the disk before the final Write, so a bad bit depth is refused without creating a file.
 */
#include "io/phantom_dicom.h"

#include <ctime>
#include <mutex>
#include <vector>

#include <gdcmDataElement.h>
#include <gdcmDataSet.h>
#include <gdcmFile.h>
#include <gdcmImage.h>
#include <gdcmImageWriter.h>
#include <gdcmPhotometricInterpretation.h>
#include <gdcmPixelFormat.h>
#include <gdcmTrace.h>
#include <gdcmTransferSyntax.h>
#include <gdcmUIDGenerator.h>

#include "quorvel.h"

namespace quorvel::tool {
namespace {

// Replace overwrites an element that already has this tag, so a later Put for the same tag wins.
// For example, the 25 characters of the SOP class UID below gain one NUL to make 26, and "SYN"
// becomes "SYN " with 4 bytes.
void Put(gdcm::DataSet& ds, std::uint16_t group, std::uint16_t element, gdcm::VR vr, std::string value) {
    // DICOM values have even length; UIDs pad with NUL, text with a space.
    if (value.size() % 2 != 0) value.push_back(vr == gdcm::VR::UI ? '\0' : ' ');
    gdcm::DataElement de(gdcm::Tag(group, element));
    de.SetVR(vr);
    de.SetByteValue(value.data(), std::uint32_t(value.size()));
    ds.Replace(de);
}

std::string Uid() {
    // The generator lives only for this call; returning std::string copies the characters out
    // before it is destroyed.
    gdcm::UIDGenerator generator;
    return generator.Generate();
}

}  // namespace

void WriteDicomPhantom(const Image& image, const std::string& path) {
    // GDCM warns on stderr about attributes it fills in itself; the tool
    // reports its own errors.
    static std::once_flag quiet;
    // GDCM's trace flags are process-wide, so they are set once rather than on each write.
    std::call_once(quiet, [] {
        gdcm::Trace::SetWarning(false);
        gdcm::Trace::SetDebug(false);
    });
    if (image.bitDepth < 1 || image.bitDepth > 16) throw InputError("DICOM bit depth must be 1 to 16");
    // Depths 1 to 8 use one byte per sample and 9 to 16 use two. The pixel format, the byte loop
    // and the VR must all follow this one flag.
    const bool wide = image.bitDepth > 8;

    gdcm::ImageWriter writer;
    gdcm::Image& out = writer.GetImage();
    out.SetNumberOfDimensions(2);
    out.SetDimension(0, unsigned(image.width));
    out.SetDimension(1, unsigned(image.height));
    gdcm::PixelFormat format(wide ? gdcm::PixelFormat::UINT16 : gdcm::PixelFormat::UINT8);
    format.SetBitsStored(std::uint16_t(image.bitDepth));
    // Samples sit in the low bits of their container, so the high bit is always one below the
    // depth: 12 bits stored in 16 gives high bit 11.
    format.SetHighBit(std::uint16_t(image.bitDepth - 1));
    out.SetPixelFormat(format);
    out.SetPhotometricInterpretation(image.nativePolarity == Polarity::Exposure
                                         ? gdcm::PhotometricInterpretation::MONOCHROME1
                                         : gdcm::PhotometricInterpretation::MONOCHROME2);
    out.SetTransferSyntax(gdcm::TransferSyntax::ExplicitVRLittleEndian);

    std::vector<char> bytes(image.samples.size() * (wide ? 2 : 1));
    for (std::size_t i = 0; i < image.samples.size(); ++i) {
        if (wide) {
            // Low byte first, whatever the host's byte order, to match the transfer syntax set
            // above: 0x0ABC is stored as BC 0A.
            bytes[2 * i] = char(image.samples[i] & 0xFF);
            bytes[2 * i + 1] = char(image.samples[i] >> 8);
        } else {
            bytes[i] = char(image.samples[i]);
        }
    }
    gdcm::DataElement pixels(gdcm::Tag(0x7FE0, 0x0010));
    pixels.SetVR(wide ? gdcm::VR::OW : gdcm::VR::OB);
    pixels.SetByteValue(bytes.data(), std::uint32_t(bytes.size()));
    out.SetDataElement(pixels);

    char date[16] = {}, time[16] = {};
    // One clock reading feeds both strings, so date and time cannot fall on different sides of
    // midnight.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(date, sizeof date, "%Y%m%d", &local);
    std::strftime(time, sizeof time, "%H%M%S", &local);

    gdcm::DataSet& ds = writer.GetFile().GetDataSet();
    Put(ds, 0x0008, 0x0008, gdcm::VR::CS, "ORIGINAL\\PRIMARY");
    Put(ds, 0x0008, 0x0016, gdcm::VR::UI, "1.2.840.10008.5.1.4.1.1.7");
    Put(ds, 0x0008, 0x0018, gdcm::VR::UI, Uid());
    Put(ds, 0x0008, 0x0020, gdcm::VR::DA, date);
    Put(ds, 0x0008, 0x0030, gdcm::VR::TM, time);
    Put(ds, 0x0008, 0x0050, gdcm::VR::SH, "");
    Put(ds, 0x0008, 0x0060, gdcm::VR::CS, "OT");
    Put(ds, 0x0008, 0x0064, gdcm::VR::CS, "SYN");
    Put(ds, 0x0008, 0x0090, gdcm::VR::PN, "");
    Put(ds, 0x0008, 0x103E, gdcm::VR::LO, "Synthetic collimated radiograph");
    Put(ds, 0x0018, 0x1016, gdcm::VR::LO, "quorvel");
    Put(ds, 0x0018, 0x1019, gdcm::VR::LO, QUORVEL_VERSION_STRING);
    // Group 0x0010 may follow 0x0018 here because GDCM keeps the data set sorted by tag; the order
    // of these calls does not affect the file.
    Put(ds, 0x0010, 0x0010, gdcm::VR::PN, "Phantom^Quorvel");
    Put(ds, 0x0010, 0x0020, gdcm::VR::LO, "PHANTOM");
    Put(ds, 0x0010, 0x0030, gdcm::VR::DA, "");
    Put(ds, 0x0010, 0x0040, gdcm::VR::CS, "O");
    Put(ds, 0x0020, 0x000D, gdcm::VR::UI, Uid());
    Put(ds, 0x0020, 0x000E, gdcm::VR::UI, Uid());
    Put(ds, 0x0020, 0x0010, gdcm::VR::SH, "1");
    Put(ds, 0x0020, 0x0011, gdcm::VR::IS, "1");
    Put(ds, 0x0020, 0x0013, gdcm::VR::IS, "1");
    Put(ds, 0x0020, 0x0020, gdcm::VR::CS, "");

    writer.SetFileName(path.c_str());
    if (!writer.Write()) throw InputError("cannot write the DICOM file");
}

}  // namespace quorvel::tool
