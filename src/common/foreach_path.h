// Compiles the loop bodies of one stage once per vector path. No include
// guard, on purpose: a stage's source defines QUORVEL_PATH_BODIES as the name
// of its bodies' header and includes this file where the instances belong,
// after everything the bodies use (usually inside its anonymous namespace, so
// that the instances stay its own):
//
//   #define QUORVEL_PATH_BODIES "conditioning/block_mean_paths.h"
//   #include "common/foreach_path.h"
//
// The bodies header is then read three times, each time inside a namespace of
// its own (path_baseline, path_avx2, path_avx512) with QUORVEL_PATH_NAMESPACE
// naming it, `Lanes` naming that path's lane operations
// (common/vector_lanes.h: one lane on the baseline, four doubles on AVX2,
// eight on AVX-512), and every function it defines compiled for the path's
// instruction set. The stage takes an instance with QUORVEL_ON_PATH.
//
// The bodies must include nothing themselves: a header first read inside a
// wide path's region would have its inline functions compiled for that path.
#ifndef QUORVEL_PATH_BODIES
#error "define QUORVEL_PATH_BODIES before including common/foreach_path.h"
#endif

#ifndef QUORVEL_COMMON_VECTOR_LANES_H
#error "include common/vector_lanes.h at the top of the stage's source"
#endif

#define QUORVEL_PATH_NAMESPACE path_baseline
namespace path_baseline {
using Lanes = ::quorvel::ScalarLanes;
}  // namespace path_baseline
#include QUORVEL_PATH_BODIES
#undef QUORVEL_PATH_NAMESPACE

#if QUORVEL_HAS_AVX2_PATH

// The instruction sets of QUORVEL_TARGET_AVX2 and QUORVEL_TARGET_AVX512
// (common/vector_path.h), spelled out: a pragma takes no macro.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
#define QUORVEL_PATH_NAMESPACE path_avx2
namespace path_avx2 {
using Lanes = ::quorvel::Avx2Lanes;
}  // namespace path_avx2
#include QUORVEL_PATH_BODIES
#undef QUORVEL_PATH_NAMESPACE
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,avx512f,avx512bw,avx512vl,avx512dq"))), apply_to = function)
#pragma clang attribute push(__attribute__((min_vector_width(512))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,avx512f,avx512bw,avx512vl,avx512dq,prefer-vector-width=512")
#endif
#define QUORVEL_PATH_NAMESPACE path_avx512
namespace path_avx512 {
using Lanes = ::quorvel::Avx512Lanes;
}  // namespace path_avx512
#include QUORVEL_PATH_BODIES
#undef QUORVEL_PATH_NAMESPACE
#if defined(__clang__)
#pragma clang attribute pop
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif  // QUORVEL_HAS_AVX2_PATH

#undef QUORVEL_PATH_BODIES
