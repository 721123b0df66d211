// End to end: every format the tool reads gives the library's own rectangle for
// the same samples, at every bit depth and in both polarities, and phantom
// files cropped by the tool come back with the right pixels.
#include <tiffio.h>

#include <algorithm>
#include <cstring>

#include "io/codecs.h"
#include "io/dicom_io.h"
#include "io/image_io.h"
#include "tool_harness.h"

namespace quorvel::tool::test {
namespace {

// The rows with forcePolarity unset leave the choice to the tool, so they test its automatic
// polarity as well as its reader. The rows with it set are display raw files and exposure-growing
// PNG and PGM files.
struct FormatCase {
    const char* name;
    Format format;
    Polarity stored;     // how the file holds the samples
    bool forcePolarity;  // pass --polarity instead of relying on auto
};

// Callers pass samples that grow with exposure, whatever the file is to hold, so the same vector
// can also go to LibraryRect for the expected rectangle.
void WriteFile(const FormatCase& c, const std::vector<std::uint16_t>& exposure, const phantom::Params& p,
               std::uint32_t fullScale, const std::string& path) {
    LoadedImage loaded;
    loaded.image.format = c.format;
    loaded.image.width = p.width;
    loaded.image.height = p.height;
    loaded.image.bitDepth = p.bitDepth;
    loaded.image.nativePolarity = c.stored;
    // A 12-bit exposure sample of 100 goes into a display file as 4095 - 100 = 3995. The samples
    // must agree with nativePolarity set above, or the file would contradict its own description.
    loaded.image.samples = c.stored == Polarity::Display ? Inverted(exposure, p.bitDepth) : exposure;
    loaded.fullScale = fullScale;
    if (c.format == Format::Dicom)
        WriteDicomImage(loaded.image, path);
    else
        WriteImageFile(loaded, c.format, path);
}

// Ten rows at five depths make fifty files, each with its own tool run. The expected rectangle
// comes from the generated samples and not from the file, so an error in writing or reading cannot
// cancel itself out.
TEST(ToolFormats, RectangleEqualsTheLibrarysForEveryFormatBitDepthAndPolarity) {
    const FormatCase cases[] = {
        {"png-display", Format::Png, Polarity::Display, false},
        {"png-exposure", Format::Png, Polarity::Exposure, true},
        {"tiff-minisblack", Format::Tiff, Polarity::Display, false},
        {"tiff-miniswhite", Format::Tiff, Polarity::Exposure, false},
        {"pgm-display", Format::Pgm, Polarity::Display, false},
        {"pgm-exposure", Format::Pgm, Polarity::Exposure, true},
        {"dicom-monochrome2", Format::Dicom, Polarity::Display, false},
        {"dicom-monochrome1", Format::Dicom, Polarity::Exposure, false},
        {"raw-exposure", Format::Raw, Polarity::Exposure, false},
        {"raw-display", Format::Raw, Polarity::Display, true},
    };
    // 8 and 16 bits fill whole bytes; 10, 12 and 14 leave unused high bits in a 16-bit word, where
    // a wrongly assumed depth would shift the inversion.
    const std::int32_t depths[] = {8, 10, 12, 14, 16};
    TempDir dir;
    for (const FormatCase& c : cases) {
        for (std::int32_t depth : depths) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(depth) + " bits");
            const phantom::Params p = SmallPhantom(depth);
            const std::vector<std::uint16_t> exposure = phantom::Generate(p).samples;
            const Rect expected = LibraryRect(exposure, p.width, p.height, depth);
            // The blades were found, so a wrong polarity or depth would show.
            ASSERT_NE(expected, (Rect{60, 340, 60, 260}));

            // The name has no extension, so the tool cannot take the format from one.
            const std::string path = dir / (std::string(c.name) + "-" + std::to_string(depth));
            WriteFile(c, exposure, p, 0, path);
            // The same word serves as the option's value and as the expected report, so rows that
            // pass no option still have their polarity checked.
            const char* polarity = c.stored == Polarity::Exposure ? "exposure" : "display";
            std::vector<std::string> args{"crop", "--format", "json", path};
            if (c.forcePolarity) args.insert(args.end(), {"--polarity", polarity});
            // Raw files say nothing of their size or depth.
            if (c.format == Format::Raw)
                args.insert(args.end(), {"--raw", "400x320", "--bit-depth", std::to_string(depth)});
            // The assertions on status and line count come first because the checks below index
            // lines[0].
            const RunResult run = RunTool(args);
            ASSERT_EQ(run.status, 0) << run.err;
            const auto lines = JsonLines(run.out);
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(ReportedRect(lines[0]), KeptRect(expected, lines[0], p.width, p.height));
            EXPECT_EQ(lines[0].at("bit_depth"), depth);
            EXPECT_EQ(lines[0].at("polarity"), polarity);
            EXPECT_EQ(lines[0].at("width"), 400);
            EXPECT_EQ(lines[0].at("height"), 320);
        }
    }
}

