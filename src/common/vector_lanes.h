// Lanes of doubles and of 32-bit integers, one set of operations per path,
// for a loop whose body is written once over them (a body the compiler does
// not vectorise by itself, with choices by mask): one lane on the
// baseline, four on AVX2, eight on AVX-512. common/foreach_path.h names the
// path's set `Lanes` inside each instance of a body.
//
// Each operation is one instruction, or the short sequence the path has for
// it, and the same for every lane: the arithmetic is IEEE double with no
// multiply-add contraction, the comparisons take the predicate they are
// given, and the floor is exact on every path (AVX2's round-down and
// AVX-512's round-by-scale to minus infinity give the same bits, and the one
// lane the same value, a zero's sign aside), so a body gives the same results
// on every path.
//
// A body that calls these must itself be compiled for the path: it is
// compiled once per path with that path's target attribute (an unattributed
// function may not take the paths' vectors, nor inline their intrinsics).
#ifndef QUORVEL_COMMON_VECTOR_LANES_H
#define QUORVEL_COMMON_VECTOR_LANES_H

#include <cmath>
#include <cstdint>
#include <cstring>

#include "common/vector_path.h"

#if QUORVEL_HAS_AVX2_PATH
#include <immintrin.h>
#else
// The comparison predicates by their x86 names, for the one-lane set.
#define _CMP_EQ_OQ 0x00
#define _CMP_LT_OQ 0x11
#define _CMP_LE_OQ 0x12
#define _CMP_GT_OQ 0x1e
#define _CMP_GE_OQ 0x1d
#define _CMP_NEQ_OQ 0x0c
#endif

namespace quorvel {

// One lane: each operation is the scalar instruction of the same IEEE
// operation, a mask is a bool, and the choices by mask are conditional
// expressions (the minimum and maximum as x86's: the second operand unless the
// first is strictly less, or greater).
struct ScalarLanes {
    static constexpr std::int32_t kLanes = 1;
    using Double = double;
    using Int = std::int32_t;
    using Mask = bool;

    static double Set(double v) noexcept { return v; }
    static double Zero() noexcept { return 0.0; }
    static double Bits(std::int64_t bits) noexcept {
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }
    static double Load(const double* p) noexcept { return *p; }
    static std::int32_t LoadInt(const std::int32_t* p) noexcept { return *p; }
    static void Store(double* p, double v) noexcept { *p = v; }
    static void StoreInt(std::int32_t* p, std::int32_t v) noexcept { *p = v; }

    static double Add(double a, double b) noexcept { return a + b; }
    static double Sub(double a, double b) noexcept { return a - b; }
    static double Mul(double a, double b) noexcept { return a * b; }
    static double Div(double a, double b) noexcept { return a / b; }
    static double Sqrt(double a) noexcept { return std::sqrt(a); }
    static double Min(double a, double b) noexcept { return a < b ? a : b; }
    static double Max(double a, double b) noexcept { return a > b ? a : b; }
    static double And(double a, double b) noexcept { return FromBits(ToBits(a) & ToBits(b)); }
    static double Or(double a, double b) noexcept { return FromBits(ToBits(a) | ToBits(b)); }
    static double Xor(double a, double b) noexcept { return FromBits(ToBits(a) ^ ToBits(b)); }
    // Within the 32-bit range through the integer truncation, without the
    // library call that baseline x86 needs (it has no rounding instruction);
    // the same value as std::floor, but for the sign of a zero.
    static double Floor(double a) noexcept {
        if (!(std::fabs(a) < 2147483648.0)) return std::floor(a);
        const double t = double(std::int32_t(a));
        return t > a ? t - 1.0 : t;
    }
    static double AddWhere(bool m, double a, double b) noexcept { return m ? a + b : a; }
    static double SubWhere(bool m, double a, double b) noexcept { return m ? a - b : a; }

