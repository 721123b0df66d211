// The one door from the project's own programs into the core: the command-line
// tool, the Python package, the archive plugin and the fuzz targets include this
// header and no other core header (a package test keeps it so). Stage tests and
// stage benchmarks may reach the stages' own headers.
//
// What it offers:
// - RunPipeline with its Outcome, Status and StatusName, and PipelineTrace (the
//   detector's trace: candidates, selection steps, radius, mean magnitude);
// - CropRect and BorderFlags;
// - the band table (kBands, BandOf, ScoredBand, kSelectionPasses);
// - the size limits (kMaxElements, kMinUsableSize);
// - DefaultStorage and StorageSource, for callers that count or refuse storage.
//
// Everything else in src/ is the core's own and may change without notice to
// these programs.
#ifndef QUORVEL_BOUNDARY_INTERNAL_API_H
#define QUORVEL_BOUNDARY_INTERNAL_API_H

#include "boundary/pipeline.h"
#include "common/bands.h"
#include "common/geometry.h"
#include "common/limits.h"
#include "common/storage.h"

#endif
