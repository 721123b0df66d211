// TIFF through libtiff: strips or tiles, any compression the installed libtiff
// decodes, 1 to 16 bits per sample. libtiff's handlers are process-wide, so
// each thread keeps the last message for its own file.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <sys/stat.h>

#include <tiffio.h>

#include "io/codecs.h"
#include "io/image_io.h"
#include "quorvel.h"

namespace quorvel::tool {
namespace {

// Written by OnTiffError and read by TiffMessage on the same thread, so files handled in parallel
// do not mix their errors. A file's error text must be fetched before this thread starts on
// another file.
thread_local char tiffMessage[256];

// A later error overwrites an earlier one, and text beyond the buffer is cut off by vsnprintf.
void OnTiffError(const char*, const char* format, va_list args) {
    std::vsnprintf(tiffMessage, sizeof tiffMessage, format, args);
}

void OnTiffWarning(const char*, const char*, va_list) {}

// Must run before any other libtiff call in ReadTiff and WriteTiffGrey. The handlers are installed
// once for the process, but the message is cleared on each call, so that a failure without a
// message of its own does not report the previous file's error.
void InstallTiffHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        TIFFSetErrorHandler(OnTiffError);
        TIFFSetWarningHandler(OnTiffWarning);
    });
    tiffMessage[0] = '\0';
}

std::string TiffMessage() { return tiffMessage[0] != '\0' ? std::string(tiffMessage) : std::string("unknown error"); }

