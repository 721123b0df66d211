// The format writers behind WriteImageFile, one per library, and helpers the
// readers share.
#ifndef QUORVEL_TOOLS_IO_CODECS_H
#define QUORVEL_TOOLS_IO_CODECS_H

#include <cstdint>
#include <string>

#include "io/image.h"

namespace quorvel::tool {

void WritePngGrey(const Image& image, const std::string& path);
void WriteTiffGrey(const Image& image, const std::string& path);

// Throws the InputError for a frame other than 0 of a single-frame file.
void CheckSingleFrame(int frame);

// The largest sample of a bit depth from 1 to 16.
inline std::uint32_t FullScaleOf(int bitDepth) { return (std::uint32_t{1} << bitDepth) - 1u; }

// Samples of `bits` bits packed most significant bit first, as PNG and TIFF
// rows store them; rows start on a byte boundary.
std::uint16_t UnpackSample(const std::uint8_t* row, std::int32_t index, int bits);
void PackSample(std::uint8_t* row, std::int32_t index, int bits, std::uint16_t value);

}  // namespace quorvel::tool

#endif
