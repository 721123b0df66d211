// DICOM input and output for the quorvel tool, through GDCM: the reader
// (dicom_read.cpp, after the guard of dicom_guard.h) and the writers
// (dicom_write.cpp). Every error is an InputError with a reason that does not
// name the input file.
//
// Reading decodes every transfer syntax radiographs arrive in (uncompressed,
// deflate, RLE, JPEG baseline and lossless, JPEG-LS, JPEG 2000). Writers write
// to exactly the path they are given; the caller writes to a temporary name and
// renames it into place.
#ifndef QUORVEL_TOOLS_IO_DICOM_IO_H
#define QUORVEL_TOOLS_IO_DICOM_IO_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "io/dicom_image_info.h"
#include "io/image.h"

namespace quorvel::tool {

// Reads one frame (0-based; a multi-frame file without an explicit frame is an
// InputError that says how many frames it has and to pass --frame). Sets
// format = Dicom, bitDepth = Bits Stored, nativePolarity from Pixel Intensity
// Relationship Sign (0028,1041) where present, else from Photometric
// Interpretation (MONOCHROME1: Exposure, MONOCHROME2: Display).
// frame < 0 means "not given".
// Samples are the Bits Stored bits below High Bit. Signed samples (Pixel
// Representation 1) are moved up by 2^(Bits Stored - 1), which keeps their
// order, and polarityReason then ends in "; signed samples shifted by +N".
// Refused with an InputError: whatever the guard refuses (CheckDicomFile: not
// DICOM, truncated or corrupt, ACR-NEMA, colour, float, more than 16 bits, no
// pixel data, attributes that disagree with the pixel data or its code
// streams, an image of 2^31 samples or more or beyond `limits`, a compression
// no installed codec decodes), a frame that is missing or not chosen, pixel
// data the codec cannot decode.
Image ReadDicom(const std::string& path, int frame, const DicomLimits& limits = {});

// The cropped image as a derived DICOM image: the input's dataset with the
// pixel matrix cut to `box`, Rows and Columns updated, a new SOP Instance UID,
// Image Type DERIVED and a Derivation Description saying how it was made.
// Written explicit VR little endian, uncompressed, with only the Bits Stored
// bits kept; `frame` (as for ReadDicom) becomes the one frame of the crop.
// The first two Image Type values become DERIVED\SECONDARY; `derivation`
// (a default when empty) follows any earlier Derivation Description; a Source
// Image Sequence references the input. Dropped because the crop makes them
// wrong: display shutters, collimator edges, overlays, the icon, smallest and
// largest pixel values, frame timing, offset tables, group lengths and digital
// signatures. Study, series, patient, spacing and windows stay.
// A box empty inside the image is an InputError; nothing is written then.
// The input is read as ReadDicom reads it, within `limits`.
void WriteDicomCrop(const std::string& inputPath, int frame, const CropRect& box, const std::string& derivation,
                    const std::string& outputPath, const DicomLimits& limits = {});

// A Grayscale Softcopy Presentation State that references the input image and
// carries a rectangular Display Shutter for `box` (edges from ShutterEdgesFor,
// Shutter Presentation Value 0): in the image's study, in a new series of
// modality PR, Content Label QUORVEL_CROP, the whole image as displayed area,
// the image's Modality LUT and window copied, Presentation LUT Shape INVERSE
// for a MONOCHROME1 image (a state overrides Photometric Interpretation) and
// IDENTITY otherwise. An image without SOP Class, SOP Instance or Series
// Instance UID cannot be referenced: InputError.
// Nothing invalid is copied: each patient, study and series value must be
// valid for its VR (Type 2 ones are otherwise written empty, others left
// out); the Modality LUT is the image's Modality LUT Sequence or its rescale,
// never both, the window and LUTs only when consistent; Laterality (Type 2C)
// is the image's or empty. Each value left out or set empty, and each invalid
// UID kept because the state must name the image by it, adds a line to
// `notes` (when given) that does not quote the value. The input passes the
// guard (CheckDicomFile) within `limits` first, as for the shutter in the image.
void WriteDicomShutterState(const std::string& inputPath, const CropRect& box, const std::string& outputPath,
                            std::vector<std::string>* notes = nullptr, const DicomLimits& limits = {});

// A copy of the input image, pixel matrix unchanged, with the rectangular
// Display Shutter attributes in its own dataset. Pixel data and transfer
// syntax stay as they are (compressed data is not re-encoded); any earlier
// display shutter is replaced; the copy gets a new SOP Instance UID, as a
// changed object must, in the same series.
void WriteDicomShutterInImage(const std::string& inputPath, const CropRect& box, const std::string& outputPath,
                              const DicomLimits& limits = {});

// A new DICOM image of `image` for the phantom command: Secondary Capture
// (Conversion Type SYN, a synthetic image), explicit VR little endian, Bits
// Allocated 16, Bits Stored = image.bitDepth, new UIDs. The samples are written
// as given and Photometric Interpretation records image.nativePolarity:
// Exposure -> MONOCHROME1, Display -> MONOCHROME2, so ReadDicom gives back the
// same samples and polarity. Phantom samples grow with exposure: set
// nativePolarity = Polarity::Exposure for them (Image's default is Display).
// Throws InputError for a bad size, a bit depth outside 1..16, a sample above
// 2^bitDepth - 1, or a failed write (nothing is left behind).
void WriteDicomImage(const Image& image, const std::string& outputPath);

// InputError unless a DICOM file the tool wrote reads back as the tool reads
// its inputs: the guard, then GDCM, and for an image its first frame decoded.
// Every writer above checks its output so before it returns; one that does
// not read back is removed and its writer throws.
void CheckDicomOutput(const std::string& path, bool holdsImage, const DicomLimits& limits = {});

// The shutter edges in the standard's 1-based pixel numbering: left and top
// name the first column and row inside the field (left + 1, top + 1), right and
// bottom the last ones (right, bottom), all clipped to the image.
struct ShutterEdges {
    std::int32_t leftVertical, rightVertical, upperHorizontal, lowerHorizontal;
};
ShutterEdges ShutterEdgesFor(const CropRect& box, std::int32_t width, std::int32_t height);

}  // namespace quorvel::tool

#endif