    template <int kPredicate>
    static bool Compare(double a, double b) noexcept {
        static_assert(kPredicate == _CMP_EQ_OQ || kPredicate == _CMP_LT_OQ || kPredicate == _CMP_LE_OQ ||
                          kPredicate == _CMP_GT_OQ || kPredicate == _CMP_GE_OQ || kPredicate == _CMP_NEQ_OQ,
                      "an ordered predicate of the six");
        if constexpr (kPredicate == _CMP_EQ_OQ) return a == b;
        if constexpr (kPredicate == _CMP_LT_OQ) return a < b;
        if constexpr (kPredicate == _CMP_LE_OQ) return a <= b;
        if constexpr (kPredicate == _CMP_GT_OQ) return a > b;
        if constexpr (kPredicate == _CMP_GE_OQ) return a >= b;
        return a < b || a > b;  // not equal, both ordered
    }
    static bool MaskAnd(bool a, bool b) noexcept { return a & b; }
    static bool MaskOr(bool a, bool b) noexcept { return a | b; }
    static double Blend(bool m, double off, double on) noexcept { return m ? on : off; }

    static double ToDouble(std::int32_t v) noexcept { return double(v); }
    static std::int32_t Truncate(double v) noexcept { return std::int32_t(v); }

private:
    static std::uint64_t ToBits(double d) noexcept {
        std::uint64_t u;
        std::memcpy(&u, &d, sizeof u);
        return u;
    }
    static double FromBits(std::uint64_t u) noexcept {
        double d;
        std::memcpy(&d, &u, sizeof d);
        return d;
    }
};

#if QUORVEL_HAS_AVX2_PATH

#define QUORVEL_LANE_AVX2 QUORVEL_TARGET_AVX2 static inline __attribute__((always_inline))
#define QUORVEL_LANE_AVX512 QUORVEL_TARGET_AVX512 static inline __attribute__((always_inline))

// Four lanes: doubles in a 256-bit register, their integers in a 128-bit one,
// masks as whole 64-bit lanes of ones.
struct Avx2Lanes {
    static constexpr std::int32_t kLanes = 4;
    using Double = __m256d;
    using Int = __m128i;
    using Mask = __m256d;

    QUORVEL_LANE_AVX2 Double Set(double v) noexcept { return _mm256_set1_pd(v); }
    QUORVEL_LANE_AVX2 Double Zero() noexcept { return _mm256_setzero_pd(); }
    QUORVEL_LANE_AVX2 Double Bits(std::int64_t bits) noexcept { return _mm256_castsi256_pd(_mm256_set1_epi64x(bits)); }
    QUORVEL_LANE_AVX2 Double Load(const double* p) noexcept { return _mm256_loadu_pd(p); }
    QUORVEL_LANE_AVX2 Int LoadInt(const std::int32_t* p) noexcept {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    }
    QUORVEL_LANE_AVX2 void Store(double* p, Double v) noexcept { _mm256_storeu_pd(p, v); }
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
    QUORVEL_LANE_AVX2 Double Xor(Double a, Double b) noexcept { return _mm256_xor_pd(a, b); }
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

    QUORVEL_LANE_AVX2 Double ToDouble(Int v) noexcept { return _mm256_cvtepi32_pd(v); }
    QUORVEL_LANE_AVX2 Int Truncate(Double v) noexcept { return _mm256_cvttpd_epi32(v); }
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

    QUORVEL_LANE_AVX512 Double Set(double v) noexcept { return _mm512_set1_pd(v); }
    QUORVEL_LANE_AVX512 Double Zero() noexcept { return _mm512_setzero_pd(); }
    QUORVEL_LANE_AVX512 Double Bits(std::int64_t bits) noexcept { return _mm512_castsi512_pd(_mm512_set1_epi64(bits)); }
    QUORVEL_LANE_AVX512 Double Load(const double* p) noexcept { return _mm512_loadu_pd(p); }
    QUORVEL_LANE_AVX512 Int LoadInt(const std::int32_t* p) noexcept {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    }
    QUORVEL_LANE_AVX512 void Store(double* p, Double v) noexcept { _mm512_storeu_pd(p, v); }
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
    QUORVEL_LANE_AVX512 Double Xor(Double a, Double b) noexcept { return _mm512_xor_pd(a, b); }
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

    QUORVEL_LANE_AVX512 Double ToDouble(Int v) noexcept { return _mm512_cvtepi32_pd(v); }
    QUORVEL_LANE_AVX512 Int Truncate(Double v) noexcept { return _mm512_cvttpd_epi32(v); }
};

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#undef QUORVEL_LANE_AVX2
#undef QUORVEL_LANE_AVX512

#endif  // QUORVEL_HAS_AVX2_PATH

}  // namespace quorvel

#endif
