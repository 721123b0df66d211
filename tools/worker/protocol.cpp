// The request and answer encodings, and the messages that carry them.
#include "worker/protocol.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <type_traits>

namespace quorvel::worker {

// Both shutter kinds share one name, so the name alone does not tell them apart.
const char* OutputKindName(OutputKind kind) {
    switch (kind) {
        case OutputKind::Crop:
            return "crop";
        case OutputKind::ShutterState:
        case OutputKind::ShutterInImage:
            return "shutter";
        case OutputKind::Overlay:
            return "overlay";
        case OutputKind::Preview:
            return "preview";
        case OutputKind::Image:
            return "image";
    }
    // The Reader copies an enumeration's bytes without comparing them to the enumerators, so a
    // decoded kind can match no case.
    return "?";
}

// Stage::None, and a number that matches no stage, are named as the decoder.
const char* StageName(Stage stage) {
    switch (stage) {
        case Stage::None:
        case Stage::Decoder:
            return "decoder";
        case Stage::Detector:
            return "detector";
        case Stage::ImageWriter:
            return "image writer";
        case Stage::DicomWriter:
            return "DICOM writer";
    }
    return "decoder";
}

namespace wire {
namespace {

// --- one field list per structure, for both directions ---
//
// Visit(io, value) names every field of a structure in order; the Writer
// appends each, the Reader fills each. Arithmetic values and enumerations are
// their bytes, strings and vectors are prefixed by their length, an optional
// by a presence byte. The Reader never trusts a length beyond the bytes left.

template <class Io>
void Visit(Io& io, CropRect& r) {
    io(r.left), io(r.top), io(r.right), io(r.bottom);
}
template <class Io>
void Visit(Io& io, BorderFlags& f) {
    io(f.left), io(f.top), io(f.right), io(f.bottom);
}
template <class Io>
void Visit(Io& io, tool::BorderRules& r) {
    io(r.left), io(r.top), io(r.right), io(r.bottom);
}
// The order of the fields is the format: nothing on the wire names or numbers them. A field added,
// removed or moved here changes both directions together, so both ends must be built from the same
// list.
template <class Io>
void Visit(Io& io, ReadOptions& o) {
    io(o.rawWidth), io(o.rawHeight), io(o.frame), io(o.maxPixels), io(o.maxMemory);
}
template <class Io>
void Visit(Io& io, tool::Image& i) {
    io(i.format), io(i.width), io(i.height), io(i.bitDepth), io(i.samples), io(i.nativePolarity), io(i.polarityReason),
        io(i.rowSpacing), io(i.columnSpacing);
}
template <class Io>
void Visit(Io& io, LoadedImage& l) {
    io(l.image), io(l.fullScale);
}
template <class Io>
void Visit(Io& io, HandRect& h) {
    io(h.width), io(h.height), io(h.rect);
}
template <class Io>
void Visit(Io& io, OutputRequest& o) {
    io(o.kind), io(o.path), io(o.size);
}
template <class Io>
void Visit(Io& io, OutputResult& o) {
    io(o.kind), io(o.path), io(o.bytes), io(o.width), io(o.height);
}
template <class Io>
void Visit(Io& io, Timing& t) {
    io(t.decode), io(t.detect), io(t.output);
}
template <class Io>
void Visit(Io& io, BorderCandidate& c) {
    // The list's link is rebuilt by the reader, never sent.
    io(c.angle), io(c.distance), io(c.position);
}
template <class Io>
void Visit(Io& io, SelectionStep& s) {
    io(s.pass), io(s.line), io(s.inImage), io(s.exposed), io(s.regionSize), io(s.outsidePassed), io(s.score),
        io(s.best), io(s.won);
}
// The baseline and `after` entries are sent without a count, so writer and reader must hold the
// same number of them. The steps carry their own length.
template <class Io>
void Visit(Io& io, SelectionTrace& s) {
    for (double& b : s.baseline) io(b);
    for (CropRect& r : s.after) io(r);
    io(s.steps);
}
template <class Io>
void Visit(Io& io, DetectionTrace& d) {
    io(d.completed), io(d.radius), io(d.meanMagnitude), io(d.totalVote), io(d.candidates), io(d.selection);
    // Linked only after the vector has its final size, as the links point into its storage. Three
    // candidates become 0 to 1, 1 to 2, and 2 to null. The links hold only while that storage
    // does, so a copied vector would still point at the old one.
    if constexpr (Io::kReads) {
        for (std::size_t i = 0; i < d.candidates.size(); ++i)
            d.candidates[i].next = i + 1 < d.candidates.size() ? &d.candidates[i + 1] : nullptr;
    }
}
template <class Io>
void Visit(Io& io, PipelineTrace& t) {
    io(t.cols), io(t.rows), io(t.threshold), io(t.detection);
}
template <class Io>
void Visit(Io& io, Request& r) {
    // The input's bytes travel beside the message, in a memory file the child
    // reads as the input; the body says only whether there are any.
    io.Presence(r.bytes);
    io(r.operation), io(r.path), io(r.read), io(r.maxSeconds), io(r.wallSeconds), io(r.bitDepth), io(r.polarity),
        io(r.openSides), io(r.trace), io(r.hand), io(r.returnSamples), io(r.previewSize), io(r.box), io(r.derivation),
        io(r.image), io(r.imageFormat), io(r.outputs);
}
template <class Io>
void Visit(Io& io, Answer& a) {
    io(a.ok), io(a.failure), io(a.stage), io(a.error), io(a.signal), io(a.haveImage), io(a.loaded), io(a.haveBox),
        io(a.bitDepth), io(a.polarity), io(a.polarityReason), io(a.box), io(a.found), io(a.rules), io(a.trace),
        io(a.outputs), io(a.notes), io(a.diagnostics), io(a.timing);
}
template <class Io>
void Visit(Io& io, Ended& e) {
    io(e.waitStatus), io(e.cpuMicroseconds), io(e.wallClock), io(e.blocked);
}
template <class Io>
void Visit(Io& io, Start& s) {
    io(s.wallMilliseconds), io(s.blockedMilliseconds);
}

// Types sent as their raw bytes. bool counts as arithmetic, so the code below tests for it first.
template <class T>
constexpr bool kPlain = std::is_arithmetic_v<T> || std::is_enum_v<T>;

// Appends fields to a string. It takes them by non-const reference only because it shares the
// Visit functions with the Reader.
class Writer {
public:
    static constexpr bool kReads = false;

