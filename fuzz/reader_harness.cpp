// The readers' side of the fuzz targets: the input becomes a file in memory
// (the readers, like the libraries under them, take paths) and one reader runs
// on it with the options the crop command uses when none are given.
#include "reader_harness.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include <zlib.h>

#include "io/codecs.h"
#include "io/dicom_io.h"
#include "io/image_io.h"

namespace quorvel::fuzz {
namespace {

using tool::InputError;
using tool::LoadedImage;

[[noreturn]] void Fail(Reader reader, const std::string& what) {
    std::fprintf(stderr, "fuzz: %s reader: %s\n", ReaderName(reader), what.c_str());
    std::fflush(stderr);
    std::abort();
}

// One file per process, rewritten for each input: a memory file where the
// system has them, so that a campaign does not wear a disk.
class ScratchFile {
public:
    ScratchFile() {
#ifdef MFD_CLOEXEC
        fd_ = memfd_create("quorvel-fuzz-input", MFD_CLOEXEC);
        if (fd_ >= 0) path_ = "/proc/self/fd/" + std::to_string(fd_);
#endif
        if (fd_ < 0) {
            const char* dir = std::getenv("TMPDIR");
            std::string pattern = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/quorvel-fuzz-XXXXXX";
            fd_ = mkstemp(pattern.data());
            if (fd_ < 0) {
                std::perror("fuzz: cannot create a scratch file");
                std::abort();
            }
            path_ = pattern;
            unlinkAtExit_ = true;
        }
    }
    ~ScratchFile() {
        if (unlinkAtExit_) unlink(path_.c_str());
        close(fd_);
    }

