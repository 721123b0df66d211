// The contained worker: one warm zygote per host, one child per request.
//
// Every untrusted file is decoded in a process of its own, so that a decoder
// that aborts, crashes, runs away with memory or never finishes fails that
// file alone, whatever it does to its process; this holds for faults inside
// the system's decoding libraries, which no check of ours and no sanitizer
// sees. A process start per file costs tens of milliseconds (exec, the loader
// relocating some thirty libraries, GDCM building its dictionary), more than
// most files take to decode, so the processes are not started but forked:
//
//  - A host (the quorvel tool, the Python extension, the Orthanc plugin)
//    links only the client (client.h), which links no decoder. On its first
//    request it starts `quorvel-worker --zygote HOSTPID` with posix_spawn,
//    which is safe from any thread of any host, and keeps a control socket to
//    it. A host never decodes anything itself.
//  - The zygote is single-threaded and stays so: it never starts a thread,
//    never opens an input and never runs a decoder; it loads the libraries,
//    builds what the core builds at its first call (its tone curves and the
//    rows its line search reads, 0.4 to 0.5 ms and 64 written pages that
//    every child of a 14- or 16-bit file would otherwise spend on its own)
//    by running the detector once over a small image it makes itself, waits
//    on its sockets and forks. A fork of a single-threaded process is a
//    whole, consistent copy (no lock held by a thread that is not there), so
//    a child may run any code at once, at the price of copying the page
//    tables (well under a millisecond).
//  - For each request the client makes a socket pair and hands one end to the
//    zygote, which forks a child for it. The child reads its request from
//    that socket, sets its limits (address space, CPU time, no core files)
//    for each stage it enters and tells the host the stage, does the work
//    and answers on the same socket; when it has ended the zygote adds how
//    (exit status or signal, CPU time used). Messages are SOCK_SEQPACKET
//    records, so a child that dies mid-answer cannot leave half a message
//    for the next one to be read as.
//  - A child holds nothing of an earlier file: it is a copy of the zygote,
//    which never saw one. Its stderr is a file of the host's for that
//    request, so what a library prints is the host's to report with the file.
//  - Limits the kernel cannot apply by itself are the zygote's: a child that
//    passes its wall-clock limit (sleeping, or waiting on a stalled file
//    system, uses no CPU) is killed, and so is a child whose host has gone
//    away or given up (its socket closed). When the control socket closes
//    the host is gone: the zygote kills its children and exits. A child dies
//    with the zygote (PR_SET_PDEATHSIG, reliable in a single-threaded parent).
//  - Readiness costs nothing that a host does not need: GDCM is loaded into
//    the zygote only when a child first meets a DICOM file (it tells the
//    zygote so), so `quorvel --version` starts no worker at all and a batch of
//    PNGs never pays for GDCM; the children after the first DICOM one inherit
//    it ready. A zygote a client starts once it has had a DICOM file (another
//    for -j N, or one restarted) loads GDCM as it starts (--dicom).
//  - -j N is N requests at once, N children. A client starts another zygote
//    when every one it has is busy, up to one per processor the host may run
//    on (a zygote forks one child at a time, about a millisecond each once
//    GDCM is loaded). A zygote keeps a few children forked ahead (spares, one
//    more than are at work), each waiting for the socket of a request, so
//    that a request does not wait for the fork itself; a spare is as fresh a
//    copy of the zygote as a child forked for the request. A host ends its
//    zygotes all at once (their sockets closed together, then reaped).
//  - What a child costs the machine, beyond its work, is the kernel's: the
//    fork copies the zygote's page tables (some 175 mappings and, once GDCM
//    is loaded, 900 written 4 KB pages and 4 to 6 MB of huge pages), the
//    child faults in every page it touches, and its exit takes it all down
//    again: 1 to 2 ms of processor time in all, more when the child runs on
//    another processor than its zygote. A host waits for none of the fork
//    and the exit (spares, and the answer before the exit), so at -j 1 they
//    run beside the next file on another processor; at -j N on N processors
//    they share the processors with the files, which bounds the scaling of
//    files of a millisecond or two. So the children are made to cost as
//    little as they can: the zygote runs with LD_BIND_NOW (every symbol bound
//    once in it, not at each child's first call, each binding a page
//    copied); a message is received into storage that is not cleared first;
//    the allocator takes large buffers from a heap it never trims, backed by
//    huge pages where the kernel gives them on request (the client's
//    WorkerTunables), so that a freed buffer's pages serve the next and 2 MB
//    cost one fault; the zygote leaves its children a heap of their own to
//    grow and lays its own on huge pages (LeaveChildrenAHeapOfTheirOwn), so
//    that their buffers are not copied from its pages and a fork copies a
//    few entries for its heap rather than a thousand; and the readers and
//    the detection convert the samples in place rather than into further
//    image-sized buffers.
//
// Why not threads in one worker process, or a pool of long-lived workers:
// a crash or a corrupted heap would end or poison every file in it, and a
// long-lived process carries one file's state (heap layout, codec globals)
// into the next. Why not fork in the host: the hosts are multi-threaded, and
// a child of a multi-threaded process may only call async-signal-safe
// functions until it execs.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory_resource>
#include <string>
#include <vector>

