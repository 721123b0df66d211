// Reading an input and running the detector on it, shared by crop and review.
#include "cli/detect_file.h"

#include <algorithm>

#include "boundary/internal_api.h"
#include "cli/worker.h"
#include "io/codecs.h"

namespace quorvel::tool {

// Turns one input file into a reported rectangle. The image is read in a worker, its properties go
// into `result`, a polarity is settled, and display samples are inverted before RunPipeline sees
// them. SettleBorders then places the borders that no line settled, and a rectangle from
// `corrections` overrides the outcome last. The image fields are filled before the detector runs,
// so a caller that catches a later InputError still has the size. The call returns only if the
// final box has a positive width and height.
DetectedFile DetectFile(const std::string& path, const CropOptions& options, const Corrections* corrections,
                        FileResult& result) {
    DetectedFile file;
    // Decoded in a worker: a decoder's crash or runaway fails this file alone.
    file.loaded = ReadInWorker(path, options.read, options.maxSeconds);
    const Image& image = file.loaded.image;
    result.haveImage = true;
    result.format = image.format;
    result.width = image.width;
    result.height = image.height;
    // A bit depth given in the options wins over the image's own; zero means none was given. The
    // inversion and the detector below both use this one value.
    result.bitDepth = options.bitDepth > 0 ? options.bitDepth : image.bitDepth;
    switch (options.polarity) {
        case PolarityChoice::Auto:
            result.polarity = image.nativePolarity;
            result.polarityReason = image.polarityReason;
            break;
        case PolarityChoice::Exposure:
        case PolarityChoice::Display:
            result.polarity = options.polarity == PolarityChoice::Exposure ? Polarity::Exposure : Polarity::Display;
            result.polarityReason = "--polarity";
            break;
    }

    // A display rendition is inverted within the bit depth; samples above it
    // count as the maximum, so they become 0 rather than wrapping.
    if (result.polarity == Polarity::Display) {
        // With a top of 4095, a sample of 95 becomes 4000 and one of 5000 becomes 0.
        const std::uint32_t top = FullScaleOf(result.bitDepth);
        file.inverted.resize(image.samples.size());
        for (std::size_t i = 0; i < file.inverted.size(); ++i)
            file.inverted[i] = std::uint16_t(top - std::min<std::uint32_t>(image.samples[i], top));
    }
    // Taken after the inversion, since samples() switches to the inverted copy once that copy
    // holds data.
    const std::vector<std::uint16_t>& samples = file.samples();

    const Outcome outcome =
        RunPipeline(samples.data(), image.width, image.height, result.bitDepth, DefaultStorage(), &file.trace);
    switch (outcome.status) {
        case Status::Ok:
            break;
        case Status::OutOfStorage:
            throw InputError("the detector could not obtain its working storage (out of memory)");
        case Status::TooLarge:
        case Status::BadArgument:
            throw InputError(std::string("the library refused the image (") + StatusName(outcome.status) + ")");
    }
    const SettledRect settled =
        SettleBorders(outcome.rect, outcome.found, options.openSides, image.width, image.height);
    result.box = settled.rect;
    result.found = outcome.found;
    result.rules = settled.rules;
    result.haveBox = true;
    if (options.trace) result.trace = file.trace;

    // `found` keeps the detector's own result even when a hand rectangle replaces the box, while
    // all four rules change to Hand.
    if (corrections != nullptr) {
        if (const std::optional<CropRect> hand = corrections->For(path, image.width, image.height)) {
            result.box = *hand;
            result.rules = {BorderRule::Hand, BorderRule::Hand, BorderRule::Hand, BorderRule::Hand};
        }
    }
    // Refers to result.box, so a hand rectangle is checked too.
    const CropRect& crop = result.box;
    if (crop.right <= crop.left || crop.bottom <= crop.top)
        throw InputError("no usable rectangle (left " + std::to_string(crop.left) + ", right " +
                         std::to_string(crop.right) + ", top " + std::to_string(crop.top) + ", bottom " +
                         std::to_string(crop.bottom) + "): the detector needs at least " +
                         std::to_string(kMinUsableSize) + " x " + std::to_string(kMinUsableSize) + " pixels");
    return file;
}

}  // namespace quorvel::tool
