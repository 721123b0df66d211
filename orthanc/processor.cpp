/*
 * Finds the worker executable and sends it one image at a time, turning its answer into the record
 * the plugin reports and the bytes it stores. ProcessImage() fills a request from the settings,
 * runs it on a client shared by the whole process and copies the answer over in steps, so that
 * image facts survive a failure but a box needs success. FindWorker() works apart from that
 * client: it checks places in order and throws SettingsError when none has the worker.
 */
#include "processor.h"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "worker/client.h"

namespace quorvel::orthanc {
namespace {

// One worker for the plugin's threads: a client runs requests from any number
// of threads at once, each in a process of its own.
worker::Client& SharedClient(const Settings& settings) {
    // Concurrent first calls build one client; the settings of the first caller fix its worker
    // path, and those of later calls are not looked at.
    static std::once_flag once;
    static std::unique_ptr<worker::Client> client;
    std::call_once(once, [&] {
        worker::ClientOptions options;
        options.workerPath = settings.workerPath;
        client = std::make_unique<worker::Client>(options);
    });
    return *client;
}

bool Executable(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string FindWorker(const Settings& settings) {
    if (!settings.workerPath.empty()) {
        if (!Executable(settings.workerPath))
            throw SettingsError("Quorvel.WorkerPath: " + settings.workerPath + " is not an executable file");
        return settings.workerPath;
    }
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&FindWorker), &info) != 0 && info.dli_fname != nullptr) {
        std::error_code error;
        const std::filesystem::path self = std::filesystem::canonical(info.dli_fname, error);
        // Four parents lead from the library to the prefix: /usr/share/orthanc/plugins/x.so gives
        // plugins, orthanc, share, then /usr. canonical() comes first so that a symbolic link is
        // resolved before counting, and its error is tested below.
        const std::filesystem::path installed =
            self.parent_path().parent_path().parent_path().parent_path() / "libexec" / "quorvel" / worker::kWorkerName;
        if (!error && Executable(installed)) return installed.string();
    }
    const std::string found = worker::DefaultWorkerPath();
    if (found.empty())
        throw SettingsError(std::string("Quorvel.WorkerPath: no ") + worker::kWorkerName +
                            " found beside the plugin or where the tool installs it; name it here");
    return found;
}

Outcome ProcessImage(const std::string& instance, const std::string& dicom, const Settings& settings) {
    worker::Request request;
    request.operation = worker::Operation::Detect;
    request.bytes = dicom;
    request.read.maxPixels = settings.maxPixels;
    // MiB to bytes: 2048 becomes 2147483648.
    request.read.maxMemory = settings.maxMemoryMiB << 20;
    request.maxSeconds = settings.maxSeconds;
    request.openSides = settings.openSides;
    if (settings.output != OutputKind::None)
        request.outputs.push_back({settings.output == OutputKind::PresentationState
                                       ? worker::OutputKind::ShutterState
                                       : worker::OutputKind::ShutterInImage,
                                   ""});
    const worker::Answer answer = SharedClient(settings).Run(request);

    Outcome outcome;
    tool::FileResult& r = outcome.result;
    r.path = instance;
    r.ok = answer.ok;
    r.error = answer.error;
    r.notes = answer.notes;
    if (answer.haveImage) {
        const tool::Image& image = answer.loaded.image;
        r.haveImage = true;
        r.format = image.format;
        r.width = image.width;
        r.height = image.height;
        // With a box, depth and polarity come from the answer's own fields; without one, from the
        // loaded image.
        r.bitDepth = answer.haveBox ? answer.bitDepth : image.bitDepth;
        r.polarity = answer.haveBox ? answer.polarity : image.nativePolarity;
        r.polarityReason = answer.haveBox ? answer.polarityReason : image.polarityReason;
    }
    if (answer.ok && answer.haveBox) {
        r.haveBox = true;
        r.box = answer.box;
        r.found = answer.found;
        r.rules = answer.rules;
    }
    // At most one output is requested above, so the first is the one.
    if (answer.ok && !answer.outputs.empty()) outcome.output = answer.outputs.front().bytes;
    return outcome;
}

}  // namespace quorvel::orthanc
