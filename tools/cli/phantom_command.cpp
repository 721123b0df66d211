// quorvel phantom: a synthetic collimated radiograph in any format the tool
// writes, so that the tool can be tried without patient data; with --sweep,
// labelled sets that vary one condition at a time, each with its truth.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "cli/batch.h"
#include "cli/commands.h"
#include "cli/outputs.h"
#include "phantom/sweeps.h"

namespace quorvel::tool {
namespace {

// Writes the generated samples as `format` stores them: PNG and PGM images are
// usually display renditions; the others can say that their samples grow with
// exposure (MinIsWhite, MONOCHROME1). Returns the polarity written.
Polarity WritePhantom(phantom::Image generated, Format format, std::optional<Polarity> polarity,
                      const std::string& path, bool force) {
    LoadedImage loaded;
    Image& image = loaded.image;
    image.width = generated.width;
    image.height = generated.height;
    image.bitDepth = generated.bitDepth;
    // `generated` is a by-value parameter, so its buffer can be moved into the request's image
    // without copying the samples.
    image.samples = std::move(generated.samples);
    image.format = format;
    const bool displayFormat = format == Format::Png || format == Format::Pgm;
    // An explicit polarity overrides the format's default. The generated samples are taken to grow
    // with exposure, so Display has to flip them below, while Exposure stores them as they came.
    image.nativePolarity = polarity.value_or(displayFormat ? Polarity::Display : Polarity::Exposure);
    // The largest value the bit depth can hold: 12 bits give 4095, so a sample of 100 flips to
    // 3995. The shift is done in 32 bits so that a depth of 16 still works: 65536 - 1 = 65535.
    const std::uint16_t top = std::uint16_t((std::uint32_t{1} << image.bitDepth) - 1u);
    if (image.nativePolarity == Polarity::Display)
        for (std::uint16_t& v : image.samples) v = std::uint16_t(top - v);
    loaded.fullScale = top;
    // Written by the worker too: the tool links no image library.
    WriteAtomically(path, OutputPolicy{force, {}}, [&](const std::string& temp) {
        worker::Request request;
        request.operation = worker::Operation::WriteImage;
        request.image = loaded;
        request.imageFormat = format;
        request.outputs.push_back({worker::OutputKind::Image, temp});
        const worker::Answer answer = ToolWorker().Run(request);
        // A failed answer has to leave the callback as an exception, because a normal return would
        // look like a finished write. Both callers catch it and print its text.
        if (!answer.ok) throw InputError(answer.error);
    });
    return image.nativePolarity;
}

// Runs the named sweeps one after the other, each into its own directory under the output path,
// and stops at the first that fails. Nothing here removes the files of sweeps finished before
// that.
int RunSweeps(const PhantomOptions& options) {
    for (const std::string& name : options.sweeps) {
        std::vector<phantom::SweepImage> images;
        try {
            // A request that Sweep rejects with invalid_argument is a usage error, so it has its
            // own try block, apart from the generating and writing below. Names are looked up one
            // at a time: a bad second name is noticed after the first sweep has been written.
            images = phantom::Sweep(name, options.seeds);
        } catch (const std::invalid_argument& e) {
            std::fprintf(stderr, "quorvel phantom: %s\n", e.what());
            return kExitUsage;
        }
        const std::filesystem::path directory = std::filesystem::path(options.output) / name;
        nlohmann::ordered_json truth;
        truth["schema"] = kTruthSchema;
        truth["generator"] =
            std::string("quorvel phantom --sweep ") + name + " --seeds " + std::to_string(options.seeds);
        truth["files"] = nlohmann::ordered_json::object();
        std::string failure;
        try {
            EnsureDirectory(directory.string());
            RunOrdered<std::string>(
                images.size(), options.jobs,
                [&](std::size_t i) {
                    try {
                        // An exception becomes the job's result, prefixed with the file name, and
                        // an empty string means success. The next callback relies on that to tell
                        // the two apart.
                        WritePhantom(phantom::Generate(images[i].params), Format::Png, std::nullopt,
                                     (directory / (images[i].name + ".png")).string(), options.force);
                        return std::string();
                    } catch (const std::exception& e) {
                        return images[i].name + ".png: " + e.what();
                    }
                },
                [&](std::size_t, const std::string& error) {
                    if (failure.empty()) failure = error;
                },
                [](std::size_t) {});
            // Thrown before the truth is built, so a sweep with a missing image writes no
            // truth.json that would list it.
            if (!failure.empty()) throw InputError(failure);
            for (const phantom::SweepImage& image : images) {
                nlohmann::ordered_json entry = {
                    {"left", image.left}, {"top", image.top}, {"right", image.right}, {"bottom", image.bottom}};
                nlohmann::ordered_json open = nlohmann::ordered_json::array();
                // An image with two open sides lists their two names in the order of
                // kEvalSideNames; one with none gets an empty array rather than no field.
                for (int side = 0; side < kEvalSides; ++side)
                    if (image.open[std::size_t(side)]) open.push_back(kEvalSideNames[side]);
                entry["open_sides"] = open;
                entry["group"] = image.group;
                entry["width"] = image.params.width;
                entry["height"] = image.params.height;
                truth["files"][image.name + ".png"] = entry;
            }
            const std::string text = truth.dump(1) + "\n";
            WriteAtomically((directory / "truth.json").string(), OutputPolicy{options.force, {}},
                            [&](const std::string& temp) {
                                std::ofstream out(temp, std::ios::binary);
                                out << text;
                                // Closing flushes the buffered text, so a full disk may show only
                                // here; the stream is therefore tested after the close, not
                                // before.
                                out.close();
                                if (!out) throw InputError("cannot write the truth");
                            });
        } catch (const std::exception& e) {
            std::fprintf(stderr, "quorvel phantom: %s: %s\n", Printable(directory.string()).c_str(), e.what());
            return kExitFailed;
        }
        std::printf("%s: %zu images, truth in %s\n", Printable(directory.string()).c_str(), images.size(),
                    Printable((directory / "truth.json").string()).c_str());
    }
    return kExitOk;
}

}  // namespace

// With sweeps named, the single-image settings (params, format and polarity) are not read: sweep
// images are PNG in that format's default polarity.
int RunPhantom(const PhantomOptions& options) {
    PrepareOutputs();
    if (!options.sweeps.empty()) return RunSweeps(options);
    phantom::Image generated;
    try {
        generated = phantom::Generate(options.params);
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "quorvel phantom: %s\n", e.what());
        return kExitUsage;
    }
    // Copied out now because `generated` is moved into WritePhantom below, while the messages
    // still need its size and depth.
    const std::int32_t width = generated.width, height = generated.height, bitDepth = generated.bitDepth;
    Polarity written;
    try {
        written = WritePhantom(std::move(generated), options.format, options.polarity, options.output, options.force);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quorvel phantom: %s: %s\n", Printable(options.output).c_str(), e.what());
        return kExitFailed;
    }
    const phantom::Field& f = options.params.field;
    std::printf("%s: %d x %d, %d-bit %s, polarity %s, field left %g, right %g, top %g, bottom %g\n",
                Printable(options.output).c_str(), width, height, bitDepth, FormatName(options.format),
                written == Polarity::Exposure ? "exposure" : "display", f.left, f.right, f.top, f.bottom);
    // A raw file is written without a stated size here, so the hint repeats it. Display polarity
    // appears only if the caller asked for it, since raw defaults to exposure.
    if (options.format == Format::Raw)
        std::printf("read it with: quorvel crop --raw %dx%d --bit-depth %d%s %s\n", width, height, bitDepth,
                    written == Polarity::Display ? " --polarity display" : "", Printable(options.output).c_str());
    return kExitOk;
}

}  // namespace quorvel::tool
