// The tool's one client of the contained worker.
#include "cli/commands.h"

namespace quorvel::tool {

std::string toolWorkerPath;

worker::Client& ToolWorker() {
    static worker::Client client(worker::ClientOptions{toolWorkerPath});
    return client;
}

worker::Request DetectRequest(const std::string& path, const CropOptions& options) {
    worker::Request request;
    request.operation = worker::Operation::Detect;
    request.path = path;
    request.read = options.read;
    request.maxSeconds = options.maxSeconds;
    request.bitDepth = options.bitDepth;
    request.polarity = options.polarity;
    request.openSides = options.openSides;
    request.trace = options.trace;
    request.previewSize = options.previewSize;
    return request;
}

void TakeAnswer(const worker::Answer& answer, FileResult& result) {
    if (answer.haveImage) {
        const Image& image = answer.loaded.image;
        result.haveImage = true;
        result.format = image.format;
        result.width = image.width;
        result.height = image.height;
        result.bitDepth = answer.bitDepth > 0 ? answer.bitDepth : image.bitDepth;
        result.polarity = answer.polarity;
        result.polarityReason = answer.polarityReason;
    }
    if (answer.haveBox) {
        result.haveBox = true;
        result.box = answer.box;
        result.found = answer.found;
        result.rules = answer.rules;
        if (answer.trace) result.trace = answer.trace;
    }
    result.notes.insert(result.notes.end(), answer.notes.begin(), answer.notes.end());
    result.diagnostics += answer.diagnostics;
}

}  // namespace quorvel::tool
