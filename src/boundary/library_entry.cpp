// The shared library's own translation unit. AutoCropDect comes from the core
// archive, linked whole; on Windows the module frame lives beside it.
#include "quorvel.h"