// Lets unique_ptr close the handle on each exit, including the many throws in ReadTiff. TIFFClose
// returns nothing, so a writer has to flush and check beforehand.
struct TiffCloser {
    void operator()(TIFF* tif) const { TIFFClose(tif); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

// The codec table has no entry for unknown schemes, and those are reported by number.
std::string CompressionName(std::uint16_t compression) {
    const TIFFCodec* codec = TIFFFindCODEC(compression);
    return codec != nullptr ? std::string(codec->name) : "number " + std::to_string(compression);
}

// Only used to word a refusal, so values without a name here are shown as their number.
std::string PhotometricName(std::uint16_t photometric) {
    switch (photometric) {
        case PHOTOMETRIC_RGB:
            return "RGB (colour)";
        case PHOTOMETRIC_PALETTE:
            return "palette (colour)";
        case PHOTOMETRIC_SEPARATED:
            return "separated (colour)";
        case PHOTOMETRIC_YCBCR:
            return "YCbCr (colour)";
        case PHOTOMETRIC_CIELAB:
            return "CIELab (colour)";
        case PHOTOMETRIC_MASK:
            return "transparency mask";
        default:
            return std::to_string(photometric);
    }
}

// Copies `count` samples of one decoded row; 16-bit samples come in host order.
void UnpackRow(const std::uint8_t* row, int bits, std::uint32_t count, std::uint16_t* out) {
    // libtiff has already swapped 16-bit samples to the host's order, so they are copied as they
    // are. Other depths go through UnpackSample; its 16-bit case is for the high-byte-first pairs
    // that ReadPng gets from libpng.
    if (bits == 16) {
        std::memcpy(out, row, std::size_t(count) * 2);
        return;
    }
    for (std::uint32_t i = 0; i < count; ++i) out[i] = UnpackSample(row, std::int32_t(i), bits);
}

// Decodes one strip at a time into a reused buffer and unpacks it row by row. image.samples must
// already have width * height elements, and bits must be the depth stored in the file.
void ReadStrips(TIFF* tif, Image& image, int bits) {
    const std::uint32_t width = std::uint32_t(image.width), height = std::uint32_t(image.height);
    std::uint32_t rowsPerStrip = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    // Without the tag libtiff reports a huge default that means one strip for the whole image; the
    // clamp turns it into the image height and keeps the buffer bounded. A stored 0 becomes 1, as
    // the loop below would otherwise never advance.
    rowsPerStrip = std::clamp<std::uint32_t>(rowsPerStrip, 1, height);
    const tmsize_t scanline = TIFFScanlineSize(tif);
    if (scanline <= 0) throw InputError("corrupt TIFF: " + TiffMessage());
    std::vector<std::uint8_t> buffer(std::size_t(scanline) * rowsPerStrip);
    for (std::uint32_t row0 = 0; row0 < height; row0 += rowsPerStrip) {
        // The last strip may be shorter: 1000 rows in strips of 64 leave 40 for the sixteenth.
        // Asking for only those rows also lets a short read be told apart from a short strip.
        const std::uint32_t rows = std::min(rowsPerStrip, height - row0);
        const tmsize_t wanted = tmsize_t(rows) * scanline;
        if (TIFFReadEncodedStrip(tif, TIFFComputeStrip(tif, row0, 0), buffer.data(), wanted) < wanted)
            throw InputError("truncated or corrupt TIFF: " + TiffMessage());
        for (std::uint32_t r = 0; r < rows; ++r)
            UnpackRow(buffer.data() + std::size_t(r) * std::size_t(scanline), bits, width,
                      image.samples.data() + std::size_t(row0 + r) * width);
    }
}

// Decodes tile by tile and copies only the part that lies within the image. The buffer is sized by
// the tile, which ReadTiff has already compared with the memory limit.
void ReadTiles(TIFF* tif, Image& image, int bits) {
    const std::uint32_t width = std::uint32_t(image.width), height = std::uint32_t(image.height);
    std::uint32_t tileWidth = 0, tileHeight = 0;
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tileWidth);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &tileHeight);
    const tmsize_t tileSize = TIFFTileSize(tif), tileRow = TIFFTileRowSize(tif);
    // Zero tile sides would stop the loops below from advancing, so they are refused along with
    // sizes libtiff cannot compute.
    if (tileWidth == 0 || tileHeight == 0 || tileSize <= 0 || tileRow <= 0)
        throw InputError("corrupt TIFF tiles: " + TiffMessage());
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(tileSize));
    std::vector<std::uint16_t> line(tileWidth);
    for (std::uint32_t ty = 0; ty < height; ty += tileHeight) {
        for (std::uint32_t tx = 0; tx < width; tx += tileWidth) {
            if (TIFFReadEncodedTile(tif, TIFFComputeTile(tif, tx, ty, 0, 0), buffer.data(), tileSize) < 0)
                throw InputError("truncated or corrupt TIFF: " + TiffMessage());
            // Tiles at the right and bottom edges are stored at full size with padding. With a
            // width of 1000 and tiles of 256, the last column starts at 768 and only 232 of its
            // samples are kept.
            const std::uint32_t rows = std::min(tileHeight, height - ty), cols = std::min(tileWidth, width - tx);
            for (std::uint32_t r = 0; r < rows; ++r) {
                // The whole tile row is unpacked into a scratch line first; unpacking it straight
                // into the image would let the padding run into the next row or past the end.
                UnpackRow(buffer.data() + std::size_t(r) * std::size_t(tileRow), bits, tileWidth, line.data());
                std::copy(line.begin(), line.begin() + cols,
                          image.samples.begin() + std::ptrdiff_t(ty + r) * width + tx);
            }
        }
    }
}

// How many times a codec can at most expand its input, where that is bounded
// and known; 0 where it is not (JPEG, CCITT and the like: those are held by
// the pixel and memory limits alone).
std::uint64_t MaxExpansion(std::uint16_t compression) {
    switch (compression) {
        case COMPRESSION_NONE:
            return 1;
        case COMPRESSION_PACKBITS:
            return 64;  // a 2-byte run gives at most 128 bytes
        case COMPRESSION_LZW:
            // 4096 * 8 / 9 is 3640.9, rounded up so that the bound is never too strict.
            return 3641;  // a code of at least 9 bits gives at most 4096 bytes
        case COMPRESSION_ADOBE_DEFLATE:
        case COMPRESSION_DEFLATE:
            return 1032;  // deflate's own bound
        default:
            return 0;
    }
}