    const std::string& Hold(const std::uint8_t* data, std::size_t size) {
        bool ok = ftruncate(fd_, 0) == 0;
        for (std::size_t done = 0; ok && done < size;) {
            const ssize_t n = pwrite(fd_, data + done, size - done, off_t(done));
            ok = n > 0;
            if (ok) done += std::size_t(n);
        }
        if (!ok) {
            std::perror("fuzz: cannot write the scratch file");
            std::abort();
        }
        return path_;
    }

private:
    int fd_ = -1;
    std::string path_;
    bool unlinkAtExit_ = false;
};

ScratchFile& Scratch() {
    static ScratchFile file;
    return file;
}

// What every reader promises of an image it returns.
void CheckImage(Reader reader, const LoadedImage& loaded) {
    const tool::Image& image = loaded.image;
    if (image.width < 1 || image.height < 1) Fail(reader, "an image without pixels was returned");
    if (image.samples.size() != std::size_t(image.width) * std::size_t(image.height))
        Fail(reader, "the sample count is not width x height");
    if (image.bitDepth < 1 || image.bitDepth > 16) Fail(reader, "bit depth " + std::to_string(image.bitDepth));
    const std::uint32_t top = loaded.fullScale != 0 ? loaded.fullScale : tool::FullScaleOf(image.bitDepth);
    if (top > tool::FullScaleOf(image.bitDepth)) Fail(reader, "full scale above the bit depth's");
    for (std::uint16_t v : image.samples)
        if (v > top) Fail(reader, "sample " + std::to_string(v) + " above full scale " + std::to_string(top));
}

// The DICOM outputs the crop command writes for a file it has read. Each
// writer reads the input again, through GDCM's dataset reader rather than its
// image reader, so a hostile file meets that and GDCM's writer as well. A
// writer may refuse the file; a crop it writes must read back as the crop of
// the image.
void CheckDicomOutputs(const std::string& path, int frame, const tool::Image& image) {
    static ScratchFile output;
    const std::string& out = output.Hold(nullptr, 0);
    const tool::CropRect box{image.width / 4, image.height / 4, image.width - image.width / 4,
                             image.height - image.height / 4};
    try {
        tool::WriteDicomShutterState(path, box, out);
    } catch (const InputError&) {}
    try {
        tool::WriteDicomShutterInImage(path, box, out);
    } catch (const InputError&) {}
    try {
        tool::WriteDicomCrop(path, frame, box, std::string(), out);
    } catch (const InputError&) {
        return;
    }
    tool::Image crop;
    try {
        crop = tool::ReadDicom(out, -1);
    } catch (const InputError& e) {
        Fail(Reader::Dicom, std::string("the crop it wrote is refused: ") + e.what());
    }
    const tool::Image expected = tool::CropImage(LoadedImage{image, 0}, box).image;
    if (crop.width != expected.width || crop.height != expected.height || crop.bitDepth != expected.bitDepth ||
        crop.samples != expected.samples)
        Fail(Reader::Dicom, "the crop it wrote does not read back as the crop of the image");
}

// The options the crop command reads with when none are given (its default
// limits included), with the frame and raw size of this read.
LoadedImage Read(Reader reader, const std::string& path, int frame, std::int32_t rawWidth, std::int32_t rawHeight) {
    tool::ReadOptions options;
    options.rawWidth = rawWidth;
    options.rawHeight = rawHeight;
    options.frame = frame;
    switch (reader) {
        case Reader::Dicom:
            return LoadedImage{tool::ReadDicom(path, frame), 0};
        case Reader::Png:
            return tool::ReadPng(path, options);
        case Reader::Tiff:
            return tool::ReadTiff(path, options);
        case Reader::Pgm:
            return tool::ReadPgm(path, options);
        case Reader::Raw:
            return tool::ReadRaw(path, options);
        case Reader::Any:
            break;
    }
    return tool::ReadImageFile(path, options);
}

// One read; a file of several frames or pages is read again at its second,
// as --frame 1 would, so that the frame arithmetic is exercised too.
bool ReadOnce(Reader reader, const std::string& path, std::int32_t rawWidth, std::int32_t rawHeight) {
    int frame = -1;
    for (;;) {
        try {
            const LoadedImage loaded = Read(reader, path, frame, rawWidth, rawHeight);
            CheckImage(reader, loaded);
            if (reader == Reader::Dicom) CheckDicomOutputs(path, frame, loaded.image);
            return true;
        } catch (const InputError& e) {
            if (frame >= 0 || std::string(e.what()).find("--frame") == std::string::npos) return false;
            frame = 1;
        } catch (const std::exception& e) {
            Fail(reader, std::string("an exception other than InputError: ") + e.what());
        } catch (...) {
            Fail(reader, "an exception of unknown type");
        }
    }
}

}  // namespace

std::vector<std::uint8_t> WithPngChecksums(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> bytes(data, data + size);
    static const std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (size < 8 || std::memcmp(data, kSignature, 8) != 0) return bytes;
    for (std::size_t at = 8; at + 12 <= size;) {
        const std::uint32_t length = std::uint32_t(bytes[at]) << 24 | std::uint32_t(bytes[at + 1]) << 16 |
                                     std::uint32_t(bytes[at + 2]) << 8 | bytes[at + 3];
        if (length > size - at - 12) break;
        const std::uint32_t crc = std::uint32_t(crc32(0, bytes.data() + at + 4, uInt(length) + 4));
        std::uint8_t* field = bytes.data() + at + 8 + length;
        for (int i = 0; i < 4; ++i) field[i] = std::uint8_t(crc >> (24 - 8 * i));
        at += 12 + std::size_t(length);
    }
    return bytes;
}

const char* ReaderName(Reader reader) {
    switch (reader) {
        case Reader::Dicom:
            return "DICOM";
        case Reader::Png:
            return "PNG";
        case Reader::Tiff:
            return "TIFF";
        case Reader::Pgm:
            return "PGM";
        case Reader::Raw:
            return "raw";
        case Reader::Any:
            return "any-format";
    }
    return "?";
}

bool RunReader(Reader reader, const std::uint8_t* data, std::size_t size) {
    if (reader == Reader::Png) {
        const std::vector<std::uint8_t> bytes = WithPngChecksums(data, size);
        return ReadOnce(reader, Scratch().Hold(bytes.data(), bytes.size()), 0, 0);
    }
    if (reader != Reader::Raw) return ReadOnce(reader, Scratch().Hold(data, size), 0, 0);
    std::uint8_t header[4] = {};
    for (std::size_t i = 0; i < 4 && i < size; ++i) header[i] = data[i];
    const std::int32_t width = header[0] | header[1] << 8, height = header[2] | header[3] << 8;
    const std::size_t skip = size < 4 ? size : 4;
    const std::string& path = Scratch().Hold(data + skip, size - skip);
    const bool direct = ReadOnce(Reader::Raw, path, width, height);
    // Through the content sniffing too: with a raw size a file without a
    // signature is raw, and one with a signature goes to its own reader.
    const bool sniffed = ReadOnce(Reader::Any, path, width, height);
    return direct || sniffed;
}

}  // namespace quorvel::fuzz
