// The interior of a 3 x 3 mean row, compiled once per vector path (see
// common/foreach_path.h); no include guard, on purpose.
namespace QUORVEL_PATH_NAMESPACE {

// T holds a column sum and a window sum: std::uint16_t for samples of at most
// 4095 (9 x 4095 < 65536), std::uint32_t for any.
template <typename T>
void MeanFilterInterior(const std::uint16_t* above, const std::uint16_t* same, const std::uint16_t* below,
                        std::int32_t cols, std::uint16_t* out) noexcept {
    // Column sums first, then three neighbouring ones: integers, in any order.
    constexpr std::int32_t kChunk = 512;
    T column[kChunk + 2];
    for (std::int32_t x0 = 1; x0 < cols - 1; x0 += kChunk) {
        const std::int32_t n = std::min(kChunk, cols - 1 - x0);
        for (std::int32_t i = 0; i < n + 2; ++i) {
            const std::int32_t x = x0 - 1 + i;
            column[i] = T(T(above[x]) + T(same[x]) + T(below[x]));
        }
        for (std::int32_t i = 0; i < n; ++i) {
            const T q = T(T(column[i] + column[i + 1] + column[i + 2]) / 9);
            out[x0 + i] = std::uint16_t(q < 4095 ? q : 4095);
        }
    }
}

}  // namespace QUORVEL_PATH_NAMESPACE
