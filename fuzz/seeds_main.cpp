// Writes the seed corpora of the file-reader fuzz targets: small phantom
// radiographs (the images `quorvel phantom` makes) in every encoding each
// reader takes, so that mutations start deep inside every decoder.
//
//   quorvel_fuzz_seeds OUTDIR
//
// gives OUTDIR/dicom, png, tiff, pgm and raw. DICOM seeds start as the tool's
// own explicit little endian file and are converted to every transfer syntax
// the tool reads with gdcmconv and DCMTK (dcmconv, dcmodify, dcmcrle, dcmcjpeg,
// dcmcjpls); a converter that is missing leaves its seeds out, with a note.
// Every seed is then read back through the fuzz harness: a seed meant to be
// read that its reader refuses is an error, since the corpus would miss the
// decoder it stands for.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <png.h>
#include <tiffio.h>

#include "io/codecs.h"
#include "io/dicom_io.h"
#include "io/image_io.h"
#include "phantom/phantom.h"
#include "reader_harness.h"

// Generates phantom images, encodes them through the tool's writers, libpng, libtiff, hand-built
// bytes or external converters, and records the finished files in one Corpus. main runs the five
// generators and then Corpus::Check, which passes the recorded files to RunReader and compares
// read or refused with what was meant. The DICOM steps depend on their order: base files first,
// then edited copies, then conversions of both. A missing converter or codec is counted as a skip
// and does not fail the run, while a file that cannot be written throws and ends it.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using quorvel::fuzz::Reader;
using quorvel::tool::Format;
using quorvel::tool::Image;
using quorvel::tool::LoadedImage;
using quorvel::tool::Polarity;

// Divisible by 16 and 32 but not by 7 or 48, so that the 7-row strips and 48-sample tiles of the
// TIFF seeds end in partly filled ones. Changing it can lose those cases.
constexpr std::int32_t kSide = 64;

// A phantom of kSide x kSide (or the size given) in the generator's own
// direction: samples grow with exposure.
Image Phantom(int bits, std::uint64_t seed = 1, std::int32_t width = kSide, std::int32_t height = kSide) {
    quorvel::phantom::Params p;
    p.width = width;
    p.height = height;
    p.bitDepth = bits;
    // Fractions of the size, so the field scales with it: a 64 x 64 image gives 12.8, 51.2, 9.6
    // and 54.4.
    p.field = {0.2 * width, 0.8 * width, 0.15 * height, 0.85 * height};
    p.tilt = {1.5, -2.0, 0.5, -1.0};
    p.seed = seed;
    quorvel::phantom::Image generated = quorvel::phantom::Generate(p);
    Image image;
    image.width = generated.width;
    image.height = generated.height;
    image.bitDepth = generated.bitDepth;
    // Moved to spare a copy; generated.samples must not be used after this.
    image.samples = std::move(generated.samples);
    image.nativePolarity = Polarity::Exposure;
    return image;
}

// A file that cannot be opened gives an empty vector rather than an error, so Check would run the
// reader on empty input.
std::vector<std::uint8_t> ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces an existing file. The exception is caught in main, which ends the run with status 1.
void WriteBytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Looks in these three folders and not in PATH, although Run starts the program through a PATH
// search. A converter installed elsewhere is therefore treated as missing.
bool Installed(const std::string& program) {
    for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"})
        if (access((dir + program).c_str(), X_OK) == 0) return true;
    return false;
}

// Runs a converter without a shell, its output discarded; true on exit status 0.
bool Run(std::vector<std::string> argv) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The pointers refer to the strings of argv, taken by value so that their characters are
    // writable. argv must not change between here and the spawn, and the list must end with a null
    // pointer.
    std::vector<char*> pointers;
    for (std::string& a : argv) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    pid_t pid = 0;
    // Stays -1 when the program cannot be started, so that a failed spawn also returns false.
    int status = -1;
    if (posix_spawnp(&pid, pointers[0], &actions, nullptr, pointers.data(), environ) == 0) waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    // This is the raw wait status: zero means a normal exit with code 0, so death by a signal
    // counts as failure too.
    return status == 0;
}

struct Seed {
    fs::path path;
    Reader reader;
    bool readable;  // false for the few seeds that show a refusal path
};