// Every strip or tile must lie inside the file, and together they must be
// able to expand to the samples the directory declares, before a raster of
// that size is allocated.
void CheckStrips(TIFF* tif, std::uint32_t height, std::uint16_t compression, std::uint64_t fileSize) {
    const bool tiled = TIFFIsTiled(tif) != 0;
    const std::uint32_t count = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    if (count == 0) throw InputError("corrupt TIFF: no strips or tiles");
    std::uint64_t stored = 0;
    // The offset is compared first so that fileSize - offset cannot wrap below zero; adding offset
    // and bytes instead could overflow for large values in a damaged directory.
    for (std::uint32_t i = 0; i < count; ++i) {
        int error = 0;
        const std::uint64_t offset = TIFFGetStrileOffsetWithErr(tif, i, &error);
        const std::uint64_t bytes = error == 0 ? TIFFGetStrileByteCountWithErr(tif, i, &error) : 0;
        if (error != 0) throw InputError("corrupt TIFF: " + TiffMessage());
        if (offset > fileSize || bytes > fileSize - offset)
            throw InputError("truncated or corrupt TIFF: " + std::string(tiled ? "tile " : "strip ") +
                             std::to_string(i) + " ends past the end of the file");
        stored += bytes;
    }
    const std::uint64_t ratio = MaxExpansion(compression);
    // Without a known bound only the position checks above apply.
    if (ratio == 0) return;
    // A deflated 4096 x 4096 image of 16 bits in one strip decodes to 33554432 bytes, so its strip
    // must hold at least 32514 bytes. Tiles count at full size, padding included, because that is
    // how they are stored.
    const std::uint64_t decoded =
        tiled ? std::uint64_t(TIFFTileSize64(tif)) * count : std::uint64_t(TIFFScanlineSize64(tif)) * height;
    // Each strip may end in a few bytes that a codec cannot shorten.
    if (decoded > ratio * stored + 64 * std::uint64_t(count))
        throw InputError("truncated or corrupt TIFF: " + std::to_string(stored) + " bytes of " +
                         CompressionName(compression) + " data cannot hold the " + std::to_string(decoded) +
                         " bytes of samples the image declares");
}

}  // namespace

