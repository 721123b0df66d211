// quorvel crop: the library's rectangle for each input, with the crops,
// shutters and previews asked for.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <new>

#include "boundary/pipeline.h"
#include "common/limits.h"
#include "cli/batch.h"
#include "cli/commands.h"
#include "cli/inputs.h"
#include "cli/outputs.h"
#include "cli/overlay.h"
#include "io/codecs.h"
#include "io/dicom_io.h"
#include "quorvel.h"

namespace quorvel::tool {
namespace {

enum class OutputKind { Crop, Shutter, Overlay };

struct PlannedOutput {
    OutputKind kind;
    std::string path;
};

struct Job {
    InputFile input;
    std::vector<PlannedOutput> outputs;
};

const char* KindName(OutputKind kind) {
    switch (kind) {
        case OutputKind::Crop: return "crop";
        case OutputKind::Shutter: return "shutter";
        case OutputKind::Overlay: return "overlay";
    }
    return "?";
}

std::string Join(const std::string& directory, const std::string& name) {
    return (std::filesystem::path(directory) / name).string();
}

// Output names come from the input's base name alone, so nothing in a file
// name can lead an output outside its directory.
std::vector<Job> PlanJobs(std::vector<InputFile> inputs, const CropOptions& options) {
    std::vector<Job> jobs;
    std::map<std::string, std::string> claimed;  // output path, the input that claimed it
    for (InputFile& input : inputs) {
        Job job{std::move(input), {}};
        if (job.input.error.empty()) {
            const std::filesystem::path base = std::filesystem::path(job.input.path).filename();
            const std::string stem = base.stem().string();
            if (!options.cropOut.empty()) job.outputs.push_back({OutputKind::Crop, Join(options.cropOut, base.string())});
            if (!options.shutterOut.empty() && job.input.format == Format::Dicom)
                job.outputs.push_back(
                    {OutputKind::Shutter,
                     Join(options.shutterOut, stem + (options.shutterInImage ? ".shutter.dcm" : ".gsps.dcm"))});
            if (!options.overlayOut.empty())
                job.outputs.push_back({OutputKind::Overlay, Join(options.overlayOut, stem + ".overlay.png")});
            for (const PlannedOutput& output : job.outputs) {
                const auto [at, fresh] = claimed.emplace(output.path, job.input.path);
                if (!fresh && job.input.error.empty())
                    job.input.error = "output " + output.path + " would also be written for " + at->second +
                                      "; give the inputs different names or separate runs";
            }
        }
        jobs.push_back(std::move(job));
    }
    return jobs;
}

std::string Derivation(const CropRect& box) {
    return "Cropped by quorvel " QUORVEL_VERSION_STRING " to the exposed field it detected: columns " +
           std::to_string(box.left) + " to " + std::to_string(box.right - 1) + " and rows " + std::to_string(box.top) +
           " to " + std::to_string(box.bottom - 1) + " (0-based) of the source image";
}

class CropRun {
public:
    explicit CropRun(const CropOptions& options) : options_(options) {}

    void AddInput(const std::string& path) {
        FileId id;
        if (FileIdOf(path, id)) policy_.inputs.insert(id);
    }
    void SetForce(bool force) { policy_.force = force; }

