#pragma once

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <type_traits>

/**
 * Distances between two rows of n doubles, as pure functions: no allocation, no state, no check.
 * The callers check the rows first (metrics/Metric.hpp): these kernels assume finite coordinates
 * (hamming: no NaN) and non-zero rows for angular.
 *
 * Every value is defined down to the last bit, so that a distance computed from Python and one
 * computed inside an index are the same number. Sums run in eight lanes: lane j adds the terms of
 * positions j, j + 8, j + 16, ... in order; then t_j = lane_j + lane_(j+4) for j < 4, and the sum is
 * (t_0 + t_1) + (t_2 + t_3). The lanes are pairs of doubles in SIMD registers, so the order is the
 * code's, not the compiler's, on every machine; the build compiles these headers with
 * -ffp-contract=off, so no fused multiply-add changes a rounding. A sum of powers (euclidean,
 * minkowski) that overflows or falls below 2^-900, where underflowing terms would lose digits, is
 * recomputed with every difference divided by the largest one, then scaled back: the result is
 * infinite only where the norm exceeds the largest double.
 */
namespace zelk::metrics {

namespace detail {

/** Two lanes: GCC's and Clang's vector extension, SSE2 on x86-64 and NEON on ARM. */
typedef double Pair __attribute__((vector_size(16)));
typedef long long PairBits __attribute__((vector_size(16)));

inline Pair load(const double* p)
{
    Pair x;
    std::memcpy(&x, p, sizeof x);
    return x;
}

inline double magnitude(double x) { return std::fabs(x); }
inline Pair magnitude(Pair x) { return reinterpret_cast<Pair>(reinterpret_cast<PairBits>(x) & ~(PairBits{1, 1} << 63)); }

inline double larger(double x, double m) { return x > m ? x : m; }
inline Pair larger(Pair x, Pair m)
{
    const PairBits take = reinterpret_cast<PairBits>(x > m);
    return reinterpret_cast<Pair>((reinterpret_cast<PairBits>(x) & take) | (reinterpret_cast<PairBits>(m) & ~take));
}

/** Below this a sum of powers may have lost digits to underflow; it is recomputed scaled. */
constexpr double kSafeLow = 0x1p-900;

/**
 * laneSum, asking beyond(partial) after each block of eight positions whether the sum so far
 * already settles the answer; on yes, returns that partial sum with `stopped` set. Terms are
 * never negative (squares, magnitudes), so every lane only grows and so does their fixed
 * combination: the full sum is at least any partial one. Otherwise the sum is laneSum's, bit for
 * bit: the same operations in the same order.
 */
/** The question of a plain sum: nothing is computed for it at all. */
struct NeverBeyond {
    bool operator()(double) const { return false; }
};

template <class Term, class Beyond>
inline double laneSumUnless(const double* a, const double* b, std::size_t n, Term term, [[maybe_unused]] Beyond beyond, bool& stopped)
{
    Pair l0 = {0.0, 0.0}, l1 = {0.0, 0.0}, l2 = {0.0, 0.0}, l3 = {0.0, 0.0};
    std::size_t i = 0;
    stopped = false;
    for (; i + 8 <= n; i += 8) {
        l0 += term(load(a + i), load(b + i));
        l1 += term(load(a + i + 2), load(b + i + 2));
        l2 += term(load(a + i + 4), load(b + i + 4));
        l3 += term(load(a + i + 6), load(b + i + 6));
        if constexpr (!std::is_same_v<Beyond, NeverBeyond>) {
            if (i + 8 >= n)
                continue;
            const Pair low = l0 + l2;
            const Pair high = l1 + l3;
            const double partial = (low[0] + low[1]) + (high[0] + high[1]);
            if (beyond(partial)) {
                stopped = true;
                return partial;
            }
        }
    }
    const std::size_t rest = n - i;
    if (rest >= 2)
        l0 += term(load(a + i), load(b + i));
    if (rest >= 4)
        l1 += term(load(a + i + 2), load(b + i + 2));
    if (rest >= 6)
        l2 += term(load(a + i + 4), load(b + i + 4));
    if (rest & 1) {
        const Pair last = {term(a[n - 1], b[n - 1]), 0.0};
        switch (rest >> 1) {
        case 0: l0 += last; break;
        case 1: l1 += last; break;
        case 2: l2 += last; break;
        default: l3 += last; break;
        }
    }
    const Pair low = l0 + l2;
    const Pair high = l1 + l3;
    return (low[0] + low[1]) + (high[0] + high[1]);
}

/**
 * The eight-lane sum of term(a_i, b_i), where term is written once for a double and for a Pair of
 * positions (i, i + 1): the same operations, lane by lane.
 */
template <class Term>
inline double laneSum(const double* a, const double* b, std::size_t n, Term term)
{
    bool stopped;
    return laneSumUnless(a, b, n, term, NeverBeyond{}, stopped);
}

/** The largest |term(a_i, b_i)| (0 for empty rows); the order does not change a maximum. */
template <class Term>
inline double laneMax(const double* a, const double* b, std::size_t n, Term term)
{
    Pair l0 = {0.0, 0.0}, l1 = {0.0, 0.0}, l2 = {0.0, 0.0}, l3 = {0.0, 0.0};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        l0 = larger(magnitude(term(load(a + i), load(b + i))), l0);
        l1 = larger(magnitude(term(load(a + i + 2), load(b + i + 2))), l1);
        l2 = larger(magnitude(term(load(a + i + 4), load(b + i + 4))), l2);
        l3 = larger(magnitude(term(load(a + i + 6), load(b + i + 6))), l3);
    }
    for (; i + 2 <= n; i += 2)
        l0 = larger(magnitude(term(load(a + i), load(b + i))), l0);
    const double m = i < n ? magnitude(term(a[i], b[i])) : 0.0;
    const Pair both = larger(larger(l0, l1), larger(l2, l3));
    return larger(larger(both[0], both[1]), m);
}

/** x^p elementwise, for p other than 2. */
inline double power(double x, double p) { return std::pow(x, p); }
inline Pair power(Pair x, double p) { return Pair{std::pow(x[0], p), std::pow(x[1], p)}; }

/** sum |term|^p for p >= 1, with p == 2 as a square. */
template <class Term>
inline double powerSum(const double* a, const double* b, std::size_t n, Term term, double p)
{
    if (p == 2.0)
        return laneSum(a, b, n, [&](auto x, auto y) {
            const auto t = term(x, y);
            return t * t;
        });
    return laneSum(a, b, n, [&](auto x, auto y) { return power(magnitude(term(x, y)), p); });
}

inline double root(double s, double p) { return p == 2.0 ? std::sqrt(s) : std::pow(s, 1.0 / p); }

/** The norm by the scaled formula, for sums outside the safe range: rare, and kept out of line. */
template <class Term>
[[gnu::noinline, gnu::cold]] double scaledNorm(const double* a, const double* b, std::size_t n, Term term, double p)
{
    const double largest = laneMax(a, b, n, term);
    if (largest == 0.0 || !(largest <= DBL_MAX))
        return largest;
    return largest * root(powerSum(a, b, n, [&](auto x, auto y) { return term(x, y) / largest; }, p), p);
}

/**
 * The p-norm of term(a_i, b_i) with the fallback described above. A term that overflows (a
 * difference of two huge coordinates) makes it infinite, rightly: the norm is at least that term.
 */
template <class Term>
inline double pNorm(const double* a, const double* b, std::size_t n, Term term, double p)
{
    const double s = powerSum(a, b, n, term, p);
    if (s >= kSafeLow && s <= DBL_MAX)
        return root(s, p);
    return scaledNorm(a, b, n, term, p);
}

inline double differenceNorm(const double* a, const double* b, std::size_t n, double p)
{
    return pNorm(a, b, n, [](auto x, auto y) { return x - y; }, p);
}

inline double norm(const double* a, std::size_t n)
{
    return pNorm(a, a, n, [](auto x, auto) { return x; }, 2.0);
}

}  // namespace detail

