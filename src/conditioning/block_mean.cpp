#include "conditioning/block_mean.h"

#include <cstddef>

namespace quorvel {

Buffer<std::uint16_t> ReduceByBlockMean(const std::uint16_t* image, std::int32_t width,
                                        std::int32_t height, std::int32_t block,
                                        StorageSource& storage) {
    if (width < 0 || height < 0 || block < 1) return {};
    const std::int32_t cols = width / block;
    const std::int32_t rows = height / block;
    Buffer<std::uint16_t> out(storage, std::uint64_t(cols) * std::uint64_t(rows));
    if (!out) return out;

    const std::uint64_t area = std::uint64_t(std::int64_t(block) * block);
    const std::size_t stride = std::size_t(width);
    for (std::int32_t y = 0; y < rows; ++y) {
        for (std::int32_t x = 0; x < cols; ++x) {
            std::uint64_t sum = 0;
            for (std::int32_t r = 0; r < block; ++r) {
                const std::uint16_t* row =
                    image + (std::size_t(y) * std::size_t(block) + std::size_t(r)) * stride +
                    std::size_t(x) * std::size_t(block);
                for (std::int32_t c = 0; c < block; ++c) sum += row[c];
            }
            out[std::size_t(y) * std::size_t(cols) + std::size_t(x)] = std::uint16_t(sum / area);
        }
    }
    return out;
}

}  // namespace quorvel
