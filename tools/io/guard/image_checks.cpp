/*
 * Turns the facts gathered about a DICOM file into the description of its image, or fails with the
 * reason it cannot be read. The tests run from the kind of file, through the transfer syntax and
 * the form of the pixel data, to the attributes and then the sizes, and later steps lean on
 * earlier ones: pointers are used and widths divided without a second test. This works because
 * Fail does not return. Attribute values come through a small view over the same facts, and the
 * code streams of compressed data are examined once the description is filled in, before the
 * memory estimate.
 */
#include "io/guard/image_checks.h"

#include <cstdint>
#include <string>

#include <gdcmMediaStorage.h>

#include "io/dicom_tags.h"
#include "io/guard/code_streams.h"

namespace quorvel::tool::guard {

namespace tag = dicom::tag;
namespace syntax = dicom::syntax;

namespace {

// Keeps a reference to the Facts, not a copy, so it must not outlive them; CheckImage uses it only
// as a local variable.
class Attributes {
public:
    Attributes(const Facts& facts) : facts_(facts) {}

    bool Has(std::uint32_t tag) const { return facts_.attributes.count(tag) != 0; }

    // A US value: one value of two bytes (the walk has checked the VR). GDCM
    // asserts on any other form.
    std::uint16_t US(std::uint32_t tag, const char* name) const {
        // at() throws std::out_of_range for a missing tag, which would bypass the readable reasons
        // given here. Callers therefore ask Has first or go through RequiredUS.
        const Attribute& a = facts_.attributes.at(tag);
        if (a.length != 2) Fail(std::string(name) + " " + Hex(tag) + " is not one 16-bit value");
        // The byte order has to come from the file: the bytes 00 02 mean 2 in a big-endian dataset
        // and 512 in a little-endian one.
        return static_cast<std::uint16_t>(Number(a.value.data(), 2, facts_.bigEndian));
    }

    std::uint16_t RequiredUS(std::uint32_t tag, const char* name) const {
        if (!Has(tag)) Fail(std::string("the image lacks ") + name + " " + Hex(tag));
        return US(tag, name);
    }

