// Which instruction set the hot loops run with, and how one loop body becomes
// one function per instruction set.
//
// The loops that carry most of a call's time are written once each and
// compiled once per path (common/foreach_path.h): for the baseline the build
// targets (SSE2 on x86), for AVX2 and for AVX-512, which run them with wider
// vectors. Every path gives the same bits: lanes of integers, correctly
// rounded square roots, IEEE arithmetic with no multiply-add contraction and
// no reordering of a floating-point sum. The wider ones are only faster.
//
// The pipeline chooses the path once per call (the widest the processor runs,
// unless its caller names one) and passes it down; each stage takes the
// instance of its loop for that path with QUORVEL_ON_PATH. The tests and the
// benchmarks name each path the processor runs.
#ifndef QUORVEL_COMMON_VECTOR_PATH_H
#define QUORVEL_COMMON_VECTOR_PATH_H

#include <vector>

namespace quorvel {

enum class VectorPath { Baseline, Avx2, Avx512 };

#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
#define QUORVEL_HAS_AVX2_PATH 1
// The wide paths' instruction sets, for functions that take their vectors.
#define QUORVEL_AVX2_ISA "avx2"
#define QUORVEL_AVX512_ISA "avx2,avx512f,avx512bw,avx512vl,avx512dq"
#define QUORVEL_TARGET_AVX2 __attribute__((target(QUORVEL_AVX2_ISA)))
#if defined(__clang__)
#define QUORVEL_TARGET_AVX512 __attribute__((target(QUORVEL_AVX512_ISA), min_vector_width(512)))
#else
#define QUORVEL_TARGET_AVX512 __attribute__((target(QUORVEL_AVX512_ISA ",prefer-vector-width=512")))
#endif
#else
#define QUORVEL_HAS_AVX2_PATH 0
#endif

// True when the processor and the operating system support the path. Asked
// once; the answer is a constant of the process.
inline bool VectorPathAvailable(VectorPath path) noexcept {
#if QUORVEL_HAS_AVX2_PATH
    static const bool avx2 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    static const bool avx512 = [] {
        __builtin_cpu_init();
        return avx2 && __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0 &&
               __builtin_cpu_supports("avx512vl") != 0 && __builtin_cpu_supports("avx512dq") != 0;
    }();
    switch (path) {
        case VectorPath::Baseline:
            return true;
        case VectorPath::Avx2:
            return avx2;
        case VectorPath::Avx512:
            return avx512;
    }
    return false;
#else
    return path == VectorPath::Baseline;
#endif
}

// The widest path this processor runs.
inline VectorPath BestVectorPath() noexcept {
    if (VectorPathAvailable(VectorPath::Avx512)) return VectorPath::Avx512;
    if (VectorPathAvailable(VectorPath::Avx2)) return VectorPath::Avx2;
    return VectorPath::Baseline;
}

// `path` where the processor runs it, otherwise the widest narrower one: a
// path that is asked for is never one the processor cannot execute.
inline VectorPath RunnableVectorPath(VectorPath path) noexcept {
    if (path == VectorPath::Avx512 && !VectorPathAvailable(path)) path = VectorPath::Avx2;
    if (path == VectorPath::Avx2 && !VectorPathAvailable(path)) path = VectorPath::Baseline;
    return path;
}

// Every path this processor runs, narrowest first.
inline std::vector<VectorPath> AvailableVectorPaths() {
    std::vector<VectorPath> paths;
    for (const VectorPath p : {VectorPath::Baseline, VectorPath::Avx2, VectorPath::Avx512})
        if (VectorPathAvailable(p)) paths.push_back(p);
    return paths;
}

inline const char* VectorPathName(VectorPath path) noexcept {
    switch (path) {
        case VectorPath::Baseline:
            return "baseline";
        case VectorPath::Avx2:
            return "AVX2";
        case VectorPath::Avx512:
            return "AVX-512";
    }
    return "unknown";
}

}  // namespace quorvel

// The instance for `path` of a function that common/foreach_path.h compiled
// once per path, as a function pointer; `path` must be one the processor runs.
#if QUORVEL_HAS_AVX2_PATH
#define QUORVEL_ON_PATH(path, name)                               \
    ((path) == ::quorvel::VectorPath::Avx512 ? &path_avx512::name \
     : (path) == ::quorvel::VectorPath::Avx2 ? &path_avx2::name   \
                                             : &path_baseline::name)
#else
#define QUORVEL_ON_PATH(path, name) (&path_baseline::name)
#endif

#endif
