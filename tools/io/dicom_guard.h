// The DICOM guard: what the tool checks in a file's own bytes before GDCM reads
// it, because GDCM stops the whole process on some malformed files instead of
// reporting an error.
#ifndef QUORVEL_TOOLS_IO_DICOM_GUARD_H
#define QUORVEL_TOOLS_IO_DICOM_GUARD_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvel::tool {

// True when the first bytes of a file look like DICOM: a Part 10 preamble with
// "DICM" at offset 128, or a bare dataset starting with a plausible group 0008
// (or 0002) element in explicit or implicit little endian.
bool LooksLikeDicom(const std::uint8_t* head, std::size_t size);

// Throws InputError (a reason that does not name the file) for a file that
// cannot be opened, is not DICOM, has an element, item or fragment running past
// its end or out of its structure, or uses a transfer syntax no installed codec
// decodes.
void CheckDicomFile(const std::string& path);

}  // namespace quorvel::tool

#endif
