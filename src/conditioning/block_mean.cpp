// The 2 x 2 block-mean row on each vector path.
#include "conditioning/block_mean.h"

#include <algorithm>
#include <cstring>

#include "common/vector_lanes.h"
#include "common/vector_path.h"
#include "conditioning/tone_tables.h"

namespace quorvel {
namespace {

#define QUORVEL_PATH_BODIES "conditioning/block_mean_paths.h"
#include "common/foreach_path.h"

}  // namespace

void ReduceRowByBlockMean2(const std::uint16_t* top, const std::uint16_t* bottom, std::int32_t cols, std::uint16_t* out,
                           VectorPath path) noexcept {
    QUORVEL_ON_PATH(path, ReduceRow2)(top, bottom, cols, out);
}

void ReduceRowByBlockMean2(const std::uint16_t* top, const std::uint16_t* bottom, std::int32_t cols, std::uint16_t* out,
                           const std::uint16_t* table, VectorPath path) noexcept {
    if (table == nullptr) {
        ReduceRowByBlockMean2(top, bottom, cols, out, path);
        return;
    }
    // The AVX-512 means come fast enough that interleaving the lookups with
    // them measured slower there (at 3000 x 3000 samples): that path maps the
    // whole row after its means.
    if (path == VectorPath::Avx512) {
        ReduceRowByBlockMean2(top, bottom, cols, out, path);
        MapThroughToneTable(out, std::size_t(cols > 0 ? cols : 0), table);
        return;
    }
    QUORVEL_ON_PATH(path, ReduceRow2Mapped)(top, bottom, cols, out, table);
}

}  // namespace quorvel
