// The vote: each strong edge pixel adds its magnitude to the one line through
// it across its gradient.
#include "detection/hough.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <type_traits>

#include "common/bands.h"
#include "common/gradient.h"
#include "common/limits.h"
#include "common/numeric.h"
#include "common/vector_lanes.h"
#include "common/vector_path.h"
#include "detection/gradient_field.h"

namespace quorvel {

std::int32_t HoughRadius(std::int32_t cols, std::int32_t rows) noexcept {
    const std::int64_t s = std::int64_t(cols) * cols + std::int64_t(rows) * rows;
    return RoundHalfAway(std::sqrt(double(s)));
}

namespace {

// The rows the candidate search reads: every band row, the strength window
// around any peak in one (peak-5 .. peak+4, clipped, no wrap) and the rows its
// suppression clears (peak-2 .. peak+1 modulo 360, peak+2 as well past 359).
struct ReadRows {
    bool read[kAngleRows] = {};
    ReadRows() noexcept {
        for (const Band& band : kBands) {
            for (const AngleRange& range : band.rows) {
                for (std::int32_t p = range.first; p <= range.last; ++p) {
                    for (std::int32_t a = std::max(0, p - 5); a < std::min(kAngleRows, p + 5); ++a) read[a] = true;
                    const std::int32_t last = p + 2 >= kAngleRows ? p + 2 : p + 1;
                    for (std::int32_t a = p - 2; a <= last; ++a) read[(a + kAngleRows) % kAngleRows] = true;
                }
            }
        }
    }
};

const ReadRows& GetReadRows() noexcept {
    static const ReadRows rows;
    return rows;
}

}  // namespace

bool IsReadRow(std::int32_t angleRow) noexcept {
    return angleRow >= 0 && angleRow < kAngleRows && GetReadRows().read[angleRow];
}

// A read row a holds the votes of angles theta in [a - 0.5, a + 0.5) (row 0
// also [359.5, 360]), whose radians theta * 3.1415926 / 180 lie within
// w = 0.5 degree + 1e-6 of a * pi / 180, the difference between the constant
// and pi included. At the angle phi = a * pi / 180 the distance
// x cos phi - y sin phi of the window's pixels is linear in (x, y), so its
// extremes are at the window's corners; turning the angle by at most w moves a
// pixel's distance by at most its radius times w, less than (R + 1) w; the
// rounding of the distance adds 1/2 and the arithmetic here far less than the
// two extra columns on each side.
HoughLayout HoughLayout::ForImage(std::int32_t cols, std::int32_t rows) noexcept {
    constexpr double kTruePi = 3.141592653589793;
    const std::int32_t radius = HoughRadius(cols, rows);
    HoughLayout layout;
    layout.radius = radius;
    layout.nDist = 2 * radius + 1;
    const std::int32_t m = kMagnitudeMargin;
    const bool anyVote = cols > 2 * m && rows > 2 * m;
    const double xs[2] = {double(m), double(cols - m - 1)};
    const double ys[2] = {double(m), double(rows - m - 1)};
    const double w = 0.5 * kTruePi / 180.0 + 1e-6;
    const double spread = (double(radius) + 1.0) * w;
    for (std::int32_t a = 0; a < kAngleRows; ++a) {
        std::int64_t first = 0, end = 0;
        if (anyVote && IsReadRow(a)) {
            const double phi = double(a) * kTruePi / 180.0;
            const double c = std::cos(phi), s = std::sin(phi);
            double lo = std::numeric_limits<double>::infinity(), hi = -lo;
            for (double x : xs) {
                for (double y : ys) {
                    lo = std::min(lo, x * c - y * s);
                    hi = std::max(hi, x * c - y * s);
                }
            }
            first = std::int64_t(std::floor(lo - spread)) - 2 + radius;
            end = std::int64_t(std::ceil(hi + spread)) + 2 + radius + 1;
            first = std::clamp<std::int64_t>(first, 0, layout.nDist);
            end = std::clamp<std::int64_t>(end, first, layout.nDist);
        }
        layout.first[a] = std::int32_t(first);
        layout.end[a] = std::int32_t(end);
        layout.offset[a] = layout.cells;
        layout.cells += std::uint64_t(end - first);
    }
    return layout;
}

double GradientAngle(double gx, double gy) noexcept {
    // Each case is written as the quotient, the arc tangent, the product with
    // 180, the division by the constant and then the offset, in that order.
    if (gx < 0.0 && gy <= 0.0) return std::atan(gy / gx) * 180.0 / kPi;
    if (gx >= 0.0 && gy < 0.0) return std::atan(gy / (gx + 0.000001)) * 180.0 / kPi + 180.0;
    if (gx > 0.0 && gy >= 0.0) return std::atan(gy / gx) * 180.0 / kPi + 180.0;
    return std::atan(gy / (gx - 0.00001)) * 180.0 / kPi + 360.0;
}

VoteCell VoteCellOf(std::int32_t x, std::int32_t y, double gx, double gy) noexcept {
    const double theta = GradientAngle(gx, gy);
    const double thetaRad = Radians(theta);
    // The distance comes from the unrounded angle, not from its row.
    const std::int32_t rho = RoundHalfAway(double(x) * std::cos(thetaRad) - double(y) * std::sin(thetaRad));
    return {RoundHalfAway(theta) % kAngleRows, rho};
}

// ---- The fast vote cell ------------------------------------------------------
//
// Notation: a voter's case (0 to 3) gives its quotient q = gy / (gx + offset),
// formed by GradientAngle; here it is held as num / den with den > 0 (both
// negated where the denominator is negative), so fl(num / den) is q, bit for
// bit. A = atan(q) exactly, in (-pi/2, pi/2); t = A * 180 / 3.1415926 degrees,
// in (-90.0000015, 90.0000015); the case adds off = 0, 180, 180 or 360.
// u = 2^-53. "tan'(x)" below is tan(x * 3.1415926 / 180).
//
// Angle row. GradientAngle's theta is t + off with rounding errors: the arc
// tangent within one unit in the last place (2u relative; every libm we build
// with is at least that good), the product, the quotient and the addition one
// rounding each; so |theta - (t + off)| < 4u * 90 + u * 360 < 1e-13 degree.
// Its row is RoundHalfAway(theta) mod 360, and for theta >= 0 that is k + off
// where theta lies in [k + off - 0.5, k + off + 0.5).
//   If q >= tan'(b + 0.5 + 1e-7) then t >= b + 0.5 + 1e-7 and theta >= b + 0.5
//   + off; if q < tan'(b + 0.5 - 1e-7) then theta < b + 0.5 + off (the tangent
//   increases).
// The tests are made without forming q: num >= F den and num < G den, the
// products rounded, with F = tan'(b + 0.5 + 2e-7) and G = tan'(b + 0.5 - 2e-7)
// computed once with std::tan. F and tan'(b + 0.5 + 1e-7) differ by at least
// 1e-7 * (pi / 180) (1 + F^2) > 1.7e-9 (1 + F^2), while the rounding of the
// product, of q and std::tan's own error (a few units in the last place) add
// up to less than 10u |F| <= 5u (1 + F^2), and the three roundings of tan's
// argument (under 1e-15 radian) move F by less than 1e-15 (1 + F^2): so
// num >= F den makes q at least
// tan'(b + 0.5 + 1e-7), and the same at the other end. A row k is taken only
// when the quotient lies above the bound of k - 0.5 and below that of k + 0.5;
// a quotient within 2e-7 degree of a half degree falls through to VoteCellOf.
// Which k to test comes from a rough arc sine (hough_paths.h); a wrong guess only
// fails the test. The voters whose row surely lies in a long run of rows that
// nothing reads are set aside before any of this, by whole-number products
// (SurelyUnread).
//
// Distance. VoteCellOf forms theta_r = theta * 3.1415926 / 180, which is
// A + off * 3.1415926 / 180 within (2 pi) 3u + (pi / 2) 4u + 90 u (pi / 180)
// < 4e-15, and cos and sin of it within one unit in the last place (2u): so
// its cos and sin lie within 5e-15 of cos and sin of A + j (pi - d), where
// j = off / 180 and d = pi - 3.1415926 = 5.358979e-8. Here
// c = den / sqrt(num^2 + den^2) and s = num / sqrt(num^2 + den^2) are cos and
// sin of atan(num / den), which is within u/2 of A (q is num / den rounded,
// and atan has slope at most 1), each formed within 5u relative; they are
// turned by -j d with cos d and sin d:
//   j = 0: (c, s);  j = 1: -(c cos d + s sin d), -(s cos d - c sin d);
//   j = 2: c cos 2d + s sin 2d, s cos 2d - c sin 2d,
// within 12u + 3e-16 of cos and sin of A + j (pi - d). So both cosines and
// both sines differ by less than 7e-15, and x cos - y sin, each formed with
// two products and a difference, differs by at most
// (x + y) 7e-15 + 4u (x + y) < (x + y) 8e-15. The distance is taken only
// where x cos - y sin lies more than (x + y + 1) 1e-11 from a half-integer,
// where RoundHalfAway gives the same integer for both; otherwise VoteCellOf
// decides.
namespace {

constexpr double kRowMargin = 2e-7;           // the bounds' distance from a half degree
constexpr double kUnreadMargin = 0.05;        // degrees kept inside the ends of an unread run
constexpr std::int32_t kUnreadScale = 16384;  // the whole-number tangents' unit
constexpr double kDistanceMargin = 1e-11;     // per pixel of x + y
constexpr std::int32_t kLowestBound = -91;
constexpr std::int32_t kBoundCount = 182;  // b = -91 .. 90

struct VoteTables {
    double above[kBoundCount];  // Bplus(b) at b - kLowestBound
    double below[kBoundCount];  // Bminus(b)
    // For voters whose gradient components have the same sign (cases 0 and
    // 2) and opposite signs (cases 1 and 3): the whole-number tangents of
    // SurelyUnread.
    std::int32_t unreadLower[2];
    std::int32_t unreadUpper[2];
    // Per case, the turn by -j d: (cos, sin) with which (cos A, sin A) gives
    // cos and sin of A + j (pi - d), j = 0, 1, 1, 2: (1, 0), (-cos d, -sin d)
    // twice, (cos 2d, sin 2d).
    double turnC[4], turnS[4];
    bool read[kAngleRows];

