// DICOM output of the phantom command: a new synthetic image, not derived from
// any input.
#ifndef QUORVEL_TOOLS_IO_PHANTOM_DICOM_H
#define QUORVEL_TOOLS_IO_PHANTOM_DICOM_H

#include <string>

#include "io/image.h"

namespace quorvel::tool {

// A Secondary Capture image of Conversion Type SYN (synthetic) in explicit VR
// little endian: Bits Stored = bitDepth (8 or 16 allocated), MONOCHROME1 for
// Exposure and MONOCHROME2 for Display polarity, with new study, series and
// instance UIDs and a patient named as a phantom.
void WriteDicomPhantom(const Image& image, const std::string& path);

}  // namespace quorvel::tool

#endif
