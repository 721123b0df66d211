// End to end: batches with broken files, usage errors, parallel runs,
// protection of existing files, traces and previews.
#include <png.h>
#include <tiffio.h>

#include <algorithm>

#include "io/image_io.h"
#include "tool_harness.h"

namespace quorvel::tool::test {
namespace {

// Each sample is 1 << 20 = 1048576, which needs more than 16 bits, and the tags declare 32 bits
// per sample, so the batch test below can expect the bit depth itself to be refused. The file is
// complete and well formed otherwise. A failed ASSERT returns from this helper only: the calling
// test runs on and then fails on the missing file as well.
void Write32BitTiff(const std::string& path) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 200u);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 200u);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 32);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 200u);
    std::vector<std::uint32_t> row(200, 1u << 20);
    for (std::uint32_t y = 0; y < 200; ++y) TIFFWriteScanline(tif, row.data(), y, 0);
    TIFFClose(tif);
}

// Two 16-bit pages: phantoms of seeds 1 and 2, as exposure samples.
void WriteTwoPageTiff(const std::string& path) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    // The seed is the only thing that differs between the pages, so a result can be traced to its
    // page: page index 0 holds seed 1, page index 1 holds seed 2.
    for (std::uint64_t seed = 1; seed <= 2; ++seed) {
        const phantom::Params p = SmallPhantom(16, seed);
        std::vector<std::uint16_t> samples = phantom::Generate(p).samples;
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, std::uint32_t(p.width));
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, std::uint32_t(p.height));
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
        // Under MINISWHITE zero is white and larger samples are darker, which tells a reader that
        // these are exposure values and not display values.
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, std::uint32_t(p.height));
        for (std::int32_t y = 0; y < p.height; ++y)
            TIFFWriteScanline(tif, samples.data() + std::size_t(y) * std::size_t(p.width), std::uint32_t(y), 0);
        // This closes the current page and starts an empty one. The tags do not carry over, which
        // is why the loop sets all of them again for the second page.
        TIFFWriteDirectory(tif);
    }
    TIFFClose(tif);
}

// A PNG of 50000 x 50000 grey samples that ends where its image data would
// begin: too large for the detector, which must be said before any decoding.
void WriteHugePngHeader(const std::string& path) {
    // Width and height go in as four bytes each, most significant first, as PNG requires: 50000 is
    // 0xC350 and becomes 00 00 C3 50.
    std::string header;
    for (std::uint32_t v : {50000u, 50000u})
        for (int shift = 24; shift >= 0; shift -= 8) header += char((v >> shift) & 0xFF);
    // The length 5 is needed because the literal contains zero bytes. Without it the string would
    // end after the 0x08, and IHDR would have 9 bytes instead of the required 13.
    header += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit grey, no interlace
    WriteText(path, kPngSignature + PngChunk("IHDR", header) + PngChunk("IDAT", ""));
}

// Keeps the first half of the bytes, rounded down, so 101 bytes leave 50. The signature at the
// front survives, so the copy is still recognised as its format and fails as a truncated file, not
// as an unknown one. The source file is left as it was.
void Truncate(const std::string& from, const std::string& to) {
    const std::string bytes = ReadText(from);
    WriteText(to, bytes.substr(0, bytes.size() / 2));
}