// Opens the file, picks the page, refuses what is not unsigned greyscale of at most 16 bits,
// checks that the declared size is plausible, and only then allocates and decodes. The tags
// describe the current page, so the page must be selected before any of them is read.
LoadedImage ReadTiff(const std::string& path, const ReadOptions& options) {
    InstallTiffHandlers();
    // libtiff's own ceiling on any one allocation it makes for a file.
    TIFFOpenOptions* openOptions = TIFFOpenOptionsAlloc();
    // tmsize_t is signed, so a larger limit is cut to INT64_MAX instead of turning negative.
    TIFFOpenOptionsSetMaxSingleMemAlloc(openOptions, tmsize_t(std::min<std::uint64_t>(options.maxMemory, INT64_MAX)));
    TiffPtr tif(TIFFOpenExt(path.c_str(), "r", openOptions));
    TIFFOpenOptionsFree(openOptions);
    if (!tif) throw InputError("truncated or corrupt TIFF: " + TiffMessage());
    const int frame = options.frame;

    const int pages = TIFFNumberOfDirectories(tif.get());
    // A negative frame means that none was chosen. That is fine for a single page, which becomes
    // page 0, but a file with several pages needs an explicit choice: with 3 pages, 0 to 2 are
    // accepted.
    if (pages > 1 && frame < 0)
        throw InputError("the file has " + std::to_string(pages) + " pages; choose one with --frame N (0 to " +
                         std::to_string(pages - 1) + ")");
    const int page = std::max(frame, 0);
    if (page >= pages)
        throw InputError("frame " + std::to_string(page) + " does not exist; the file has " + std::to_string(pages) +
                         (pages == 1 ? " page" : " pages") + " (numbered from 0)");
    // Opening the file has already loaded page 0, so only later pages need a switch.
    if (page > 0 && !TIFFSetDirectory(tif.get(), tdir_t(page)))
        throw InputError("corrupt TIFF page " + std::to_string(page) + ": " + TiffMessage());

    std::uint32_t width = 0, height = 0;
    std::uint16_t bits = 1, samplesPerPixel = 1, sampleFormat = SAMPLEFORMAT_UINT, photometric = PHOTOMETRIC_MINISBLACK,
                  compression = COMPRESSION_NONE;
    TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &samplesPerPixel);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLEFORMAT, &sampleFormat);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_COMPRESSION, &compression);
    // Photometric interpretation has no default in libtiff, so its absence is remembered. Such a
    // file is read as MinIsBlack, the initial value above, and polarityReason says that the tag
    // was missing.
    const bool havePhotometric = TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric) != 0;

    // Tested ahead of the photometric tag, so an ordinary RGB file is reported by its sample
    // count.
    if (samplesPerPixel != 1)
        throw InputError("colour image (TIFF with " + std::to_string(samplesPerPixel) +
                         " samples per pixel); only greyscale images are supported");
    if (havePhotometric && photometric != PHOTOMETRIC_MINISBLACK && photometric != PHOTOMETRIC_MINISWHITE)
        throw InputError("TIFF photometric interpretation " + PhotometricName(photometric) +
                         " is not greyscale; only MinIsBlack and MinIsWhite are supported");
    // Formats are refused by name; a file marked as having untyped samples passes both tests and
    // is read as unsigned.
    if (sampleFormat == SAMPLEFORMAT_IEEEFP || sampleFormat == SAMPLEFORMAT_COMPLEXIEEEFP)
        throw InputError("floating-point samples are not supported");
    if (sampleFormat == SAMPLEFORMAT_INT || sampleFormat == SAMPLEFORMAT_COMPLEXINT)
        throw InputError("signed samples are not supported; only unsigned samples are");
    if (bits < 1 || bits > 16)
        throw InputError(std::to_string(bits) + " bits per sample; at most 16 bits are supported");
    // A libtiff build may know a scheme by name without being able to decode it, so this is asked
    // before any strip is read.
    if (!TIFFIsCODECConfigured(compression))
        throw InputError("TIFF compression " + CompressionName(compression) +
                         " is not decoded by the installed libtiff");
    CheckImageSize(width, height);
    struct stat st {};
    // If fstat fails the size is 0, and CheckStrips then refuses any strip that has data.
    const std::uint64_t fileSize = fstat(TIFFFileno(tif.get()), &st) == 0 ? std::uint64_t(st.st_size) : 0;
    CheckStrips(tif.get(), height, compression, fileSize);
    // The samples, and a strip buffer that may hold the whole image; a tile
    // buffer is sized by the tile, which a directory can make larger than the image.
    CheckDeclaredImage(width, height, 2 + (bits + 7) / 8, options);
    // The limit is halved for a single tile buffer: a memory limit of 1 GiB refuses tiles above
    // 512 MiB, however small the image itself is.
    if (TIFFIsTiled(tif.get()) && std::uint64_t(TIFFTileSize64(tif.get())) > options.maxMemory / 2)
        throw InputError("corrupt TIFF: a tile of " + std::to_string(TIFFTileSize64(tif.get())) +
                         " bytes exceeds the memory limit (--max-memory)");

    LoadedImage loaded;
    Image& image = loaded.image;
    image.format = Format::Tiff;
    image.width = std::int32_t(width);
    image.height = std::int32_t(height);
    image.bitDepth = bits;
    // MinIsWhite stores film density as MONOCHROME1 does: samples grow with exposure.
    const bool minIsWhite = photometric == PHOTOMETRIC_MINISWHITE;
    // The samples are not inverted; only their meaning is recorded. WriteTiffGrey maps the same
    // polarity back to MinIsWhite, so a round trip keeps both the values and the tag.
    image.nativePolarity = minIsWhite ? Polarity::Exposure : Polarity::Display;
    image.polarityReason = minIsWhite        ? "TIFF MinIsWhite"
                           : havePhotometric ? "TIFF MinIsBlack"
                                             : "TIFF (no photometric tag)";
    // Must come before ReadStrips and ReadTiles, which write by index and do not grow the vector.
    image.samples.resize(std::size_t(width) * height);
    if (TIFFIsTiled(tif.get()))
        ReadTiles(tif.get(), image, bits);
    else
        ReadStrips(tif.get(), image, bits);
    loaded.fullScale = FullScaleOf(bits);
    return loaded;
}