// Add records a path without opening the file, so a seed may still be incomplete when it is added
// but must be finished by the time Check runs. A skipped seed is counted but not recorded, and so
// is not checked.
class Corpus {
public:
    // Folders that exist already are accepted, and files of an earlier run stay in them unless a
    // seed of the same name replaces them.
    explicit Corpus(const fs::path& root) : root_(root) {
        for (const char* dir : {"dicom", "png", "tiff", "pgm", "raw"}) fs::create_directories(root_ / dir);
    }
    fs::path Path(const char* dir, const std::string& name) const { return root_ / dir / name; }
    // Pass readable = false for a seed whose purpose is to be refused; Check then counts a
    // successful read as wrong.
    void Add(const fs::path& path, Reader reader, bool readable = true) { seeds_.push_back({path, reader, readable}); }
    void Skip(const std::string& what) {
        std::fprintf(stderr, "seeds: %s left out\n", what.c_str());
        ++skipped_;
    }
    // Reads every seed back; returns the number that did not behave as meant.
    int Check() const {
        int wrong = 0;
        for (const Seed& seed : seeds_) {
            const std::vector<std::uint8_t> bytes = ReadBytes(seed.path);
            // A fault, unlike a refusal, aborts the process inside this call, so no summary is
            // printed after one.
            const bool read = quorvel::fuzz::RunReader(seed.reader, bytes.data(), bytes.size());
            if (read != seed.readable) {
                std::fprintf(stderr, "seeds: %s was %s by the %s reader\n", seed.path.c_str(),
                             read ? "read" : "refused", quorvel::fuzz::ReaderName(seed.reader));
                ++wrong;
            }
        }
        std::printf("seeds: %zu written, %d left out, %d misbehaving\n", seeds_.size(), skipped_, wrong);
        // Skips are left out of this number, so main still exits with 0 on a machine without the
        // converters.
        return wrong;
    }

private:
    fs::path root_;
    std::vector<Seed> seeds_;
    int skipped_ = 0;
};

// ---- DICOM

struct Conversion {
    const char* name;
    // Must be a file that the base or edited seeds have written before the conversion loop starts.
    const char* from;                  // the base seed converted
    std::vector<std::string> command;  // converter and options; input and output follow
};

