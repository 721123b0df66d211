// GDCM linked into the worker itself: always ready.
#include "worker/zygote.h"

namespace quorvel::worker {

bool PrepareDicom(bool) { return true; }

}  // namespace quorvel::worker
