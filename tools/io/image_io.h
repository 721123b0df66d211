// Reading and writing the image files the quorvel tool handles, recognised by
// their content: DICOM, PNG, TIFF, PGM, and raw little-endian 16-bit samples
// when the caller gives their size.
//
// Readers return the samples as stored with what the file says about their
// direction (see io/image.h) and throw InputError with a reason that does not
// name the file. Writers write exactly the path they are given.
#ifndef QUORVEL_TOOLS_IO_IMAGE_IO_H
#define QUORVEL_TOOLS_IO_IMAGE_IO_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "io/dicom_image_info.h"
#include "io/image.h"

namespace quorvel::tool {

// An image as read, with what is needed to write a crop of it in the same form.
struct LoadedImage {
    Image image;
    // The value that stands for full scale: a PGM's maximum value, otherwise
    // 2^bitDepth - 1.
    std::uint32_t fullScale = 0;
};

// The largest real detectors are flat panels of about 4300 x 4300 pixels
// (18.5 megapixels); stitched long-length images reach about 4300 x 14000.
// 64 megapixels takes both with room to spare and refuses what only a hostile
// or broken header declares.
constexpr std::uint64_t kDefaultMaxPixels = 64'000'000;
// A 64-megapixel image needs about 0.5 GiB to decode (file buffer, decoded
// raster, samples); the ceiling leaves room for decoders' own buffers.
constexpr std::uint64_t kDefaultMaxMemory = std::uint64_t{2} << 30;

struct ReadOptions {
    // Raw input size; 0 when --raw was not given. With a size, files that carry
    // no PNG, TIFF, PGM or DICOM Part 10 signature are read as raw samples.
    std::int32_t rawWidth = 0;
    std::int32_t rawHeight = 0;
    int frame = -1;  // 0-based; -1: not given
    // What a file may make a reader allocate. Every reader compares what the
    // file declares with these (CheckDeclaredImage) and with the file's own
    // size before it allocates a raster.
    std::uint64_t maxPixels = kDefaultMaxPixels;
    std::uint64_t maxMemory = kDefaultMaxMemory;  // bytes
};

// The DICOM reader's and writers' form of the limits.
inline DicomLimits DicomLimitsOf(const ReadOptions& options) { return {options.maxPixels, options.maxMemory}; }

// A file opened with stdio, closed when it goes.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Opens a file for reading; an InputError with the system's reason when it cannot.
FilePtr OpenForReading(const std::string& path);

// The format the first bytes of a file show, if any. `bareDicom` lets a DICOM
// dataset without the Part 10 preamble count; raw samples can look like one, so
// it is off when raw input is expected.
std::optional<Format> SniffFormat(const std::uint8_t* head, std::size_t size, bool bareDicom);

// Reads the first bytes of a file (up to `kSniffBytes`) and sniffs them. Throws
// InputError for a file that cannot be opened or is empty. Returns Raw for an
// unrecognised file when `options` has a raw size, nullopt otherwise.
constexpr std::size_t kSniffBytes = 132;
std::optional<Format> SniffFile(const std::string& path, const ReadOptions& options);

// Reads any supported file; an unrecognised one is an InputError.
LoadedImage ReadImageFile(const std::string& path, const ReadOptions& options);

// The readers of one format each; they take options.frame, the limits and
// (ReadRaw) the raw size.
LoadedImage ReadPng(const std::string& path, const ReadOptions& options);
LoadedImage ReadTiff(const std::string& path, const ReadOptions& options);
LoadedImage ReadPgm(const std::string& path, const ReadOptions& options);
LoadedImage ReadRaw(const std::string& path, const ReadOptions& options);

// Writes a grey image in a non-DICOM format. PNG keeps bitDepth exactly: 1, 2,
// 4, 8 and 16 bits natively, other depths in the next larger container with an
// sBIT chunk and the samples scaled up as that chunk prescribes. TIFF stores
// bitDepth bits per sample, MinIsWhite for Exposure and MinIsBlack for Display
// polarity. PGM uses `fullScale` (or 2^bitDepth - 1 when 0) as its maximum.
// Raw stores little-endian 16-bit samples.
void WriteImageFile(const LoadedImage& image, Format format, const std::string& path);

// 8-bit RGB PNG (previews): `rgb` holds width x height x 3 bytes.
void WritePngRgb(const std::uint8_t* rgb, std::int32_t width, std::int32_t height, const std::string& path);

// Columns box.left..box.right-1 and rows box.top..box.bottom-1, clipped to the
// image; an empty result is an InputError.
LoadedImage CropImage(const LoadedImage& image, const CropRect& box);

// The largest image the tool takes: the detector works on a half-scale image
// of fewer than 2^29 samples. Throws InputError for larger or empty images.
void CheckImageSize(std::uint64_t width, std::uint64_t height);

// What every reader calls once it knows the size a file declares and before
// it allocates anything of that size: CheckImageSize, then the limits of
// `options`. `bytesPerPixel` is what the reader holds per pixel at its peak
// (its decoding buffers and the samples it returns). Throws InputError.
void CheckDeclaredImage(std::uint64_t width, std::uint64_t height, std::uint64_t bytesPerPixel,
                        const ReadOptions& options);

}  // namespace quorvel::tool

#endif