// Works in three stages on one folder: the tool's writer makes the base files, `modified` edits
// copies of them, and the conversion table re-encodes files of both kinds. A new entry may use any
// file from an earlier stage as its source.
void DicomSeeds(Corpus& corpus) {
    const auto base = [&](const std::string& name, const Image& image) {
        const fs::path path = corpus.Path("dicom", name);
        quorvel::tool::WriteDicomImage(image, path.string());
        corpus.Add(path, Reader::Dicom);
    };
    base("explicit-le-12bit.dcm", Phantom(12));
    base("explicit-le-16bit.dcm", Phantom(16));
    base("explicit-le-8bit-in-16.dcm", Phantom(8));

    // Attribute variants made with dcmodify: MONOCHROME2 with a sign,
    // signed samples, a high bit below the top, 8 bits allocated, two frames.
    const fs::path scratch = corpus.Path("dicom", ".scratch");
    // Holds raw pixel files that dcmodify reads by path. It lies inside the corpus folder, so it
    // has to be removed at the end or those files would stay among the seeds.
    fs::create_directories(scratch);
    // Copies a base seed and edits the copy in place, leaving the base intact for the other
    // variants and conversions. Skip returns nothing, so each `return corpus.Skip(...)` just
    // leaves the lambda before Add.
    const auto modified = [&](const std::string& name, const char* from, std::vector<std::string> edits) {
        if (!Installed("dcmodify")) return corpus.Skip(name + " (needs dcmodify)");
        const fs::path path = corpus.Path("dicom", name);
        // Overwriting makes a rerun start from the unedited base again instead of stacking edits
        // on the last result.
        fs::copy_file(corpus.Path("dicom", from), path, fs::copy_options::overwrite_existing);
        // -nb stops dcmodify from leaving a backup copy of the file in the corpus.
        std::vector<std::string> argv{"dcmodify", "-nb", "-q"};
        argv.insert(argv.end(), edits.begin(), edits.end());
        argv.push_back(path.string());
        if (!Run(argv)) return corpus.Skip(name + " (dcmodify failed)");
        corpus.Add(path, Reader::Dicom);
    };
    modified("mono2-sign-minus.dcm", "explicit-le-12bit.dcm",
             {"-m", "(0028,0004)=MONOCHROME2", "-i", "(0028,1041)=-1"});
    // The pixel data stay as they are and just their meaning changes: read as 12-bit two's
    // complement, 2048 to 4095 become negative.
    modified("signed-12bit.dcm", "explicit-le-12bit.dcm", {"-m", "(0028,0103)=1"});
    // With 12 bits stored, a high bit of 13 puts the sample in bits 2 to 13 of its word, so a
    // reader has to shift it down by two.
    modified("high-bit-13.dcm", "explicit-le-12bit.dcm", {"-m", "(0028,0102)=13"});
    {
        const Image image = Phantom(8);
        // Narrows each sample to one byte; nothing is lost as long as an 8-bit phantom stays
        // within 255.
        std::vector<std::uint8_t> bytes(image.samples.begin(), image.samples.end());
        WriteBytes(scratch / "pixels8", bytes);
        // The three bit tags and the pixel data have to change together: at one byte per sample
        // the image takes 64 * 64 = 4096 bytes, half of what 16-bit words need.
        modified("explicit-le-8bit.dcm", "explicit-le-8bit-in-16.dcm",
                 {"-m", "(0028,0100)=8", "-m", "(0028,0101)=8", "-m", "(0028,0102)=7", "-mf",
                  "(7fe0,0010)=" + (scratch / "pixels8").string()});
    }
    {
        std::vector<std::uint8_t> bytes;
        // Different generator seeds, 1 and 2, for the two frames, written one after the other with
        // the low byte first: 0x0ABC becomes BC 0A. Together they take 2 * 4096 * 2 = 16384 bytes,
        // which has to match the frame count set below.
        for (std::uint64_t frame = 1; frame <= 2; ++frame)
            for (std::uint16_t v : Phantom(12, frame).samples)
                bytes.insert(bytes.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
        WriteBytes(scratch / "pixels2", bytes);
        // If the reader refuses this file with a message naming --frame, the harness reads it
        // again at frame 1, which exercises the offset of the second frame.
        modified("two-frames.dcm", "explicit-le-12bit.dcm",
                 {"-i", "(0028,0008)=2", "-mf", "(7fe0,0010)=" + (scratch / "pixels2").string()});
    }

    // Several encodings appear twice, once through GDCM and once through DCMTK, because two
    // encoders can lay out the same transfer syntax differently. Sources are base or edited seeds
    // and not other conversions, so the entries can be reordered freely. With -F, dcmconv writes
    // the data set without the file header. Lossy entries are fine here, since Check asks whether
    // a file is read and not whether its samples match the source.
    const std::vector<Conversion> conversions = {
        {"implicit-le.dcm", "explicit-le-12bit.dcm", {"gdcmconv", "--implicit"}},
        {"explicit-be.dcm", "explicit-le-12bit.dcm", {"dcmconv", "+tb"}},
        {"explicit-be-8bit.dcm", "explicit-le-8bit.dcm", {"dcmconv", "+tb"}},
        {"bare-explicit-le.dcm", "explicit-le-12bit.dcm", {"dcmconv", "-F", "+te"}},
        {"bare-implicit-le.dcm", "explicit-le-12bit.dcm", {"dcmconv", "-F", "+ti"}},
        {"deflated.dcm", "explicit-le-12bit.dcm", {"gdcmconv", "--deflated"}},
        {"rle.dcm", "explicit-le-16bit.dcm", {"gdcmconv", "--rle"}},
        {"rle-dcmtk-8bit.dcm", "explicit-le-8bit.dcm", {"dcmcrle"}},
        {"rle-two-frames-dcmtk.dcm", "two-frames.dcm", {"dcmcrle"}},
        {"jpeg-lossless-sv1.dcm", "explicit-le-12bit.dcm", {"gdcmconv", "--jpeg"}},
        {"jpeg-lossless-sv1-dcmtk.dcm", "explicit-le-16bit.dcm", {"dcmcjpeg", "+e1"}},
        {"jpeg-lossless-p14-dcmtk.dcm", "explicit-le-12bit.dcm", {"dcmcjpeg", "+el"}},
        {"jpeg-baseline-dcmtk.dcm", "explicit-le-8bit.dcm", {"dcmcjpeg", "+eb"}},
        {"jpeg-lossy-8bit.dcm", "explicit-le-8bit-in-16.dcm", {"gdcmconv", "--jpeg", "--lossy", "-q", "90"}},
        {"jpeg-extended-12bit-dcmtk.dcm", "explicit-le-12bit.dcm", {"dcmcjpeg", "+ee"}},
        {"jpegls-lossless.dcm", "explicit-le-12bit.dcm", {"gdcmconv", "--jpegls"}},
        {"jpegls-lossless-dcmtk.dcm", "explicit-le-16bit.dcm", {"dcmcjpls", "+el"}},
        {"jpegls-near-lossless.dcm", "explicit-le-12bit.dcm", {"gdcmconv", "--jpegls", "--lossy", "-e", "2"}},
        {"jpegls-two-frames-dcmtk.dcm", "two-frames.dcm", {"dcmcjpls", "+el"}},
        {"j2k-lossless.dcm", "explicit-le-12bit.dcm", {"gdcmconv", "--j2k"}},
        {"j2k-lossy.dcm", "explicit-le-16bit.dcm", {"gdcmconv", "--j2k", "--lossy", "-q", "80"}},
        {"jpeg-lossless-two-frames-dcmtk.dcm", "two-frames.dcm", {"dcmcjpeg", "+e1"}},
    };
    for (const Conversion& c : conversions) {
        const fs::path from = corpus.Path("dicom", c.from), to = corpus.Path("dicom", c.name);
        if (!Installed(c.command[0])) {
            corpus.Skip(std::string(c.name) + " (needs " + c.command[0] + ")");
            continue;
        }
        // Reached when dcmodify is missing: the sources it would have made, such as
        // two-frames.dcm, are then absent, and what depends on them is skipped as well.
        if (!fs::exists(from)) {
            corpus.Skip(std::string(c.name) + " (its source " + c.from + " is missing)");
            continue;
        }
        std::vector<std::string> argv = c.command;
        // Input then output, as the last two arguments; the converters in the table share this
        // order.
        argv.insert(argv.end(), {from.string(), to.string()});
        if (!Run(argv)) {
            // A failed converter may leave a partial file, which would otherwise stay in the
            // corpus without being checked. Removing a file that does not exist is not an error.
            fs::remove(to);
            corpus.Skip(std::string(c.name) + " (" + c.command[0] + " failed)");
            continue;
        }
        corpus.Add(to, Reader::Dicom);
    }
    // Has to follow the last call of `modified`, whose edits read the pixel files kept there.
    fs::remove_all(scratch);
}

// ---- PNG

struct PngLayout {
    // The depth of the container, which sbit must not exceed: PngSeed shifts samples left by the
    // difference.
    int bitDepth;
    int colorType;
    int sbit;  // 0: no sBIT chunk
    bool interlaced;
};

// libpng reports errors by longjmp: this frame holds only C state.
bool WritePngFile(std::FILE* file, const PngLayout& layout, std::int32_t width, std::int32_t height, png_bytep* rows) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    // Any libpng error in the calls below returns here with a non-zero value, and both structures
    // are freed. The null test comes first so that png_jmpbuf is not applied to a null pointer.
    // The pointers are not changed after setjmp, so they are still valid after the jump.
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), layout.bitDepth, layout.colorType,
                 layout.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_color palette[256];
    if (layout.colorType == PNG_COLOR_TYPE_PALETTE) {
        // Blue runs against red and green, so no entry is grey: entry 10 is (10, 10, 245), and i =
        // 255 - i has no whole solution. A reader cannot take this palette for a grey ramp.
        for (int i = 0; i < 256; ++i) palette[i] = png_color{png_byte(i), png_byte(i), png_byte(255 - i)};
        png_set_PLTE(png, info, palette, 1 << layout.bitDepth);
    }
    if (layout.sbit != 0) {
        png_color_8 sbit{};
        // Fills in the fields of all colour types; which of them reach the file depends on the
        // colour type in the header.
        sbit.gray = sbit.red = sbit.green = sbit.blue = sbit.alpha = png_byte(layout.sbit);
        png_set_sBIT(png, info, &sbit);
    }
    // Writes the header chunks, so the palette and sBIT have to be set before it. png_write_image
    // then makes the interlacing passes itself from the full set of rows.
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// Builds the rows by hand in PNG's own layout, then writes and records them. Grey layouts use the
// samples directly, a palette layout uses them as indices, and RGB repeats them in its three
// channels.
void PngSeed(Corpus& corpus, const std::string& name, const PngLayout& layout, bool readable = true) {
    // The phantom is made at the significant depth and then shifted up: 12 bits in a 16-bit
    // container turn 4095 into 4095 << 4 = 65520.
    const int significant = layout.sbit != 0 ? layout.sbit : layout.bitDepth;
    const Image image = Phantom(significant);
    const int channels = layout.colorType == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                         : layout.colorType == PNG_COLOR_TYPE_RGB      ? 3
                                                                       : 1;
    const int bytesPerSample = layout.bitDepth == 16 ? 2 : 1;
    // Depths below 8 are packed and rounded up to whole bytes, so 64 samples of 4 bits take 32
    // bytes. That branch leaves out the channel count, so it suits single-channel layouts.
    const std::size_t rowBytes = layout.bitDepth < 8 ? (std::size_t(image.width) * layout.bitDepth + 7) / 8
                                                     : std::size_t(image.width) * channels * bytesPerSample;
    std::vector<std::uint8_t> pixels(rowBytes * image.height, 0);
    std::vector<png_bytep> rows(image.height);
    for (std::int32_t y = 0; y < image.height; ++y) {
        rows[y] = pixels.data() + std::size_t(y) * rowBytes;
        for (std::int32_t x = 0; x < image.width; ++x) {
            // Scaled up to the container as an sBIT writer does (shifted left).
            const std::uint32_t v = std::uint32_t(image.samples[std::size_t(y) * image.width + x])
                                    << (layout.bitDepth - significant);
            if (layout.bitDepth < 8) {
                quorvel::tool::PackSample(rows[y], x, layout.bitDepth, std::uint16_t(v));
                continue;
            }
            for (int c = 0; c < channels; ++c) {
                // The second channel of grey with alpha is made fully opaque, 65535 at 16 bits,
                // whatever the significant depth.
                const std::uint32_t value = c == 1 && channels == 2 ? (1u << layout.bitDepth) - 1 : v;
                // For x = 5, channel 1 of 2 and two bytes per sample, the offset is (5 * 2 + 1) *
                // 2 = 22.
                std::uint8_t* at = rows[y] + (std::size_t(x) * channels + c) * bytesPerSample;
                if (bytesPerSample == 2) {
                    // PNG stores 16-bit samples with the high byte first, and libpng is not asked
                    // to swap them.
                    at[0] = std::uint8_t(value >> 8);
                    at[1] = std::uint8_t(value);
                } else {
                    at[0] = std::uint8_t(value);
                }
            }
        }
    }
    const fs::path path = corpus.Path("png", name);
    std::FILE* file = std::fopen(path.c_str(), "wb");
    // The short circuit keeps a null file from libpng. The file is closed below on both outcomes,
    // before the throw.
    const bool ok = file != nullptr && WritePngFile(file, layout, image.width, image.height, rows.data());
    if (file != nullptr) std::fclose(file);
    if (!ok) throw std::runtime_error("cannot write " + path.string());
    corpus.Add(path, Reader::Png, readable);
}

