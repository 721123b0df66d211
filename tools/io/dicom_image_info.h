// What the DICOM guard finds of a file's image and the limits it holds the
// file to: shared by the guard, the reader and the writers, so that none of
// them needs another's header for it.
#ifndef QUORVEL_TOOLS_IO_DICOM_IMAGE_INFO_H
#define QUORVEL_TOOLS_IO_DICOM_IMAGE_INFO_H

#include <cstdint>
#include <string>

namespace quorvel::tool {

// What a file may make the reader allocate: pixels of one frame, and bytes at
// the peak of reading (the dataset GDCM holds, every decoded frame, the frame
// the tool keeps and its samples). A deflated dataset is inflated only up to
// maxMemory.
struct DicomLimits {
    std::uint64_t maxPixels = std::uint64_t{1} << 31;
    std::uint64_t maxMemory = std::uint64_t{4} << 30;
};

// The image the guard found, from the file's own attributes.
struct DicomImageInfo {
    std::int32_t width = 0, height = 0;
    std::uint64_t frames = 1;
    int bitsAllocated = 16, bitsStored = 16, highBit = 15;
    bool isSigned = false;
    std::string photometric;  // MONOCHROME1 or MONOCHROME2
    bool encapsulated = false;
};

}  // namespace quorvel::tool

#endif
