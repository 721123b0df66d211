/*
 * Reads PGM and raw files, writes PGM and raw files, and hands the other formats to their own
 * readers and writers. ReadImageFile sniffs the content and picks a reader, and each reader here
 * checks the declared size against the file and the limits before it allocates the raster. A
 * LoadedImage carries the samples and their full-scale value from reader through CropImage to
 * WriteImageFile. Failures are reported by throwing InputError, and files opened through FilePtr
 * are closed on every such path. The size checks and the bit packing of samples are free functions
 * that stand apart from any one format.
 */
#include "io/image_io.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "boundary/internal_api.h"
#include "io/codecs.h"
#include "io/dicom_guard.h"
#include "io/dicom_io.h"

namespace quorvel::tool {
namespace {

// Measures by seeking to the end, then returns to the start, so call it before reading anything:
// the old position is lost.
std::uint64_t FileSize(std::FILE* file) {
    if (std::fseek(file, 0, SEEK_END) != 0) throw InputError("cannot determine the file size");
    const long size = std::ftell(file);
    if (size < 0 || std::fseek(file, 0, SEEK_SET) != 0) throw InputError("cannot determine the file size");
    return std::uint64_t(size);
}

bool IsPnmSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// One header number of a PGM, skipping white space and comments before it.
std::uint64_t PgmHeaderNumber(std::FILE* file, const char* what) {
    // Each pass deals with one comment or one space. A comment stops at its line end, which the
    // next pass skips as white space, so comments and blanks may alternate freely. At the end of
    // the file c is EOF, which matches neither case and is reported as a missing number.
    int c = std::fgetc(file);
    for (;;) {
        if (c == '#') {
            while (c != EOF && c != '\n' && c != '\r') c = std::fgetc(file);
        } else if (IsPnmSpace(c)) {
            c = std::fgetc(file);
        } else {
            break;
        }
    }
    if (c < '0' || c > '9') throw InputError(std::string("corrupt PGM header: no ") + what);
    std::uint64_t value = 0;
    while (c >= '0' && c <= '9') {
        value = value * 10 + std::uint64_t(c - '0');
        // Checked after every digit, so value is at most 2^32 - 1 before the next multiplication
        // by ten and the 64-bit sum cannot wrap, however many digits follow.
        if (value > 0xFFFFFFFFu) throw InputError(std::string("corrupt PGM header: ") + what + " too large");
        c = std::fgetc(file);
    }
    // Exactly one white-space character ends the header's last number.
    if (!IsPnmSpace(c)) throw InputError(std::string("corrupt PGM header after the ") + what);
    return value;
}

}  // namespace

// Both -1 (no frame given) and 0 mean the only frame there is.
void CheckSingleFrame(int frame) {
    if (frame > 0)
        throw InputError("frame " + std::to_string(frame) + " does not exist; the file has 1 frame (numbered from 0)");
}

// Samples lie packed without gaps, highest bit first, and a 16-bit sample has its high byte first.
// For other depths the bits are gathered one at a time, since a sample may straddle bytes: with 12
// bits, index 1 starts at bit 12, so the row AB CD EF gives DEF.
std::uint16_t UnpackSample(const std::uint8_t* row, std::int32_t index, int bits) {
    if (bits == 8) return row[index];
    if (bits == 16) return std::uint16_t((row[2 * index] << 8) | row[2 * index + 1]);
    std::uint32_t value = 0;
    std::uint64_t bit = std::uint64_t(index) * std::uint64_t(bits);
    for (int i = 0; i < bits; ++i, ++bit) value = (value << 1) | ((row[bit >> 3] >> (7 - (bit & 7))) & 1u);
    return std::uint16_t(value);
}

// The inverse of UnpackSample. Bits of value above the given depth are dropped.
void PackSample(std::uint8_t* row, std::int32_t index, int bits, std::uint16_t value) {
    if (bits == 8) {
        row[index] = std::uint8_t(value);
        return;
    }
    if (bits == 16) {
        row[2 * index] = std::uint8_t(value >> 8);
        row[2 * index + 1] = std::uint8_t(value & 0xFF);
        return;
    }
    std::uint64_t bit = std::uint64_t(index) * std::uint64_t(bits);
    // Zero bits are cleared as well as one bits set, so the row need not be zeroed first and
    // neighbouring samples stay intact. Writing 1010 at index 1 with 4 bits touches only the low
    // half of byte 0.
    for (int i = bits - 1; i >= 0; --i, ++bit) {
        const std::uint8_t mask = std::uint8_t(0x80u >> (bit & 7));
        if ((value >> i) & 1u)
            row[bit >> 3] |= mask;
        else
            row[bit >> 3] &= std::uint8_t(~mask);
    }
}

void CheckImageSize(std::uint64_t width, std::uint64_t height) {
    if (width == 0 || height == 0) throw InputError("the image has no pixels");
    // The sides are bounded first, so the product of the halves cannot overflow 64 bits. Halving
    // rounds down: 46340 x 46340 gives 23170 x 23170 = 536,848,900, under 2^29, while 46342 x
    // 46342 gives 536,895,241 and is refused.
    if (width > 0x7FFFFFFFu || height > 0x7FFFFFFFu || (width / 2) * (height / 2) >= kMaxElements)
        throw InputError("image too large (" + std::to_string(width) + " x " + std::to_string(height) +
                         "): the detector takes images whose half-scale size has fewer than 2^29 samples");
}

void CheckDeclaredImage(std::uint64_t width, std::uint64_t height, std::uint64_t bytesPerPixel,
                        const ReadOptions& options) {
    CheckImageSize(width, height);
    // CheckImageSize bounds both factors, so these products do not overflow.
    const std::uint64_t pixels = width * height;
    // An image of exactly maxPixels passes.
    if (pixels > options.maxPixels)
        throw InputError("image of " + std::to_string(width) + " x " + std::to_string(height) + " = " +
                         std::to_string(pixels) + " pixels exceeds the limit of " + std::to_string(options.maxPixels) +
                         " (--max-pixels)");
    // A caller that passes 0 bytes per pixel switches the memory test off and keeps the size and
    // pixel tests.
    const std::uint64_t bytes = pixels * bytesPerPixel;
    if (bytes > options.maxMemory) {
        constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
        throw InputError("decoding the image (" + std::to_string(width) + " x " + std::to_string(height) +
                         ") needs about " + std::to_string((bytes + kMiB - 1) / kMiB) +
                         " MiB, more than the limit of " + std::to_string(options.maxMemory / kMiB) +
                         " MiB (--max-memory)");
    }
}

LoadedImage ReadImageFile(const std::string& path, const ReadOptions& options) {
    // No value here means that the content was not recognised and no raw size was given; with a
    // raw size, SniffFile answers Raw instead.
    const std::optional<Format> format = SniffFile(path, options);
    if (!format)
        throw InputError("not a DICOM, PNG, TIFF or PGM file (for raw 16-bit samples give --raw WIDTHxHEIGHT)");
    switch (*format) {
        case Format::Dicom: {
            // The DICOM reader receives the limits itself, so the check after it passes 0 bytes
            // per pixel and applies only the detector's size bound and the pixel limit. The full
            // scale starts at 0 because the bit depth is known only after reading.
            LoadedImage loaded{ReadDicom(path, options.frame, DicomLimitsOf(options)), 0};
            CheckDeclaredImage(std::uint64_t(loaded.image.width), std::uint64_t(loaded.image.height), 0, options);
            loaded.fullScale = FullScaleOf(loaded.image.bitDepth);
            return loaded;
        }
        case Format::Png:
            return ReadPng(path, options);
        case Format::Tiff:
            return ReadTiff(path, options);
        case Format::Pgm:
            return ReadPgm(path, options);
        case Format::Raw:
            return ReadRaw(path, options);
    }
    // Reached only by a value outside the enumeration, as each case above returns.
    throw InputError("unsupported format");
}

LoadedImage ReadPgm(const std::string& path, const ReadOptions& options) {
    FilePtr file = OpenForReading(path);
    // Taken before the magic bytes are read, because FileSize rewinds the file.
    const std::uint64_t fileSize = FileSize(file.get());
    char magic[2] = {};
    if (std::fread(magic, 1, 2, file.get()) != 2 || magic[0] != 'P') throw InputError("not a PGM file");
    switch (magic[1]) {
        case '5':
            break;
        case '2':
            throw InputError("plain-text PGM (P2) is not supported; only binary PGM (P5) is");
        case '1':
        case '4':
            throw InputError("bitmap (PBM) images are not supported; only grey PGM (P5) is");
        case '3':
        case '6':
            throw InputError("colour image (PPM); only greyscale images are supported");
        default:
            throw InputError("PAM images are not supported; only binary PGM (P5) is");
    }
    // The three numbers must be read in this order. The last call also consumes the single
    // white-space character after it, which leaves the file at the first byte of the raster.
    const std::uint64_t width = PgmHeaderNumber(file.get(), "width");
    const std::uint64_t height = PgmHeaderNumber(file.get(), "height");
    const std::uint64_t maxValue = PgmHeaderNumber(file.get(), "maximum value");
    if (maxValue < 1 || maxValue > 65535)
        throw InputError("PGM maximum value " + std::to_string(maxValue) + " is outside 1 to 65535");
    // Bounds both sides before they are multiplied below.
    CheckImageSize(width, height);
    CheckSingleFrame(options.frame);
    // The header's raster must be in the file before anything of its size is
    // allocated: a few bytes of header can declare gigabytes.
    const std::uint64_t bytesPerSample = maxValue > 255 ? 2 : 1;
    const std::uint64_t rasterBytes = width * height * bytesPerSample;
    const long headerEnd = std::ftell(file.get());
    // If the position cannot be told, nothing counts as available and the file is refused as
    // truncated. The min keeps the unsigned subtraction from wrapping.
    const std::uint64_t available = headerEnd < 0 ? 0 : fileSize - std::min(fileSize, std::uint64_t(headerEnd));
    // Bytes beyond the raster are tolerated and never read.
    if (available < rasterBytes)
        throw InputError("truncated PGM: " + std::to_string(rasterBytes) + " bytes of samples expected, " +
                         std::to_string(available) + " found");
    // The file's bytes and the 16-bit samples exist at the same time, hence the 2 added. An image
    // of 3000 x 2000 with maximum 4095 counts as 6,000,000 x 4 = 24,000,000 bytes.
    CheckDeclaredImage(width, height, bytesPerSample + 2, options);

    LoadedImage loaded;
    Image& image = loaded.image;
    image.format = Format::Pgm;
    image.width = std::int32_t(width);
    image.height = std::int32_t(height);
    // Finds the smallest depth whose largest value reaches the maximum: 1 gives 1 bit, 4095 gives
    // 12 and 4096 gives 13. The maximum is at most 65535, so the loop ends by 16.
    image.bitDepth = 1;
    while ((std::uint64_t{1} << image.bitDepth) - 1 < maxValue) ++image.bitDepth;
    image.nativePolarity = Polarity::Display;
    image.polarityReason = "PGM";
    // Kept apart from the bit depth because a PGM maximum need not be a power of two less one:
    // 1000 gives 10 bits, whose own full scale would be 1023.
    loaded.fullScale = std::uint32_t(maxValue);

    const std::size_t count = std::size_t(width) * std::size_t(height);
    std::vector<std::uint8_t> raster(static_cast<std::size_t>(rasterBytes));
    const std::size_t got = std::fread(raster.data(), 1, raster.size(), file.get());
    // The size test above does not make the read succeed, so a short read is still caught before
    // the samples are used.
    if (got != raster.size())
        throw InputError("truncated PGM: " + std::to_string(raster.size()) + " bytes of samples expected, " +
                         std::to_string(got) + " found");
    image.samples.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Two-byte PGM samples have the high byte first, the opposite of raw files.
        const std::uint16_t v =
            bytesPerSample == 2 ? std::uint16_t((raster[2 * i] << 8) | raster[2 * i + 1]) : raster[i];
        // Fitting the bit depth is not enough: with a maximum of 1000, a sample of 1001 fits 10
        // bits and is still refused.
        if (v > maxValue)
            throw InputError("corrupt PGM: sample " + std::to_string(v) + " exceeds the maximum value " +
                             std::to_string(maxValue));
        image.samples[i] = v;
    }
    return loaded;
}