// Writes one greyscale page at the image's own bit depth, without widening it as the PNG writer
// must. All tags are set before the first scanline, since libtiff fixes the layout then.
void WriteTiffGrey(const Image& image, const std::string& path) {
    const int bits = image.bitDepth;
    if (bits < 1 || bits > 16) throw InputError("TIFF bit depth must be 1 to 16");
    InstallTiffHandlers();
    // Classic TIFF has 32-bit offsets and ends at 4 GiB. The estimate takes 2 bytes per sample
    // whatever the depth, and switches to BigTIFF at 2 GiB to leave room to spare: 32768 x 32768
    // samples reach exactly that point.
    const std::uint64_t bytes = std::uint64_t(image.width) * std::uint64_t(image.height) * 2;
    TiffPtr tif(TIFFOpen(path.c_str(), bytes >= (std::uint64_t{1} << 31) ? "w8" : "w"));
    if (!tif) throw InputError("cannot create the TIFF: " + TiffMessage());

    TIFF* t = tif.get();
    // A libtiff built without zlib still produces a valid file, just an uncompressed one.
    const bool deflate = TIFFIsCODECConfigured(COMPRESSION_ADOBE_DEFLATE) != 0;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, std::uint32_t(image.width));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, std::uint32_t(image.height));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, std::uint16_t(bits));
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, std::uint16_t(1));
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, std::uint16_t(SAMPLEFORMAT_UINT));
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, std::uint16_t(PLANARCONFIG_CONTIG));
    TIFFSetField(
        t, TIFFTAG_PHOTOMETRIC,
        std::uint16_t(image.nativePolarity == Polarity::Exposure ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK));
    TIFFSetField(t, TIFFTAG_COMPRESSION, std::uint16_t(deflate ? COMPRESSION_ADOBE_DEFLATE : COMPRESSION_NONE));
    // libtiff's horizontal differencing takes 8 and 16 bits only.
    if (deflate && (bits == 8 || bits == 16)) TIFFSetField(t, TIFFTAG_PREDICTOR, std::uint16_t(PREDICTOR_HORIZONTAL));
    TIFFSetField(t, TIFFTAG_SOFTWARE, "quorvel " QUORVEL_VERSION_STRING);
    // Computed by libtiff from the width, depth and sample count set above, so it cannot be asked
    // for earlier.
    const tmsize_t scanline = TIFFScanlineSize(t);
    if (scanline <= 0) throw InputError("cannot write the TIFF: " + TiffMessage());
    // Aims at strips of about 256 KiB before compression: a scanline of 4000 bytes gives 65 rows.
    // A scanline longer than 262144 bytes would give 0, which is raised to 1.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, std::max<std::uint32_t>(1, std::uint32_t(262144 / scanline)));

    const std::uint32_t maxValue = FullScaleOf(bits);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(scanline));
    for (std::int32_t y = 0; y < image.height; ++y) {
        const std::uint16_t* in = image.samples.data() + std::size_t(y) * std::size_t(image.width);
        // Depths that do not fill whole bytes leave padding at the end of a row: three 12-bit
        // samples take 36 of 40 bits. Clearing the row keeps that padding zero and leaves nothing
        // of the previous row behind.
        std::fill(row.begin(), row.end(), 0);
        for (std::int32_t x = 0; x < image.width; ++x) {
            // Clamping keeps a sample that is too large from losing its high bits and turning
            // dark.
            const std::uint16_t v = std::uint16_t(std::min<std::uint32_t>(in[x], maxValue));
            // The counterpart of UnpackRow: 16-bit samples are handed over in host order, and
            // libtiff swaps them if the file needs it.
            if (bits == 16)
                std::memcpy(row.data() + 2 * std::size_t(x), &v, 2);
            else
                PackSample(row.data(), x, bits, v);
        }
        if (TIFFWriteScanline(t, row.data(), std::uint32_t(y), 0) < 0)
            throw InputError("cannot write the TIFF: " + TiffMessage());
    }
    // The last strip and the directory may still be pending. Flushing here lets a failure be
    // reported, which the TIFFClose in TiffCloser cannot do.
    if (!TIFFFlush(t)) throw InputError("cannot write the TIFF: " + TiffMessage());
}

}  // namespace quorvel::tool