    template <class T>
    void operator()(T& value) {
        if constexpr (std::is_same_v<T, bool>) {
            out_ += char(value ? 1 : 0);
        } else if constexpr (kPlain<T>) {
            // Written in the machine's own byte order and size, which suits two processes on one
            // host but not a file or a network.
            out_.append(reinterpret_cast<const char*>(&value), sizeof value);
        } else if constexpr (std::is_same_v<T, std::string>) {
            Size(value.size());
            out_ += value;
        } else {
            Visit(*this, value);
        }
    }
    // The prefix counts elements, not bytes: three 4-byte ints take 8 + 12 = 20 bytes.
    template <class T>
    void operator()(std::vector<T>& values) {
        Size(values.size());
        if (values.empty()) return;
        if constexpr (kPlain<T> && !std::is_same_v<T, bool>) {
            out_.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
        } else {
            for (T& v : values) (*this)(v);
        }
    }
    template <class T>
    void operator()(std::optional<T>& value) {
        bool present = value.has_value();
        (*this)(present);
        if (present) (*this)(*value);
    }

    // Writes the flag alone, where the optional overload would write the string after it.
    void Presence(std::optional<std::string>& value) {
        bool present = value.has_value();
        (*this)(present);
    }

    // Moves the result out, so a writer serves for one encoding.
    std::string take() { return std::move(out_); }

private:
    void Size(std::size_t size) {
        // Always 64 bits, whatever size_t is: "abc" takes 8 + 3 = 11 bytes.
        std::uint64_t n = size;
        (*this)(n);
    }
    std::string out_;
};

// Takes fields from `in` in the order they were written. The first read that does not fit clears
// good_, and from then on every read fails, so the field lists need no checks of their own. It
// keeps a reference to the input, which must outlive it.
class Reader {
public:
    static constexpr bool kReads = true;

    explicit Reader(const std::string& in) : in_(in) {}