void PngSeeds(Corpus& corpus) {
    for (int bits : {1, 2, 4, 8, 16})
        PngSeed(corpus, "grey-" + std::to_string(bits) + "bit.png", {bits, PNG_COLOR_TYPE_GRAY, 0, false});
    // Depths libpng has no container for, as the tool writes them: sBIT.
    for (int bits : {3, 6, 10, 12, 14})
        PngSeed(corpus, "grey-" + std::to_string(bits) + "bit-sbit.png",
                {bits < 8 ? 8 : 16, PNG_COLOR_TYPE_GRAY, bits, false});
    PngSeed(corpus, "grey-alpha-8bit.png", {8, PNG_COLOR_TYPE_GRAY_ALPHA, 0, false});
    PngSeed(corpus, "grey-alpha-16bit-sbit.png", {16, PNG_COLOR_TYPE_GRAY_ALPHA, 12, false});
    // Interlacing at 4 bits needs samples regrouped within bytes for each pass, while at 16 bits
    // whole bytes move, so the two seeds reach different code.
    PngSeed(corpus, "grey-interlaced-4bit.png", {4, PNG_COLOR_TYPE_GRAY, 0, true});
    PngSeed(corpus, "grey-interlaced-16bit.png", {16, PNG_COLOR_TYPE_GRAY, 0, true});
    // Colour files, refused after their header: they lead to the colour checks.
    PngSeed(corpus, "palette-8bit.png", {8, PNG_COLOR_TYPE_PALETTE, 0, false}, false);
    PngSeed(corpus, "rgb-8bit.png", {8, PNG_COLOR_TYPE_RGB, 0, false}, false);
    // The tool's own writer.
    LoadedImage loaded{Phantom(11), 0};
    // A depth of 11 lies between PNG's containers of 8 and 16 bits, so the writer has to place the
    // samples in a larger one.
    quorvel::tool::WriteImageFile(loaded, Format::Png, corpus.Path("png", "tool-11bit.png").string());
    corpus.Add(corpus.Path("png", "tool-11bit.png"), Reader::Png);
}

