// The continued-fraction convergents of a real number: the fractions h / k
// that come nearer to it than any with a smaller denominator. The tests use
// them as the integer gradients whose direction lies nearest to an angle
// bound, where a fast form of the vote has the least room.
#ifndef QUORVEL_TESTS_SUPPORT_CONVERGENTS_H
#define QUORVEL_TESTS_SUPPORT_CONVERGENTS_H

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace quorvel::test {

// The convergents h / k of `target` (not negative) with h and k at most
// `limit` and k at least 1, in order of growing denominator.
inline std::vector<std::pair<std::int32_t, std::int32_t>> Convergents(double target, std::int32_t limit) {
    std::vector<std::pair<std::int32_t, std::int32_t>> out;
    long long h0 = 1, h1 = 0, k0 = 0, k1 = 1;
    double rest = target;
    for (int i = 0; i < 40; ++i) {
        const long long a = (long long)std::floor(rest);
        const long long h = a * h0 + h1, k = a * k0 + k1;
        if (h > limit || k > limit) break;
        if (k > 0) out.push_back({std::int32_t(h), std::int32_t(k)});
        h1 = h0;
        h0 = h;
        k1 = k0;
        k0 = k;
        const double f = rest - double(a);
        if (f < 1e-18) break;
        rest = 1.0 / f;
    }
    return out;
}

}  // namespace quorvel::test

#endif
