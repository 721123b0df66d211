// Prints both tone tables, one entry a line. The tables are computed at start-up
// with the C runtime's logarithm, which differs between platforms in the last
// bit for some arguments; the Windows and the Linux build must still print the
// same entries, since the tables are fixed.
#include <cstdio>

#include "conditioning/tone_tables.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

int main() {
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    const std::uint16_t* t14 = quorvel::ToneTable14();
    const std::uint16_t* t16 = quorvel::ToneTable16();
    for (std::size_t i = 0; i < quorvel::kToneTable14Size; ++i) std::printf("14 %zu %u\n", i, unsigned(t14[i]));
    for (std::size_t i = 0; i < quorvel::kToneTable16Size; ++i) std::printf("16 %zu %u\n", i, unsigned(t16[i]));
    return 0;
}
