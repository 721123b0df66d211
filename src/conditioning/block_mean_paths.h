// The 2 x 2 block-mean row, compiled once per vector path (see
// common/foreach_path.h); no include guard, on purpose.
namespace QUORVEL_PATH_NAMESPACE {

inline void ReduceRow2(const std::uint16_t* top, const std::uint16_t* bottom, std::int32_t cols,
                       std::uint16_t* out) noexcept {
    // Integer sums: any order gives the same mean. Each pair of neighbouring
    // samples is read as one 32-bit word and its halves added, which
    // vectorises without shuffles (whichever half holds which sample).
    for (std::int32_t x = 0; x < cols; ++x) {
        std::uint32_t a, b;
        std::memcpy(&a, top + 2 * x, sizeof a);
        std::memcpy(&b, bottom + 2 * x, sizeof b);
        const std::uint32_t sum = (a & 0xFFFFu) + (a >> 16) + (b & 0xFFFFu) + (b >> 16);
        out[x] = std::uint16_t(sum / 4);
    }
}

// The same row with each mean replaced by table[mean] (a table of 65536
// entries). The means of a stretch are formed in vectors and then looked up
// one by one, so that the lookups overlap the wait for the next stretch's
// samples, which come from memory.
void ReduceRow2Mapped(const std::uint16_t* top, const std::uint16_t* bottom, std::int32_t cols, std::uint16_t* out,
                      const std::uint16_t* table) noexcept {
    constexpr std::int32_t kStretch = 64;
    std::uint16_t means[kStretch];
    for (std::int32_t x0 = 0; x0 < cols; x0 += kStretch) {
        const std::int32_t n = std::min(kStretch, cols - x0);
        ReduceRow2(top + 2 * x0, bottom + 2 * x0, n, means);
        for (std::int32_t i = 0; i < n; ++i) out[x0 + i] = table[means[i]];
    }
}

}  // namespace QUORVEL_PATH_NAMESPACE