// ---- TIFF

struct TiffLayout {
    // The defaults describe one uncompressed 16-bit page in strips, white at zero, in the
    // machine's own byte order. Each seed changes just the fields it is about.
    int bits = 16;
    std::uint16_t compression = COMPRESSION_NONE;
    std::uint16_t predictor = PREDICTOR_NONE;
    // TIFF requires tile sides to be multiples of 16.
    std::uint32_t tileSide = 0;      // 0: strips
    std::uint32_t rowsPerStrip = 0;  // 0: libtiff's default
    bool minIsWhite = true;
    bool photometricTag = true;
    const char* mode = "w";  // "wb": big-endian, "w8": BigTIFF
    int pages = 1;
};

// Writes one page: tags first, then a packed raster sent out as strips or cut into tiles, then the
// directory. The image must have samples of layout.bits. On false the caller still has to close
// the file.
bool WriteTiffPage(TIFF* tif, const Image& image, const TiffLayout& layout) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, std::uint32_t(image.width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, std::uint32_t(image.height));
    // TIFFSetField is variadic, so nothing converts its arguments; the casts give it the types it
    // reads for each tag.
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, std::uint16_t(layout.bits));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, std::uint16_t(1));
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, std::uint16_t(PLANARCONFIG_CONTIG));
    if (layout.photometricTag)
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
                     std::uint16_t(layout.minIsWhite ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK));
    TIFFSetField(tif, TIFFTAG_COMPRESSION, layout.compression);
    // Must follow the compression tag, because libtiff knows the predictor tag only once a codec
    // that supports it has been chosen.
    if (layout.predictor != PREDICTOR_NONE) TIFFSetField(tif, TIFFTAG_PREDICTOR, layout.predictor);
    if (layout.pages > 1) TIFFSetField(tif, TIFFTAG_SUBFILETYPE, std::uint32_t(FILETYPE_PAGE));
    // Whole rows of packed samples, most significant bit first.
    const std::size_t rowBytes = (std::size_t(image.width) * layout.bits + 7) / 8;
    // Rows are padded to whole bytes and do not share them: 64 samples of 12 bits take 96 bytes,
    // and one sample of 1 bit would still take a whole byte.
    std::vector<std::uint8_t> raster(rowBytes * image.height, 0);
    for (std::int32_t y = 0; y < image.height; ++y)
        for (std::int32_t x = 0; x < image.width; ++x) {
            const std::uint16_t v = image.samples[std::size_t(y) * image.width + x];
            std::uint8_t* row = raster.data() + std::size_t(y) * rowBytes;
            if (layout.bits == 16)
                std::memcpy(row + 2 * std::size_t(x), &v, 2);  // libtiff takes host order
            else
                quorvel::tool::PackSample(row, x, layout.bits, v);
        }
    if (layout.tileSide == 0) {
        // With 7 rows per strip, 64 rows make nine full strips and a tenth of one row. The value
        // has to be set before the first row is written.
        if (layout.rowsPerStrip != 0) TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, layout.rowsPerStrip);
        // Rows go out in order, since a compressed strip cannot be written at random.
        for (std::int32_t y = 0; y < image.height; ++y)
            if (TIFFWriteScanline(tif, raster.data() + std::size_t(y) * rowBytes, std::uint32_t(y), 0) < 0)
                return false;
    } else {
        const std::uint32_t side = layout.tileSide;
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, side);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, side);
        // A tile has its own row length, independent of the image's: 48 samples of 12 bits take 72
        // bytes.
        const std::size_t tileRow = (std::size_t(side) * layout.bits + 7) / 8;
        std::vector<std::uint8_t> tile(tileRow * side);
        // Tiles are laid from the top left and may run past the image: with side 48, a 64-wide
        // image gives tiles at 0 and 48, and the second holds 16 real columns.
        for (std::uint32_t ty = 0; ty < std::uint32_t(image.height); ty += side)
            for (std::uint32_t tx = 0; tx < std::uint32_t(image.width); tx += side) {
                // The buffer is reused, so without this an edge tile would carry samples of the
                // previous tile in its unused part.
                std::fill(tile.begin(), tile.end(), 0);
                for (std::uint32_t r = 0; r < side && ty + r < std::uint32_t(image.height); ++r)
                    for (std::uint32_t c = 0; c < side && tx + c < std::uint32_t(image.width); ++c) {
                        const std::uint8_t* row = raster.data() + std::size_t(ty + r) * rowBytes;
                        const std::uint16_t v =
                            layout.bits == 16 ? std::uint16_t(row[2 * (tx + c)] | row[2 * (tx + c) + 1] << 8)
                                              : quorvel::tool::UnpackSample(row, std::int32_t(tx + c), layout.bits);
                        if (layout.bits == 16)
                            std::memcpy(tile.data() + r * tileRow + 2 * c, &v, 2);
                        else
                            quorvel::tool::PackSample(tile.data() + r * tileRow, std::int32_t(c), layout.bits, v);
                    }
                if (TIFFWriteTile(tif, tile.data(), tx, ty, 0, 0) < 0) return false;
            }
    }
    // Ends the page and starts an empty directory in the same file, so the tags do not carry over
    // and are set again in full for the next page.
    return TIFFWriteDirectory(tif) != 0;
}

