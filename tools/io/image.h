// Images as the quorvel tool reads and writes them.
//
// Every reader returns the samples exactly as stored (never inverted) together
// with what the file says about their direction; the crop command decides the
// polarity and inverts within the bit depth when the samples are a display
// rendition. Readers throw InputError with a reason that does not name the
// file; the caller prefixes the file name.
#ifndef QUORVEL_TOOLS_IO_IMAGE_H
#define QUORVEL_TOOLS_IO_IMAGE_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "boundary/internal_api.h"

namespace quorvel::tool {

class InputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class Format { Dicom, Png, Tiff, Pgm, Raw };

// What the stored samples mean. Exposure: they grow with exposure (what the
// library needs). Display: made for viewing, unexposed areas bright.
enum class Polarity { Exposure, Display };

// "DICOM", "PNG", "TIFF", "PGM", "raw": the names the reports use.
inline const char* FormatName(Format format) {
    switch (format) {
        case Format::Dicom:
            return "DICOM";
        case Format::Png:
            return "PNG";
        case Format::Tiff:
            return "TIFF";
        case Format::Pgm:
            return "PGM";
        case Format::Raw:
            return "raw";
    }
    return "?";
}

// What decides the polarity the detector is given: the file (Auto), or the
// caller (--polarity exposure or display).
enum class PolarityChoice { Auto, Exposure, Display };

struct Image {
    Format format = Format::Raw;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t bitDepth = 16;                   // significant bits, 1 to 16
    std::vector<std::uint16_t> samples;           // row-major, top row first, as stored
    Polarity nativePolarity = Polarity::Display;  // what `--polarity auto` uses
    std::string polarityReason;                   // e.g. "MONOCHROME1", "Pixel Intensity Relationship Sign +1"
    // Millimetres between the centres of adjacent rows and of adjacent
    // columns, where the file says (DICOM Pixel Spacing, else Imager Pixel
    // Spacing); 0 where it does not.
    double rowSpacing = 0, columnSpacing = 0;
};

// Rectangles are the library's own CropRect (left, top, right, bottom), in the
// input's pixels. The crop keeps columns left..right-1 and rows top..bottom-1
// (clipped to the image).
using quorvel::CropRect;

}  // namespace quorvel::tool

#endif