    template <class T>
    void operator()(T& value) {
        if constexpr (std::is_same_v<T, bool>) {
            // Any byte but 0 is true: a bool is never given another bit pattern.
            std::uint8_t byte = 0;
            // A failed Take leaves the byte at 0, so the value becomes false.
            Take(&byte, 1);
            value = byte != 0;
        } else if constexpr (kPlain<T>) {
            if (!Take(&value, sizeof value)) value = T{};
        } else if constexpr (std::is_same_v<T, std::string>) {
            // Size has already compared the length with the bytes left, so the copy below stays
            // inside the input.
            const std::uint64_t n = Size(1);
            if (good_) {
                value.assign(in_, at_, std::size_t(n));
                at_ += std::size_t(n);
            }
        } else {
            Visit(*this, value);
        }
    }
    template <class T>
    void operator()(std::vector<T>& values) {
        if constexpr (kPlain<T> && !std::is_same_v<T, bool>) {
            // Dividing by the element size bounds the allocation by the input: with 20 bytes left,
            // at most five 4-byte values are accepted, and a count of six fails before the resize.
            const std::uint64_t n = Size(sizeof(T));
            if (!good_) return;
            values.resize(std::size_t(n));
            Take(values.data(), std::size_t(n) * sizeof(T));
        } else {
            // Every element takes at least one byte.
            const std::uint64_t n = Size(1);
            if (!good_) return;
            values.clear();
            values.resize(std::size_t(n));
            for (T& v : values) {
                (*this)(v);
                // Stops at the first element that fails instead of walking the rest of a long
                // list.
                if (!good_) return;
            }
        }
    }
    template <class T>
    void operator()(std::optional<T>& value) {
        bool present = false;
        (*this)(present);
        if (!present) {
            value.reset();
            return;
        }
        value.emplace();
        (*this)(*value);
    }

    // Leaves an empty string in place when the flag is set; the content has to be filled in from
    // elsewhere.
    void Presence(std::optional<std::string>& value) {
        bool present = false;
        (*this)(present);
        if (present)
            value.emplace();
        else
            value.reset();
    }

    // Bytes left over are a failure as much as missing ones, so a body made from a longer field
    // list is refused.
    bool whole() const { return good_ && at_ == in_.size(); }

private:
    bool Take(void* data, std::size_t size) {
        // at_ never passes the end, so the subtraction cannot wrap, whereas at_ + size could. On
        // failure neither the position nor `data` changes.
        if (!good_ || size > in_.size() - at_) {
            good_ = false;
            return false;
        }
        if (size == 0) return true;  // an empty vector's data() may be null
        std::memcpy(data, in_.data() + at_, size);
        at_ += size;
        return true;
    }
    // A length whose elements of `unit` bytes each fit in what is left.
    std::uint64_t Size(std::size_t unit) {
        std::uint64_t n = 0;
        if (!Take(&n, sizeof n)) return 0;
        // Divides rather than multiplies, because a huge count times `unit` could overflow and
        // seem to fit.
        if (n > (in_.size() - at_) / unit) {
            good_ = false;
            return 0;
        }
        return n;
    }

