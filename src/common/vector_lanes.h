// Lanes of doubles and of 32-bit integers, one set of operations per wide
// path, for a loop whose body is written once over them (a body the compiler
// does not vectorise by itself, with gathers and choices by mask).
//
// Each operation is one instruction, or the short sequence the path has for
// it, and the same for every lane: the arithmetic is IEEE double with no
// multiply-add contraction, the comparisons take the predicate they are
// given, and the floor is exact on both paths (AVX2's round-down and
// AVX-512's round-by-scale to minus infinity give the same bits), so a body
// gives the same bits on both paths and the same as its scalar form.
//
// A body that calls these must itself be compiled for the path: it is
// compiled once per path with that path's target attribute (an unattributed
// function may not take the paths' vectors, nor inline their intrinsics).
#ifndef QUORVEL_COMMON_VECTOR_LANES_H
#define QUORVEL_COMMON_VECTOR_LANES_H

#include <cstdint>

#include "common/vector_path.h"

#if QUORVEL_HAS_AVX2_PATH
#include <immintrin.h>

namespace quorvel {

#define QUORVEL_LANE_AVX2 QUORVEL_TARGET_AVX2 static inline __attribute__((always_inline))
#define QUORVEL_LANE_AVX512 QUORVEL_TARGET_AVX512 static inline __attribute__((always_inline))

// Four lanes: doubles in a 256-bit register, their integers in a 128-bit one,
// masks as whole 64-bit lanes of ones.
struct Avx2Lanes {
    static constexpr std::int32_t kLanes = 4;
    using Double = __m256d;
    using Int = __m128i;
    using Mask = __m256d;
    // Small whole numbers written out from a choice by mask: here held as
    // doubles, so that the 64-bit masks choose them, and narrowed to 32 bits
    // when stored.
    using Code = __m256d;

    QUORVEL_LANE_AVX2 Double Set(double v) noexcept { return _mm256_set1_pd(v); }
    QUORVEL_LANE_AVX2 Double Zero() noexcept { return _mm256_setzero_pd(); }
    QUORVEL_LANE_AVX2 Double Bits(std::int64_t bits) noexcept { return _mm256_castsi256_pd(_mm256_set1_epi64x(bits)); }
    QUORVEL_LANE_AVX2 Int SetInt(std::int32_t v) noexcept { return _mm_set1_epi32(v); }
    QUORVEL_LANE_AVX2 Double Load(const double* p) noexcept { return _mm256_loadu_pd(p); }
    QUORVEL_LANE_AVX2 Int LoadInt(const std::int32_t* p) noexcept {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    }
    QUORVEL_LANE_AVX2 void StoreInt(std::int32_t* p, Int v) noexcept {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
    }

    QUORVEL_LANE_AVX2 Double Add(Double a, Double b) noexcept { return _mm256_add_pd(a, b); }
    QUORVEL_LANE_AVX2 Double Sub(Double a, Double b) noexcept { return _mm256_sub_pd(a, b); }
    QUORVEL_LANE_AVX2 Double Mul(Double a, Double b) noexcept { return _mm256_mul_pd(a, b); }
    QUORVEL_LANE_AVX2 Double Div(Double a, Double b) noexcept { return _mm256_div_pd(a, b); }
    QUORVEL_LANE_AVX2 Double Sqrt(Double a) noexcept { return _mm256_sqrt_pd(a); }
    QUORVEL_LANE_AVX2 Double Min(Double a, Double b) noexcept { return _mm256_min_pd(a, b); }
    QUORVEL_LANE_AVX2 Double Max(Double a, Double b) noexcept { return _mm256_max_pd(a, b); }
    QUORVEL_LANE_AVX2 Double And(Double a, Double b) noexcept { return _mm256_and_pd(a, b); }
    QUORVEL_LANE_AVX2 Double Or(Double a, Double b) noexcept { return _mm256_or_pd(a, b); }
    QUORVEL_LANE_AVX2 Double Floor(Double a) noexcept { return _mm256_floor_pd(a); }
    // a + b where the mask is set, a elsewhere (a + 0 is a itself), and a - b.
    QUORVEL_LANE_AVX2 Double AddWhere(Mask m, Double a, Double b) noexcept {
        return _mm256_add_pd(a, _mm256_and_pd(m, b));
    }
    QUORVEL_LANE_AVX2 Double SubWhere(Mask m, Double a, Double b) noexcept {
        return _mm256_sub_pd(a, _mm256_and_pd(m, b));
    }