#include "worker/heap_layout.h"
#include "worker/protocol.h"
#include "worker/work.h"
#include "worker/zygote.h"

namespace quorvel::worker {
namespace {

constexpr int kControlFd = 3;
// In a child: its request socket and its end of the zygote's readiness pipe.
constexpr int kChildSocketFd = 3;
constexpr int kChildReadyFd = 4;

struct Child {
    pid_t pid = -1;
    int socket = -1;  // the zygote's copy of the child's end
    std::int64_t deadline = 0;
    bool wallClock = false;
    bool abandoned = false;  // the host closed its end: no one to tell
    // The next look at whether it is blocked, and its processor time at the last.
    std::int64_t interval = 0, nextLook = 0, cpuAtLook = 0;
    bool blocked = false;
};

// A child's processor time so far, in milliseconds; -1 when it cannot be read.
std::int64_t CpuMilliseconds(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    std::FILE* file = std::fopen(path, "r");
    if (file == nullptr) return -1;
    char text[1024];
    const std::size_t n = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    text[n] = '\0';
    // After the command name, in parentheses that may hold anything, come
    // the state (field 3) and on to utime and stime (fields 14 and 15).
    const char* p = std::strrchr(text, ')');
    if (p == nullptr) return -1;
    unsigned long long utime = 0, stime = 0;
    if (std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return -1;
    const long ticks = sysconf(_SC_CLK_TCK);
    return ticks > 0 ? std::int64_t((utime + stime) * 1000 / unsigned(ticks)) : -1;
}

int readyWrite = -1;  // in a child: where it says that it needs GDCM

void TellDicomWanted() {
    if (readyWrite < 0) return;
    const char byte = 'D';
    [[maybe_unused]] const ssize_t n = write(readyWrite, &byte, 1);
    close(readyWrite);
    readyWrite = -1;
}

[[noreturn]] void RunChild(int socket, int ready, bool dicomReady, pid_t zygote) {
    // The zygote installs no handler, so the dispositions are as the host
    // started it with (a SIGXFSZ it ignores stays ignored and a full file
    // becomes a write error); only its blocked SIGCHLD is undone.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != zygote) _exit(int(WorkerExit::NoParent));
    // Only its own socket and the readiness pipe stay open.
    if (dup2(socket, kChildSocketFd) < 0 || dup2(ready, kChildReadyFd) < 0) _exit(int(WorkerExit::Protocol));
    close_range(kChildReadyFd + 1, ~0u, 0);
    readyWrite = dicomReady ? -1 : kChildReadyFd;
    if (dicomReady) close(kChildReadyFd);
    dicomWanted = dicomReady ? nullptr : TellDicomWanted;
    const int status = ServeRequest(kChildSocketFd);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    std::exit(status);  // the sanitizers' checks at exit
#else
    _exit(status);  // nothing of the zygote's to tear down
#endif
}

// A child forked ahead of its request, so that a request does not wait for
// the fork (about a millisecond once GDCM is loaded): a copy of the zygote
// like any other, waiting on its channel for the socket of its request.
struct Spare {
    pid_t pid = -1;
    int channel = -1;  // the zygote's end
    bool dicomReady = false;
};
constexpr std::size_t kMaxSpares = 8;
constexpr int kSpareFds = 100;  // where a spare keeps its two descriptors

[[noreturn]] void RunSpare(int channel, int ready, bool dicomReady, pid_t zygote) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != zygote) _exit(int(WorkerExit::NoParent));
    // Nothing of the zygote's: not the control socket, not another child's.
    const int mine = fcntl(channel, F_DUPFD_CLOEXEC, kSpareFds);
    const int tell = fcntl(ready, F_DUPFD_CLOEXEC, kSpareFds);
    if (mine < 0 || tell < 0) _exit(int(WorkerExit::Protocol));
    close_range(kControlFd, kSpareFds - 1, 0);
    close_range(unsigned(std::max(mine, tell)) + 1, ~0u, 0);
    wire::Message type;
    std::string body;
    std::vector<int> fds;
    if (!wire::Receive(mine, type, body, &fds) || type != wire::Message::Start || fds.size() != 1)
        _exit(int(WorkerExit::Ok));  // not needed after all
    close(mine);
    RunChild(fds[0], tell, dicomReady, zygote);
}

// The zygote's own records (its children, its spares, what it polls) are
// kept in pages of the program's data rather than in the heap, whose pages
// below the top lie on huge pages its children share: a record written there
// after a fork would split one back into 512 small pages for every later
// fork to copy. Records only grow (a vector doubling), so their storage is
// handed out once and never reused; past these pages it comes from the heap.
alignas(4096) char recordPages[std::size_t(256) << 10];
std::pmr::monotonic_buffer_resource records(recordPages, sizeof recordPages);

void KillAll(std::pmr::vector<Child>& children) {
    for (Child& c : children) kill(c.pid, SIGKILL);
    for (Child& c : children) {
        while (waitpid(c.pid, nullptr, 0) < 0 && errno == EINTR) {}
        if (c.socket >= 0) close(c.socket);
    }
    children.clear();
}

}  // namespace

