// Which instruction set the hot loops run with.
//
// The few loops that carry most of a call's time (the conditioning's rows, the
// gradient rows of the mean magnitude and of the vote) are compiled three
// times on x86: for the baseline the build targets (SSE2), for AVX2 and for
// AVX-512, which run them with wider vectors. The code of all three is the
// same source: lanes of integers and correctly rounded square roots, with no
// multiply-add contraction and no reordering of a floating-point sum, so all
// give the same bits; the wider ones are only faster. The path is the widest
// the processor reports, and a caller may name any it runs (the tests run
// each).
#ifndef QUORVEL_COMMON_VECTOR_PATH_H
#define QUORVEL_COMMON_VECTOR_PATH_H

#include <vector>

namespace quorvel {

enum class VectorPath { Baseline, Avx2, Avx512 };

#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
#define QUORVEL_HAS_AVX2_PATH 1
// A function compiled for AVX2 or for AVX-512 (with AVX2); it may only run
// where VectorPathAvailable says so.
#define QUORVEL_TARGET_AVX2 __attribute__((target("avx2")))
#if defined(__clang__)
#define QUORVEL_TARGET_AVX512 __attribute__((target("avx2,avx512f,avx512bw,avx512vl,avx512dq"), min_vector_width(512)))
#else
#define QUORVEL_TARGET_AVX512 __attribute__((target("avx2,avx512f,avx512bw,avx512vl,avx512dq,prefer-vector-width=512")))
#endif
// A loop body written once and inlined into each path's function, so that it
// is compiled for that path's instruction set.
#define QUORVEL_PATH_INLINE inline __attribute__((always_inline))
#else
#define QUORVEL_HAS_AVX2_PATH 0
#define QUORVEL_TARGET_AVX2
#define QUORVEL_TARGET_AVX512
#define QUORVEL_PATH_INLINE inline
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

inline bool Avx2Available() noexcept { return VectorPathAvailable(VectorPath::Avx2); }

// The widest path this processor runs.
inline VectorPath BestVectorPath() noexcept {
    if (VectorPathAvailable(VectorPath::Avx512)) return VectorPath::Avx512;
    if (VectorPathAvailable(VectorPath::Avx2)) return VectorPath::Avx2;
    return VectorPath::Baseline;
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

#endif