// TIFF as other writers make it: big-endian, tiled, compressed, packed 12-bit
// samples; each layout must give the same samples.
void WriteTiffLayout(const std::string& path, const std::vector<std::uint16_t>& samples, const phantom::Params& p,
                     bool tiled, std::uint16_t compression) {
    // In libtiff's mode string the "b" asks for a big-endian file; it does not mean binary. A
    // failed ASSERT here leaves this helper but not the test that called it.
    TIFF* tif = TIFFOpen(path.c_str(), "wb");
    ASSERT_NE(tif, nullptr);
    const int bits = p.bitDepth;
    // TIFFSetField is variadic, so nothing converts the arguments: the 32-bit tags need the
    // explicit casts, while the 16-bit ones are read as promoted ints.
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, std::uint32_t(p.width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, std::uint32_t(p.height));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    // Min-is-white says that low samples are bright, which suits exposure-growing samples, so they
    // are written without inversion and the tool needs no --polarity.
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
    // TIFF wants tile sides in multiples of 16, which 48 is. It divides neither side of a 400 x
    // 320 image, so partial blocks occur: the last tile column holds 400 - 384 = 16 image columns
    // and the last row of blocks 320 - 288 = 32 image rows.
    const std::int32_t block = 48;  // tiles of 48 x 48, or strips of 48 rows
    if (tiled) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, std::uint32_t(block));
        TIFFSetField(tif, TIFFTAG_TILELENGTH, std::uint32_t(block));
    } else {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, std::uint32_t(block));
    }
    const std::int32_t cols = tiled ? block : p.width;
    // Each row starts on a byte boundary, hence the rounding up. At 12 bits a tile row takes 48 *
    // 12 / 8 = 72 bytes and a strip row 400 * 12 / 8 = 600.
    const std::size_t rowBytes = (std::size_t(cols) * std::size_t(bits) + 7) / 8;
    for (std::int32_t y0 = 0; y0 < p.height; y0 += block) {
        // A strip spans the full width, so for strips this loop runs once, with x0 = 0.
        for (std::int32_t x0 = 0; x0 < (tiled ? p.width : 1); x0 += block) {
            // A fresh zeroed buffer for each block keeps the part of an edge tile beyond the image
            // at zero instead of holding samples of the tile before.
            std::vector<std::uint8_t> data(rowBytes * std::size_t(block), 0);
            // r and c count within the block, and the second condition of each loop stops at the
            // image's edge, so samples is never read past its end.
            for (std::int32_t r = 0; r < block && y0 + r < p.height; ++r)
                for (std::int32_t c = 0; c < cols && x0 + c < p.width; ++c) {
                    const std::uint16_t v = samples[std::size_t((y0 + r) * p.width + x0 + c)];
                    if (bits == 16)  // libtiff stores host-order words in the file's order
                        std::memcpy(&data[std::size_t(r) * rowBytes + 2 * std::size_t(c)], &v, 2);
                    else
                        PackSample(&data[std::size_t(r) * rowBytes], c, bits, v);
                }
            // The last strip is cut to the rows that remain: at 12 bits 32 * 600 = 19200 bytes.
            // Tiles are written at full size even at the edges, as the format requires.
            const std::int32_t rows = std::min(block, p.height - y0);
            if (tiled)
                TIFFWriteEncodedTile(tif, TIFFComputeTile(tif, std::uint32_t(x0), std::uint32_t(y0), 0, 0), data.data(),
                                     tmsize_t(data.size()));
            else
                TIFFWriteEncodedStrip(tif, TIFFComputeStrip(tif, std::uint32_t(y0), 0), data.data(),
                                      tmsize_t(rowBytes * std::size_t(rows)));
        }
    }
    // Closing writes the directory with the tags; until then the file cannot be read back, so
    // callers may open it only after this returns.
    TIFFClose(tif);
}

