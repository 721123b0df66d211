// What every part of the DICOM guard shares: how a check fails, how bytes are
// read, and how tags and texts are shown in the reasons it gives. Not for use
// outside the guard.
#ifndef QUORVEL_TOOLS_IO_GUARD_FAILURE_H
#define QUORVEL_TOOLS_IO_GUARD_FAILURE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace quorvel::tool::guard {

// A check failed: thrown inside the guard, and turned into one InputError at
// its entry, so that the reason never names the file.
struct Broken {
    std::string reason;
};
[[noreturn]] inline void Fail(std::string reason) { throw Broken{std::move(reason)}; }
[[noreturn]] inline void Truncated() { Fail("truncated file (an element runs past its end)"); }
[[noreturn]] inline void Corrupt() { Fail("corrupt DICOM structure"); }

// A tag as DICOM writes it: (GGGG,EEEE).
std::string Hex(std::uint32_t tag);
// A text from the file with anything but printable ASCII shown as '?'.
std::string Printable(std::string s);

// An unsigned number of `size` bytes.
inline std::uint32_t Number(const std::uint8_t* p, int size, bool bigEndian) {
    std::uint32_t value = 0;
    for (int i = 0; i < size; ++i) value |= std::uint32_t{p[bigEndian ? size - 1 - i : i]} << (8 * i);
    return value;
}

// The bytes the guard reads: the file itself, or an inflated dataset.
class Source {
public:
    virtual ~Source() = default;
    virtual std::uint64_t Size() const = 0;
    // False when the bytes are not all there.
    virtual bool Read(std::uint64_t pos, std::uint8_t* out, std::size_t count) = 0;
};

// A value's place in a Source.
struct Span {
    std::uint64_t pos = 0, length = 0;
};

}  // namespace quorvel::tool::guard

#endif
