#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "crop_outputs.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// The first integer after "key": in a sidecar; -1 when there is none.
std::int32_t JsonInteger(const std::string& json, const std::string& key) {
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

TEST(Radiographs, EveryImageGivesEvenBordersInsideIt) {
    const fs::path dir = QUORVEL_RADIOGRAPHS_DIR;
    if (!fs::is_directory(dir)) GTEST_SKIP() << "no radiographs at " << dir;
    std::vector<fs::path> raws;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().extension() == ".raw") raws.push_back(entry.path());
    std::sort(raws.begin(), raws.end());
    if (raws.empty()) GTEST_SKIP() << "no radiographs at " << dir;

    for (const fs::path& raw : raws) {
        SCOPED_TRACE(raw.filename().string());
        fs::path sidecar = raw;
        sidecar.replace_extension(".json");
        std::ifstream js(sidecar);
        const std::string json{std::istreambuf_iterator<char>(js), std::istreambuf_iterator<char>()};
        const std::int32_t width = JsonInteger(json, "width"), height = JsonInteger(json, "height"),
                           bitDepth = JsonInteger(json, "bitDepth");
        ASSERT_GT(width, 0);
        ASSERT_GT(height, 0);
        ASSERT_GT(bitDepth, 0);

        std::ifstream in(raw, std::ios::binary);
        const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        const std::size_t count = std::size_t(width) * std::size_t(height);
        ASSERT_EQ(bytes.size(), 2 * count);
        std::vector<std::uint16_t> image(count);
        for (std::size_t i = 0; i < count; ++i) image[i] = std::uint16_t(bytes[2 * i] | (bytes[2 * i + 1] << 8));

        const test::CropOutputs got = test::CallAutoCropDect(image.data(), width, height, bitDepth);
        // Each border is the default, 30 working pixels in, or a candidate
        // position, which is passed over unless it lies in the working image:
        // so every output is even and at most twice the last working column or
        // row.
        const std::int32_t cols = width / 2, rows = height / 2;
        if (cols < 31 || rows < 31) {
            // Too small for a line: the default, whatever the samples.
            EXPECT_EQ(got, (test::CropOutputs{60, 2 * (cols - 30), 60, 2 * (rows - 30)}));
            continue;
        }
        for (const std::int32_t column : {got.left, got.right}) {
            EXPECT_EQ(column % 2, 0) << got;
            EXPECT_GE(column, 0) << got;
            EXPECT_LE(column, 2 * (cols - 1)) << got;
        }
        for (const std::int32_t row : {got.top, got.bottom}) {
            EXPECT_EQ(row % 2, 0) << got;
            EXPECT_GE(row, 0) << got;
            EXPECT_LE(row, 2 * (rows - 1)) << got;
        }
    }
}

}  // namespace
}  // namespace quorvel
