#include "conditioning/kernel_filter.h"

#include <cstddef>
#include <cstring>

namespace quorvel {

void FilterByKernel(std::uint16_t* image, std::int32_t cols, std::int32_t rows,
                    const std::int32_t* kernel, std::int32_t kernelWidth, std::int32_t kernelHeight,
                    double divisor, StorageSource& storage) {
    if (cols <= 0 || rows <= 0 || kernelWidth < 1 || kernelHeight < 1 || divisor == 0.0) return;
    const std::size_t count = std::size_t(cols) * std::size_t(rows);
    Buffer<std::uint16_t> copy(storage, count);
    if (!copy) return;
    std::memcpy(copy.get(), image, count * sizeof(std::uint16_t));

    const std::int32_t hw = kernelWidth / 2;
    const std::int32_t hh = kernelHeight / 2;
    const std::size_t stride = std::size_t(cols);
    for (std::int32_t y = hh; y < rows - hh; ++y) {
        for (std::int32_t x = hw; x < cols - hw; ++x) {
            double sum = 0.0;
            for (std::int32_t r = 0; r < kernelHeight; ++r) {
                const std::uint16_t* src = copy.get() + std::size_t(y - hh + r) * stride + std::size_t(x - hw);
                const std::int32_t* weights = kernel + std::size_t(r) * std::size_t(kernelWidth);
                for (std::int32_t c = 0; c < kernelWidth; ++c) {
                    const std::int32_t product = std::int32_t(src[c]) * weights[c];
                    sum += double(product);
                }
            }
            const double q = sum / divisor;
            std::uint16_t value;
            if (!(q > 0.0)) {
                value = 0;  // negative quotients (and NaN) have no tone
            } else if (q >= 4095.0) {
                value = 4095;
            } else {
                value = std::uint16_t(q);
            }
            image[std::size_t(y) * stride + std::size_t(x)] = value;
        }
    }
}

}  // namespace quorvel
