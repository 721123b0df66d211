// PNG through libpng. libpng reports errors by longjmp, so each function that
// sets the jump point touches only C state and objects owned by its caller.
#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include <sys/stat.h>

#include <png.h>

#include "io/codecs.h"
#include "io/image_io.h"

namespace quorvel::tool {
namespace {

// Owns everything one PNG read or write needs, so that a thrown InputError releases it through the
// destructor. libpng holds a pointer to this object as its error pointer, so it must stay at the
// same address while the png struct exists.
struct PngState {
    std::FILE* file = nullptr;
    png_structp png = nullptr;
    png_infop info = nullptr;
    bool writing = false;
    char message[256] = {};

    // The two destroy functions are not interchangeable, hence the writing flag, which must be set
    // before the png struct is created. Both accept null structs, so a half-finished setup can be
    // torn down too.
    ~PngState() {
        if (writing)
            png_destroy_write_struct(&png, &info);
        else
            png_destroy_read_struct(&png, &info, nullptr);
        if (file != nullptr) std::fclose(file);
    }
};

// libpng requires an error handler not to return. The text is copied into the state first, since
// the message may not outlive the jump, and the caller builds its exception from that copy.
// Throwing here instead would unwind through libpng's C frames.
void OnPngError(png_structp png, png_const_charp message) {
    auto* state = static_cast<PngState*>(png_get_error_ptr(png));
    std::snprintf(state->message, sizeof state->message, "%s", message != nullptr ? message : "unknown error");
    png_longjmp(png, 1);
}

// Warnings are dropped; this includes the benign errors that ReadPngHeader downgrades to warnings.
void OnPngWarning(png_structp, png_const_charp) {}

// Plain values copied out of libpng, filled by ReadPngHeader and then used by ReadPng for its
// checks and by ReadPngRows for choosing transformations.
struct PngHeader {
    png_uint_32 width = 0, height = 0;
    int bitDepth = 0, colorType = 0, interlace = 0;
    int significant = 0;  // sBIT grey value, 0 when absent
};

// libpng's own limits refuse what no image within `maxPixels` can be: a side
// longer than that, and ancillary chunks (text, profiles) beyond 8 MB.
bool ReadPngHeader(PngState* state, PngHeader* header, std::uint64_t maxPixels) {
    // Each function that calls into libpng sets its own jump point, because the one set by an
    // earlier function is invalid once that function has returned. A jump lands here with a
    // nonzero value and turns into a false result.
    if (setjmp(png_jmpbuf(state->png))) return false;
    png_init_io(state->png, state->file);
    png_set_benign_errors(state->png, 1);
    // An image one pixel high can be as wide as the whole pixel budget, so the limit applies to a
    // side, not to the area. The lower bound keeps a budget of 0 from giving a zero limit, and the
    // upper one is the largest side PNG allows.
    const auto side = png_uint_32(std::min<std::uint64_t>(std::max<std::uint64_t>(maxPixels, 1), 0x7FFFFFFF));
    png_set_user_limits(state->png, side, side);
    png_set_chunk_malloc_max(state->png, 8000000);
    // Reads the chunks up to the first image data, so the limits above must already be in place
    // and no pixels are decoded yet.
    png_read_info(state->png, state->info);
    png_get_IHDR(state->png, state->info, &header->width, &header->height, &header->bitDepth, &header->colorType,
                 &header->interlace, nullptr, nullptr);
    png_color_8p sbit = nullptr;
    if (png_get_sBIT(state->png, state->info, &sbit) != 0 && sbit != nullptr) header->significant = sbit->gray;
    return true;
}

// Rows as one sample per byte for depths below 8 and big-endian pairs for 16.
bool ReadPngRows(PngState* state, const PngHeader* header, std::uint8_t* pixels, std::size_t rowBytes,
                 png_bytep* rows) {
    if (setjmp(png_jmpbuf(state->png))) return false;
    // Packing mode spreads samples over whole bytes without scaling them: a 2-bit sample still
    // reads as 0 to 3.
    if (header->bitDepth < 8) png_set_packing(state->png);
    if (header->colorType == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_strip_alpha(state->png);
    png_set_interlace_handling(state->png);
    // Transformations must be registered before this call, which recomputes the row size they lead
    // to. The comparison below then proves that the caller's buffer fits before any row is written
    // into it; a mismatch goes through png_error and so ends at the jump point above.
    png_read_update_info(state->png, state->info);
    if (png_get_rowbytes(state->png, state->info) != rowBytes) png_error(state->png, "unexpected row size");
    for (png_uint_32 y = 0; y < header->height; ++y) rows[y] = pixels + std::size_t(y) * rowBytes;
    // Takes the whole image at once, because an interlaced file revisits the same rows in several
    // passes and needs them all in memory.
    png_read_image(state->png, rows);
    return true;
}

// No packing or byte swapping is requested, so rows must arrive in PNG's own layout: samples below
// 8 bits already packed, 16-bit samples with the high byte first.
bool WritePngRows(PngState* state, png_uint_32 width, png_uint_32 height, int bitDepth, int colorType, int significant,
                  png_bytep* rows) {
    if (setjmp(png_jmpbuf(state->png))) return false;
    png_init_io(state->png, state->file);
    png_set_IHDR(state->png, state->info, width, height, bitDepth, colorType, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // sBIT must be set before png_write_info, which emits the chunks that precede the image data.
    // A value of 0 means that every bit of the container counts and the chunk is left out.
    if (significant != 0) {
        png_color_8 sbit{};
        sbit.gray = png_byte(significant);
        png_set_sBIT(state->png, state->info, &sbit);
    }
    png_write_info(state->png, state->info);
    png_write_image(state->png, rows);
    png_write_end(state->png, nullptr);
    return true;
}

// Shared by the grey and RGB writers. Rows are rowBytes apart in pixels, and the buffer stays
// owned by the caller.
void WritePng(const std::string& path, std::int32_t width, std::int32_t height, int bitDepth, int colorType,
              int significant, const std::uint8_t* pixels, std::size_t rowBytes) {
    PngState state;
    state.writing = true;
    state.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, OnPngError, OnPngWarning);
    if (state.png != nullptr) state.info = png_create_info_struct(state.png);
    // One test covers both failures: without a png struct the info struct is never created and
    // stays null.
    if (state.info == nullptr) throw InputError("cannot set up the PNG writer");
    state.file = std::fopen(path.c_str(), "wb");
    if (state.file == nullptr) throw InputError(std::string("cannot create the file: ") + std::strerror(errno));
    std::vector<png_bytep> rows(static_cast<std::size_t>(height));
    // libpng only reads the rows it is given to write.
    for (std::int32_t y = 0; y < height; ++y)
        rows[std::size_t(y)] = const_cast<std::uint8_t*>(pixels) + std::size_t(y) * rowBytes;
    if (!WritePngRows(&state, png_uint_32(width), png_uint_32(height), bitDepth, colorType, significant, rows.data()))
        throw InputError(std::string("cannot write the PNG: ") + state.message);
    // Buffered data may only reach the disk on close, so the result of fclose has to be checked
    // for a full disk to be noticed. The pointer is cleared first so that the destructor does not
    // close the file again.
    std::FILE* file = state.file;
    state.file = nullptr;
    if (std::fclose(file) != 0) throw InputError(std::string("cannot write the file: ") + std::strerror(errno));
}

}  // namespace

// Works from cheap to costly: header, colour type, size and plausibility checks, and only then the
// buffers and the decoding. The raw rows go into a byte buffer first and are widened to 16-bit
// samples afterwards.
LoadedImage ReadPng(const std::string& path, const ReadOptions& options) {
    PngState state;
    state.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, OnPngError, OnPngWarning);
    if (state.png != nullptr) state.info = png_create_info_struct(state.png);
    if (state.info == nullptr) throw InputError("cannot set up the PNG reader");
    state.file = std::fopen(path.c_str(), "rb");
    if (state.file == nullptr) throw InputError(std::string("cannot open the file: ") + std::strerror(errno));

