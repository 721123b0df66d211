// The 3 x 3 mean row on each vector path.
#include "conditioning/kernel_filter.h"

#include <algorithm>
#include <cstddef>

#include "common/vector_lanes.h"
#include "common/vector_path.h"

namespace quorvel {
namespace {

#define QUORVEL_PATH_BODIES "conditioning/kernel_filter_paths.h"
#include "common/foreach_path.h"

}  // namespace

// `out` must not overlap the three input rows: the interior is filtered in chunks, and each later
// chunk reads again a column whose output is already written.
void MeanFilterRow3x3(const std::uint16_t* above, const std::uint16_t* same, const std::uint16_t* below,
                      std::int32_t cols, std::uint16_t* out, bool withinScale, VectorPath path) noexcept {
    if (cols <= 0) return;
    out[0] = same[0];
    if (cols == 1) return;
    out[cols - 1] = same[cols - 1];
    if (withinScale) {
        // Relies on the caller's promise: nine samples of 7282 sum to 65538, which would wrap to 2
        // in 16 bits.
        QUORVEL_ON_PATH(path, MeanFilterInterior<std::uint16_t>)(above, same, below, cols, out);
    } else {
        QUORVEL_ON_PATH(path, MeanFilterInterior<std::uint32_t>)(above, same, below, cols, out);
    }
}

}  // namespace quorvel
