// The worker executable's command line. It is started by hosts only; a
// person running it is told so.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "quorvel.h"
#include "worker/protocol.h"
#include "worker/zygote.h"

namespace quorvel::worker {

int WorkerMain(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--version") {
        std::printf("quorvel-worker %s\n", QUORVEL_VERSION_STRING);
        return int(WorkerExit::Ok);
    }
    const bool dicom = argc == 4 && std::string(argv[3]) == "--dicom";
    if ((argc == 3 || dicom) && std::string(argv[1]) == "--zygote") {
        char* end = nullptr;
        const long host = std::strtol(argv[2], &end, 10);
        if (end != argv[2] && *end == '\0' && host > 0) return RunZygote(pid_t(host), dicom);
    }
    std::fprintf(stderr,
                 "quorvel-worker: this program decodes files for the quorvel tool and the quorvel libraries, "
                 "which start it themselves\n");
    return int(WorkerExit::Usage);
}

}  // namespace quorvel::worker