    struct stat st {};
    // When fstat fails the size counts as 0, and the check below then admits only images of at
    // most 1032 filtered bytes.
    const std::uint64_t fileSize = fstat(fileno(state.file), &st) == 0 ? std::uint64_t(st.st_size) : 0;

    PngHeader header;
    if (!ReadPngHeader(&state, &header, options.maxPixels))
        throw InputError(std::string("corrupt PNG: ") + state.message);
    // Grey with alpha is accepted because ReadPngRows drops the alpha channel; palette files are
    // refused even if all their entries are grey.
    switch (header.colorType) {
        case PNG_COLOR_TYPE_GRAY:
        case PNG_COLOR_TYPE_GRAY_ALPHA:
            break;
        case PNG_COLOR_TYPE_PALETTE:
            throw InputError("colour image (PNG palette); only greyscale images are supported");
        default:
            throw InputError("colour image (PNG RGB); only greyscale images are supported");
    }
    CheckImageSize(header.width, header.height);
    CheckSingleFrame(options.frame);
    // The filtered rows (a filter byte and the packed samples each) come out
    // of deflate, which expands its input at most 1032 times: a file too small
    // to hold them compressed is refused before its raster is allocated.
    const int channels = header.colorType == PNG_COLOR_TYPE_GRAY_ALPHA ? 2 : 1;
    // For 2000 x 1000 grey samples of 16 bits this is 1000 * (1 + 4000) = 4001000 bytes, so a file
    // below 3876 bytes is refused. The 7 rounds a partial last byte up, and the 64-bit casts keep
    // the product from wrapping at 32 bits.
    const std::uint64_t filtered =
        std::uint64_t(header.height) *
        (1 + (std::uint64_t(header.width) * std::uint64_t(header.bitDepth * channels) + 7) / 8);
    if (filtered > 1032 * fileSize + 1032)
        throw InputError("truncated or corrupt PNG: " + std::to_string(header.width) + " x " +
                         std::to_string(header.height) + " samples need " + std::to_string(filtered) +
                         " bytes of image data, more than a file of " + std::to_string(fileSize) +
                         " bytes holds compressed");
    // The 4 or 3 is the number of bytes held per pixel at the peak: 2 in image.samples plus 2 or 1
    // in the raw row buffer.
    CheckDeclaredImage(header.width, header.height, header.bitDepth == 16 ? 4 : 3, options);

