// The decision's loops over the working image's samples, compiled once per
// vector path (see common/foreach_path.h); no include guard, on purpose.
namespace QUORVEL_PATH_NAMESPACE {

// The samples of columns x0..x1-1 and rows y0..y1-1; 0 when either range is
// empty. Whole numbers: any order of the additions gives the same sum.
std::uint64_t RegionSum(ImageView image, std::int32_t x0, std::int32_t x1, std::int32_t y0, std::int32_t y1) noexcept {
    std::uint64_t sum = 0;
    for (std::int32_t y = y0; y < y1; ++y) {
        const std::uint16_t* row = image.row(y);
        // At most 65535 samples of at most 65535 per 32-bit partial sum.
        for (std::int32_t s0 = x0; s0 < x1; s0 += 65535) {
            const std::int32_t s1 = std::min(x1, s0 + 65535);
            std::uint32_t partial = 0;
            for (std::int32_t x = s0; x < s1; ++x) partial += row[x];
            sum += partial;
        }
    }
    return sum;
}

// How many samples of columns x0..x1-1 and rows y0..y1-1 are greater than
// `level`: one comparison of 16-bit values each.
std::int64_t RegionCountAbove(ImageView image, std::int32_t x0, std::int32_t x1, std::int32_t y0, std::int32_t y1,
                              std::uint16_t level) noexcept {
    std::int64_t count = 0;
    for (std::int32_t y = y0; y < y1; ++y) {
        const std::uint16_t* row = image.row(y);
        std::uint32_t rowCount = 0;
        for (std::int32_t x = x0; x < x1; ++x) rowCount += row[x] > level ? 1u : 0u;
        count += rowCount;
    }
    return count;
}

}  // namespace QUORVEL_PATH_NAMESPACE