    // kPredicate is one of the _CMP_ predicates, ordered or not as written.
    template <int kPredicate>
    QUORVEL_LANE_AVX2 Mask Compare(Double a, Double b) noexcept {
        return _mm256_cmp_pd(a, b, kPredicate);
    }
    QUORVEL_LANE_AVX2 Mask MaskAnd(Mask a, Mask b) noexcept { return _mm256_and_pd(a, b); }
    QUORVEL_LANE_AVX2 Mask MaskOr(Mask a, Mask b) noexcept { return _mm256_or_pd(a, b); }
    // `on` where the mask is set, `off` elsewhere.
    QUORVEL_LANE_AVX2 Double Blend(Mask m, Double off, Double on) noexcept { return _mm256_blendv_pd(off, on, m); }
    QUORVEL_LANE_AVX2 Mask NonZero(Int v) noexcept {
        return _mm256_cmp_pd(_mm256_cvtepi32_pd(v), _mm256_setzero_pd(), _CMP_NEQ_OQ);
    }

    QUORVEL_LANE_AVX2 Double ToDouble(Int v) noexcept { return _mm256_cvtepi32_pd(v); }
    QUORVEL_LANE_AVX2 Int Truncate(Double v) noexcept { return _mm256_cvttpd_epi32(v); }
    QUORVEL_LANE_AVX2 Int AddInt(Int a, Int b) noexcept { return _mm_add_epi32(a, b); }
    // base[index]; the masked forms, with every lane on, have no undefined
    // source operand.
    QUORVEL_LANE_AVX2 Double Gather(const double* base, Int index) noexcept {
        return _mm256_mask_i32gather_pd(_mm256_setzero_pd(), base, index, _mm256_castsi256_pd(_mm256_set1_epi64x(-1)),
                                        8);
    }
    QUORVEL_LANE_AVX2 Int GatherInt(const std::int32_t* base, Int index) noexcept {
        return _mm_mask_i32gather_epi32(_mm_setzero_si128(), base, index, _mm_set1_epi32(-1), 4);
    }

    QUORVEL_LANE_AVX2 Code SetCode(std::int32_t v) noexcept { return _mm256_set1_pd(double(v)); }
    QUORVEL_LANE_AVX2 Code BlendCode(Mask m, Code off, Code on) noexcept { return _mm256_blendv_pd(off, on, m); }
    QUORVEL_LANE_AVX2 void StoreCode(std::int32_t* p, Code v) noexcept {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_cvttpd_epi32(v));
    }
};

// (GCC 12's AVX-512 intrinsics start from an undefined vector, which its
// uninitialised-use warning reports inside the compiler's own header.)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// Eight lanes: doubles in a 512-bit register, their integers in a 256-bit
// one, masks as bits.
struct Avx512Lanes {
    static constexpr std::int32_t kLanes = 8;
    using Double = __m512d;
    using Int = __m256i;
    using Mask = __mmask8;
    using Code = __m256i;

    QUORVEL_LANE_AVX512 Double Set(double v) noexcept { return _mm512_set1_pd(v); }
    QUORVEL_LANE_AVX512 Double Zero() noexcept { return _mm512_setzero_pd(); }
    QUORVEL_LANE_AVX512 Double Bits(std::int64_t bits) noexcept { return _mm512_castsi512_pd(_mm512_set1_epi64(bits)); }
    QUORVEL_LANE_AVX512 Int SetInt(std::int32_t v) noexcept { return _mm256_set1_epi32(v); }
    QUORVEL_LANE_AVX512 Double Load(const double* p) noexcept { return _mm512_loadu_pd(p); }
    QUORVEL_LANE_AVX512 Int LoadInt(const std::int32_t* p) noexcept {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    }
    QUORVEL_LANE_AVX512 void StoreInt(std::int32_t* p, Int v) noexcept {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
    }

