// The libFuzzer entry of one file reader; the build compiles it once per
// reader, naming the reader in QUORVEL_FUZZ_READER (Dicom, Png, Tiff, Pgm, Raw).
#include <cstddef>
#include <cstdint>

#include "reader_harness.h"

#ifndef QUORVEL_FUZZ_READER
#error "QUORVEL_FUZZ_READER names the reader this target runs"
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quorvel::fuzz::RunReader(quorvel::fuzz::Reader::QUORVEL_FUZZ_READER, data, size);
    return 0;
}
