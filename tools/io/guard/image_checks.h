// The guard's checks of a file's image: what it is (a DICOM image, not an
// ACR-NEMA file nor another class), how it is encoded (a transfer syntax the
// installed codecs decode, pixel data encapsulated exactly when the syntax is
// a compressed one), its attributes (single US values; one sample per pixel,
// MONOCHROME1 or MONOCHROME2, 8 or 16 bits allocated, at most 16 stored) and
// its size (within the limits and within what the pixel data holds). Not for
// use outside the guard.
#ifndef QUORVEL_TOOLS_IO_GUARD_IMAGE_CHECKS_H
#define QUORVEL_TOOLS_IO_GUARD_IMAGE_CHECKS_H

#include "io/dicom_image_info.h"
#include "io/guard/element_walk.h"

namespace quorvel::tool::guard {

// The image `facts` describe, checked in the order the reasons are most
// useful; fails on the first check that does not hold.
DicomImageInfo CheckImage(Source& source, const Facts& facts, const DicomLimits& limits);

}  // namespace quorvel::tool::guard

#endif