// Each file is checked twice: its samples straight through ReadImageFile, then its rectangle
// through one tool run over all four files. A failure in the first points to the reader, not to
// the detection.
TEST(ToolFormats, TiffTilesStripsByteOrdersAndCompressionsGiveTheSameSamples) {
    TempDir dir;
    struct Layout {
        const char* name;
        std::int32_t bits;
        bool tiled;
        std::uint16_t compression;
    };
    const Layout layouts[] = {{"tiled16-lzw.tif", 16, true, COMPRESSION_LZW},
                              {"strips16-packbits.tif", 16, false, COMPRESSION_PACKBITS},
                              {"tiled12.tif", 12, true, COMPRESSION_NONE},
                              {"strips12-deflate.tif", 12, false, COMPRESSION_ADOBE_DEFLATE}};
    // args and expected grow in step inside the loop, so report line i belongs to layout i.
    std::vector<std::string> args{"crop", "--format", "json"};
    std::vector<Rect> expected;
    for (const Layout& l : layouts) {
        const phantom::Params p = SmallPhantom(l.bits);
        const std::vector<std::uint16_t> samples = phantom::Generate(p).samples;
        WriteTiffLayout(dir / l.name, samples, p, l.tiled, l.compression);
        args.push_back(dir / l.name);
        expected.push_back(LibraryRect(samples, p.width, p.height, l.bits));
        EXPECT_EQ(ReadImageFile(dir / l.name, ReadOptions{}).image.samples, samples) << l.name;
    }
    const RunResult run = RunTool(args);
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = JsonLines(run.out);
    ASSERT_EQ(lines.size(), expected.size());
    // The size check above keeps expected[i] and layouts[i] in range.
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(ReportedRect(lines[i]), KeptRect(expected[i], lines[i], 400, 320)) << layouts[i].name;
}

// A PGM's maximum value sets the bit depth: 1000 needs 10 bits.
TEST(ToolFormats, PgmBitDepthComesFromItsMaximumValue) {
    TempDir dir;
    const phantom::Params p = SmallPhantom(10);
    std::vector<std::uint16_t> exposure = phantom::Generate(p).samples;
    // A PGM sample may not exceed the file's maximum value. The clamp comes before both the
    // writing and LibraryRect, so both see the same samples.
    for (std::uint16_t& v : exposure) v = std::min<std::uint16_t>(v, 1000);
    const std::string path = dir / "maxval1000.pgm";
    WriteFile({"pgm", Format::Pgm, Polarity::Exposure, true}, exposure, p, 1000, path);
    // The header is 3 + 8 + 5 = 16 characters. Comparing it shows that the file really states 1000
    // and not 1023, the full 10-bit range; without that the depth check below would prove little.
    EXPECT_EQ(ReadText(path).substr(0, 16), "P5\n400 320\n1000\n");
    const RunResult run = RunTool({"crop", "--format", "json", "--polarity", "exposure", path});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = JsonLines(run.out);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].at("bit_depth"), 10);
    EXPECT_EQ(ReportedRect(lines[0]),
              KeptRect(LibraryRect(exposure, p.width, p.height, 10), lines[0], p.width, p.height));
}

// Display samples above the bit depth count as its maximum: inverting them
// must not wrap around to bright values.
TEST(ToolFormats, DisplaySamplesAboveTheBitDepthDoNotWrap) {
    TempDir dir;
    const phantom::Params p = SmallPhantom(12);
    const std::vector<std::uint16_t> exposure = phantom::Generate(p).samples;
    // An exposure sample of 50 becomes 4045 here and 12045 after the loop below. Inverted without
    // a clamp, 4095 - 12045 would wrap in 16 bits to 57586, a strong exposure where there was
    // almost none.
    std::vector<std::uint16_t> stored = Inverted(exposure, 12);
    // The unexposed margin, 4095 - small, pushed beyond 12 bits.
    for (std::uint16_t& v : stored)
        if (v > 3500) v = std::uint16_t(v + 8000);
    // The expected input: a stored value above 4095 counts as 4095, which inverts to 0. The loop
    // above leaves values either at most 3500 or at least 11501, so the test for more than 4095
    // finds exactly the shifted ones.
    std::vector<std::uint16_t> clamped = exposure;
    for (std::size_t i = 0; i < clamped.size(); ++i)
        if (stored[i] > 4095) clamped[i] = 0;
    LoadedImage loaded;
    // The PNG is declared 16 bits deep so that it can hold values up to 4095 + 8000 = 12095; the
    // 12-bit depth reaches the tool through --bit-depth alone.
    loaded.image = {Format::Png, p.width, p.height, 16, stored, Polarity::Display, ""};
    const std::string path = dir / "overrange.png";
    WriteImageFile(loaded, Format::Png, path);
    const RunResult run = RunTool({"crop", "--format", "json", "--bit-depth", "12", path});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = JsonLines(run.out);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(ReportedRect(lines[0]),
              KeptRect(LibraryRect(clamped, p.width, p.height, 12), lines[0], p.width, p.height));
}

