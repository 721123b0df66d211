// The worker executable's two halves: the zygote (zygote.cpp) and what makes
// GDCM ready in it (dicom_module.cpp).
#ifndef QUORVEL_TOOLS_WORKER_ZYGOTE_H
#define QUORVEL_TOOLS_WORKER_ZYGOTE_H

#include <sys/types.h>

namespace quorvel::worker {

// Serves the host `host` on the control socket (file descriptor 3) until it
// closes; returns the exit status. With `dicom`, GDCM is made ready before the
// first request rather than when a child first needs it.
int RunZygote(pid_t host, bool dicom = false);

// Whether the DICOM reader and writers are ready (GDCM loaded, its
// dictionary built) in this process; with `load`, makes them so first.
bool PrepareDicom(bool load);

// The worker executable's main: `quorvel-worker --zygote HOSTPID [--dicom]`.
int WorkerMain(int argc, char** argv);

}  // namespace quorvel::worker

#endif