    VoteTables() noexcept {
        for (std::int32_t a = 0; a < kAngleRows; ++a) {
            read[a] = IsReadRow(a);
        }
        constexpr double kInf = std::numeric_limits<double>::infinity();
        for (std::int32_t i = 0; i < kBoundCount; ++i) {
            const std::int32_t b = i + kLowestBound;
            if (b < -90) {  // t >= -90.5 always, and never t < -90.5
                above[i] = -kInf;
                below[i] = -kInf;
            } else if (b >= 90) {  // t < 90.5 always
                above[i] = kInf;
                below[i] = kInf;
            } else {
                above[i] = std::tan((double(b) + 0.5 + kRowMargin) * kPi / 180.0);
                below[i] = std::tan((double(b) + 0.5 - kRowMargin) * kPi / 180.0);
            }
        }
        constexpr std::int32_t kOffsets[4] = {0, 180, 180, 360};
        // Per family, the magnitudes |k| of the arc tangent's rounded degrees
        // that are unread in both of its cases: [runLow, runHigh].
        std::int32_t runLow[2] = {0, 0}, runHigh[2] = {90, 90};
        for (int c = 0; c < 4; ++c) {
            // The case's rows k + off for k in 0..90 (t >= 0) or -90..0 (t < 0);
            // the longest run of rows that nothing reads.
            const bool positive = c == 0 || c == 2;
            const std::int32_t kMin = positive ? 0 : -90, kMax = positive ? 90 : 0;
            std::int32_t bestFrom = 1, bestTo = 0, runFrom = 0;
            bool inRun = false;
            for (std::int32_t k = kMin; k <= kMax + 1; ++k) {
                const bool unread = k <= kMax && !IsReadRow((k + kOffsets[c]) % kAngleRows);
                if (unread && !inRun) {
                    runFrom = k;
                    inRun = true;
                } else if (!unread && inRun) {
                    inRun = false;
                    if (k - 1 - runFrom > bestTo - bestFrom) {
                        bestFrom = runFrom;
                        bestTo = k - 1;
                    }
                }
            }
            const int family = positive ? 0 : 1;
            const std::int32_t low = positive ? bestFrom : -bestTo, high = positive ? bestTo : -bestFrom;
            if (bestFrom > bestTo) {
                runLow[family] = 1;
                runHigh[family] = 0;
            } else {
                runLow[family] = std::max(runLow[family], low);
                runHigh[family] = std::min(runHigh[family], high);
            }
        }
        constexpr double kTruePi = 3.141592653589793;
        auto scaledTangent = [](double degrees) {
            // Above scale * tan whatever the rounding of the two operations.
            return std::int32_t(std::floor(double(kUnreadScale) * std::tan(degrees * kTruePi / 180.0))) + 1;
        };
        for (int family = 0; family < 2; ++family) {
            if (runLow[family] <= runHigh[family]) {
                unreadLower[family] = scaledTangent(double(runLow[family]) - 0.5 + kUnreadMargin);
                unreadUpper[family] = scaledTangent(90.0 - (double(runHigh[family]) + 0.5 - kUnreadMargin));
            } else {
                // Both tests together would need |gy| >= 2 |gx| and |gx| >= 2 |gy|.
                unreadLower[family] = unreadUpper[family] = 2 * kUnreadScale;
            }
        }
        const double d = 3.141592653589793 - kPi;  // exact: the operands are close
        turnC[0] = 1.0;
        turnS[0] = 0.0;
        turnC[1] = turnC[2] = -std::cos(d);
        turnS[1] = turnS[2] = -std::sin(d);
        turnC[3] = std::cos(2.0 * d);
        turnS[3] = std::sin(2.0 * d);
    }
};

const VoteTables& GetVoteTables() noexcept {
    static const VoteTables tables;
    return tables;
}

constexpr double kHalfPi = 1.5707963267948966;

}  // namespace

namespace {

// True only when the voter's row surely lies in a run of rows that nothing
// reads, tested without its quotient. Let r = |gy| / |gx| and t the arc
// tangent of the voter's quotient in degrees: the quotient's magnitude is
// |gy| / (|gx| + e) with e = 0, 0.000001 or 0.00001 by its case, so for
// |gx| >= 1 its arc tangent lies within 1e-5 / 2 radian (under 3e-4 degree)
// below that of r, never above, and 3.1415926 in place of pi moves t by under
// 2e-6 degree. With S = kUnreadScale and L, U the family's scaled tangents
// (each above S tan of its angle), |gy| S >= |gx| L makes r >= tan(low - 0.5 +
// 0.05 degree) and |gx| S >= |gy| U makes r <= tan(high + 0.5 - 0.05 degree),
// so |t| lies strictly inside (low - 0.5, high + 0.5) and the voter's row,
// k + off with |k| from low to high, is one that nothing reads in either case
// of the family (gx or gy of 0 fails one of the tests, as L and U are at
// least 1). P holds the products: 32 bits for 16-bit gradients, 64 otherwise.
template <typename P>
inline bool SurelyUnread(const VoteTables& tables, std::int32_t gx, std::int32_t gy) noexcept {
    const P ax = P(gx < 0 ? -gx : gx), ay = P(gy < 0 ? -gy : gy);
    const int family = int((gx ^ gy) < 0);
    const P lower = family ? tables.unreadLower[1] : tables.unreadLower[0];
    const P upper = family ? tables.unreadUpper[1] : tables.unreadUpper[0];
    return (ay * kUnreadScale >= ax * lower) & (ax * kUnreadScale >= ay * upper);
}

// The voters of a stretch whose rows may be read, and their cells: the row
// guessed from a rough arc sine and the distance found for the whole batch at
// once without branches (one lane at a time on the baseline, four on the AVX2
// path, eight on the AVX-512 path, each lane the same operations), then the
// guess tested against the row bounds one reader at a time.
// A distance too near a half-integer is left to VoteCellOf, marked with this
// value, which no distance takes (every distance is at most R < 2^30).
constexpr std::int32_t kExactDistance = std::numeric_limits<std::int32_t>::min();

// Room for two stretches' readers (a batch is emptied once it holds one
// stretch's worth), and the padding of the last lanes.
constexpr std::int32_t kBatchRoom = 2 * kMagnitudeChunk + 8;

struct ReaderBatch {
    std::int32_t count = 0;
    std::int32_t x[kBatchRoom];
    std::int32_t gx[kBatchRoom], gy[kBatchRoom];
    double weight[kBatchRoom];
    // Results: the quotient gy / (gx + offset) of the voter's case as num / den
    // with den > 0 (both negated where the case's denominator is negative,
    // which changes no quotient); the guess k (-90 .. 90) of its arc tangent
    // in degrees, rounded; its row; the distance or kExactDistance.
    double num[kBatchRoom], den[kBatchRoom];
    std::int32_t guess[kBatchRoom], row[kBatchRoom], rho[kBatchRoom];
};

// Readers from count up to a multiple of `lanes` made harmless (case 0, a
// quotient of 0, column 0), so that the lanes take the whole batch; their
// results are never read.
inline std::int32_t PadReaders(ReaderBatch& b, std::int32_t lanes) noexcept {
    const std::int32_t padded = (b.count + lanes - 1) / lanes * lanes;
    for (std::int32_t p = b.count; p < padded; ++p) {
        b.x[p] = 0;
        b.gx[p] = -1;
        b.gy[p] = 0;
    }
    return padded;
}

// The stored cells of a batch's readers, in scan order, and their weights.
struct VoteCells {
    std::int32_t count = 0;
    double* at[kBatchRoom];
    double weight[kBatchRoom];
};

inline void AddVotes(const VoteCells& cells) noexcept {
    for (std::int32_t r = 0; r < cells.count; ++r) *cells.at[r] += cells.weight[r];
}

inline void Prefetch(const double* at) noexcept {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(at, 1);
#else
    (void)at;
#endif
}

// The cell of reader r, row -1 where nothing reads its row.
// The guess's row is taken when the quotient lies between the bounds of
// k - 0.5 and k + 0.5; otherwise VoteCellOf decides the cell.
inline VoteCell ReaderCell(const VoteTables& tables, std::int32_t y, const ReaderBatch& b, std::int32_t r) noexcept {
    const std::int32_t k = b.guess[r];
    const double num = b.num[r], den = b.den[r];
    const bool inRow = (num >= tables.above[k - 1 - kLowestBound] * den) & (num < tables.below[k - kLowestBound] * den);
    if (!inRow) {
        const VoteCell exact = VoteCellOf(b.x[r], y, double(b.gx[r]), double(b.gy[r]));
        return tables.read[exact.angleRow] ? exact : VoteCell{-1, 0};
    }
    if (!tables.read[b.row[r]]) return {-1, 0};
    if (b.rho[r] == kExactDistance) return {b.row[r], VoteCellOf(b.x[r], y, double(b.gx[r]), double(b.gy[r])).rho};
    return {b.row[r], b.rho[r]};
}

// For each byte of eight vote flags (bit j the flag of pixel j): how many
// pixels vote and which, in order.
struct VoterPattern {
    std::int32_t count;
    std::uint8_t at[8];
};
struct VoterPatterns {
    VoterPattern of[256];
    constexpr VoterPatterns() noexcept : of{} {
        for (int mask = 0; mask < 256; ++mask) {
            std::int32_t count = 0;
            for (int j = 0; j < 8; ++j)
                if ((mask >> j) & 1) of[mask].at[count++] = std::uint8_t(j);
            of[mask].count = count;
        }
    }
};
constexpr VoterPatterns kVoterPatterns{};

#define QUORVEL_PATH_BODIES "detection/hough_paths.h"
#include "common/foreach_path.h"

}  // namespace

VoteCell FastVoteCell(std::int32_t x, std::int32_t y, std::int32_t gx, std::int32_t gy) noexcept {
    const VoteTables& tables = GetVoteTables();
    if (SurelyUnread<std::int64_t>(tables, gx, gy)) return {-1, 0};
    ReaderBatch batch;
    batch.count = 1;
    batch.x[0] = x;
    batch.gx[0] = gx;
    batch.gy[0] = gy;
    path_baseline::FindReaderCells(tables, y, batch);
    return ReaderCell(tables, y, batch, 0);
}

double VoteHoughAbove(ImageView image, double squareSumAbove, HoughAccumulator accumulator, bool narrowGradients,
                      VectorPath path) noexcept {
    const std::int32_t m = kMagnitudeMargin;
    if (image.cols <= 2 * m || image.rows <= 2 * m) return 0.0;
    return QUORVEL_ON_PATH(path, Vote)(image, squareSumAbove, accumulator, narrowGradients);
}

double VoteHough(ImageView image, double meanMagnitude, HoughAccumulator accumulator, bool narrowGradients,
                 VectorPath path) noexcept {
    return VoteHoughAbove(image, LargestSquareSumNotAbove(meanMagnitude), accumulator, narrowGradients, path);
}

}  // namespace quorvel
