// Telling formats apart by a file's first bytes (DICOM's included: the VR
// table the guard checks elements against is here too), and their names: all
// that the host side of the tool needs of the I/O layer. Nothing here decodes; the
// tool's host process links it without GDCM or an image library.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "io/dicom_guard.h"
#include "io/guard/element_walk.h"
#include "io/image_io.h"

namespace quorvel::tool {
namespace {

bool IsPnmSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

FilePtr OpenForReading(const std::string& path) {
    FilePtr file(std::fopen(path.c_str(), "rb"));
    if (!file) throw InputError(std::string("cannot open the file: ") + std::strerror(errno));
    return file;
}

namespace guard {

bool IsValidVr(const std::uint8_t* p) {
    static const char* const kVRs[] = {"AE", "AS", "AT", "CS", "DA", "DS", "DT", "FL", "FD", "IS", "LO", "LT",
                                       "OB", "OD", "OF", "OL", "OW", "PN", "SH", "SL", "SQ", "SS", "ST", "TM",
                                       "UC", "UI", "UL", "UN", "UR", "US", "UT", "OV", "SV", "UV"};
    for (const char* vr : kVRs)
        if (p[0] == vr[0] && p[1] == vr[1]) return true;
    return false;
}

}  // namespace guard

bool LooksLikeDicom(const std::uint8_t* head, std::size_t size) {
    if (size >= 132 && std::memcmp(head + 128, "DICM", 4) == 0) return true;
    if (size < 8) return false;
    const unsigned group = head[0] | (head[1] << 8);
    if (group != 0x0002 && group != 0x0008) return false;
    if (guard::IsValidVr(head + 4)) return true;
    const std::uint32_t length =
        head[4] | (head[5] << 8) | (head[6] << 16) | (static_cast<std::uint32_t>(head[7]) << 24);
    return length == 0xFFFFFFFFu || length < 0x10000u;
}

std::optional<Format> SniffFormat(const std::uint8_t* head, std::size_t size, bool bareDicom) {
    static const std::uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (size >= 8 && std::memcmp(head, kPng, 8) == 0) return Format::Png;
    // Classic and BigTIFF, in either byte order.
    if (size >= 4 && ((head[0] == 'I' && head[1] == 'I' && (head[2] == 42 || head[2] == 43) && head[3] == 0) ||
                      (head[0] == 'M' && head[1] == 'M' && head[2] == 0 && (head[3] == 42 || head[3] == 43))))
        return Format::Tiff;
    // The whole Netpbm family, so that its other members get a clear refusal.
    if (size >= 3 && head[0] == 'P' && head[1] >= '1' && head[1] <= '7' && IsPnmSpace(head[2])) return Format::Pgm;
    if (size >= 132 && std::memcmp(head + 128, "DICM", 4) == 0) return Format::Dicom;
    if (bareDicom && LooksLikeDicom(head, size)) return Format::Dicom;
    return std::nullopt;
}

std::optional<Format> SniffFile(const std::string& path, const ReadOptions& options) {
    FilePtr file = OpenForReading(path);
    std::uint8_t head[kSniffBytes] = {};
    const std::size_t got = std::fread(head, 1, sizeof head, file.get());
    if (got == 0) {
        if (std::ferror(file.get())) throw InputError(std::string("cannot read the file: ") + std::strerror(errno));
        throw InputError("empty file");
    }
    const bool raw = options.rawWidth > 0;
    const std::optional<Format> format = SniffFormat(head, got, !raw);
    if (!format && raw) return Format::Raw;
    return format;
}

}  // namespace quorvel::tool