void TiffSeed(Corpus& corpus, const std::string& name, const TiffLayout& layout) {
    // libtiff can be built without some codecs, such as ZSTD or LZMA. Such a seed is left out
    // instead of ending the whole run with an exception.
    if (layout.compression != COMPRESSION_NONE && !TIFFIsCODECConfigured(layout.compression))
        return corpus.Skip(name + " (the installed libtiff lacks its codec)");
    const fs::path path = corpus.Path("tiff", name);
    TIFF* tif = TIFFOpen(path.c_str(), layout.mode);
    bool ok = tif != nullptr;
    // The page number shifts the generator seed, so the pages of one file come from seeds 1, 2 and
    // so on. The first failed page ends the loop.
    for (int page = 0; ok && page < layout.pages; ++page)
        ok = WriteTiffPage(tif, Phantom(layout.bits, 1 + page), layout);
    // Closes the file on success and failure alike, so that it is complete on disk before Check
    // reads it back.
    if (tif != nullptr) TIFFClose(tif);
    if (!ok) throw std::runtime_error("cannot write " + path.string());
    corpus.Add(path, Reader::Tiff);
}

// One layout variable serves all the seeds. The argument lists use the comma operator: the
// assignments run from left to right and the final `l` is the value passed on.
void TiffSeeds(Corpus& corpus) {
    TiffLayout l;
    TiffSeed(corpus, "strips-none-16bit.tif", l);
    // No reset is needed here, since the seed above used the defaults unchanged.
    l.rowsPerStrip = 7;
    TiffSeed(corpus, "strips-7rows-none-16bit-big-endian.tif", (l.mode = "wb", l));
    // Each reset drops the fields of the seed before it; without this one, the 7-row strips and
    // big-endian mode would carry over into the next file.
    l = TiffLayout{};
    TiffSeed(corpus, "strips-deflate-12bit-minisblack.tif",
             (l.bits = 12, l.compression = COMPRESSION_ADOBE_DEFLATE, l.minIsWhite = false, l));
    l = TiffLayout{};
    // The horizontal predictor stores differences between neighbouring samples, so the reader has
    // to undo it after decompressing. It appears at 16 and 8 bits because the sums are done per
    // sample width.
    TiffSeed(corpus, "strips-deflate-predictor-16bit.tif",
             (l.compression = COMPRESSION_ADOBE_DEFLATE, l.predictor = PREDICTOR_HORIZONTAL, l));
    l = TiffLayout{};
    TiffSeed(corpus, "strips-lzw-16bit.tif", (l.compression = COMPRESSION_LZW, l.rowsPerStrip = 16, l));
    l = TiffLayout{};
    TiffSeed(corpus, "strips-lzw-predictor-8bit.tif",
             (l.bits = 8, l.compression = COMPRESSION_LZW, l.predictor = PREDICTOR_HORIZONTAL, l));
    l = TiffLayout{};
    TiffSeed(corpus, "strips-packbits-8bit.tif", (l.bits = 8, l.compression = COMPRESSION_PACKBITS, l));
    l = TiffLayout{};
    TiffSeed(corpus, "strips-none-1bit.tif", (l.bits = 1, l));
    l = TiffLayout{};
    // Without the photometric tag the file does not say whether zero is black or white, and the
    // reader has to cope with that.
    TiffSeed(corpus, "strips-none-4bit-no-photometric.tif", (l.bits = 4, l.photometricTag = false, l));
    l = TiffLayout{};
    TiffSeed(corpus, "strips-zstd-16bit.tif", (l.compression = COMPRESSION_ZSTD, l));
    l = TiffLayout{};
    TiffSeed(corpus, "strips-lzma-12bit.tif", (l.bits = 12, l.compression = COMPRESSION_LZMA, l));
    l = TiffLayout{};
    TiffSeed(corpus, "strips-jpeg-8bit.tif", (l.bits = 8, l.compression = COMPRESSION_JPEG, l.minIsWhite = false, l));
    l = TiffLayout{};
    TiffSeed(corpus, "tiles-16-none-16bit.tif", (l.tileSide = 16, l));
    l = TiffLayout{};
    // Combines three things a reader can get wrong together: samples that straddle bytes,
    // compressed tiles and tiles that run past the right and bottom edges.
    TiffSeed(corpus, "tiles-48-deflate-12bit.tif",
             (l.bits = 12, l.tileSide = 48, l.compression = COMPRESSION_ADOBE_DEFLATE, l));
    l = TiffLayout{};
    TiffSeed(corpus, "tiles-32-lzw-8bit.tif", (l.bits = 8, l.tileSide = 32, l.compression = COMPRESSION_LZW, l));
    l = TiffLayout{};
    TiffSeed(corpus, "tiles-16-none-4bit.tif", (l.bits = 4, l.tileSide = 16, l));
    l = TiffLayout{};
    TiffSeed(corpus, "bigtiff-strips-16bit.tif", (l.mode = "w8", l));
    l = TiffLayout{};
    // As with the two-frame DICOM seed, a refusal that names --frame leads the harness to the
    // second page.
    TiffSeed(corpus, "two-pages-deflate-12bit.tif",
             (l.bits = 12, l.compression = COMPRESSION_ADOBE_DEFLATE, l.pages = 2, l));
    // The tool's own writer.
    LoadedImage loaded{Phantom(10), 0};
    quorvel::tool::WriteImageFile(loaded, Format::Tiff, corpus.Path("tiff", "tool-10bit.tif").string());
    corpus.Add(corpus.Path("tiff", "tool-10bit.tif"), Reader::Tiff);
}