    FileResult Process(const Job& job) const {
        FileResult result;
        result.path = job.input.path;
        if (!job.input.error.empty()) {
            result.error = job.input.error;
            return result;
        }
        try {
            Run(job, result);
            result.ok = true;
        } catch (const std::bad_alloc&) {
            result.error = "out of memory";
        } catch (const std::exception& e) {
            result.error = e.what();
        }
        return result;
    }

private:
    void Run(const Job& job, FileResult& result) const {
        const LoadedImage loaded = ReadImageFile(job.input.path, options_.read);
        const Image& image = loaded.image;
        result.haveImage = true;
        result.format = image.format;
        result.width = image.width;
        result.height = image.height;
        result.bitDepth = options_.bitDepth > 0 ? options_.bitDepth : image.bitDepth;
        switch (options_.polarity) {
            case PolarityChoice::Auto:
                result.polarity = image.nativePolarity;
                result.polarityReason = image.polarityReason;
                break;
            case PolarityChoice::Exposure:
            case PolarityChoice::Display:
                result.polarity = options_.polarity == PolarityChoice::Exposure ? Polarity::Exposure : Polarity::Display;
                result.polarityReason = "--polarity";
                break;
        }
        for (const PlannedOutput& output : job.outputs) CheckOutputFree(output.path, policy_);

        // A display rendition is inverted within the bit depth; samples above
        // it count as the maximum, so they become 0 rather than wrapping.
        std::vector<std::uint16_t> inverted;
        if (result.polarity == Polarity::Display) {
            const std::uint32_t top = FullScaleOf(result.bitDepth);
            inverted.resize(image.samples.size());
            for (std::size_t i = 0; i < inverted.size(); ++i)
                inverted[i] = std::uint16_t(top - std::min<std::uint32_t>(image.samples[i], top));
        }
        const std::vector<std::uint16_t>& samples = result.polarity == Polarity::Display ? inverted : image.samples;

        PipelineTrace trace;
        const Outcome outcome = RunPipeline(samples.data(), image.width, image.height, result.bitDepth,
                                            DefaultStorage(), &trace);
        switch (outcome.status) {
            case Status::Ok: break;
            case Status::OutOfStorage:
                throw InputError("the detector could not obtain its working storage (out of memory)");
            case Status::TooLarge:
            case Status::BadArgument:
                throw InputError(std::string("the library refused the image (") + StatusName(outcome.status) + ")");
        }
        const SettledRect settled =
            SettleBorders(outcome.rect, outcome.found, options_.openSides, image.width, image.height);
        const CropRect& crop = settled.rect;
        result.box = crop;
        result.found = outcome.found;
        result.rules = settled.rules;
        result.haveBox = true;
        if (options_.trace) result.trace = trace;
        if (crop.right <= crop.left || crop.bottom <= crop.top)
            throw InputError("no usable rectangle (left " + std::to_string(crop.left) + ", right " +
                             std::to_string(crop.right) + ", top " + std::to_string(crop.top) + ", bottom " +
                             std::to_string(crop.bottom) + "): the detector needs at least " +
                             std::to_string(kMinUsableSize) + " x " + std::to_string(kMinUsableSize) + " pixels");

        for (const PlannedOutput& output : job.outputs) {
            WriteAtomically(output.path, policy_, [&](const std::string& temp) {
                switch (output.kind) {
                    case OutputKind::Crop:
                        if (image.format == Format::Dicom)
                            WriteDicomCrop(job.input.path, options_.read.frame, result.box, Derivation(result.box), temp);
                        else
                            WriteImageFile(CropImage(loaded, result.box), image.format, temp);
                        break;
                    case OutputKind::Shutter:
                        if (options_.shutterInImage)
                            WriteDicomShutterInImage(job.input.path, result.box, temp);
                        else
                            WriteDicomShutterState(job.input.path, result.box, temp);
                        break;
                    case OutputKind::Overlay:
                        WriteOverlay(samples, image.width, image.height, result.box, result.rules,
                                     options_.trace ? &trace : nullptr, options_.previewSize, temp);
                        break;
                }
            });
            result.outputs.emplace_back(KindName(output.kind), output.path);
        }
        if (!options_.shutterOut.empty() && image.format != Format::Dicom)
            result.notes.push_back("no shutter written: only DICOM images carry a Display Shutter");
    }

    const CropOptions& options_;
    OutputPolicy policy_;
};

void Print(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

}  // namespace

int RunCrop(const CropOptions& options) {
    const auto start = std::chrono::steady_clock::now();
    PrepareOutputs();
    std::vector<InputFile> inputs = CollectInputs(options.inputs, options.recursive, options.read);
    if (inputs.empty()) {
        Print(stderr, "quorvel: no image files found in the inputs\n");
        return kExitFailed;
    }
    for (const std::string& directory : {options.cropOut, options.shutterOut, options.overlayOut}) {
        if (directory.empty()) continue;
        try {
            EnsureDirectory(directory);
        } catch (const InputError& e) {
            Print(stderr, std::string("quorvel: ") + Printable(e.what()) + "\n");
            return kExitFailed;
        }
    }

    CropRun run(options);
    run.SetForce(options.force);
    for (const InputFile& input : inputs) run.AddInput(input.path);
    const std::vector<Job> jobs = PlanJobs(std::move(inputs), options);

    Progress progress(jobs.size(), isatty(STDERR_FILENO) != 0);
    if (options.format == ReportFormat::Csv) Print(stdout, CsvHeader(options.trace));
    std::size_t failed = 0;
    RunOrdered<FileResult>(
        jobs.size(), options.jobs, [&](std::size_t i) { return run.Process(jobs[i]); },
        [&](std::size_t, const FileResult& result) {
            progress.Clear();
            Print(stdout, FormatReport(result, options.format, options.trace));
            for (const std::string& note : result.notes)
                Print(stderr, "quorvel: " + ErrorLine(result.path, note) + "\n");
            if (!result.ok) {
                ++failed;
                Print(stderr, "quorvel: " + ErrorLine(result.path, result.error) + "\n");
            }
        },
        [&](std::size_t done) { progress.Update(done); });
    progress.Clear();

    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char summary[160];
    std::snprintf(summary, sizeof summary, "quorvel: %zu file%s: %zu done, %zu failed, %.1f s\n", jobs.size(),
                  jobs.size() == 1 ? "" : "s", jobs.size() - failed, failed, seconds);
    Print(stderr, summary);
    if (std::ferror(stdout)) {
        Print(stderr, "quorvel: cannot write the report to standard output\n");
        return kExitFailed;
    }
    return failed == 0 ? kExitOk : kExitFailed;
}

}  // namespace quorvel::tool