LoadedImage ReadRaw(const std::string& path, const ReadOptions& options) {
    const std::int32_t width = options.rawWidth, height = options.rawHeight;
    // Also covers bad signed values: a negative side turns into a huge unsigned number and fails
    // as too large, and 0 fails as empty.
    CheckImageSize(std::uint64_t(width), std::uint64_t(height));
    CheckSingleFrame(options.frame);
    FilePtr file = OpenForReading(path);
    const std::uint64_t expected = std::uint64_t(width) * std::uint64_t(height) * 2;
    const std::uint64_t size = FileSize(file.get());
    // With no header, the length is the only evidence for the given size, so it must match
    // exactly: 3000 x 2000 needs 12,000,000 bytes. Swapped width and height give the same length
    // and go unnoticed.
    if (size != expected)
        throw InputError("raw file of " + std::to_string(size) + " bytes; --raw " + std::to_string(width) + "x" +
                         std::to_string(height) + " needs exactly " + std::to_string(expected) +
                         " (little-endian 16-bit samples)");
    // Four bytes per pixel: two in the file buffer and two in the samples, both held during the
    // conversion.
    CheckDeclaredImage(std::uint64_t(width), std::uint64_t(height), 4, options);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(expected));
    if (std::fread(bytes.data(), 1, bytes.size(), file.get()) != bytes.size())
        throw InputError(std::string("cannot read the file: ") + std::strerror(errno));

    LoadedImage loaded;
    Image& image = loaded.image;
    image.format = Format::Raw;
    image.width = width;
    image.height = height;
    image.bitDepth = 16;
    // Raw samples come straight from a detector: they grow with exposure.
    image.nativePolarity = Polarity::Exposure;
    image.polarityReason = "raw samples";
    image.samples.resize(bytes.size() / 2);
    for (std::size_t i = 0; i < image.samples.size(); ++i)
        image.samples[i] = std::uint16_t(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    loaded.fullScale = FullScaleOf(16);
    return loaded;
}