// ---- PGM and raw

void PgmSeeds(Corpus& corpus) {
    // Copies the header as given, so its size and maximum must agree with kSide and maxValue;
    // nothing here compares them.
    const auto pgm = [&](const std::string& name, const std::string& header, int bits, std::uint32_t maxValue) {
        const Image image = Phantom(bits);
        std::vector<std::uint8_t> bytes(header.begin(), header.end());
        for (std::uint16_t v : image.samples) {
            // Keeps samples within the declared maximum, as the format demands: with
            // maximum-200.pgm an 8-bit value of 230 becomes 200.
            const std::uint32_t s = std::min<std::uint32_t>(v, maxValue);
            // PGM uses two bytes per sample, high byte first, once the maximum passes 255: 4095 is
            // written as 0F FF.
            if (maxValue > 255) bytes.push_back(std::uint8_t(s >> 8));
            bytes.push_back(std::uint8_t(s));
        }
        WriteBytes(corpus.Path("pgm", name), bytes);
        corpus.Add(corpus.Path("pgm", name), Reader::Pgm);
    };
    const std::string size = std::to_string(kSide) + " " + std::to_string(kSide);
    pgm("8bit.pgm", "P5\n" + size + "\n255\n", 8, 255);
    pgm("16bit.pgm", "P5\n" + size + "\n65535\n", 16, 65535);
    // Puts comments, a tab and a carriage return between the header fields, so that a reader has
    // to skip each kind. A single newline has to stand between the maximum and the pixels, since
    // further bytes would count as samples.
    pgm("12bit-comments.pgm",
        "P5 # a phantom\n" + std::to_string(kSide) + "\t#w\n" + std::to_string(kSide) + "\r\n# max\n4095\n", 12, 4095);
    // A maximum that is not one less than a power of two, so full scale differs from that of the
    // 8-bit depth.
    pgm("maximum-200.pgm", "P5 " + size + " 200\n", 8, 200);
    LoadedImage loaded{Phantom(9), 0};
    // Nine bits reach 511, just past the one-byte limit, so the tool's writer has to use two bytes
    // per sample.
    quorvel::tool::WriteImageFile(loaded, Format::Pgm, corpus.Path("pgm", "tool-9bit.pgm").string());
    corpus.Add(corpus.Path("pgm", "tool-9bit.pgm"), Reader::Pgm);
}

