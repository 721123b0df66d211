// The tool's one client of the contained worker.
#include <algorithm>
#include <string>
#include <vector>

#include "cli/commands.h"

namespace quorvel::tool {

// Turns a file path and the crop options into a detection request, and copies the worker's answer
// into the file's result. A caller builds the request, may add outputs to it, runs it on the
// shared client and then hands over the answer. The path here must be set before the client's
// first use, since it is read only once.
std::string toolWorkerPath;

// Built on the first call; C++ makes that initialisation safe when several threads arrive
// together.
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

// RunReview calls this before it checks answer.ok, so a failed file still keeps its notes and
// whatever was found.
void TakeAnswer(const worker::Answer& answer, FileResult& result) {
    if (answer.haveImage) {
        const Image& image = answer.loaded.image;
        result.haveImage = true;
        result.format = image.format;
        result.width = image.width;
        result.height = image.height;
        // An answer depth of 0 falls back to the image's own: 0 with a 12-bit image gives 12.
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
    // What a library printed while it read or wrote this file ("Unsupported
    // JPEG data precision 12", say) belongs to the file: each distinct line
    // becomes a note of its report, not a bare line on stderr.
    constexpr std::size_t kMaxLibraryNotes = 16;
    std::vector<std::string> lines;
    std::size_t more = 0;
    std::size_t start = 0;
    while (start < answer.diagnostics.size()) {
        std::size_t end = answer.diagnostics.find('\n', start);
        // A last line without a newline runs to the end; start then passes the size and the loop
        // stops.
        if (end == std::string::npos) end = answer.diagnostics.size();
        std::string line = answer.diagnostics.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
        if (line.empty() || std::find(lines.begin(), lines.end(), line) != lines.end()) continue;
        // Lines past the limit are not remembered, so their repeats count again: 20 distinct lines
        // give 16 notes and "4 more lines".
        if (lines.size() == kMaxLibraryNotes) {
            ++more;
            continue;
        }
        lines.push_back(line);
    }
    for (const std::string& line : lines) result.notes.push_back("a library said: " + line);
    if (more > 0) result.notes.push_back("a library said " + std::to_string(more) + " more lines");
}

}  // namespace quorvel::tool
