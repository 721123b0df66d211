// One request in one child: read it, do it stage by stage under that stage's
// limits, answer, and end. Nothing of it outlives the child.
#include "worker/work.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

#include "boundary/internal_api.h"
#include "cli/corrections.h"
#include "cli/overlay.h"
#include "io/codecs.h"
#include "io/dicom_io.h"
#include "io/image_io.h"
#include "quorvel.h"
#include "worker/zygote.h"

namespace quorvel::worker {

void (*faultHook)(const char*, const std::string&) = nullptr;
void (*dicomWanted)() = nullptr;

namespace {

using tool::InputError;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kLimitAddressSpace = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kLimitAddressSpace = false;
#else
constexpr bool kLimitAddressSpace = true;
#endif
#else
constexpr bool kLimitAddressSpace = true;
#endif

// The stages a request can go through; the CPU time of all of them together
// is bounded by this many times the per-stage limit.
constexpr unsigned kStages = 4;

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::uint64_t MappedBytes() {
    unsigned long pages = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
        std::fclose(statm);
    }
    return std::uint64_t(pages) * std::uint64_t(sysconf(_SC_PAGESIZE));
}

// The stage a child is in: told to the host (which names a failure by it)
// and given limits of its own, as if each stage ran in a process of its own:
// CPU time of maxSeconds from its start, and maxMemory of address space
// beyond what is mapped when it starts.
class Stages {
public:
    Stages(int socket, const Request& request) : socket_(socket), request_(request) {
        rlimit core{0, 0};
        setrlimit(RLIMIT_CORE, &core);
        rlimit cpu{};
        getrlimit(RLIMIT_CPU, &cpu);
        const rlim_t total = rlim_t(request.maxSeconds) * kStages + 1;
        if (cpu.rlim_max == RLIM_INFINITY || total < cpu.rlim_max) cpu.rlim_max = total;
        cpu.rlim_cur = std::min<rlim_t>(cpu.rlim_max, request.maxSeconds);
        setrlimit(RLIMIT_CPU, &cpu);
    }

    void Enter(Stage stage) {
        if (stage != current_) {
            const char byte = char(stage);
            wire::Send(socket_, wire::Message::Stage, std::string(1, byte));
            current_ = stage;
        }
        rlimit cpu{};
        getrlimit(RLIMIT_CPU, &cpu);
        const rlim_t wanted = rlim_t(CpuSeconds()) + request_.maxSeconds;
        cpu.rlim_cur = cpu.rlim_max == RLIM_INFINITY ? wanted : std::min(cpu.rlim_max, wanted);
        setrlimit(RLIMIT_CPU, &cpu);
        if (kLimitAddressSpace) {
            rlimit as{};
            getrlimit(RLIMIT_AS, &as);
            const rlim_t want = rlim_t(MappedBytes() + request_.read.maxMemory);
            as.rlim_cur = as.rlim_max == RLIM_INFINITY ? want : std::min(as.rlim_max, want);
            setrlimit(RLIMIT_AS, &as);
        }
    }

