// What one child of the worker does with its request: the decoding, the
// detection and the writing, with the limits of each stage applied.
#ifndef QUORVEL_TOOLS_WORKER_WORK_H
#define QUORVEL_TOOLS_WORKER_WORK_H

#include <string>

#include "worker/protocol.h"

namespace quorvel::worker {

// Serves the one request on `socket` (the child's end; the input's bytes and
// the file for its stderr come with the request) and returns the exit status.
int ServeRequest(int socket);

// Runs the detector once over a small image made here, so that what the core
// builds at its first call (its tone curves, the rows its line search reads,
// the choice of vector path) is built in the zygote and every child inherits
// it, rather than each child building it again for its one file.
void PrepareCore();

// Tests only: when set, a child calls it before the work of `operation`
// ("read": decoding, "write": the DICOM writers) with the input's path, so
// that a test build of the worker can make it fail at will.
extern void (*faultHook)(const char* operation, const std::string& path);

// Called in a child that is about to read a DICOM file, so that the zygote
// makes GDCM ready for the children after it; null: nothing to tell.
extern void (*dicomWanted)();

}  // namespace quorvel::worker

#endif