/** sqrt(sum (a_i - b_i)^2). */
inline double euclidean(const double* a, const double* b, std::size_t n) noexcept
{
    auto difference = [](auto x, auto y) { return x - y; };
    const double s = detail::laneSum(a, b, n, [&](auto x, auto y) {
        const auto d = difference(x, y);
        return d * d;
    });
    if (s >= detail::kSafeLow && s <= DBL_MAX)
        return std::sqrt(s);
    return detail::scaledNorm(a, b, n, difference, 2.0);
}

/**
 * euclidean(a, b, n) if that is at most bound, else some value above bound, found from the sum
 * so far where that suffices (rows of more than eight coordinates).
 */
inline double euclideanWithin(const double* a, const double* b, std::size_t n, double bound) noexcept
{
    // Past 1e150 a sum that overflows is recomputed scaled: no partial sum bounds that value.
    if (n <= 8 || !(bound < 1e150))
        return euclidean(a, b, n);
    const double squared = bound * bound;
    bool stopped = false;
    const double s = detail::laneSumUnless(
        a, b, n,
        [](auto x, auto y) {
            const auto d = x - y;
            return d * d;
        },
        [=](double partial) { return partial > squared && std::sqrt(partial) > bound; }, stopped);
    if (stopped)
        return std::sqrt(s);
    if (s >= detail::kSafeLow && s <= DBL_MAX)
        return std::sqrt(s);
    return detail::scaledNorm(a, b, n, [](auto x, auto y) { return x - y; }, 2.0);
}