    // A text value without its padding.
    std::string Text(std::uint32_t tag) const {
        // A missing attribute and one that holds only padding both come back as an empty string; a
        // caller that must tell them apart asks Has.
        const auto it = facts_.attributes.find(tag);
        if (it == facts_.attributes.end()) return {};
        std::string s(it->second.value.begin(), it->second.value.end());
        while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
        // On an empty string find_first_not_of returns npos, and erase(0, npos) is still valid, so
        // a value of nothing but spaces needs no separate case.
        s.erase(0, s.find_first_not_of(' '));
        return s;
    }

private:
    const Facts& facts_;
};

}  // namespace

DicomImageInfo CheckImage(Source& source, const Facts& facts, const DicomLimits& limits) {
    const Attributes a(facts);
    const std::string& ts = facts.transferSyntax;
    if (a.Has(tag::kRecognitionCode))
        Fail("an ACR-NEMA file (Recognition Code " + Printable(a.Text(tag::kRecognitionCode)) +
             "); only DICOM files are read");
    // One of the two is enough to go on: a bare dataset passes when it names its class, and a file
    // with a meta header passes here without one.
    if (!facts.hasMeta && !a.Has(tag::kSopClassUid))
        Fail("neither a file meta header nor a SOP Class UID: an ACR-NEMA file, which is not read");
    // GDCM's image reader asserts on a class it knows as no image, whether the
    // file meta header or the dataset names it; it reads a UID up to a space.
    for (const std::string& text : {facts.mediaStorageClass, a.Text(tag::kSopClassUid)}) {
        // Without a space, find gives npos and substr keeps the whole text.
        const std::string uid = text.substr(0, text.find(' '));
        const gdcm::MediaStorage::MSType type = gdcm::MediaStorage::GetMSType(uid.c_str());
        // An empty UID and one GDCM does not know both pass; only a class it knows and does not
        // count as an image is refused.
        if (!uid.empty() && type != gdcm::MediaStorage::MS_END && !gdcm::MediaStorage::IsImage(type))
            Fail("not an image: SOP Class " + Printable(uid) + " holds no image");
    }
    if (a.Has(tag::kFloatPixelData) || a.Has(tag::kDoubleFloatPixelData))
        Fail("floating-point pixel data is not supported");
    if (!facts.pixelData) Fail("the DICOM file holds no image (no Pixel Data)");
    // A null pointer has two meanings: no transfer syntax was given, which is taken as
    // uncompressed, or the one given is unknown. The next test removes the second, so from there
    // on null means uncompressed.
    const syntax::Syntax* decoded = ts.empty() ? nullptr : syntax::Find(ts);
    if (!ts.empty() && decoded == nullptr)
        Fail("transfer syntax " + Printable(ts) + " is not decoded by any installed codec");
    const bool encapsulatedSyntax = decoded != nullptr && decoded->encapsulated;
    // Once this holds, encapsulated pixel data implies that decoded is not null.
    if (facts.encapsulated != encapsulatedSyntax)
        Fail(std::string("the transfer syntax (") + (decoded != nullptr ? decoded->name : "none, so uncompressed") +
             ") says " + (encapsulatedSyntax ? "compressed" : "uncompressed") + " pixel data, but the Pixel Data is " +
             (facts.encapsulated ? "encapsulated" : "not encapsulated"));
    // The first item of encapsulated pixel data is the offset table, so a single entry means a
    // table with no image data after it.
    if (facts.encapsulated && facts.fragments.size() < 2) Fail("the encapsulated Pixel Data holds no fragment");

    DicomImageInfo info;
    const int samples = a.Has(tag::kSamplesPerPixel) ? a.US(tag::kSamplesPerPixel, "Samples per Pixel") : 1;
    if (samples != 1)
        Fail("colour image (" + std::to_string(samples) + " samples per pixel); only greyscale images are supported");
    if (!a.Has(tag::kPhotometricInterpretation) || a.Text(tag::kPhotometricInterpretation).empty())
        Fail("the image has no Photometric Interpretation " + Hex(tag::kPhotometricInterpretation));
    info.photometric = a.Text(tag::kPhotometricInterpretation);
    if (info.photometric != "MONOCHROME1" && info.photometric != "MONOCHROME2")
        Fail("colour image (Photometric Interpretation " + Printable(info.photometric) +
             "); only MONOCHROME1 and MONOCHROME2 are supported");
    const std::uint16_t rows = a.RequiredUS(tag::kRows, "Rows");
    const std::uint16_t columns = a.RequiredUS(tag::kColumns, "Columns");
    info.bitsAllocated = a.RequiredUS(tag::kBitsAllocated, "Bits Allocated");
    // Missing values are filled in from the one before: with 16 bits allocated and nothing else
    // given, 16 bits are stored and the high bit is 15.
    info.bitsStored = a.Has(tag::kBitsStored) ? a.US(tag::kBitsStored, "Bits Stored") : info.bitsAllocated;
    info.highBit = a.Has(tag::kHighBit) ? a.US(tag::kHighBit, "High Bit") : info.bitsStored - 1;
    const int representation =
        a.Has(tag::kPixelRepresentation) ? a.US(tag::kPixelRepresentation, "Pixel Representation") : 0;
    if (representation > 1) Fail("Pixel Representation " + std::to_string(representation) + " is neither 0 nor 1");
    info.isSigned = representation == 1;
    // Tested ahead of the 8-or-16 rule so that 32 bits allocated gets the reason about the 16-bit
    // maximum, while 12 allocated falls through to the next one.
    if (info.bitsAllocated > 16 || info.bitsStored > 16)
        Fail(std::to_string(info.bitsStored) + " bits stored in " + std::to_string(info.bitsAllocated) +
             " allocated; at most 16 bits are supported");
    if (info.bitsAllocated != 8 && info.bitsAllocated != 16)
        Fail(std::to_string(info.bitsAllocated) + " bits allocated per sample are not supported");
    // The stored bits must fit below the high bit and the high bit inside the allocated ones. With
    // 12 stored in 16, high bits 11 to 15 pass, while 10 and 16 fail.
    if (info.bitsStored < 1 || info.highBit < info.bitsStored - 1 || info.highBit >= info.bitsAllocated)
        Fail("inconsistent Bits Stored (" + std::to_string(info.bitsStored) + ") and High Bit (" +
             std::to_string(info.highBit) + ")");
    // GDCM's RLE and JPEG decoders assert that a byte per sample is all
    // stored: they clear unused high bits of 16-bit samples only.
    const bool rleOrJpeg = ts == syntax::kRle || syntax::IsJpeg(ts);
    if (rleOrJpeg && info.bitsAllocated == 8 && info.bitsStored != 8)
        Fail(std::to_string(info.bitsStored) + " bits stored in 8 allocated are not supported in " + decoded->name +
             " pixel data (only in uncompressed, JPEG-LS and JPEG 2000)");
    if (a.Has(tag::kNumberOfFrames)) {
        const std::string text = a.Text(tag::kNumberOfFrames);
        // An empty value is not an error; info.frames then keeps its default.
        if (!text.empty()) {
            // The order matters: the tests of length and characters come before std::stoull, which
            // would otherwise throw its own exceptions on text without digits or on a number too
            // long. "12" and "+12" pass; "+", "1+2" and "0" fail.
            if (text.size() > 12 || text.find_first_not_of("+0123456789") != std::string::npos ||
                text.find_first_of("0123456789") == std::string::npos || text.find('+', 1) != std::string::npos ||
                std::stoull(text) < 1)
                Fail("Number of Frames " + Hex(tag::kNumberOfFrames) + " is not a positive number: " + Printable(text));
            info.frames = std::stoull(text);
        }
    }

    // Widened before multiplying, because 65535 x 65535 does not fit a 32-bit int.
    const std::uint64_t width = columns, height = rows;
    if (width == 0 || height == 0) Fail("the image has no pixels");
    // For square images the edge lies between 46340 x 46340 (2,147,395,600 samples, accepted) and
    // 46341 x 46341 (2,147,488,281, refused).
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
    // Runs only now because it is handed info, whose size, bit layout and frame count must be set
    // by this point.
    if (facts.encapsulated) CheckCodeStreams(source, facts, info);
    // GDCM holds the dataset and decodes every frame of compressed data; the
    // tool keeps one frame's words and its samples.
    const std::uint64_t peak = facts.datasetBytes + (facts.encapsulated ? allFrames : 0) + 4 * pixels;
    if (peak > limits.maxMemory) {
        // The need is rounded up and the limit down, so the message cannot show two equal numbers:
        // one byte over a limit of 2048 MiB reads as 2049 against 2048.
        constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
        Fail("decoding the image (" + std::to_string(width) + " x " + std::to_string(height) +
             (info.frames > 1 ? ", " + std::to_string(info.frames) + " frames" : std::string()) + ") needs about " +
             std::to_string((peak + kMiB - 1) / kMiB) + " MiB, more than the limit of " +
             std::to_string(limits.maxMemory / kMiB) + " MiB (--max-memory)");
    }
    return info;
}

}  // namespace quorvel::tool::guard