// One run with four jobs takes nine named files and a folder. The checks rely on one report line
// for each file in argument order, whichever job finishes first, and on exit status 1 as soon as
// some file failed, even though others succeeded.
TEST(ToolBatch, BrokenFilesGetTheirOwnErrorAndTheOthersAreStillDone) {
    TempDir dir;
    WritePhantom(dir / "good.png", Format::Png);
    WritePhantom(dir / "whole.png", Format::Png, 4);
    Truncate(dir / "whole.png", dir / "truncated.png");
    WritePhantom(dir / "whole.tif", Format::Tiff, 5);
    Truncate(dir / "whole.tif", dir / "truncated.tif");
    // The name says PNG but the content starts like a GIF. The expected error lists the formats
    // the tool reads, so the content decides and not the extension.
    WriteText(dir / "wrong-magic.png", "GIF89a this is not any image the tool reads");
    // All three channels hold 128, so each pixel looks grey. The file must still be refused as a
    // colour image, which ties the check to the channels stored and not to the pixel values.
    const std::vector<std::uint8_t> rgb(64 * 64 * 3, 128);
    WritePngRgb(rgb.data(), 64, 64, dir / "colour.png");
    Write32BitTiff(dir / "deep.tif");
    WriteText(dir / "empty.pgm", "");
    WriteTwoPageTiff(dir / "pages.tif");
    WriteHugePngHeader(dir / "huge.png");
    // A walked folder: a good file, a note that is no image, and a link back up.
    fs::create_directories(dir / "tree/sub");
    WritePhantom(dir / "tree/sub/good.pgm", Format::Pgm, 6);
    WriteText(dir / "tree/notes.txt", "not an image");
    // The target is relative to the folder that holds the link, so \"..\" in tree/sub leads to
    // tree, and following it would walk the same folders again without end. The walk must report
    // the link once, as an error line of its own.
    fs::create_directory_symlink("..", dir / "tree/sub/loop");

    const std::vector<std::string> names = {"good.png",        "truncated.png", "truncated.tif",
                                            "wrong-magic.png", "colour.png",    "deep.tif",
                                            "empty.pgm",       "pages.tif",     "huge.png"};
    std::vector<std::string> args{"crop", "--format", "json", "-r", "-j", "4"};
    for (const std::string& n : names) args.push_back(dir / n);
    args.push_back(dir / "tree");
    const RunResult run = RunTool(args);
    EXPECT_EQ(run.status, 1);

    struct Expected {
        std::string file;
        const char* error;  // nullptr: succeeds
    };
    // The order matters, since lines are compared by index: the nine names as passed, then what
    // the walk of the folder finds. A new input needs its entry at the same position here. The
    // text file in the folder has no entry, as a walk skips it without an error.
    const Expected expected[] = {
        {dir / "good.png", nullptr},
        {dir / "truncated.png", "truncated or corrupt PNG"},
        {dir / "truncated.tif", "truncated or corrupt TIFF"},
        {dir / "wrong-magic.png", "not a DICOM, PNG, TIFF or PGM file"},
        {dir / "colour.png", "colour image"},
        {dir / "deep.tif", "32 bits per sample; at most 16"},
        {dir / "empty.pgm", "empty file"},
        {dir / "pages.tif", "the file has 2 pages; choose one with --frame N"},
        {dir / "huge.png", "image too large (50000 x 50000)"},
        {dir / "tree/sub/good.pgm", nullptr},
        {dir / "tree/sub/loop", "directory loop"},
    };
    const auto lines = JsonLines(run.out);
    ASSERT_EQ(lines.size(), std::size(expected)) << run.out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(expected[i].file);
        EXPECT_EQ(lines[i].at("file"), expected[i].file);
        if (expected[i].error == nullptr) {
            EXPECT_EQ(lines[i].at("status"), "ok");
            EXPECT_TRUE(lines[i].at("left").is_number_integer());
        } else {
            EXPECT_EQ(lines[i].at("status"), "error");
            EXPECT_NE(lines[i].at("error").get<std::string>().find(expected[i].error), std::string::npos)
                << lines[i].at("error");
            // The same reason, on one line of stderr naming the file.
            EXPECT_NE(run.err.find(expected[i].file + ": " + lines[i].at("error").get<std::string>() + "\n"),
                      std::string::npos)
                << run.err;
        }
    }
    // The link counts as a file: eight of the named files fail and the loop makes nine, while
    // good.png and the PGM in the folder are the two done.
    EXPECT_NE(run.err.find("11 files: 2 done, 9 failed"), std::string::npos) << run.err;

    // --frame takes one page of the several.
    const RunResult page = RunTool({"crop", "--format", "json", "--frame", "1", dir / "pages.tif"});
    ASSERT_EQ(page.status, 0) << page.err;
    // Frames count from 0, so --frame 1 is the second page, the one written with seed 2. A count
    // from 1 would pick seed 1 here and give another phantom.
    const phantom::Params second = SmallPhantom(16, 2);
    const auto pageLine = JsonLines(page.out).at(0);
    EXPECT_EQ(ReportedRect(pageLine),
              KeptRect(LibraryRect(phantom::Generate(second).samples, second.width, second.height, 16), pageLine,
                       second.width, second.height));
}

// Status 2 is kept apart from the 1 of a run whose files failed. A usage error must also leave
// stdout empty, so that a program reading the report gets no partial output.
TEST(ToolBatch, UsageErrorsExitWithTwo) {
    TempDir dir;
    WritePhantom(dir / "good.png", Format::Png);
    const std::string good = dir / "good.png";
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"crop"},
        {"bogus"},
        {"crop", "--no-such-option", good},
        {"crop", "--raw", "640", good},
        {"crop", "--raw", "0x480", good},
        {"crop", "--bit-depth", "17", good},
        {"crop", "--polarity", "negative", good},
        {"crop", "--format", "xml", good},
        {"crop", "-j", "0", good},
        {"crop", "--frame", "-1", good},
        {"crop", "--shutter-in-image", good},
        {"phantom", dir / "out.jpg"},
        {"phantom", "--size", "12", dir / "out.png"},
        {"phantom", "--field", "1,2,3", dir / "out.png"},
    };
    for (const auto& args : cases) {
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        SCOPED_TRACE(joined);
        const RunResult run = RunTool(args);
        EXPECT_EQ(run.status, 2);
        EXPECT_TRUE(run.out.empty()) << run.out;
        EXPECT_FALSE(run.err.empty());
    }
    EXPECT_FALSE(fs::exists(dir / "out.png"));
    EXPECT_NE(RunTool({"bogus"}).err.find("unknown command 'bogus'"), std::string::npos);
    // The same file passes without the bad options, which shows that the failures above came from
    // the arguments and not from the image.
    const RunResult fine = RunTool({"crop", good});
    EXPECT_EQ(fine.status, 0) << fine.err;
    const RunResult version = RunTool({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "quorvel " QUORVEL_VERSION_STRING "\n");
}

