// What the file-reader fuzz targets and their replay do with one input: hand
// the bytes to one of the tool's readers, as a file, exactly as the crop
// command would, and check what comes back.
//
// A DICOM file that is read also goes through the three DICOM writers (crop,
// presentation state, shutter in the image), which read it again.
//
// A reader may refuse a file with an InputError; anything else (another
// exception, an image that breaks the readers' promises, a crash) is a fault
// and stops the process with a message, so that libFuzzer records the input.
#ifndef QUORVEL_FUZZ_READER_HARNESS_H
#define QUORVEL_FUZZ_READER_HARNESS_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvel::fuzz {

// Any: ReadImageFile with the tool's default options, which picks the reader
// by content. Raw: the first four bytes are the width and height (little-endian
// 16-bit each, as --raw would give them) and the rest is the file; both
// ReadRaw and ReadImageFile with that raw size are run.
enum class Reader { Dicom, Png, Tiff, Pgm, Raw, Any };

constexpr Reader kAllReaders[] = {Reader::Dicom, Reader::Png, Reader::Tiff, Reader::Pgm, Reader::Raw, Reader::Any};

const char* ReaderName(Reader reader);

// The input with the checksum of every whole PNG chunk recomputed, when it
// starts with the PNG signature; otherwise unchanged. Anyone who crafts a
// hostile file gets the checksums right, and a mutation that changes a header
// field should not be caught by the checksum instead of by the reader: the PNG
// target reads its inputs this way, and a PNG fixture is kept in this form.
std::vector<std::uint8_t> WithPngChecksums(const std::uint8_t* data, std::size_t size);

// Runs `reader` on a file holding `data`. Returns true when an image was read,
// false when it was refused with an InputError; aborts on any fault.
bool RunReader(Reader reader, const std::uint8_t* data, std::size_t size);

}  // namespace quorvel::fuzz

#endif
