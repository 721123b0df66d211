// The DICOM guard: what the tool checks in a file's own bytes before GDCM reads
// it. GDCM as Debian builds it stops the whole process (a failed assertion, a
// heap overflow in a codec) on some malformed files instead of reporting an
// error, and decodes others to a wrong image of whatever size the header
// claims; the guard refuses both, and bounds what a file may make the reader
// allocate.
#ifndef QUORVEL_TOOLS_IO_DICOM_GUARD_H
#define QUORVEL_TOOLS_IO_DICOM_GUARD_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "io/dicom_image_info.h"

namespace quorvel::tool {

// True when the first bytes of a file look like DICOM: a Part 10 preamble with
// "DICM" at offset 128, or a bare dataset starting with a plausible group 0008
// (or 0002) element in explicit or implicit little endian.
bool LooksLikeDicom(const std::uint8_t* head, std::size_t size);

// Throws InputError (a reason that does not name the file) unless the file is
// a greyscale DICOM image the installed codecs can decode safely:
// - it opens, is DICOM, and every element, item and fragment lies inside the
//   file (or the inflated dataset) and inside its sequence or item; none is
//   of a group the standard reserves (0001, 0003, 0005, 0007, FFFF), none
//   inside an item has an odd length, and the retired curve groups hold only
//   what GDCM's curve reader takes;
// - the file meta group uses valid value representations, the ones its
//   elements are defined with;
// - a deflated dataset inflates within limits.maxMemory, to a dataset that
//   holds as a plain one does;
// - it is not an ACR-NEMA file (a Recognition Code, or neither file meta
//   header nor SOP Class UID), whose reading in GDCM is not safe;
// - the transfer syntax is one the installed codecs decode, and the Pixel Data
//   is encapsulated exactly when the syntax is a compressed one;
// - Rows, Columns, Bits Allocated, Bits Stored, High Bit, Samples per Pixel
//   and Pixel Representation are single US values; one sample per pixel,
//   MONOCHROME1 or MONOCHROME2, 8 or 16 bits allocated, at most 16 stored;
// - the declared size is within limits and within what the pixel data can
//   hold: native data at least Rows x Columns x frames samples long, every
//   frame's code stream (RLE header, JPEG or JPEG-LS frame header, JPEG 2000
//   SIZ marker) of the declared size, components and precision.
DicomImageInfo CheckDicomFile(const std::string& path, const DicomLimits& limits = {});

// The first of those checks alone, for a file that holds no image (a
// presentation state): InputError unless every element, item and fragment is
// well formed and GDCM can read it without asserting.
void CheckDicomStructure(const std::string& path, const DicomLimits& limits = {});

}  // namespace quorvel::tool

#endif
