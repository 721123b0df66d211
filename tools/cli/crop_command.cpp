// quorvel crop: the library's rectangle for each input, with the crops,
// shutters and previews asked for.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <new>

#include "boundary/internal_api.h"
#include "cli/batch.h"
#include "cli/commands.h"
#include "cli/detect_file.h"
#include "cli/inputs.h"
#include "cli/outputs.h"
#include "cli/overlay.h"
#include "cli/worker.h"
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
        case OutputKind::Crop:
            return "crop";
        case OutputKind::Shutter:
            return "shutter";
        case OutputKind::Overlay:
            return "overlay";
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
            if (!options.cropOut.empty())
                job.outputs.push_back({OutputKind::Crop, Join(options.cropOut, base.string())});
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

std::string Derivation(const CropRect& box, bool byHand) {
    return std::string("Cropped by quorvel " QUORVEL_VERSION_STRING " to the exposed field ") +
           (byHand ? "set by hand" : "it detected") + ": columns " + std::to_string(box.left) + " to " +
           std::to_string(box.right - 1) + " and rows " + std::to_string(box.top) + " to " +
           std::to_string(box.bottom - 1) + " (0-based) of the source image";
}

class CropRun {
public:
    explicit CropRun(const CropOptions& options) : options_(options) {}

    void AddInput(const std::string& path) {
        FileId id;
        if (FileIdOf(path, id)) policy_.inputs.insert(id);
    }
    void SetForce(bool force) { policy_.force = force; }
    void SetCorrections(const Corrections* corrections) { corrections_ = corrections; }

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
        const DetectedFile detected = DetectFile(job.input.path, options_, corrections_, result);
        const LoadedImage& loaded = detected.loaded;
        const Image& image = loaded.image;
        const std::vector<std::uint16_t>& samples = detected.samples();
        const PipelineTrace& trace = detected.trace;
        for (const PlannedOutput& output : job.outputs) CheckOutputFree(output.path, policy_);

        // Every output is written to its temporary first and all are committed
        // together; a failure in any (a full disk included) leaves none.
        OutputSet staged(policy_);
        std::vector<DicomOutput> dicomOutputs;
        for (const PlannedOutput& output : job.outputs) {
            const std::string temp = staged.Stage(output.path);
            switch (output.kind) {
                case OutputKind::Crop:
                    if (image.format == Format::Dicom)
                        dicomOutputs.push_back({DicomOutputKind::Crop, temp});
                    else
                        WriteImageFile(CropImage(loaded, result.box), image.format, temp);
                    break;
                case OutputKind::Shutter:
                    dicomOutputs.push_back(
                        {options_.shutterInImage ? DicomOutputKind::ShutterInImage : DicomOutputKind::ShutterState,
                         temp});
                    break;
                case OutputKind::Overlay:
                    WriteOverlay(samples, image.width, image.height, result.box, result.rules,
                                 options_.trace ? &trace : nullptr, options_.previewSize, temp);
                    break;
            }
        }
        // GDCM's writers read the input again and can abort: in a worker too.
        if (!dicomOutputs.empty())
            WriteDicomInWorker(job.input.path, dicomOutputs, result.box,
                               Derivation(result.box, result.rules.left == BorderRule::Hand), options_.read,
                               options_.maxSeconds, &result.notes);
        staged.Commit();
        for (const PlannedOutput& output : job.outputs) result.outputs.emplace_back(KindName(output.kind), output.path);
        if (!options_.shutterOut.empty() && image.format != Format::Dicom)
            result.notes.push_back("no shutter written: only DICOM images carry a Display Shutter");
    }

    const CropOptions& options_;
    const Corrections* corrections_ = nullptr;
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

    std::optional<Corrections> corrections;
    if (!options.corrections.empty()) {
        try {
            corrections = Corrections::Load(options.corrections);
        } catch (const InputError& e) {
            Print(stderr, "quorvel: " + ErrorLine(options.corrections, e.what()) + "\n");
            return kExitFailed;
        }
    }

    CropRun run(options);
    run.SetForce(options.force);
    if (corrections) run.SetCorrections(&*corrections);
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
