// Runs every file reader on every given file, or on every file of the given
// folders, without libFuzzer: the crash inputs kept in fuzz/fixtures/ replay
// as a test in every build. Each file is read by the DICOM, PNG, TIFF, PGM and
// raw readers and by the content-sniffing ReadImageFile; a refusal is fine, a
// fault stops the run (see reader_harness.h).
//
//   quorvel_fuzz_readers_replay PATH...   files or folders (not recursive; a
//                                         folder's .md notes are not inputs)
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "reader_harness.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PATH...\n", argv[0]);
        return 2;
    }
    std::vector<fs::path> files;
    for (int i = 1; i < argc; ++i) {
        std::error_code error;
        if (fs::is_directory(argv[i], error)) {
            std::vector<fs::path> inside;
            for (const fs::directory_entry& entry : fs::directory_iterator(argv[i]))
                if (entry.is_regular_file() && entry.path().filename().string()[0] != '.' &&
                    entry.path().extension() != ".md")
                    inside.push_back(entry.path());
            std::sort(inside.begin(), inside.end());
            files.insert(files.end(), inside.begin(), inside.end());
        } else {
            files.emplace_back(argv[i]);
        }
    }
    int read = 0;
    for (const fs::path& file : files) {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "cannot read %s\n", file.c_str());
            return 1;
        }
        const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        std::string verdicts;
        for (quorvel::fuzz::Reader reader : quorvel::fuzz::kAllReaders) {
            const bool ok = quorvel::fuzz::RunReader(reader, bytes.data(), bytes.size());
            read += ok;
            verdicts += std::string(" ") + quorvel::fuzz::ReaderName(reader) + (ok ? " read" : " refused");
        }
        std::printf("%s:%s\n", file.filename().c_str(), verdicts.c_str());
    }
    std::printf("replayed %zu files through %zu readers: %d reads, no fault\n", files.size(),
                std::size(quorvel::fuzz::kAllReaders), read);
    return 0;
}
