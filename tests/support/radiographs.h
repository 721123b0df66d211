// The shipped radiographs (raw little-endian uint16 samples with a JSON sidecar
// giving width, height and bitDepth), listed and loaded for the tests that run
// them. The folder lies outside the repository; the tests skip where it is
// absent.
#ifndef QUORVEL_TESTS_RADIOGRAPHS_H
#define QUORVEL_TESTS_RADIOGRAPHS_H

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace quorvel::test {

struct Radiograph {
    std::string name;  // the file name without .raw
    std::int32_t width = -1, height = -1, bitDepth = -1;
    std::vector<std::uint16_t> samples;  // empty when the raw file does not hold width x height samples
};

// The first integer after "key": in a sidecar; -1 when there is none.
inline std::int32_t JsonInteger(const std::string& json, const std::string& key) {
    const std::size_t at = json.find("\"" + key + "\"");
    if (at == std::string::npos) return -1;
    const std::size_t colon = json.find(':', at);
    if (colon == std::string::npos) return -1;
    try {
        return std::stoi(json.substr(colon + 1));
    } catch (...) {
        return -1;
    }
}

// The .raw files of `dir`, sorted by name; none when the folder is absent.
inline std::vector<std::filesystem::path> RadiographFiles(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> raws;
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) return raws;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
        if (entry.path().extension() == ".raw") raws.push_back(entry.path());
    std::sort(raws.begin(), raws.end());
    return raws;
}

inline Radiograph LoadRadiograph(const std::filesystem::path& raw) {
    Radiograph r;
    r.name = raw.stem().string();
    std::filesystem::path sidecar = raw;
    sidecar.replace_extension(".json");
    std::ifstream js(sidecar);
    const std::string json{std::istreambuf_iterator<char>(js), std::istreambuf_iterator<char>()};
    r.width = JsonInteger(json, "width");
    r.height = JsonInteger(json, "height");
    r.bitDepth = JsonInteger(json, "bitDepth");
    if (r.width <= 0 || r.height <= 0) return r;
    std::ifstream in(raw, std::ios::binary);
    const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::size_t count = std::size_t(r.width) * std::size_t(r.height);
    if (bytes.size() != 2 * count) return r;
    r.samples.resize(count);
    for (std::size_t i = 0; i < count; ++i) r.samples[i] = std::uint16_t(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return r;
}

}  // namespace quorvel::test

#endif
