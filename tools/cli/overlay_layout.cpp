// The part of the previews that the reports share: the size of a preview. Nothing here draws or encodes,
// so the tool's host process links it without an image library.
#include <algorithm>
#include <cmath>

#include "boundary/internal_api.h"
#include "cli/overlay.h"

namespace quorvel::tool {

PreviewSize PreviewSizeOf(std::int32_t width, std::int32_t height, std::int32_t previewSize) {
    const double scale = double(previewSize) / double(std::max(width, height));
    return {std::max<std::int32_t>(1, std::int32_t(std::lround(width * scale))),
            std::max<std::int32_t>(1, std::int32_t(std::lround(height * scale)))};
}

}  // namespace quorvel::tool
