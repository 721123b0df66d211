// quorvel crop: the library's rectangle for each input, with the crops,
// shutters and previews asked for.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <new>

#include "cli/batch.h"
#include "cli/commands.h"
#include "cli/corrections.h"
#include "cli/inputs.h"
#include "cli/outputs.h"

namespace quorvel::tool {
namespace {

// Carries out the crop command: inputs are collected, given planned output paths, handed one job
// at a time to the worker, and reported on stdout with notes and errors on stderr. PlanJobs fixes
// each output name before any job runs, so clashes between inputs become errors of single jobs and
// not of the whole run. CropRun holds what the jobs share (options, output policy, corrections);
// RunCrop must fill it before RunOrdered starts, since Process is const and only reads it. A job
// that fails leaves its reason in its FileResult, and the others still run.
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
    // Reached only by a value outside the enumerators, since each of them returns above.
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
        // An input that already carries an error plans no outputs but keeps its job, so it is
        // still reported and counted as failed.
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
                // emplace leaves an existing claim alone, so the first input keeps the path and
                // the later one gets the error. For example, x/a.dcm and y/a.dcm both want a.dcm
                // in the crop directory: the first is processed, the second is refused and names
                // the first.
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

class CropRun {
public:
    explicit CropRun(const CropOptions& options) : options_(options) {}

    void AddInput(const std::string& path) {
        FileId id;
        // A path for which no id is obtained is left out of the policy without an error here.
        if (FileIdOf(path, id)) policy_.inputs.insert(id);
    }
    void SetForce(bool force) { policy_.force = force; }
    void SetCorrections(const Corrections* corrections) { corrections_ = corrections; }

    // Turns every standard exception from Run into the result's error, and ok is set only once Run
    // has returned.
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
        // The worker writes every output to its temporary, and they are all
        // committed together; a failure in any (a full disk included) leaves
        // none.
        OutputSet staged(policy_);
        worker::Request request = DetectRequest(job.input.path, options_);
        // The image's size is not known yet, so each entry that names the path is sent with the
        // size it was drawn on.
        if (corrections_ != nullptr)
            for (const Correction& c : corrections_->Naming(job.input.path))
                request.hand.push_back({c.width, c.height, c.rect});
        for (const PlannedOutput& output : job.outputs) {
            worker::OutputKind kind = worker::OutputKind::Crop;
            if (output.kind == OutputKind::Overlay) kind = worker::OutputKind::Overlay;
            if (output.kind == OutputKind::Shutter)
                kind = options_.shutterInImage ? worker::OutputKind::ShutterInImage : worker::OutputKind::ShutterState;
            // The worker is given the path that Stage returns, not the final one.
            request.outputs.push_back({kind, staged.Stage(output.path)});
        }
        worker::Answer answer = ToolWorker().Run(request);
        // Taken before the failure is thrown: result belongs to Process, so what is stored here
        // stays in the report of a failed file.
        TakeAnswer(answer, result);
        if (!answer.ok) throw InputError(answer.error);
        // After the work, so that a file that cannot be read says so first.
        for (const PlannedOutput& output : job.outputs) CheckOutputFree(output.path, policy_);
        staged.Commit();
        // Filled only after the commit, so a job that throws earlier adds no planned path here.
        for (const PlannedOutput& output : job.outputs) result.outputs.emplace_back(KindName(output.kind), output.path);
        if (!options_.shutterOut.empty() && answer.loaded.image.format != Format::Dicom)
            result.notes.push_back("no shutter written: only DICOM images carry a Display Shutter");
    }

    // Held by reference, as the corrections are by pointer: both must outlive the run. A null
    // pointer means no corrections were given.
    const CropOptions& options_;
    const Corrections* corrections_ = nullptr;
    OutputPolicy policy_;
};

void Print(std::FILE* stream, const std::string& text) {
    // Writes by length, so a NUL or a percent sign in the text passes through unchanged.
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
    // A corrections file is read before anything is written: one that is
    // malformed is a usage error, as a malformed option is.
    std::optional<Corrections> corrections;
    if (!options.corrections.empty()) {
        try {
            corrections = Corrections::Load(options.corrections);
        } catch (const InputError& e) {
            Print(stderr, "quorvel: " + ErrorLine(options.corrections, e.what()) + "\n");
            return kExitUsage;
        }
        std::vector<std::string> paths;
        for (const InputFile& input : inputs) paths.push_back(input.path);
        // An entry that matches no input is only a warning, and the run goes on.
        for (std::size_t index : corrections->Unmatched(paths))
            Print(stderr, "quorvel: " +
                              ErrorLine(options.corrections,
                                        DescribeEntry(corrections->entries()[index], index) + " names no input") +
                              "\n");
    }
    for (const std::string& directory : {options.cropOut, options.shutterOut, options.overlayOut}) {
        // An empty name means that kind of output was not asked for.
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
    if (corrections) run.SetCorrections(&*corrections);
    // Every input is registered before the first job, so a job's output check also knows the
    // inputs of later jobs. It must also precede the move of inputs into PlanJobs.
    for (const InputFile& input : inputs) run.AddInput(input.path);
    const std::vector<Job> jobs = PlanJobs(std::move(inputs), options);

    Progress progress(jobs.size(), isatty(STDERR_FILENO) != 0);
    if (options.format == ReportFormat::Csv) Print(stdout, CsvHeader(options.trace));
    std::size_t failed = 0;
    RunOrdered<FileResult>(
        jobs.size(), options.jobs, [&](std::size_t i) { return run.Process(jobs[i]); },
        [&](std::size_t, const FileResult& result) {
            // The progress display is cleared first, so that report lines do not mix with it on a
            // terminal.
            progress.Clear();
            Print(stdout, FormatReport(result, options.format, options.trace));
            Print(stderr, result.diagnostics);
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
    // With three jobs and one failure this reads "3 files: 2 done, 1 failed"; a single job drops
    // the plural.
    std::snprintf(summary, sizeof summary, "quorvel: %zu file%s: %zu done, %zu failed, %.1f s\n", jobs.size(),
                  jobs.size() == 1 ? "" : "s", jobs.size() - failed, failed, seconds);
    Print(stderr, summary);
    // Print ignores what fwrite returns, but the stream's error flag stays set, so one check here
    // covers the whole report. A lost report fails the run even when every job succeeded.
    if (std::ferror(stdout)) {
        Print(stderr, "quorvel: cannot write the report to standard output\n");
        return kExitFailed;
    }
    return failed == 0 ? kExitOk : kExitFailed;
}

}  // namespace quorvel::tool
