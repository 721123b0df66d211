// quorvel-worker: the contained worker that hosts start (see zygote.cpp).
#include "worker/zygote.h"

int main(int argc, char** argv) { return quorvel::worker::WorkerMain(argc, argv); }
