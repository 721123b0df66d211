/*
 * Builds the plain ASCII pieces of failure reasons, keeping no state between calls.
 */
#include "io/guard/failure.h"

#include <cstdio>

namespace quorvel::tool::guard {

std::string Hex(std::uint32_t tag) {
    char text[16];
    // 0x7FE00010 gives "(7FE0,0010)", 11 characters plus the terminator, so 16 bytes suffice.
    std::snprintf(text, sizeof text, "(%04X,%04X)", tag >> 16, tag & 0xFFFF);
    return text;
}

std::string Printable(std::string s) {
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '?';
    return s;
}

}  // namespace quorvel::tool::guard
