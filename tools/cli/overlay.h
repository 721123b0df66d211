// PNG previews of a crop run: the image as a viewer shows a radiograph, scaled
// so that its longest side is the preview size, with the chosen rectangle and,
// from a trace, the candidate lines drawn on it.
#ifndef QUORVEL_TOOLS_CLI_OVERLAY_H
#define QUORVEL_TOOLS_CLI_OVERLAY_H

#include <cstdint>
#include <string>
#include <vector>

#include "boundary/internal_api.h"
#include "cli/borders.h"
#include "io/image.h"

namespace quorvel::tool {

// `samples` grow with exposure (as the library saw them). Each side of the
// rectangle shows its rule: solid green where a blade line settled it, dashed
// cyan where none did (the default inset, or the image edge), solid magenta
// where a person set it. Candidate lines that won a pass are yellow, the
// others red. Writes the PNG to `path`.
void WriteOverlay(const std::vector<std::uint16_t>& samples, std::int32_t width, std::int32_t height,
                  const CropRect& box, const BorderRules& rules, const PipelineTrace* trace, std::int32_t previewSize,
                  const std::string& path);

// The size of a preview whose longest side is `previewSize`.
struct PreviewSize {
    std::int32_t width, height;
};
PreviewSize PreviewSizeOf(std::int32_t width, std::int32_t height, std::int32_t previewSize);

// The image alone, as WriteOverlay draws it, as an 8-bit grey PNG.
void WritePreview(const std::vector<std::uint16_t>& samples, std::int32_t width, std::int32_t height,
                  std::int32_t previewSize, const std::string& path);

}  // namespace quorvel::tool

#endif
