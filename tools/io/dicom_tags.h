// The attribute tags the tool's DICOM code names, as group << 16 | element,
// and the transfer syntaxes this build decodes.
#ifndef QUORVEL_TOOLS_IO_DICOM_TAGS_H
#define QUORVEL_TOOLS_IO_DICOM_TAGS_H

#include <cstdint>
#include <string>

namespace quorvel::tool::dicom {

namespace tag {
// Gives DICOM attribute numbers and transfer syntax UIDs as compile-time constants, with lookups
// on the UIDs. Data set attributes are whole 32-bit numbers, so group 0028, element 0010 is
// 0x00280010, while file meta elements and delimiters are 16-bit element numbers that mean
// something only once the group has been matched. A transfer syntax UID goes through a table to a
// name and an encapsulation flag, and small predicates sort UIDs into codec families. Nothing here
// changes at run time, so calls need no order.
constexpr std::uint32_t kRecognitionCode = 0x00080010;  // ACR-NEMA only
constexpr std::uint32_t kSopClassUid = 0x00080016;
constexpr std::uint32_t kSopInstanceUid = 0x00080018;
constexpr std::uint32_t kReferencedImageSequence = 0x00081140;
constexpr std::uint32_t kSourceImageSequence = 0x00082112;
constexpr std::uint32_t kSliceThickness = 0x00180050;
constexpr std::uint32_t kSpacingBetweenSlices = 0x00180088;
constexpr std::uint32_t kSequenceOfUltrasoundRegions = 0x00186011;
constexpr std::uint32_t kFrameTimeVector = 0x00181065;
constexpr std::uint32_t kFrameTime = 0x00181063;
constexpr std::uint32_t kImagerPixelSpacing = 0x00181164;
constexpr std::uint32_t kNominalScannedPixelSpacing = 0x00182010;
constexpr std::uint32_t kStudyInstanceUid = 0x0020000D;
constexpr std::uint32_t kSeriesInstanceUid = 0x0020000E;
constexpr std::uint32_t kImagePositionPatient = 0x00200032;
constexpr std::uint32_t kImageOrientationPatient = 0x00200037;
constexpr std::uint32_t kPlanePositionSequence = 0x00209113;
constexpr std::uint32_t kPlaneOrientationSequence = 0x00209116;
constexpr std::uint32_t kSamplesPerPixel = 0x00280002;
constexpr std::uint32_t kPhotometricInterpretation = 0x00280004;
constexpr std::uint32_t kPlanarConfiguration = 0x00280006;
// Stored as decimal text (IS), unlike Rows and Columns, which are two-byte binary numbers. Reading
// the text "10" as a binary word would give 0x3031, which is 12337.
constexpr std::uint32_t kNumberOfFrames = 0x00280008;
constexpr std::uint32_t kFrameIncrementPointer = 0x00280009;
constexpr std::uint32_t kRows = 0x00280010;
constexpr std::uint32_t kColumns = 0x00280011;
constexpr std::uint32_t kPixelSpacing = 0x00280030;
constexpr std::uint32_t kPixelAspectRatio = 0x00280034;
constexpr std::uint32_t kBitsAllocated = 0x00280100;
constexpr std::uint32_t kBitsStored = 0x00280101;
// Together with Bits Stored this places the sample in its word: the shift is High Bit + 1 - Bits
// Stored. Twelve stored bits with High Bit 11 give shift 0; with High Bit 15 they give shift 4.
constexpr std::uint32_t kHighBit = 0x00280102;
// Value 1 marks two's complement samples, which ReadDicom maps by flipping the top stored bit.
// With 12 bits that bit is 2048, so 0 becomes 2048 and -1 (stored as 4095) becomes 2047.
constexpr std::uint32_t kPixelRepresentation = 0x00280103;
constexpr std::uint32_t kSmallestImagePixelValue = 0x00280106;
constexpr std::uint32_t kLargestImagePixelValue = 0x00280107;
constexpr std::uint32_t kRescaleIntercept = 0x00281052;
constexpr std::uint32_t kRescaleSlope = 0x00281053;
constexpr std::uint32_t kRescaleType = 0x00281054;
constexpr std::uint32_t kRedPaletteDescriptor = 0x00281101;
constexpr std::uint32_t kGreenPaletteDescriptor = 0x00281102;
constexpr std::uint32_t kBluePaletteDescriptor = 0x00281103;
constexpr std::uint32_t kRedPaletteData = 0x00281201;
constexpr std::uint32_t kGreenPaletteData = 0x00281202;
constexpr std::uint32_t kBluePaletteData = 0x00281203;
constexpr std::uint32_t kLossyImageCompression = 0x00282110;
constexpr std::uint32_t kModalityLutSequence = 0x00283000;
// Descriptor and data sit inside an item of a LUT sequence, Modality or VOI, not at the top level
// of the data set. The same two numbers serve both sequences, so the enclosing sequence decides
// which rules apply.
constexpr std::uint32_t kLutDescriptor = 0x00283002;
constexpr std::uint32_t kLutData = 0x00283006;
constexpr std::uint32_t kVoiLutSequence = 0x00283010;
constexpr std::uint32_t kPixelValueTransformationSequence = 0x00289145;
constexpr std::uint32_t kPixelMeasuresSequence = 0x00289110;
constexpr std::uint32_t kIconImageSequence = 0x00880200;
constexpr std::uint32_t kPixelSpacingCalibrationSequence = 0x30020011;  // RT Image's Image Plane Pixel Spacing
constexpr std::uint32_t kSharedFunctionalGroupsSequence = 0x52009229;
constexpr std::uint32_t kPerFrameFunctionalGroupsSequence = 0x52009230;
// The first overlay group's elements; the other 15 repeat them in 6002 to 601E.
constexpr std::uint32_t kOverlayRows = 0x60000010;
// Each further overlay group adds 0x00020000 to these numbers: Overlay Rows is 0x60020010 in the
// second group and 0x601E0010 in the sixteenth.
constexpr std::uint32_t kOverlayColumns = 0x60000011;
constexpr std::uint32_t kOverlayOrigin = 0x60000050;
constexpr std::uint32_t kOverlayBitsAllocated = 0x60000100;
constexpr std::uint32_t kOverlayBitPosition = 0x60000102;
constexpr std::uint32_t kOverlayData = 0x60003000;
// The two floating-point forms have their own elements beside Pixel Data, so a file can hold
// pixels and still lack 7FE0,0010. WhyUnreadable tests for them first, to give the more exact
// reason.
constexpr std::uint32_t kFloatPixelData = 0x7FE00008;
constexpr std::uint32_t kDoubleFloatPixelData = 0x7FE00009;
constexpr std::uint32_t kPixelData = 0x7FE00010;

// The file meta group's elements, by element number.
constexpr std::uint16_t kMetaGroupLength = 0x0000;
// These numbers carry no group, and other groups reuse them: 0x0010 is the transfer syntax only in
// group 0002. Compare them only after checking the group.
constexpr std::uint16_t kMetaVersion = 0x0001;
constexpr std::uint16_t kMediaStorageSopClassUid = 0x0002;
constexpr std::uint16_t kMediaStorageSopInstanceUid = 0x0003;
constexpr std::uint16_t kTransferSyntaxUid = 0x0010;
constexpr std::uint16_t kImplementationClassUid = 0x0012;
constexpr std::uint16_t kImplementationVersionName = 0x0013;
constexpr std::uint16_t kSourceApplicationEntityTitle = 0x0016;
constexpr std::uint16_t kSendingApplicationEntityTitle = 0x0017;
constexpr std::uint16_t kReceivingApplicationEntityTitle = 0x0018;
constexpr std::uint16_t kSourcePresentationAddress = 0x0026;
constexpr std::uint16_t kSendingPresentationAddress = 0x0027;
constexpr std::uint16_t kReceivingPresentationAddress = 0x0028;
constexpr std::uint16_t kPrivateInformationCreatorUid = 0x0100;
constexpr std::uint16_t kPrivateInformation = 0x0102;

// Items and delimiters, in group FFFE.
constexpr std::uint16_t kDelimiterGroup = 0xFFFE;
// An item opens with this element. The two delimiters close an item or a sequence whose length was
// written as undefined, and the sequence delimiter also ends encapsulated pixel data.
constexpr std::uint16_t kItem = 0xE000;
constexpr std::uint16_t kItemDelimiter = 0xE00D;
constexpr std::uint16_t kSequenceDelimiter = 0xE0DD;
}  // namespace tag

namespace syntax {
// This UID is a prefix of all the others listed here, so UIDs must be compared whole, never by
// prefix. Its 17 characters are padded to an even length in a file, and that padding must be
// stripped before comparing, as GetString does.
constexpr const char* kImplicitLittle = "1.2.840.10008.1.2";
constexpr const char* kExplicitLittle = "1.2.840.10008.1.2.1";
constexpr const char* kDeflated = "1.2.840.10008.1.2.1.99";
constexpr const char* kExplicitBig = "1.2.840.10008.1.2.2";
constexpr const char* kRle = "1.2.840.10008.1.2.5";
constexpr const char* kJpegBaseline = "1.2.840.10008.1.2.4.50";
constexpr const char* kJpegExtended = "1.2.840.10008.1.2.4.51";
constexpr const char* kJpegLossless = "1.2.840.10008.1.2.4.57";
constexpr const char* kJpegLosslessSv1 = "1.2.840.10008.1.2.4.70";
constexpr const char* kJpegLsLossless = "1.2.840.10008.1.2.4.80";
constexpr const char* kJpegLsNearLossless = "1.2.840.10008.1.2.4.81";
constexpr const char* kJpeg2000Lossless = "1.2.840.10008.1.2.4.90";
constexpr const char* kJpeg2000 = "1.2.840.10008.1.2.4.91";

// One row of the table: the UID to match, and what the tool needs to know about it.
struct Syntax {
    const char* uid;
    const char* name;  // as errors name it
    // True when the pixel data is a sequence of compressed fragments. Deflate is false because it
    // compresses the data set as a whole, and the pixel data inside is native once inflated.
    bool encapsulated;
};

// The transfer syntaxes this build decodes.
constexpr Syntax kDecoded[] = {
    {kImplicitLittle, "implicit VR little endian", false},
    {kExplicitLittle, "explicit VR little endian", false},
    {kDeflated, "deflated explicit VR little endian", false},
    {kExplicitBig, "explicit VR big endian", false},
    {kRle, "RLE lossless", true},
    {kJpegBaseline, "JPEG baseline", true},
    {kJpegExtended, "JPEG extended", true},
    {kJpegLossless, "JPEG lossless", true},
    {kJpegLosslessSv1, "JPEG lossless SV1", true},
    {kJpegLsLossless, "JPEG-LS lossless", true},
    {kJpegLsNearLossless, "JPEG-LS near-lossless", true},
    {kJpeg2000Lossless, "JPEG 2000 lossless", true},
    {kJpeg2000, "JPEG 2000", true},
};

// Null for a syntax this build does not decode.
inline const Syntax* Find(const std::string& uid) {
    // A linear scan is enough for a table this short. The comparison is with a std::string, so it
    // compares the text and not the pointers.
    for (const Syntax& s : kDecoded)
        if (uid == s.uid) return &s;
    // The result points into the constant table, so the caller does not own it and must test for
    // null before reading a field.
    return nullptr;
}

// The family predicates compare with fixed UIDs and do not consult the table, so a syntax added
// there must be added here too if it belongs to a family.
inline bool IsJpegLs(const std::string& uid) { return uid == kJpegLsLossless || uid == kJpegLsNearLossless; }
inline bool IsJpeg2000(const std::string& uid) { return uid == kJpeg2000Lossless || uid == kJpeg2000; }
inline bool IsJpegLossless(const std::string& uid) { return uid == kJpegLossless || uid == kJpegLosslessSv1; }
// The JPEG processes libjpeg decodes (not JPEG-LS).
inline bool IsJpeg(const std::string& uid) {
    // The lossless processes are included, so a caller that treats them differently must test
    // IsJpegLossless first.
    return uid == kJpegBaseline || uid == kJpegExtended || IsJpegLossless(uid);
}
}  // namespace syntax

}  // namespace quorvel::tool::dicom

#endif
