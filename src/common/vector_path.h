// Which instruction set the hot loops run with.
//
// The few loops that carry most of a call's time (the gradient rows of the
// mean magnitude and of the vote) are compiled twice on x86: for the baseline
// the build targets (SSE2) and for AVX2, which runs them with wider vectors.
// The code of both is the same source: lanes of integers and correctly
// rounded square roots, with no multiply-add contraction and no reordering of
// a floating-point sum, so both give the same bits; the wider one is only
// faster. The path is chosen once per call from what the processor reports,
// and a caller may name one (the tests run both).
#ifndef QUORVEL_COMMON_VECTOR_PATH_H
#define QUORVEL_COMMON_VECTOR_PATH_H

namespace quorvel {

enum class VectorPath { Baseline, Avx2 };

#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
#define QUORVEL_HAS_AVX2_PATH 1
// A function compiled for AVX2; it may only run where AVX2Available() is true.
#define QUORVEL_TARGET_AVX2 __attribute__((target("avx2")))
// A loop body written once and inlined into each path's function, so that it
// is compiled for that path's instruction set.
#define QUORVEL_PATH_INLINE inline __attribute__((always_inline))
#else
#define QUORVEL_HAS_AVX2_PATH 0
#define QUORVEL_TARGET_AVX2
#define QUORVEL_PATH_INLINE inline
#endif

// True when the processor and the operating system support AVX2.
// Asked once; the answer is a constant of the process.
inline bool Avx2Available() noexcept {
#if QUORVEL_HAS_AVX2_PATH
    static const bool available = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return available;
#else
    return false;
#endif
}

// The fastest path this processor can run.
inline VectorPath BestVectorPath() noexcept { return Avx2Available() ? VectorPath::Avx2 : VectorPath::Baseline; }

}  // namespace quorvel

#endif