    const std::string& in_;
    std::size_t at_ = 0;
    bool good_ = true;
};

template <class T>
std::string EncodeAny(const T& value) {
    Writer writer;
    writer(const_cast<T&>(value));  // the writer only reads
    return writer.take();
}

template <class T>
bool DecodeAny(const std::string& body, T& value) {
    Reader reader(body);
    // Clears what the caller's value held before. When the result is false the value may be partly
    // filled and should not be used.
    value = T{};
    reader(value);
    return reader.whole();
}

// --- messages ---

constexpr std::uint32_t kMagic = 0x32575651;  // "QVW2"
// A body up to this size travels in the packet itself.
constexpr std::size_t kInlineBody = 48 * 1024;
// Includes the memory file of a large body, so such a message has room for three descriptors of
// the caller's. It also sizes the control buffers of Send and Receive.
constexpr std::size_t kMaxFds = 4;

// Null means that each Receive allocates its own buffer. Once set, all calls in the process share
// the one array, so they must not overlap.
char* receiveStorage = nullptr;  // UseReceiveStorage
// Outside the heap, in pages no allocation shares (UseReceiveStorage).
alignas(4096) char receivePages[kInlineBody];

// Sent as its raw bytes ahead of the body. bodySize is the full length in both forms, and Receive
// checks it against the packet or the memory file.
struct Header {
    std::uint32_t magic;
    Message type;
    std::uint8_t inMemoryFile;  // the body is the first file descriptor's content
    std::uint16_t reserved;
    std::uint64_t bodySize;
};

void CloseAll(std::vector<int>& fds) {
    for (int fd : fds) close(fd);
    fds.clear();
}

// A write may take only part of the data, so it goes on from where the last one stopped. A return
// of 0 counts as failure, which keeps the loop from spinning.
bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= std::size_t(n);
    }
    return true;
}

bool ReadFileBody(int fd, std::uint64_t size, std::string& body) {
    struct stat st {};
    // The announced size must be that of the file itself before it decides how much memory is
    // reserved.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || std::uint64_t(st.st_size) != size) return false;
    body.resize(std::size_t(size));
    std::size_t at = 0;
    while (at < body.size()) {
        // pread names its own offset because a passed descriptor shares its file position with the
        // sender's, which stands at the end after WriteAll. A plain read would find nothing there.
        const ssize_t n = pread(fd, body.data() + at, body.size() - at, off_t(at));
        if (n < 0 && errno == EINTR) continue;
        // Zero here means that the file has become shorter since fstat.
        if (n <= 0) return false;
        at += std::size_t(n);
    }
    return true;
}

}  // namespace

// Each pair fixes a type that may travel as a body. Decode is true only when the fields use up the
// body exactly.
std::string Encode(const Request& request) { return EncodeAny(request); }
bool Decode(const std::string& body, Request& request) { return DecodeAny(body, request); }
std::string Encode(const Answer& answer) { return EncodeAny(answer); }
bool Decode(const std::string& body, Answer& answer) { return DecodeAny(body, answer); }
std::string Encode(const Ended& ended) { return EncodeAny(ended); }
bool Decode(const std::string& body, Ended& ended) { return DecodeAny(body, ended); }
std::string Encode(const Start& start) { return EncodeAny(start); }
bool Decode(const std::string& body, Start& start) { return DecodeAny(body, start); }

// The monotonic clock does not jump when the time of day is set, so a deadline built on it holds.
// 12 s and 345,678,901 ns give 12345.
std::int64_t NowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Sends header, body and descriptors as one message. The socket must keep message boundaries,
// since Receive expects one whole message from each recvmsg. The caller's descriptors stay open
// and remain the caller's to close.
bool Send(int socket, Message type, const std::string& body, const std::vector<int>& fds) {
    Header header{kMagic, type, 0, 0, body.size()};
    std::vector<int> passed;
    int memoryFile = -1;
    // A body of exactly 49,152 bytes still goes in the packet; one byte more goes to a memory
    // file.
    if (body.size() > kInlineBody) {
        memoryFile = memfd_create("quorvel-message", MFD_CLOEXEC);
        if (memoryFile < 0 || !WriteAll(memoryFile, body.data(), body.size())) {
            if (memoryFile >= 0) close(memoryFile);
            return false;
        }
        header.inMemoryFile = 1;
        // Must come before the caller's descriptors: Receive takes the first one as the body.
        passed.push_back(memoryFile);
    }
    passed.insert(passed.end(), fds.begin(), fds.end());
    if (passed.size() > kMaxFds) {
        if (memoryFile >= 0) close(memoryFile);
        return false;
    }
    // With a memory file the second part has length 0, and the packet carries the header alone.
    iovec parts[2] = {{&header, sizeof header},
                      {const_cast<char*>(body.data()), header.inMemoryFile ? 0 : body.size()}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)] = {};
    if (!passed.empty()) {
        message.msg_control = control;
        // Cut to the descriptors really sent, as the buffer has room for kMaxFds.
        message.msg_controllen = CMSG_SPACE(sizeof(int) * passed.size());
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * passed.size());
        std::memcpy(CMSG_DATA(c), passed.data(), sizeof(int) * passed.size());
    }
    ssize_t sent;
    // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE that would end the
    // process.
    do sent = sendmsg(socket, &message, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    // Closing it is right even before the receiver has read the message: the descriptor in transit
    // keeps the file alive.
    if (memoryFile >= 0) close(memoryFile);
    return sent == ssize_t(sizeof header + (header.inMemoryFile ? 0 : body.size()));
}