// A raw seed is its size (little-endian 16-bit width and height) and then the file.
void RawSeeds(Corpus& corpus) {
    const auto raw = [&](const std::string& name, std::int32_t width, std::int32_t height, int bits) {
        const Image image = Phantom(bits, 1, width, height);
        // RunReader takes these four bytes off before it writes the file, so they must match the
        // samples that follow: 63 x 17 starts with 3F 00 11 00 and then has 63 * 17 * 2 = 2142
        // bytes.
        std::vector<std::uint8_t> bytes = {std::uint8_t(width), std::uint8_t(width >> 8), std::uint8_t(height),
                                           std::uint8_t(height >> 8)};
        for (std::uint16_t v : image.samples) bytes.insert(bytes.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
        WriteBytes(corpus.Path("raw", name), bytes);
        corpus.Add(corpus.Path("raw", name), Reader::Raw);
    };
    raw("64x64-16bit.raw", kSide, kSide, 16);
    // Odd sides that differ, so that swapped width and height or rounding to even sizes would
    // matter.
    raw("63x17-12bit.raw", 63, 17, 12);
    raw("1x1.raw", 1, 1, 16);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
        return 2;
    }
    try {
        // Inside the try block because creating the folders can throw as well; filesystem errors
        // derive from std::exception and end below with status 1.
        Corpus corpus(argv[1]);
        DicomSeeds(corpus);
        PngSeeds(corpus);
        TiffSeeds(corpus);
        PgmSeeds(corpus);
        RawSeeds(corpus);
        // Runs last, when all writers and converters have finished with their files. The exit
        // status is 0 when the seeds behaved as meant, even if some were left out.
        return corpus.Check() == 0 ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "seeds: %s\n", e.what());
        return 1;
    }
}