int RunZygote(pid_t host, bool dicom) {
    // Nothing of the host's but the control socket and the standard streams.
    close_range(kControlFd + 1, ~0u, 0);
    if (getppid() != host) return int(WorkerExit::NoParent);
    rlimit core{0, 0};
    setrlimit(RLIMIT_CORE, &core);
    wire::UseReceiveStorage();

    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    sigprocmask(SIG_BLOCK, &child, nullptr);
    const int reaped = signalfd(-1, &child, SFD_CLOEXEC | SFD_NONBLOCK);
    int ready[2];
    if (reaped < 0 || pipe2(ready, O_CLOEXEC | O_NONBLOCK) != 0) return int(WorkerExit::Protocol);
    StartTheHeapOnAHugePage();
    PrepareCore();
    bool dicomReady = PrepareDicom(dicom);
    LeaveChildrenAHeapOfTheirOwn();
    const pid_t self = getpid();

    std::pmr::vector<Child> children(&records);
    std::pmr::vector<Spare> spares(&records);
    std::pmr::vector<pollfd> polled(&records);
    std::int64_t noSparesUntil = 0;
    const auto dropSpare = [&](std::size_t i, bool end) {
        if (end) kill(spares[i].pid, SIGKILL);  // not yet reaped: the pid is still the spare's
        close(spares[i].channel);
        spares.erase(spares.begin() + std::ptrdiff_t(i));
    };
    for (;;) {
        polled.assign({{kControlFd, POLLIN, 0}, {reaped, POLLIN, 0}, {ready[0], POLLIN, 0}});
        std::int64_t wake = 0;
        for (const Child& c : children) {
            polled.push_back({c.abandoned ? -1 : c.socket, 0, 0});  // hang-ups only
            if (!c.wallClock && (wake == 0 || c.deadline < wake)) wake = c.deadline;
            if (!c.wallClock && c.interval > 0 && (wake == 0 || c.nextLook < wake)) wake = c.nextLook;
        }
        int timeout = -1;
        if (wake > 0) timeout = int(std::max<std::int64_t>(0, std::min<std::int64_t>(wake - wire::NowMs(), 60000)));
        // One spare more than the children at work, up to a few: made one at
        // a time between the other work.
        const std::size_t wantedSpares = std::min(kMaxSpares, children.size() + 1);
        const bool makeSpare = spares.size() < wantedSpares && wire::NowMs() >= noSparesUntil;
        if (makeSpare) timeout = 0;
        const int r = poll(polled.data(), polled.size(), timeout);
        if (r < 0 && errno != EINTR) break;

        // Children that ended: tell their hosts how.
        if (polled[1].revents & POLLIN) {
            signalfd_siginfo info;
            while (read(reaped, &info, sizeof info) == ssize_t(sizeof info)) {}
        }
        for (;;) {
            int status = 0;
            rusage usage{};
            const pid_t pid = wait4(-1, &status, WNOHANG, &usage);
            if (pid <= 0) break;
            for (std::size_t i = 0; i < spares.size(); ++i)
                if (spares[i].pid == pid) {
                    dropSpare(i, false);
                    break;
                }
            for (std::size_t i = 0; i < children.size(); ++i) {
                if (children[i].pid != pid) continue;
                wire::Ended ended;
                ended.waitStatus = status;
                ended.cpuMicroseconds = std::uint64_t(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000u +
                                        std::uint64_t(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
                ended.wallClock = children[i].wallClock;
                ended.blocked = children[i].blocked;
                if (!children[i].abandoned) wire::Send(children[i].socket, wire::Message::Ended, wire::Encode(ended));
                close(children[i].socket);
                children.erase(children.begin() + std::ptrdiff_t(i));
                break;
            }
        }

        // Hosts that gave up, and children past their wall-clock limit.
        const std::int64_t now = wire::NowMs();
        for (std::size_t i = 3; i < polled.size(); ++i) {
            if (polled[i].fd < 0 || (polled[i].revents & (POLLHUP | POLLERR)) == 0) continue;
            for (Child& c : children)
                if (c.socket == polled[i].fd && !c.abandoned) {
                    c.abandoned = true;
                    kill(c.pid, SIGKILL);  // not yet reaped: the pid is still the child's
                }
        }
        for (Child& c : children) {
            if (c.wallClock) continue;
            if (c.deadline <= now) {
                c.wallClock = true;
                kill(c.pid, SIGKILL);
            } else if (c.interval > 0 && c.nextLook <= now) {
                // Blocked: less than a hundredth of the interval on the processor.
                const std::int64_t cpu = CpuMilliseconds(c.pid);
                if (cpu >= 0 && cpu - c.cpuAtLook < c.interval / 100) {
                    c.wallClock = c.blocked = true;
                    kill(c.pid, SIGKILL);
                } else {
                    c.cpuAtLook = cpu >= 0 ? cpu : c.cpuAtLook;
                    c.nextLook = now + c.interval;
                }
            }
        }

        if (polled[2].revents & POLLIN) {
            char bytes[64];
            while (read(ready[0], bytes, sizeof bytes) > 0) {}
            if (!dicomReady) {
                dicomReady = PrepareDicom(true);
                LeaveChildrenAHeapOfTheirOwn();
            }
            // Spares made before would load GDCM for themselves.
            for (std::size_t i = spares.size(); i-- > 0;)
                if (spares[i].dicomReady != dicomReady) dropSpare(i, true);
        }

        if (polled[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            wire::Message type;
            std::string body;
            std::vector<int> fds;
            if (!wire::Receive(kControlFd, type, body, &fds)) break;  // the host is gone
            wire::Start start;
            if (type != wire::Message::Start || fds.size() != 1 || !wire::Decode(body, start)) {
                for (int fd : fds) close(fd);
                continue;
            }
            pid_t pid = -1;
            while (pid < 0 && !spares.empty()) {
                const Spare& spare = spares.back();
                if (spare.dicomReady == dicomReady &&
                    wire::Send(spare.channel, wire::Message::Start, std::string(), {fds[0]}))
                    pid = spare.pid;
                dropSpare(spares.size() - 1, pid < 0);
            }
            if (pid < 0) pid = fork();
            if (pid == 0) RunChild(fds[0], ready[1], dicomReady, self);
            if (pid < 0) {
                // The host hears of it as a worker that ended without an answer.
                close(fds[0]);
                continue;
            }
            Child c;
            c.pid = pid;
            c.socket = fds[0];
            c.deadline = wire::NowMs() + std::int64_t(start.wallMilliseconds);
            c.interval = std::int64_t(start.blockedMilliseconds);
            c.nextLook = wire::NowMs() + c.interval;
            children.push_back(c);
        }

        if (makeSpare) {
            int channel[2];
            pid_t pid = -1;
            if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) == 0) {
                pid = fork();
                if (pid == 0) {
                    close(channel[0]);
                    RunSpare(channel[1], ready[1], dicomReady, self);
                }
                close(channel[1]);
                if (pid > 0)
                    spares.push_back({pid, channel[0], dicomReady});
                else
                    close(channel[0]);
            }
            // Out of processes or descriptors: requests fork as they come.
            if (pid < 0) noSparesUntil = wire::NowMs() + 1000;
        }
    }
    while (!spares.empty()) dropSpare(spares.size() - 1, true);
    KillAll(children);
    return int(WorkerExit::Ok);
}

}  // namespace quorvel::worker