// phantom writes each format, crop reads it back to the library's rectangle and
// writes a crop that holds exactly the kept columns and rows.
TEST(ToolFormats, PhantomThenCropRoundTripsEveryFormat) {
    struct Case {
        const char* file;
        std::int32_t depth;
        Polarity polarity;  // what phantom stores by default
    };
    // Neither command is told the format of the file, so phantom has to choose it by the
    // extension.
    const Case cases[] = {{"p.png", 12, Polarity::Display},     {"p.tif", 12, Polarity::Exposure},
                          {"p.pgm", 16, Polarity::Display},     {"p.dcm", 14, Polarity::Exposure},
                          {"p.raw", 16, Polarity::Exposure},    {"p8.png", 8, Polarity::Display},
                          {"p10.tiff", 10, Polarity::Exposure}, {"p8.dcm", 8, Polarity::Exposure}};
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const bool raw = std::string(c.file).find(".raw") != std::string::npos;
        // All cases share one crop folder, which works because their file names differ.
        const std::string path = dir / c.file, cropDir = dir / "crops";
        // These options must describe the same image as SmallPhantom(c.depth), since the expected
        // rectangle is computed from that and not from the file. Change one and the other has to
        // follow.
        const RunResult made = RunTool({"phantom", "--size", "400x320", "--bit-depth", std::to_string(c.depth),
                                        "--field", "70,330,50,270", "--tilt", "1,-0.5,0,0.7", "--seed", "3", path});
        ASSERT_EQ(made.status, 0) << made.err;

        const phantom::Params p = SmallPhantom(c.depth);
        const Rect library = LibraryRect(phantom::Generate(p).samples, p.width, p.height, c.depth);
        std::vector<std::string> args{"crop", "--format", "json", "--crop-out", cropDir, path};
        if (raw) args.insert(args.end(), {"--raw", "400x320", "--bit-depth", std::to_string(c.depth)});
        const RunResult run = RunTool(args);
        ASSERT_EQ(run.status, 0) << run.err;
        const auto lines = JsonLines(run.out);
        ASSERT_EQ(lines.size(), 1u);
        const Rect expected = KeptRect(library, lines[0], p.width, p.height);
        // An ASSERT, because the sizes and offsets below are all derived from this rectangle.
        ASSERT_EQ(ReportedRect(lines[0]), expected);

        ReadOptions read;
        read.rawWidth = raw ? 400 : 0;
        read.rawHeight = raw ? 320 : 0;
        const LoadedImage original = ReadImageFile(path, read);
        // A raw file has no header, so the reader must be told the crop's own size, not the
        // input's. The other formats carry their size and get 0.
        read.rawWidth = raw ? expected.right - expected.left : 0;
        read.rawHeight = raw ? expected.bottom - expected.top : 0;
        const LoadedImage cropped = ReadImageFile(cropDir + "/" + c.file, read);
        // right and bottom are exclusive, so the plain differences are the crop's width and
        // height.
        ASSERT_EQ(cropped.image.width, expected.right - expected.left);
        ASSERT_EQ(cropped.image.height, expected.bottom - expected.top);
        EXPECT_EQ(cropped.image.format, original.image.format);
        EXPECT_EQ(cropped.image.bitDepth, original.image.bitDepth);
        EXPECT_EQ(cropped.image.nativePolarity, c.polarity);
        // The loops stop at the first difference, which gives one failure instead of one for each
        // sample. Crop sample (0, 0) is compared with input sample (left, top), and 400 is the
        // input's row length.
        bool same = true;
        for (std::int32_t y = 0; y < cropped.image.height && same; ++y)
            for (std::int32_t x = 0; x < cropped.image.width && same; ++x)
                same = cropped.image.samples[std::size_t(y * cropped.image.width + x)] ==
                       original.image.samples[std::size_t((y + expected.top) * 400 + x + expected.left)];
        EXPECT_TRUE(same) << "the crop's samples differ from the kept part of the input";
    }
}