namespace {

// Writes with stdio, checking every step; the file is left for the caller to
// remove on failure.
void WriteBytes(const std::string& path, const std::string& header, const std::vector<std::uint8_t>& body) {
    FilePtr file(std::fopen(path.c_str(), "wb"));
    if (!file) throw InputError(std::string("cannot create the file: ") + std::strerror(errno));
    // The body is attempted only after the whole header went out. An empty header, as raw files
    // have, counts as written because zero bytes were asked for.
    const bool ok = std::fwrite(header.data(), 1, header.size(), file.get()) == header.size() &&
                    std::fwrite(body.data(), 1, body.size(), file.get()) == body.size();
    // Ownership is given up so that fclose can be called by hand and its result seen: buffered
    // bytes may reach the disk only then, so a full disk can show up here first. Leaving it to
    // FilePtr would hide that, and doing both would close the file twice.
    std::FILE* raw = file.release();
    // fclose stands first in the condition so that the file is closed even when a write has
    // already failed.
    if (std::fclose(raw) != 0 || !ok) throw InputError(std::string("cannot write the file: ") + std::strerror(errno));
}

void WritePgm(const LoadedImage& loaded, const std::string& path) {
    const Image& image = loaded.image;
    // A full scale of 0 means not set, and the maximum is then derived from the bit depth.
    const std::uint32_t maxValue = loaded.fullScale != 0 ? loaded.fullScale : FullScaleOf(image.bitDepth);
    const std::string header = "P5\n" + std::to_string(image.width) + " " + std::to_string(image.height) + "\n" +
                               std::to_string(maxValue) + "\n";
    // The same boundary as in ReadPgm, so a written file is read back with the same sample width.
    const bool wide = maxValue > 255;
    std::vector<std::uint8_t> body(image.samples.size() * (wide ? 2 : 1));
    for (std::size_t i = 0; i < image.samples.size(); ++i) {
        // Samples above the maximum are lowered to it, as ReadPgm would refuse the file otherwise:
        // with a maximum of 1000, 1023 is written as 1000.
        const std::uint16_t v = std::uint16_t(std::min<std::uint32_t>(image.samples[i], maxValue));
        if (wide) {
            body[2 * i] = std::uint8_t(v >> 8);
            body[2 * i + 1] = std::uint8_t(v & 0xFF);
        } else {
            body[i] = std::uint8_t(v);
        }
    }
    WriteBytes(path, header, body);
}

// Writes the low byte first, as ReadRaw expects. Width and height are not stored, so whoever reads
// the file back must supply them.
void WriteRaw(const Image& image, const std::string& path) {
    std::vector<std::uint8_t> body(image.samples.size() * 2);
    for (std::size_t i = 0; i < image.samples.size(); ++i) {
        body[2 * i] = std::uint8_t(image.samples[i] & 0xFF);
        body[2 * i + 1] = std::uint8_t(image.samples[i] >> 8);
    }
    WriteBytes(path, std::string(), body);
}

}  // namespace

