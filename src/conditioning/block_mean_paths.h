// The 2 x 2 block-mean row, compiled once per vector path (see
// common/foreach_path.h); no include guard, on purpose.
namespace QUORVEL_PATH_NAMESPACE {

void ReduceRow2(const std::uint16_t* top, const std::uint16_t* bottom, std::int32_t cols, std::uint16_t* out) noexcept {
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

}  // namespace QUORVEL_PATH_NAMESPACE