    Stage current() const { return current_; }
    int socket() const { return socket_; }

private:
    int socket_;
    const Request& request_;
    Stage current_ = Stage::None;
};

class Clock {
public:
    double Lap() {
        const auto now = std::chrono::steady_clock::now();
        const double seconds = std::chrono::duration<double>(now - last_).count();
        last_ = now;
        return seconds;
    }

private:
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// Where a writer puts an output: the file the host made for it, or, for an
// output the host wants as bytes, a file in memory read back once the writer
// is done. Either is given to the writer as /proc/self/fd/N, the file itself:
// the host's file is opened here and never created, so that a writer still
// at work after the host removed its temporaries (a run stopped by a signal)
// cannot make the name again.
class Destination {
public:
    explicit Destination(const OutputRequest& output) : output_(output) {
        if (!output.path.empty()) {
            fd_ = open(output.path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
            if (fd_ < 0) throw InputError(std::string("cannot open the output's file: ") + std::strerror(errno));
        } else {
            fd_ = memfd_create("quorvel-output", MFD_CLOEXEC);
            if (fd_ < 0) throw InputError(std::string("cannot make room for an output: ") + std::strerror(errno));
            inMemory_ = true;
        }
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    ~Destination() {
        if (fd_ >= 0) close(fd_);
    }
    Destination(const Destination&) = delete;
    Destination& operator=(const Destination&) = delete;

    const std::string& path() const { return path_; }

    OutputResult Result() const {
        OutputResult result;
        result.kind = output_.kind;
        result.path = output_.path;
        if (inMemory_) {
            const off_t size = lseek(fd_, 0, SEEK_END);
            if (size < 0) throw InputError("cannot read an output back");
            result.bytes.resize(std::size_t(size));
            std::size_t at = 0;
            while (at < result.bytes.size()) {
                const ssize_t n = pread(fd_, result.bytes.data() + at, result.bytes.size() - at, off_t(at));
                if (n <= 0) throw InputError("cannot read an output back");
                at += std::size_t(n);
            }
        }
        return result;
    }

private:
    const OutputRequest& output_;
    std::string path_;
    int fd_ = -1;
    bool inMemory_ = false;
};

bool IsDicomOutput(OutputKind kind) { return kind == OutputKind::ShutterState || kind == OutputKind::ShutterInImage; }

std::string DefaultDerivation(const CropRect& box, bool byHand) {
    return std::string("Cropped by quorvel " QUORVEL_VERSION_STRING " to the exposed field ") +
           (byHand ? "set by hand" : "it detected") + ": columns " + std::to_string(box.left) + " to " +
           std::to_string(box.right - 1) + " and rows " + std::to_string(box.top) + " to " +
           std::to_string(box.bottom - 1) + " (0-based) of the source image";
}

void Fault(const char* operation, const std::string& path) {
    if (faultHook != nullptr) faultHook(operation, path);
}

bool LooksDicom(const std::string& path, const ReadOptions& read) {
    try {
        return tool::SniffFile(path, read) == Format::Dicom;
    } catch (const std::exception&) {
        return false;
    }
}

// GDCM loaded before a stage's limits are set, so that they count what the
// file makes it do, not its libraries; the zygote is told to load it too.
void NeedDicom() {
    if (PrepareDicom(false)) return;
    if (dicomWanted != nullptr) dicomWanted();
    PrepareDicom(true);  // a failure is reported by the first DICOM call
}

// The DICOM writers of `outputs` for the input, in order.
void WriteDicomOutputs(const Request& request, const std::string& input, Format format, const CropRect& box,
                       const std::string& derivation, Stages& stages, Answer& answer,
                       std::vector<OutputResult>& results, const std::vector<std::size_t>& which) {
    if (which.empty()) return;
    if (format != Format::Dicom) throw InputError("a display shutter can be written only for a DICOM image");
    stages.Enter(Stage::DicomWriter);
    Fault("write", request.path);
    const tool::DicomLimits limits = tool::DicomLimitsOf(request.read);
    for (std::size_t i : which) {
        const OutputRequest& output = request.outputs[i];
        Destination destination(output);
        switch (output.kind) {
            case OutputKind::Crop:
                tool::WriteDicomCrop(input, request.read.frame, box, derivation, destination.path(), limits);
                break;
            case OutputKind::ShutterState:
                tool::WriteDicomShutterState(input, box, destination.path(), &answer.notes, limits);
                break;
            case OutputKind::ShutterInImage:
                tool::WriteDicomShutterInImage(input, box, destination.path(), limits);
                break;
            default:
                throw InputError("this output cannot be written for a DICOM writer");
        }
        results[i] = destination.Result();
    }
}

// The decoding stage every operation that needs the image starts with; the
// DICOM module is loaded first where the file looks like DICOM.
void ReadInput(const Request& request, const std::string& input, Stages& stages, Answer& answer, Clock& clock) {
    if (LooksDicom(input, request.read)) NeedDicom();
    stages.Enter(Stage::Decoder);
    Fault("read", request.path);
    answer.loaded = tool::ReadImageFile(input, request.read);
    answer.haveImage = true;
    answer.timing.decode = clock.Lap();
}

void Detect(const Request& request, const std::string& input, Stages& stages, Answer& answer) {
    Clock clock;
    ReadInput(request, input, stages, answer, clock);

    stages.Enter(Stage::Detector);
    tool::LoadedImage& loaded = answer.loaded;
    const tool::Image& image = loaded.image;
    answer.bitDepth = request.bitDepth > 0 ? request.bitDepth : image.bitDepth;
    switch (request.polarity) {
        case PolarityChoice::Auto:
            answer.polarity = image.nativePolarity;
            answer.polarityReason = image.polarityReason;
            break;
        case PolarityChoice::Exposure:
        case PolarityChoice::Display:
            answer.polarity = request.polarity == PolarityChoice::Exposure ? Polarity::Exposure : Polarity::Display;
            answer.polarityReason = "--polarity";
            break;
    }
    // A display rendition is inverted within the bit depth; samples above it
    // count as the maximum, so they become 0 rather than wrapping. In place
    // when nothing after the detection wants the samples as read (a crop of
    // a non-DICOM image, the samples returned to the host).
    std::vector<std::uint16_t> inverted;
    if (answer.polarity == Polarity::Display) {
        const std::uint32_t top = tool::FullScaleOf(answer.bitDepth);
        const bool keepRead =
            request.returnSamples || std::any_of(request.outputs.begin(), request.outputs.end(),
                                                 [](const OutputRequest& o) { return o.kind == OutputKind::Crop; });
        std::vector<std::uint16_t>& into = keepRead ? inverted : loaded.image.samples;
        if (keepRead) inverted.resize(image.samples.size());
        for (std::size_t i = 0; i < into.size(); ++i)
            into[i] = std::uint16_t(top - std::min<std::uint32_t>(image.samples[i], top));
    }
    const std::vector<std::uint16_t>& samples = inverted.empty() ? image.samples : inverted;
    PipelineTrace trace;
    const Outcome outcome =
        RunPipeline(samples.data(), image.width, image.height, answer.bitDepth, DefaultStorage(), &trace);
    switch (outcome.status) {
        case Status::Ok:
            break;
        case Status::OutOfStorage:
            throw InputError(
                "the detector could not obtain its working storage (out of memory, or an image so narrow and "
                "long that its line accumulator passes 2^29 cells)");
        case Status::TooLarge:
        case Status::BadArgument:
            throw InputError(std::string("the library refused the image (") + StatusName(outcome.status) + ")");
    }
    const tool::SettledRect settled =
        tool::SettleBorders(outcome.rect, outcome.found, request.openSides, image.width, image.height);
    answer.box = settled.rect;
    answer.found = outcome.found;
    answer.rules = settled.rules;
    answer.haveBox = true;
    if (request.trace) answer.trace = trace;
    bool byHand = false;
    if (!request.hand.empty()) {
        std::vector<tool::Correction> named;
        for (const HandRect& h : request.hand) {
            tool::Correction c;
            c.width = h.width;
            c.height = h.height;
            c.rect = h.rect;
            named.push_back(c);
        }
        if (const std::optional<CropRect> hand = tool::Corrections::Resolve(named, image.width, image.height)) {
            answer.box = *hand;
            answer.rules = {tool::BorderRule::Hand, tool::BorderRule::Hand, tool::BorderRule::Hand,
                            tool::BorderRule::Hand};
            byHand = true;
        }
    }
    const CropRect& crop = answer.box;
    if (crop.right <= crop.left || crop.bottom <= crop.top) {
        const std::string rect = "no usable rectangle (left " + std::to_string(crop.left) + ", right " +
                                 std::to_string(crop.right) + ", top " + std::to_string(crop.top) + ", bottom " +
                                 std::to_string(crop.bottom) + ")";
        if (image.width < kMinUsableSize || image.height < kMinUsableSize)
            throw InputError(rect + ": the detector needs at least " + std::to_string(kMinUsableSize) + " x " +
                             std::to_string(kMinUsableSize) + " pixels");
        // A large enough image whose borders came out crossed: a blade line
        // found beyond the default border of the opposite side, say.
        throw InputError(
            rect + ": the borders cross (" +
            (crop.right <= crop.left
                 ? "left " + std::to_string(crop.left) + " is not before right " + std::to_string(crop.right)
                 : "top " + std::to_string(crop.top) + " is not above bottom " + std::to_string(crop.bottom)) +
            "), so no field lies between them");
    }
    answer.timing.detect = clock.Lap();
    if (!request.outputs.empty()) {
        // Should a writer crash, the host still reports what was read.
        Answer progress;
        progress.haveImage = true;
        progress.loaded.image = {image.format, image.width,          image.height,        image.bitDepth,
                                 {},           image.nativePolarity, image.polarityReason};
        progress.loaded.fullScale = loaded.fullScale;
        progress.bitDepth = answer.bitDepth;
        progress.polarity = answer.polarity;
        progress.polarityReason = answer.polarityReason;
        progress.haveBox = true;
        progress.box = answer.box;
        progress.found = answer.found;
        progress.rules = answer.rules;
        wire::Send(stages.socket(), wire::Message::Progress, wire::Encode(progress));
    }

    // The outputs made from the decoded image first, then the DICOM writers,
    // which read the input again: the samples are let go before they run.
    std::vector<OutputResult> results(request.outputs.size());
    std::vector<std::size_t> dicom;
    for (std::size_t i = 0; i < request.outputs.size(); ++i) {
        const OutputRequest& output = request.outputs[i];
        if (IsDicomOutput(output.kind) || (output.kind == OutputKind::Crop && image.format == Format::Dicom)) {
            dicom.push_back(i);
            continue;
        }
        stages.Enter(Stage::ImageWriter);
        Destination destination(output);
        tool::PreviewSize size{0, 0};
        switch (output.kind) {
            case OutputKind::Crop:
                tool::WriteImageFile(tool::CropImage(loaded, answer.box), image.format, destination.path());
                break;
            case OutputKind::Overlay:
                tool::WriteOverlay(samples, image.width, image.height, answer.box, answer.rules,
                                   request.trace ? &trace : nullptr, request.previewSize, destination.path());
                size = tool::PreviewSizeOf(image.width, image.height, request.previewSize);
                break;
            case OutputKind::Preview: {
                const std::int32_t longest = std::min<std::int32_t>(output.size > 0 ? output.size : request.previewSize,
                                                                    std::max(image.width, image.height));
                tool::WritePreview(samples, image.width, image.height, longest, destination.path());
                size = tool::PreviewSizeOf(image.width, image.height, longest);
                break;
            }
            default:
                throw InputError("this output cannot be written by a detection");
        }
        results[i] = destination.Result();
        results[i].width = size.width;
        results[i].height = size.height;
    }
    const Format format = image.format;
    if (!request.returnSamples) {
        std::vector<std::uint16_t>().swap(loaded.image.samples);
    }
    std::vector<std::uint16_t>().swap(inverted);
    const std::string derivation =
        request.derivation.empty() ? DefaultDerivation(answer.box, byHand) : request.derivation;
    WriteDicomOutputs(request, input, format, answer.box, derivation, stages, answer, results, dicom);
    answer.outputs = std::move(results);
    answer.timing.output = clock.Lap();
}

void Work(const Request& request, const std::string& input, Stages& stages, Answer& answer) {
    switch (request.operation) {
        case Operation::Read: {
            Clock clock;
            ReadInput(request, input, stages, answer, clock);
            return;
        }
        case Operation::Detect:
            Detect(request, input, stages, answer);
            return;
        case Operation::WriteDicom: {
            Clock clock;
            NeedDicom();
            std::vector<OutputResult> results(request.outputs.size());
            std::vector<std::size_t> all(request.outputs.size());
            for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
            const Format format = LooksDicom(input, request.read) ? Format::Dicom : Format::Raw;
            if (format != Format::Dicom) throw InputError("not a DICOM file");
            const std::string derivation =
                request.derivation.empty() ? DefaultDerivation(request.box, false) : request.derivation;
            WriteDicomOutputs(request, input, format, request.box, derivation, stages, answer, results, all);
            answer.outputs = std::move(results);
            answer.timing.output = clock.Lap();
            return;
        }
        case Operation::WriteImage: {
            Clock clock;
            if (request.imageFormat == Format::Dicom) NeedDicom();
            stages.Enter(Stage::ImageWriter);
            if (request.outputs.size() != 1 || request.outputs[0].kind != OutputKind::Image)
                throw InputError("an image is written to exactly one output");
            Destination destination(request.outputs[0]);
            if (request.imageFormat == Format::Dicom) {
                tool::WriteDicomImage(request.image.image, destination.path());
            } else {
                tool::WriteImageFile(request.image, request.imageFormat, destination.path());
            }
            answer.outputs.push_back(destination.Result());
            answer.timing.output = clock.Lap();
            return;
        }
    }
    throw InputError("unknown operation");
}

}  // namespace

namespace {

// The input opened without blocking (a FIFO put in a listed file's place
// would hold the child until its time ran out) and checked to be a regular
// file, as a path to the very file checked, which the readers open again.
std::string OpenInput(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) throw InputError(std::string("cannot open the file: ") + std::strerror(errno));
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        throw InputError("not a regular file (it is a FIFO, a device or a folder now)");
    }
    // Reads of a regular file never block for want of a writer; the readers
    // expect blocking reads.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace

void PrepareCore() {
    // An exposed field in blade shadows, with a ripple for texture, 16 bits
    // deep (both tone curves are built together): big enough that every stage
    // runs, the line search included.
    constexpr std::int32_t kSide = 160;
    std::vector<std::uint16_t> image(std::size_t(kSide) * kSide);
    for (std::int32_t y = 0; y < kSide; ++y)
        for (std::int32_t x = 0; x < kSide; ++x) {
            const bool field = x >= 32 && x < kSide - 32 && y >= 24 && y < kSide - 24;
            image[std::size_t(y) * kSide + std::size_t(x)] =
                std::uint16_t((field ? 30000 : 4000) + (x * 7 + y * 13) % 97 * 20);
        }
    PipelineTrace trace;
    RunPipeline(image.data(), kSide, kSide, 16, DefaultStorage(), &trace);
}

int ServeRequest(int socket) {
    wire::Message type;
    std::string body;
    std::vector<int> fds;
    if (!wire::Receive(socket, type, body, &fds)) return int(WorkerExit::NoRequest);
    Request request;
    if (type != wire::Message::Request || !wire::Decode(body, request) || fds.empty()) return int(WorkerExit::Protocol);
    body = std::string();
    // Whatever a library prints goes to the host's file for this request,
    // never into the answer.
    dup2(fds[0], 1);
    dup2(fds[0], 2);
    close(fds[0]);
    std::string input = request.path;
    if (request.bytes) {
        if (fds.size() < 2) return int(WorkerExit::Protocol);
        input = "/proc/self/fd/" + std::to_string(fds[1]);
    }

    Stages stages(socket, request);
    Answer answer;
    try {
        if (!request.bytes && request.operation != Operation::WriteImage) input = OpenInput(request.path);
        Work(request, input, stages, answer);
    } catch (const std::bad_alloc&) {
        answer.failure = Failure::OutOfMemory;
    } catch (const std::exception& e) {
        answer.failure = Failure::Refused;
        answer.error = e.what();
    }
    if (answer.failure != Failure::None) {
        // What was read is still reported (the size of an image whose
        // detection failed, say); nothing written counts.
        std::vector<std::uint16_t>().swap(answer.loaded.image.samples);
        answer.outputs.clear();
    }
    answer.stage = stages.current();
    answer.ok = answer.failure == Failure::None;
    std::fflush(stdout);
    std::fflush(stderr);
    return wire::Send(socket, wire::Message::Answer, wire::Encode(answer)) ? int(WorkerExit::Ok)
                                                                           : int(WorkerExit::Protocol);
}

}  // namespace quorvel::worker