// Only the PGM writer gets the whole LoadedImage, because it alone uses the full-scale value; the
// others work from the Image.
void WriteImageFile(const LoadedImage& loaded, Format format, const std::string& path) {
    switch (format) {
        case Format::Png:
            WritePngGrey(loaded.image, path);
            return;
        case Format::Tiff:
            WriteTiffGrey(loaded.image, path);
            return;
        case Format::Pgm:
            WritePgm(loaded, path);
            return;
        case Format::Raw:
            WriteRaw(loaded.image, path);
            return;
        case Format::Dicom:
            break;
    }
    throw InputError("DICOM images are written by the DICOM writers");
}

LoadedImage CropImage(const LoadedImage& source, const CropRect& box) {
    const Image& image = source.image;
    // Right and bottom are exclusive, so they may equal the width and height. With a width of 100,
    // columns -5 to 120 become 0 to 100.
    const std::int32_t left = std::clamp(box.left, 0, image.width);
    const std::int32_t right = std::clamp(box.right, 0, image.width);
    const std::int32_t top = std::clamp(box.top, 0, image.height);
    const std::int32_t bottom = std::clamp(box.bottom, 0, image.height);
    // Tested after clipping, so it catches boxes wholly outside as well as inverted ones: columns
    // 150 to 200 of a 100-wide image become 100 to 100.
    if (right <= left || bottom <= top) throw InputError("the crop rectangle is empty");

    LoadedImage cropped;
    cropped.fullScale = source.fullScale;
    cropped.image.format = image.format;
    cropped.image.bitDepth = image.bitDepth;
    cropped.image.nativePolarity = image.nativePolarity;
    cropped.image.polarityReason = image.polarityReason;
    cropped.image.width = right - left;
    cropped.image.height = bottom - top;
    cropped.image.samples.assign(std::size_t(cropped.image.width) * std::size_t(cropped.image.height), 0);
    for (std::int32_t y = top; y < bottom; ++y) {
        // The row offset is computed in ptrdiff_t, as y times width could exceed 32 bits on large
        // images. With width 100, left 10, right 30 and top 2, the first pass copies samples 210
        // to 229 into 0 to 19 of the crop.
        const auto from = image.samples.begin() + std::ptrdiff_t(y) * image.width;
        std::copy(from + left, from + right,
                  cropped.image.samples.begin() + std::ptrdiff_t(y - top) * cropped.image.width);
    }
    return cropped;
}

}  // namespace quorvel::tool