// Changes every later Receive of this process, and of children forked after it, as they inherit
// the pointer.
void UseReceiveStorage() { receiveStorage = receivePages; }

// Waits for one message and takes it apart. A deadline of 0 or less waits without limit; otherwise
// it is a time on NowMs's clock. False covers a timeout, a closed peer and a malformed message,
// and only `timedOut` sets the first apart. After a failure no received descriptor is left open,
// but `body` may have been changed.
bool Receive(int socket, Message& type, std::string& body, std::vector<int>* fds, std::int64_t deadlineMs,
             bool* timedOut) {
    if (timedOut != nullptr) *timedOut = false;
    for (;;) {
        int wait = -1;
        if (deadlineMs > 0) {
            // Worked out anew on each pass, so that interruptions and short waits do not push the
            // deadline back.
            const std::int64_t left = deadlineMs - NowMs();
            if (left <= 0) {
                if (timedOut != nullptr) *timedOut = true;
                return false;
            }
            // Capped so that a distant deadline fits poll's int. With 2,500 ms left the waits are
            // 1,000, 1,000 and about 500.
            wait = int(std::min<std::int64_t>(left, 1000));
        }
        pollfd p{socket, POLLIN, 0};
        const int r = poll(&p, 1, wait);
        // A hang-up also ends the wait; recvmsg then returns no full header and the message is
        // refused below.
        if (r > 0) break;
        if (r < 0 && errno != EINTR) return false;
    }
    Header header{};
    // Received into storage left uninitialised: a child is a fresh copy of
    // the zygote, where zeroing room for the largest inline body would cost
    // a page fault for each of its pages, twice a request.
    std::unique_ptr<char[]> owned;
    char* inline_body = receiveStorage;
    if (inline_body == nullptr) {
        owned.reset(new char[kInlineBody]);
        inline_body = owned.get();
    }
    iovec parts[2] = {{&header, sizeof header}, {inline_body, kInlineBody}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)] = {};
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got;
    // The flag sets close-on-exec as the descriptors arrive, leaving no moment in which another
    // thread's exec could inherit them.
    do got = recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    while (got < 0 && errno == EINTR);
    // Collected before the message is judged, because the kernel has already installed them in
    // this process and a refused message must still have them closed.
    std::vector<int> received;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // CMSG_LEN(0) is the length of the control header alone. On a 64-bit system two
        // descriptors give 24 - 16 = 8 bytes, hence a count of 2.
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd;
            // Copied byte by byte, so that nothing depends on how the control data is aligned.
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            received.push_back(fd);
        }
    }
    // MSG_TRUNC means that the body was longer than the buffer, MSG_CTRUNC that descriptors were
    // lost; either way the message is incomplete. The length comes first, since a short packet
    // leaves the header partly unset.
    const bool whole =
        got >= ssize_t(sizeof header) && (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) == 0 && header.magic == kMagic;
    if (!whole) {
        CloseAll(received);
        return false;
    }
    // Cannot wrap, because `whole` made sure of a full header.
    const std::size_t inline_size = std::size_t(got) - sizeof header;
    if (header.inMemoryFile) {
        // A body comes either in the file or in the packet; a message that has both is refused.
        if (received.empty() || inline_size != 0 || !ReadFileBody(received.front(), header.bodySize, body)) {
            CloseAll(received);
            return false;
        }
        close(received.front());
        // Removed so that the caller sees only the descriptors given to Send, in the same order.
        received.erase(received.begin());
    } else {
        if (inline_size != header.bodySize) {
            CloseAll(received);
            return false;
        }
        body.assign(inline_body, inline_size);
    }
    type = header.type;
    // The caller now owns these and must close them. One that passes null wants none, so they are
    // closed here rather than leaked.
    if (fds != nullptr)
        *fds = std::move(received);
    else
        CloseAll(received);
    return true;
}

}  // namespace wire
}  // namespace quorvel::worker
