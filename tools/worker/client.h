// The host's side of the contained worker: what the quorvel tool, the Python
// extension and the Orthanc plugin link to decode untrusted files. It links no
// decoder; every file is decoded, detected and written by the worker
// executable `quorvel-worker` (see worker/zygote.cpp for how and why), one
// child process per request, under the request's limits.
//
//   quorvel::worker::Client client;           // finds quorvel-worker itself
//   quorvel::worker::Request request;
//   request.operation = quorvel::worker::Operation::Detect;
//   request.path = "image.dcm";               // or request.bytes = ...;
//   request.outputs.push_back({quorvel::worker::OutputKind::ShutterState, ""});
//   const quorvel::worker::Answer answer = client.Run(request);
//   if (!answer.ok) report(answer.error);     // the tool's words for the failure
//   else use(answer.box, answer.outputs[0].bytes);
//
// Run may be called from any number of threads at once; each call has a
// process of its own, and N calls at once run in N processes. A Client starts
// its worker on the first request (and more zygotes when calls overlap, up to
// one per processor it may run on) and ends them when destroyed; a worker
// killed from outside fails the requests it had and is started again for the
// next.
// A host that forks keeps its worker in the parent; the child starts its own.
#ifndef QUORVEL_TOOLS_WORKER_CLIENT_H
#define QUORVEL_TOOLS_WORKER_CLIENT_H

#include <cstddef>
#include <memory>
#include <string>

#include "worker/protocol.h"

namespace quorvel::worker {

// The name of the worker executable.
constexpr const char* kWorkerName = "quorvel-worker";

// Where a host finds the worker when it names none: beside the executable or
// shared object that holds this code (the quorvel tool, the Python
// extension, the plugin) or in ../libexec/quorvel/ from it, then the same
// for the running executable, then where this build installs it
// (<prefix>/libexec/quorvel/quorvel-worker). Empty when none exists.
std::string DefaultWorkerPath();

// The processors this process may run on (its affinity, as taskset or a
// cgroup's cpuset leave it), else those online: at most this many zygotes,
// and the tool's default -j.
std::size_t AllowedProcessors();

struct ClientOptions {
    // The worker executable; empty: DefaultWorkerPath().
    std::string workerPath;
};

class Client {
public:
    explicit Client(ClientOptions options = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Runs one request in a child of the worker and returns its answer. Never
    // throws: every failure (a hostile file, a crash, a limit, a worker that
    // cannot be started) is an answer with ok false and the reason in
    // `error`. The failure's stage and kind are in `stage` and `failure`.
    Answer Run(const Request& request);

    // Starts the worker now rather than on the first request (a host that
    // wants its first file to cost no more than the others). False, with the
    // reason, when it cannot be started.
    bool Start(std::string* error = nullptr);

    // The worker executable this client runs.
    const std::string& workerPath() const;

    struct State;  // defined in client.cpp

private:
    std::shared_ptr<State> state_;
};

// Shorthands for the operations, on a client of the caller's.
Answer ReadFile(Client& client, const std::string& path, const ReadOptions& read = {}, unsigned maxSeconds = 60);
Answer ReadBytes(Client& client, std::string bytes, const ReadOptions& read = {}, unsigned maxSeconds = 60);

}  // namespace quorvel::worker

#endif
