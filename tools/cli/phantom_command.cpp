// quorvel phantom: a synthetic collimated radiograph in any format the tool
// writes, so that the tool can be tried without patient data.
#include <cstdio>
#include <stdexcept>

#include "cli/commands.h"
#include "cli/outputs.h"

namespace quorvel::tool {

int RunPhantom(const PhantomOptions& options) {
    PrepareOutputs();
    LoadedImage loaded;
    Image& image = loaded.image;
    try {
        phantom::Image generated = phantom::Generate(options.params);
        image.width = generated.width;
        image.height = generated.height;
        image.bitDepth = generated.bitDepth;
        image.samples = std::move(generated.samples);
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "quorvel phantom: %s\n", e.what());
        return kExitUsage;
    }
    image.format = options.format;
    // PNG and PGM images are usually display renditions; the others can say
    // that their samples grow with exposure (MinIsWhite, MONOCHROME1).
    const bool displayFormat = options.format == Format::Png || options.format == Format::Pgm;
    image.nativePolarity = options.polarity.value_or(displayFormat ? Polarity::Display : Polarity::Exposure);
    const std::uint16_t top = std::uint16_t((std::uint32_t{1} << image.bitDepth) - 1u);
    if (image.nativePolarity == Polarity::Display)
        for (std::uint16_t& v : image.samples) v = std::uint16_t(top - v);
    loaded.fullScale = top;

    try {
        // Written by the worker too: the tool links no image library.
        WriteAtomically(options.output, OutputPolicy{options.force, {}}, [&](const std::string& temp) {
            worker::Request request;
            request.operation = worker::Operation::WriteImage;
            request.image = loaded;
            request.imageFormat = options.format;
            request.outputs.push_back({worker::OutputKind::Image, temp});
            const worker::Answer answer = ToolWorker().Run(request);
            if (!answer.ok) throw InputError(answer.error);
        });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quorvel phantom: %s: %s\n", Printable(options.output).c_str(), e.what());
        return kExitFailed;
    }
    const phantom::Field& f = options.params.field;
    std::printf("%s: %d x %d, %d-bit %s, polarity %s, field left %g, right %g, top %g, bottom %g\n",
                Printable(options.output).c_str(), image.width, image.height, image.bitDepth,
                FormatName(options.format), image.nativePolarity == Polarity::Exposure ? "exposure" : "display", f.left,
                f.right, f.top, f.bottom);
    if (options.format == Format::Raw)
        std::printf("read it with: quorvel crop --raw %dx%d --bit-depth %d%s %s\n", image.width, image.height,
                    image.bitDepth, image.nativePolarity == Polarity::Display ? " --polarity display" : "",
                    Printable(options.output).c_str());
    return kExitOk;
}

}  // namespace quorvel::tool