/** sum |a_i - b_i|. */
inline double manhattan(const double* a, const double* b, std::size_t n) noexcept
{
    return detail::laneSum(a, b, n, [](auto x, auto y) { return detail::magnitude(x - y); });
}

/** manhattan(a, b, n) if that is at most bound, else some value above bound, found early where it can be. */
inline double manhattanWithin(const double* a, const double* b, std::size_t n, double bound) noexcept
{
    if (n <= 8)
        return manhattan(a, b, n);
    bool stopped = false;
    return detail::laneSumUnless(
        a, b, n, [](auto x, auto y) { return detail::magnitude(x - y); },
        [=](double partial) { return partial > bound; }, stopped);
}

/** max |a_i - b_i| (0 for empty rows). */
inline double chebyshev(const double* a, const double* b, std::size_t n) noexcept
{
    return detail::laneMax(a, b, n, [](auto x, auto y) { return x - y; });
}

/** chebyshev(a, b, n) if that is at most bound, else some value above bound, found early where it can be. */
inline double chebyshevWithin(const double* a, const double* b, std::size_t n, double bound) noexcept
{
    // A maximum is exact in any grouping: blocks of 64 give chebyshev's value.
    double largest = 0.0;
    for (std::size_t i = 0; i < n && !(largest > bound); i += 64)
        largest = detail::larger(chebyshev(a + i, b + i, n - i < 64 ? n - i : 64), largest);
    return largest;
}

/**
 * (sum |a_i - b_i|^p)^(1/p) for p >= 1. Exactly manhattan for p = 1, euclidean for p = 2 and
 * chebyshev for p = infinity, whose kernels it runs.
 */
inline double minkowski(const double* a, const double* b, std::size_t n, double p) noexcept
{
    if (p == 1.0)
        return manhattan(a, b, n);
    if (p == 2.0)
        return euclidean(a, b, n);
    if (p == HUGE_VAL)
        return chebyshev(a, b, n);
    return detail::differenceNorm(a, b, n, p);
}

/**
 * The angle between a and b in radians, in [0, pi] by construction: 2 atan2(|u - v|, |u + v|) for
 * the unit vectors u = a / |a| and v = b / |b|, which stays accurate for nearly parallel and
 * nearly opposite rows, where the arc cosine of the cosine loses half the digits.
 * \note Both rows must be non-zero.
 */
inline double angular(const double* a, const double* b, std::size_t n) noexcept
{
    const double na = detail::norm(a, n);
    const double nb = detail::norm(b, n);
    const double minus = detail::laneSum(a, b, n, [=](auto x, auto y) {
        const auto d = x / na - y / nb;
        return d * d;
    });
    const double plus = detail::laneSum(a, b, n, [=](auto x, auto y) {
        const auto s = x / na + y / nb;
        return s * s;
    });
    return 2.0 * std::atan2(std::sqrt(minus), std::sqrt(plus));
}

/** u_i = a_i / |a|, each quotient the one angular computes. \note a must be non-zero. */
inline void unitVector(const double* a, std::size_t n, double* u) noexcept
{
    const double na = detail::norm(a, n);
    for (std::size_t i = 0; i < n; ++i)
        u[i] = a[i] / na;
}

/** angular(a, b, n) from u = unitVector(a) and v = unitVector(b), to the bit: nothing left to divide. */
inline double angularOfUnits(const double* u, const double* v, std::size_t n) noexcept
{
    const double minus = detail::laneSum(u, v, n, [](auto x, auto y) {
        const auto d = x - y;
        return d * d;
    });
    const double plus = detail::laneSum(u, v, n, [](auto x, auto y) {
        const auto s = x + y;
        return s * s;
    });
    return 2.0 * std::atan2(std::sqrt(minus), std::sqrt(plus));
}

/** The number of positions where a_i != b_i (-0.0 and 0.0 are equal). */
inline double hamming(const double* a, const double* b, std::size_t n) noexcept
{
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i)
        count += a[i] != b[i];
    return static_cast<double>(count);
}

/** hamming(a, b, n) if that is at most bound, else a count above bound, stopping once it is one. */
inline double hammingWithin(const double* a, const double* b, std::size_t n, double bound) noexcept
{
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; i += 8) {
        const std::size_t end = i + 8 < n ? i + 8 : n;
        for (std::size_t j = i; j < end; ++j)
            count += a[j] != b[j];
        if (static_cast<double>(count) > bound)
            break;
    }
    return static_cast<double>(count);
}

}  // namespace zelk::metrics