TEST(ToolBatch, OutputDoesNotDependOnTheNumberOfJobs) {
    TempDir dir;
    std::vector<std::string> args{"crop", "--format", "json", "--trace"};
    const Format formats[] = {Format::Png, Format::Tiff, Format::Pgm};
    // Each file gets its own seed, 10 to 21, and the formats take turns: f0.png, f1.tif, f2.pgm,
    // f3.png and so on. The index i % 3 must choose the same format in the extension and in the
    // array.
    for (std::uint64_t i = 0; i < 12; ++i) {
        const std::string path = dir / ("f" + std::to_string(i) + (i % 3 == 0 ? ".png" : i % 3 == 1 ? ".tif" : ".pgm"));
        WritePhantom(path, formats[i % 3], 10 + i);
        args.push_back(path);
    }
    WriteText(dir / "broken.png", "\x89PNG\r\n\x1a\nbroken");
    // Four option words come first, so position 7 is after f0, f1 and f2. The failing file thus
    // sits among good ones, where an error handled out of turn would shift the lines.
    args.insert(args.begin() + 7, dir / "broken.png");
    auto one = args, eight = args;
    one.insert(one.end(), {"-j", "1"});
    eight.insert(eight.end(), {"-j", "8"});
    const RunResult a = RunTool(one), b = RunTool(eight);
    EXPECT_EQ(a.status, 1);
    EXPECT_EQ(b.status, 1);
    EXPECT_EQ(JsonLines(a.out).size(), 13u);
    // The whole output is compared as text, traces included, so both the order of the lines and
    // their content must be the same for one job and for eight.
    EXPECT_EQ(a.out, b.out);
}

TEST(ToolBatch, OutputsNeverReplaceFilesWithoutForceAndNeverAnInput) {
    TempDir dir;
    const std::string input = dir / "in.png", crops = dir / "crops";
    WritePhantom(input, Format::Png);
    const std::string original = ReadText(input);
    fs::create_directories(crops);
    WriteText(crops + "/in.png", "keep me");

    const RunResult refused = RunTool({"crop", "--crop-out", crops, input});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("exists"), std::string::npos) << refused.err;
    EXPECT_EQ(ReadText(crops + "/in.png"), "keep me");

    const RunResult forced = RunTool({"crop", "--format", "json", "--crop-out", crops, "--force", input});
    ASSERT_EQ(forced.status, 0) << forced.err;
    const Rect r = ReportedRect(JsonLines(forced.out).at(0));
    const LoadedImage cropped = ReadImageFile(crops + "/in.png", ReadOptions{});
    // Right and bottom are exclusive, so the size is the plain difference with no 1 added.
    EXPECT_EQ(cropped.image.width, r.right - r.left);
    EXPECT_EQ(cropped.image.height, r.bottom - r.top);

    // The input's own folder: the crop would be the input itself.
    const RunResult self = RunTool({"crop", "--crop-out", dir.path().string(), "--force", input});
    EXPECT_EQ(self.status, 1);
    EXPECT_NE(self.err.find("would replace an input"), std::string::npos) << self.err;
    EXPECT_EQ(ReadText(input), original);

    const RunResult phantom = RunTool({"phantom", input});
    EXPECT_EQ(phantom.status, 1);
    EXPECT_EQ(ReadText(input), original);

    // No temporary file is left behind by any of these runs.
    EXPECT_TRUE(Leftovers(dir.path()).empty());
}