// Real radiographs kept as 16-bit display PNGs: their exposure-growing samples
// are the inverted PNG samples, stored next to them as NAME.raw.
TEST(ToolFormats, RealPngRadiographsGiveTheLibrarysRectangle) {
    const fs::path data = QUORVEL_RADIOGRAPHS_DIR;
    std::vector<std::string> files;
    std::error_code error;
    // With the error_code overload a missing folder gives an empty range instead of an exception,
    // so the test reaches the skip below.
    for (const auto& entry : fs::directory_iterator(data, error)) {
        const std::string name = entry.path().filename().string();
        // ".orig.png" has 9 characters; asking for more than 9 leaves at least one for the stem.
        if (name.size() > 9 && name.compare(name.size() - 9, 9, ".orig.png") == 0)
            files.push_back(entry.path().string());
    }
    if (files.empty()) GTEST_SKIP() << "no real radiographs in " << data;
    // Directory order is unspecified. Sorting makes runs repeatable, and the same order in args
    // pairs lines[i] with files[i].
    std::sort(files.begin(), files.end());
    std::vector<std::string> args{"crop", "--format", "json"};
    args.insert(args.end(), files.begin(), files.end());
    const RunResult run = RunTool(args);
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = JsonLines(run.out);
    ASSERT_EQ(lines.size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i]);
        const std::string stem = files[i].substr(0, files[i].size() - 9);
        const auto meta = nlohmann::json::parse(ReadText(stem + ".json"));
        const std::int32_t width = meta.at("width"), height = meta.at("height"), depth = meta.at("bitDepth");
        const std::string bytes = ReadText(stem + ".raw");
        // Two bytes a sample; a truncated or mismatched raw file stops the test here, before
        // LibraryRect is given a size that its samples do not fill.
        ASSERT_EQ(bytes.size(), std::size_t(width) * std::size_t(height) * 2);
        std::vector<std::uint16_t> samples(bytes.size() / 2);
        // The low byte comes first: 0x34, 0x12 gives 0x1234. The casts to uint8_t matter where
        // char is signed, as a byte of 0xFF would otherwise extend to -1 and set all the high
        // bits.
        for (std::size_t k = 0; k < samples.size(); ++k)
            samples[k] = std::uint16_t(std::uint8_t(bytes[2 * k]) | (std::uint8_t(bytes[2 * k + 1]) << 8));
        // No --bit-depth was passed, so the tool has to arrive at the depth in the metadata by
        // itself.
        EXPECT_EQ(lines[i].at("bit_depth"), depth);
        EXPECT_EQ(ReportedRect(lines[i]),
                  KeptRect(LibraryRect(samples, width, height, depth), lines[i], width, height));
    }
}

}  // namespace
}  // namespace quorvel::tool::test

namespace quorvel::tool::test {
namespace {

// --shutter-out writes a presentation state for DICOM inputs only, or with
// --shutter-in-image a copy of the image whose pixels are unchanged; other
// inputs get a note and still succeed.
TEST(ToolFormats, ShuttersAreWrittenForDicomInputsOnly) {
    TempDir dir;
    const std::string dicom = dir / "knee.dcm", png = dir / "knee.png";
    ASSERT_EQ(RunTool({"phantom", "--size", "400x320", "--field", "70,330,50,270", dicom}).status, 0);
    ASSERT_EQ(RunTool({"phantom", "--size", "400x320", "--field", "70,330,50,270", png}).status, 0);

    // Both inputs go through one run, so the PNG's missing shutter is shown not to fail the run or
    // to stop the DICOM file's output. The report lines follow the argument order.
    const RunResult state = RunTool({"crop", "--format", "json", "--shutter-out", dir / "gsps", dicom, png});
    ASSERT_EQ(state.status, 0) << state.err;
    const auto lines = JsonLines(state.out);
    ASSERT_EQ(lines.size(), 2u);
    // The size is asserted first because the next checks index the first output.
    ASSERT_EQ(lines[0].at("outputs").size(), 1u);
    EXPECT_EQ(lines[0].at("outputs")[0].at("kind"), "shutter");
    EXPECT_EQ(lines[0].at("outputs")[0].at("path"), dir / "gsps/knee.gsps.dcm");
    EXPECT_TRUE(fs::exists(dir / "gsps/knee.gsps.dcm"));
    EXPECT_TRUE(lines[1].at("outputs").empty());
    EXPECT_NE(state.err.find(png + ": no shutter written"), std::string::npos) << state.err;

    const RunResult copy = RunTool({"crop", "--shutter-out", dir / "copies", "--shutter-in-image", dicom});
    ASSERT_EQ(copy.status, 0) << copy.err;
    // Equal samples show that the shutter was not burned into the pixels of the copy.
    const LoadedImage original = ReadImageFile(dicom, ReadOptions{});
    const LoadedImage shuttered = ReadImageFile(dir / "copies/knee.shutter.dcm", ReadOptions{});
    EXPECT_EQ(shuttered.image.samples, original.image.samples);
}

}  // namespace
}  // namespace quorvel::tool::test
