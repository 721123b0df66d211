// The mean gradient magnitude of the working image's window, in scan order, on
// each vector path.
#include "detection/gradient_field.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "common/gradient.h"
#include "common/limits.h"
#include "common/vector_lanes.h"
#include "common/vector_path.h"

namespace quorvel {
namespace {

#define QUORVEL_PATH_BODIES "detection/gradient_field_paths.h"
#include "common/foreach_path.h"

}  // namespace

bool FitsNarrowGradients(ImageView image, VectorPath path) noexcept {
    return QUORVEL_ON_PATH(path, LargestSample)(image) <= kNarrowSampleLimit;
}

double MeanMagnitude(ImageView image, bool narrowGradients, VectorPath path) noexcept {
    const std::int32_t m = kMagnitudeMargin;
    if (image.cols <= 2 * m || image.rows <= 2 * m) return 0.0;
    const double sum = narrowGradients ? QUORVEL_ON_PATH(path, WindowMagnitudeSum<std::int16_t>)(image)
                                       : QUORVEL_ON_PATH(path, WindowMagnitudeSum<std::int32_t>)(image);
    const std::int32_t n = (image.rows - 2 * m) * (image.cols - 2 * m);
    return sum / double(n);
}

}  // namespace quorvel