// The trace ends in the library's rectangle (at half scale), which the report
// gives with the borders no line settled on the image edge, and the preview
// has the asked size with the rectangle drawn on it.
TEST(ToolBatch, TraceAndOverlayShowTheChosenRectangle) {
    TempDir dir;
    const std::string input = dir / "in.tif";
    WritePhantom(input, Format::Tiff);
    const RunResult run =
        RunTool({"crop", "--format", "json", "--trace", "--overlay", dir / "previews", "--preview-size", "300", input});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto line = JsonLines(run.out).at(0);
    const Rect r = ReportedRect(line);
    const auto& trace = line.at("trace");
    EXPECT_FALSE(trace.at("candidates").empty());
    const auto& last = trace.at("passes").at(4).at("after");
    // The trace is at half scale, so its borders are doubled first: 31 becomes 62. Rect takes
    // left, right, top, bottom in that order.
    EXPECT_EQ(KeptRect(Rect{2 * last.at("left").get<int>(), 2 * last.at("right").get<int>(),
                            2 * last.at("top").get<int>(), 2 * last.at("bottom").get<int>()},
                       line, 400, 320),
              r);
    EXPECT_EQ(line.at("outputs"),
              nlohmann::json::parse(R"([{"kind": "overlay", "path": ")" + dir / "previews/in.overlay.png" + R"("}])"));

    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, (dir / "previews/in.overlay.png").c_str()));
    EXPECT_EQ(image.width, 300u);  // 400 x 320 scaled to a longest side of 300
    EXPECT_EQ(image.height, 240u);
    // Checked before the next line overwrites the format, since until then it describes the file.
    // Setting RGB then makes libpng convert to three bytes per pixel, and PNG_IMAGE_SIZE depends
    // on it: 300 x 240 x 3 = 216000 bytes.
    EXPECT_EQ(image.format & PNG_FORMAT_FLAG_COLOR, PNG_FORMAT_FLAG_COLOR);
    image.format = PNG_FORMAT_RGB;
    std::vector<std::uint8_t> rgb(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr));
    const double scale = 300.0 / 400.0;
    // Rows are packed without padding, as the row stride of 0 above asks. Pixel (1, 2) starts at
    // byte (2 * 300 + 1) * 3 = 1803.
    const auto pixel = [&](int x, int y) { return &rgb[(std::size_t(y) * 300 + std::size_t(x)) * 3]; };
    const std::uint8_t* edge = pixel(int(r.left * scale), int((r.top + r.bottom) / 2 * scale));
    EXPECT_TRUE(edge[0] == 0 && edge[1] > 200 && edge[2] == 0) << "no rectangle at the left border";
    const std::uint8_t* inside = pixel(int((r.left + r.right) / 2 * scale), int((r.top + r.bottom) / 2 * scale));
    EXPECT_TRUE(inside[0] == inside[1] && inside[1] == inside[2]) << "the field should be plain grey";
}

// text, json and csv report the same numbers.
TEST(ToolBatch, ReportFormatsAgree) {
    TempDir dir;
    // The comma in the name is deliberate: it forces the CSV report to quote the path, while the
    // text report prints it as it is.
    const std::string input = dir / "in,1.pgm";
    WritePhantom(input, Format::Pgm);
    const RunResult json = RunTool({"crop", "--format", "json", input});
    const RunResult text = RunTool({"crop", input});
    const RunResult csv = RunTool({"crop", "--format", "csv", input});
    ASSERT_EQ(json.status, 0);
    ASSERT_EQ(text.status, 0);
    ASSERT_EQ(csv.status, 0);
    const auto report = JsonLines(json.out).at(0);
    const Rect r = ReportedRect(report);
    // The left and right blades lie inside the band the detector searches (60
    // pixels in from each edge), the top and bottom ones (50 pixels in) outside
    // it, so those two go to the image edge by default.
    EXPECT_EQ(r.top, 0);
    EXPECT_EQ(r.bottom, 320);
    const std::string numbers = "left " + std::to_string(r.left) + " (line), right " + std::to_string(r.right) +
                                " (line), top " + std::to_string(r.top) + " (edge), bottom " +
                                std::to_string(r.bottom) + " (edge)";
    EXPECT_EQ(text.out, input + ": " + numbers + " (" + std::to_string(r.right - r.left) + " x " +
                            std::to_string(r.bottom - r.top) + " of 400 x 320, 12-bit PGM, polarity display: PGM)\n");
    // The CSV order is left, top, right, bottom, unlike the text report, so the found and rule
    // columns alternate between line and edge. The empty fields are the error after \"ok\", and
    // the outputs and notes at the end.
    EXPECT_EQ(csv.out,
              "schema,file,status,error,format,width,height,bit_depth,polarity,polarity_source,left,top,right,"
              "bottom,found_left,found_top,found_right,found_bottom,rule_left,rule_top,rule_right,rule_bottom,"
              "outputs,notes\n2,\"" +
                  input + "\",ok,,PGM,400,320,12,display,PGM," + std::to_string(r.left) + "," + std::to_string(r.top) +
                  "," + std::to_string(r.right) + "," + std::to_string(r.bottom) +
                  ",true,false,true,false,line,edge,line,edge,,\n");
}

}  // namespace
}  // namespace quorvel::tool::test
