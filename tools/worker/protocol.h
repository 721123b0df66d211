// What a host asks of the contained worker and what it answers: one Request
// and one Answer, each encoded and decoded by the one field list written for
// it in protocol.cpp, so that the two ends cannot disagree on a field.
//
// Both ends are built from the same sources (the worker executable and the
// client in a host are installed together), so integers travel in host order
// and doubles as their bits; a message of another protocol version is refused
// by its magic.
// Nothing here decodes an image: hosts link this file without any decoder.
#ifndef QUORVEL_TOOLS_WORKER_PROTOCOL_H
#define QUORVEL_TOOLS_WORKER_PROTOCOL_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "boundary/internal_api.h"
#include "cli/borders.h"
#include "io/image.h"
#include "io/image_io.h"

namespace quorvel::worker {

using tool::CropRect;
using tool::Format;
using tool::LoadedImage;
using tool::OpenSides;
using tool::Polarity;
using tool::PolarityChoice;
using tool::ReadOptions;

enum class Operation : std::uint8_t {
    // Decode the input; the answer carries the image with its samples.
    Read = 1,
    // Decode the input, choose its polarity, run the detector, settle the
    // borders, apply a hand rectangle, write the outputs asked for; the answer
    // carries the report's fields (the samples only with returnSamples).
    Detect = 2,
    // The DICOM writers for `box` on the input, without a detection.
    WriteDicom = 3,
    // Write `image` (a trusted image the host made, e.g. a phantom) in
    // `imageFormat` to the one output of kind Image.
    WriteImage = 4,
};

enum class OutputKind : std::uint8_t {
    Crop = 1,            // the crop in the input's own format (DICOM: a derived image)
    ShutterState = 2,    // DICOM only: a presentation state with the display shutter
    ShutterInImage = 3,  // DICOM only: a copy with the shutter in its own dataset
    Overlay = 4,         // PNG: the image with the rectangle and (with trace) the candidates
    Preview = 5,         // PNG: the image alone, as the review page shows it
    Image = 6,           // WriteImage: the request's image
};

// "crop", "shutter", "overlay", "preview", "image": the report's names.
const char* OutputKindName(OutputKind kind);

struct OutputRequest {
    OutputKind kind = OutputKind::Crop;
    // Written exactly there (a host commits it later); empty: the bytes come
    // back in the answer.
    std::string path;
    // Previews: the longest side (0: the request's previewSize). A preview is
    // never larger than its image.
    std::int32_t size = 0;
};

// A rectangle set by a person for this input, on an image of this size.
struct HandRect {
    std::int32_t width = 0, height = 0;
    CropRect rect{};
};

struct Request {
    Operation operation = Operation::Detect;

    // The input: a file by its path, or (when `bytes` is set) bytes in memory,
    // which the worker reads as it would read a file of them.
    std::string path;
    std::optional<std::string> bytes;
    ReadOptions read;  // frame, raw size and the pixel and memory limits
    // CPU seconds each stage of the work may take (decoding, detection,
    // writing), and wall-clock seconds for the whole request (0: ten times
    // maxSeconds plus one, for a worker that sleeps or waits on a stalled
    // file system and so uses no CPU).
    unsigned maxSeconds = 60;
    unsigned wallSeconds = 0;

    // Detect: the bit depth to use (0: the file's), the polarity rule, where
    // borders no line settled go, whether the answer carries the trace, and
    // the hand rectangles a corrections file names for this input (all must
    // agree and fit the image, else the file fails).
    int bitDepth = 0;
    PolarityChoice polarity = PolarityChoice::Auto;
    OpenSides openSides = tool::kDefaultOpenSides;
    bool trace = false;
    std::vector<HandRect> hand;
    bool returnSamples = false;  // Detect: the samples too, as the file holds them
    int previewSize = 1024;      // longest side of overlays and previews

    // WriteDicom: the rectangle; both: the Derivation Description of a DICOM
    // crop (empty: the tool's own words for the rectangle).
    CropRect box{};
    std::string derivation;

    // WriteImage: the image and the format to write it in.
    LoadedImage image;
    Format imageFormat = Format::Png;