    QUORVEL_LANE_AVX512 Double Add(Double a, Double b) noexcept { return _mm512_add_pd(a, b); }
    QUORVEL_LANE_AVX512 Double Sub(Double a, Double b) noexcept { return _mm512_sub_pd(a, b); }
    QUORVEL_LANE_AVX512 Double Mul(Double a, Double b) noexcept { return _mm512_mul_pd(a, b); }
    QUORVEL_LANE_AVX512 Double Div(Double a, Double b) noexcept { return _mm512_div_pd(a, b); }
    QUORVEL_LANE_AVX512 Double Sqrt(Double a) noexcept { return _mm512_sqrt_pd(a); }
    QUORVEL_LANE_AVX512 Double Min(Double a, Double b) noexcept { return _mm512_min_pd(a, b); }
    QUORVEL_LANE_AVX512 Double Max(Double a, Double b) noexcept { return _mm512_max_pd(a, b); }
    QUORVEL_LANE_AVX512 Double And(Double a, Double b) noexcept { return _mm512_and_pd(a, b); }
    QUORVEL_LANE_AVX512 Double Or(Double a, Double b) noexcept { return _mm512_or_pd(a, b); }
    QUORVEL_LANE_AVX512 Double Floor(Double a) noexcept {
        return _mm512_roundscale_pd(a, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    }
    QUORVEL_LANE_AVX512 Double AddWhere(Mask m, Double a, Double b) noexcept { return _mm512_mask_add_pd(a, m, a, b); }
    QUORVEL_LANE_AVX512 Double SubWhere(Mask m, Double a, Double b) noexcept { return _mm512_mask_sub_pd(a, m, a, b); }

    template <int kPredicate>
    QUORVEL_LANE_AVX512 Mask Compare(Double a, Double b) noexcept {
        return _mm512_cmp_pd_mask(a, b, kPredicate);
    }
    QUORVEL_LANE_AVX512 Mask MaskAnd(Mask a, Mask b) noexcept { return Mask(a & b); }
    QUORVEL_LANE_AVX512 Mask MaskOr(Mask a, Mask b) noexcept { return Mask(a | b); }
    QUORVEL_LANE_AVX512 Double Blend(Mask m, Double off, Double on) noexcept {
        return _mm512_mask_blend_pd(m, off, on);
    }
    QUORVEL_LANE_AVX512 Mask NonZero(Int v) noexcept { return _mm256_cmpneq_epi32_mask(v, _mm256_setzero_si256()); }

    QUORVEL_LANE_AVX512 Double ToDouble(Int v) noexcept { return _mm512_cvtepi32_pd(v); }
    QUORVEL_LANE_AVX512 Int Truncate(Double v) noexcept { return _mm512_cvttpd_epi32(v); }
    QUORVEL_LANE_AVX512 Int AddInt(Int a, Int b) noexcept { return _mm256_add_epi32(a, b); }
    QUORVEL_LANE_AVX512 Double Gather(const double* base, Int index) noexcept {
        return _mm512_i32gather_pd(index, base, 8);
    }
    QUORVEL_LANE_AVX512 Int GatherInt(const std::int32_t* base, Int index) noexcept {
        return _mm256_mmask_i32gather_epi32(_mm256_setzero_si256(), 0xFF, index, base, 4);
    }

    QUORVEL_LANE_AVX512 Code SetCode(std::int32_t v) noexcept { return _mm256_set1_epi32(v); }
    QUORVEL_LANE_AVX512 Code BlendCode(Mask m, Code off, Code on) noexcept {
        return _mm256_mask_blend_epi32(m, off, on);
    }
    QUORVEL_LANE_AVX512 void StoreCode(std::int32_t* p, Code v) noexcept {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
    }
};

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#undef QUORVEL_LANE_AVX2
#undef QUORVEL_LANE_AVX512

}  // namespace quorvel

#endif  // QUORVEL_HAS_AVX2_PATH
#endif
