// One input read and put through the detector, as every command that reports a
// rectangle does it: the polarity chosen, a display rendition inverted within
// the bit depth, the pipeline run with its trace, and a rectangle named in a
// corrections file put in place of the detector's.
#ifndef QUORVEL_TOOLS_CLI_DETECT_FILE_H
#define QUORVEL_TOOLS_CLI_DETECT_FILE_H

#include <cstdint>
#include <vector>

#include "boundary/internal_api.h"
#include "cli/commands.h"
#include "cli/corrections.h"
#include "cli/report.h"
#include "io/image_io.h"

namespace quorvel::tool {

struct DetectedFile {
    LoadedImage loaded;
    PipelineTrace trace;
    // The samples as the detector saw them: the image's own, or their
    // inversion for a display rendition.
    const std::vector<std::uint16_t>& samples() const { return inverted.empty() ? loaded.image.samples : inverted; }

    std::vector<std::uint16_t> inverted;
};

// Reads `path` and fills the image fields of `result`, its rectangle (with the
// borders no line settled placed as options.openSides says), the borders found,
// their rules and (with options.trace) the trace; a rectangle that
// `corrections` names for the file replaces the detector's, every rule then
// Hand. Throws InputError
// for an unreadable file, a refused image, a correction that does not fit it,
// or no usable rectangle.
DetectedFile DetectFile(const std::string& path, const CropOptions& options, const Corrections* corrections,
                        FileResult& result);

}  // namespace quorvel::tool

#endif