    std::vector<OutputRequest> outputs;
};

// What part of the work a failure happened in; it names the failure
// ("decoder crashed ...", "DICOM writer timed out ...").
enum class Stage : std::uint8_t { None = 0, Decoder = 1, Detector = 2, ImageWriter = 3, DicomWriter = 4 };

// "decoder", "detector", "image writer", "DICOM writer".
const char* StageName(Stage stage);

enum class Failure : std::uint8_t {
    None = 0,
    Refused = 1,      // the reader's or writer's own reason (a hostile or broken file)
    OutOfMemory = 2,  // an allocation failed under the memory limit
    Crashed = 3,      // the worker ended by a signal
    TimedOut = 4,     // CPU or wall-clock limit
    Worker = 5,       // the worker could not be started, or ended without an answer
};

struct OutputResult {
    OutputKind kind = OutputKind::Crop;
    std::string path;   // as requested
    std::string bytes;  // when no path was given
    // Overlays and previews: their size in pixels.
    std::int32_t width = 0, height = 0;
};

// Seconds spent in the worker on each part of one request.
struct Timing {
    double decode = 0, detect = 0, output = 0;
};

struct Answer {
    bool ok = false;
    Failure failure = Failure::None;
    Stage stage = Stage::None;
    // The file's failure, in the tool's words: the reader's reason, or
    // "decoder crashed (signal 6, SIGABRT)", "decoder exceeded the memory
    // limit of N MiB", "decoder timed out after N s".
    std::string error;
    int signal = 0;  // Crashed: the signal

    // Read and Detect, when the input was decoded: the image as the file
    // holds it (format, size, bit depth, native polarity and its reason, full
    // scale). Its samples only for Read, or with returnSamples.
    bool haveImage = false;
    LoadedImage loaded;

    // Detect, when the detector ran: the bit depth and polarity used, the
    // rectangle to report (the detector's, borders settled, or the hand one),
    // the borders a line settled, each border's rule, and the trace.
    bool haveBox = false;
    std::int32_t bitDepth = 0;
    Polarity polarity = Polarity::Exposure;
    std::string polarityReason;
    CropRect box{};
    BorderFlags found{};
    tool::BorderRules rules{};
    std::optional<PipelineTrace> trace;

    std::vector<OutputResult> outputs;  // in the order requested, when ok
    std::vector<std::string> notes;     // the writers' notes; not failures
    // What the worker's libraries wrote on stderr while they worked on this
    // request (GDCM's and the codecs' messages), for the host to report.
    std::string diagnostics;
    Timing timing;
};

namespace wire {

// The message types on a request's socket.
enum class Message : std::uint8_t {
    Request = 1,   // host to child
    Stage = 2,     // child to host: the stage it starts
    Answer = 3,    // child to host
    Ended = 4,     // zygote to host: how the child ended
    Start = 5,     // host to zygote, on the control socket, with the child's socket
    Progress = 6,  // child to host: an Answer of what is known so far (the image, the detection)
};

// How a child ended, as the zygote saw it.
struct Ended {
    std::int32_t waitStatus = 0;  // as waitpid gives it
    std::uint64_t cpuMicroseconds = 0;
    bool wallClock = false;  // killed at the wall-clock limit
    bool blocked = false;    // killed for using almost no processor time over a blocked interval
};

// The zygote's start message for one request.
struct Start {
    std::uint64_t wallMilliseconds = 0;
    // A child that uses less than a hundredth of this much processor time in
    // this much wall-clock time is blocked (on a FIFO, a stalled file system)
    // and is ended; 0: never.
    std::uint64_t blockedMilliseconds = 0;
};

// Each encodes to a message body and decodes one; decoding is false for a
// body that is not whole or has bytes left over. A request's input bytes are
// not in its body: the client passes them as a memory file beside it, and a
// decoded request with input bytes has them empty.
std::string Encode(const Request& request);
bool Decode(const std::string& body, Request& request);
std::string Encode(const Answer& answer);
bool Decode(const std::string& body, Answer& answer);
std::string Encode(const Ended& ended);
bool Decode(const std::string& body, Ended& ended);
std::string Encode(const Start& start);
bool Decode(const std::string& body, Start& start);

// Sends one message of `type` with `body` and the file descriptors `fds`
// (at most 4) on a SOCK_SEQPACKET socket; a body too large for one packet
// travels in a memory file. Never raises SIGPIPE. False on failure.
bool Send(int socket, Message type, const std::string& body, const std::vector<int>& fds = {});

// In a process that stays single-threaded (the zygote and its children):
// Receive reads every message into one buffer in the program's data, rather
// than into one allocated for each message, whose room the heap would find
// anew each time, and whose writes would land in the zygote's heap.
void UseReceiveStorage();

// Receives one message; fds that came with it are returned close-on-exec
// (the caller owns them). False at end of file, on an error, on a malformed
// message, or when `deadlineMs` (milliseconds of CLOCK_MONOTONIC; 0: none)
// passes first, with *timedOut set then.
bool Receive(int socket, Message& type, std::string& body, std::vector<int>* fds, std::int64_t deadlineMs = 0,
             bool* timedOut = nullptr);

std::int64_t NowMs();

}  // namespace wire

// The worker executable's exit statuses, for a worker that could not run at all.
enum class WorkerExit : int {
    Ok = 0,
    Usage = 2,      // unknown arguments
    NoParent = 3,   // the process that started it is gone
    Protocol = 4,   // a message could not be read or written
    NoRequest = 5,  // the host closed the socket before sending its request
    Exception = 6,  // an exception escaped the work (a bug)
};

}  // namespace quorvel::worker

#endif
