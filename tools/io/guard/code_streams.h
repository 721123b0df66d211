// The guard's checks of encapsulated pixel data: each frame's code stream
// (RLE header, JPEG or JPEG-LS frame header, JPEG 2000 SIZ marker) must be of
// the declared size, components and precision, and of the forms GDCM's codecs
// decode without asserting or reading past their buffers. Not for use outside
// the guard.
#ifndef QUORVEL_TOOLS_IO_GUARD_CODE_STREAMS_H
#define QUORVEL_TOOLS_IO_GUARD_CODE_STREAMS_H

#include "io/dicom_image_info.h"
#include "io/guard/element_walk.h"

namespace quorvel::tool::guard {

// Fails unless every frame of the encapsulated pixel data `facts` found holds
// a code stream of the image `info` describes.
void CheckCodeStreams(Source& source, const Facts& facts, const DicomImageInfo& info);

}  // namespace quorvel::tool::guard

#endif