    // Alpha is stripped and depths below 8 unpacked: one sample per pixel.
    const std::size_t rowBytes = std::size_t(header.width) * (header.bitDepth == 16 ? 2 : 1);
    std::vector<std::uint8_t> pixels(rowBytes * header.height);
    std::vector<png_bytep> rows(header.height);
    if (!ReadPngRows(&state, &header, pixels.data(), rowBytes, rows.data()))
        throw InputError(std::string("truncated or corrupt PNG: ") + state.message);

    LoadedImage loaded;
    Image& image = loaded.image;
    image.format = Format::Png;
    image.width = std::int32_t(header.width);
    image.height = std::int32_t(header.height);
    // An sBIT chunk says the samples were scaled up from fewer bits; shifting
    // them down recovers the original values exactly.
    const int shift =
        (header.significant > 0 && header.significant < header.bitDepth) ? header.bitDepth - header.significant : 0;
    // A 16-bit file with an sBIT of 12 gives a shift of 4 and a depth of 12. An sBIT that is
    // absent, or not below the container's depth, leaves the samples as they are.
    image.bitDepth = header.bitDepth - shift;
    image.nativePolarity = Polarity::Display;
    image.polarityReason = "PNG";
    image.samples.resize(std::size_t(header.width) * header.height);
    for (png_uint_32 y = 0; y < header.height; ++y) {
        const std::uint8_t* row = pixels.data() + std::size_t(y) * rowBytes;
        std::uint16_t* out = image.samples.data() + std::size_t(y) * header.width;
        for (png_uint_32 x = 0; x < header.width; ++x)
            out[x] = std::uint16_t((header.bitDepth == 16 ? UnpackSample(row, std::int32_t(x), 16) : row[x]) >> shift);
    }
    // Follows the reduced depth, not the container's: 4095 for the 12-bit case, matching the
    // shifted samples.
    loaded.fullScale = (std::uint32_t{1} << image.bitDepth) - 1u;
    return loaded;
}

// Stores any depth from 1 to 16 bits so that ReadPng gets the same samples back. Depths PNG lacks
// are widened to 8 or 16 bits and the true depth is recorded in sBIT.
void WritePngGrey(const Image& image, const std::string& path) {
    const int bits = image.bitDepth;
    if (bits < 1 || bits > 16) throw InputError("PNG bit depth must be 1 to 16");
    const bool native = bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16;
    // A depth of 3 goes into 8 bits and 10 or 12 into 16; 1, 2, 4, 8 and 16 are stored unchanged.
    const int container = native ? bits : (bits < 8 ? 8 : 16);
    const std::uint32_t maxValue = FullScaleOf(bits);
    // Rows start on a byte boundary, so the bits are rounded up: 10 samples of 1 bit take 2 bytes.
    const std::size_t rowBytes = (std::size_t(image.width) * std::size_t(container) + 7) / 8;
    std::vector<std::uint8_t> pixels(rowBytes * std::size_t(image.height), 0);
    for (std::int32_t y = 0; y < image.height; ++y) {
        std::uint8_t* row = pixels.data() + std::size_t(y) * rowBytes;
        const std::uint16_t* in = image.samples.data() + std::size_t(y) * std::size_t(image.width);
        for (std::int32_t x = 0; x < image.width; ++x) {
            // Samples above the maximum are clamped, not wrapped, so an overbright value stays
            // white.
            const std::uint32_t v = std::min<std::uint32_t>(in[x], maxValue);
            // Left bit replication: the top `bits` bits hold the sample.
            std::uint32_t stored = 0;
            // Each turn places another copy of the sample below the last, cut short at the
            // container's end. With 12 bits in 16, 0xABC gives 0xABC0 and then 0xA in the low four
            // bits, so 0xABCA; shifting right by 4 returns 0xABC. Full scale maps to full scale,
            // which plain shifting would not do.
            for (int filled = 0; filled < container; filled += bits) {
                const int take = std::min(bits, container - filled);
                stored |= (v >> (bits - take)) << (container - filled - take);
            }
            PackSample(row, x, container, std::uint16_t(stored));
        }
    }
    WritePng(path, image.width, image.height, container, PNG_COLOR_TYPE_GRAY, native ? 0 : bits, pixels.data(),
             rowBytes);
}

// Expects rows of red, green and blue bytes with no padding between them.
void WritePngRgb(const std::uint8_t* rgb, std::int32_t width, std::int32_t height, const std::string& path) {
    WritePng(path, width, height, 8, PNG_COLOR_TYPE_RGB, 0, rgb, std::size_t(width) * 3);
}

}  // namespace quorvel::tool
