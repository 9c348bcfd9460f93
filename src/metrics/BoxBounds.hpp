#pragma once

#include <cstddef>
#include <cmath>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "metrics/Vector.hpp"

/**
 * Lower bounds of a kernel's distance from a row q to any row inside a box (its lowest and its
 * highest coordinates, in single precision rounded outwards: half the memory), for a search that
 * skips a box beyond its current answers. Each is the kernel's own sum, in its fixed order, from q
 * to the box's point c nearest q in every coordinate (q's own coordinate where the box spans it,
 * else the nearer face). For any row p in the box, |q_i - c_i| <= |q_i - p_i| exactly, and
 * rounding is monotone, so each rounded term is at most the kernel's term for p; the terms are
 * never negative and are added in the same order, so the sum is at most p's sum, bit for bit: the
 * bound never exceeds the kernel's value. Where the euclidean kernel would rescale its sum (tiny,
 * or near overflow) the square root of the sum is not the kernel's formula: the bound is 0 there;
 * below 1e300 a row whose own sum overflows has a norm past 1e154, far above the bound.
 * Beyond kBoxDimensions coordinates a box prunes little and costs its memory; the callers keep none.
 */
namespace zelk::metrics {

inline constexpr std::size_t kBoxDimensions = 16;

/**
 * The boxes come many at once, in blocks of kBoxLanes: a block holds for each coordinate j the
 * lowest j-th coordinate of each of its boxes, then for each j their highest, so that boxes are
 * bounded side by side in the lanes of vector registers, each lane running one box's operations
 * in the kernel's order. Requires n <= kBoxDimensions.
 */
inline constexpr std::size_t kBoxLanes = 4;

/** The floats a block of kBoxLanes boxes of n coordinates takes. */
inline constexpr std::size_t boxBlockSize(std::size_t n) { return 2 * n * kBoxLanes; }

namespace detail {

typedef float FloatPair __attribute__((vector_size(8)));

/** Two floats as two doubles, exactly. */
inline Pair widen(const float* p)
{
#if defined(__SSE2__)
    return _mm_cvtps_pd(_mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(p))));
#else
    FloatPair f;
    std::memcpy(&f, p, sizeof f);
    return __builtin_convertvector(f, Pair);
#endif
}

/** Both square roots, each correctly rounded as std::sqrt's. */
inline Pair squareRoots(Pair s)
{
#if defined(__SSE2__)
    return _mm_sqrt_pd(s);
#else
    return Pair{std::sqrt(s[0]), std::sqrt(s[1])};
#endif
}

/**
 * For each pair of boxes of a block, q minus each box's point nearest q, coordinate by coordinate
 * (take(position, differences), in position order), then finish(first box of the pair). N
 * coordinates, known to the compiler, so that every lane's running value stays in a register.
 */
template <std::size_t N, class Take, class Finish>
inline void eachPairBelow(const double* q, const float* blocks, std::size_t count, Take take, Finish finish)
{
    static_assert(kBoxLanes % 2 == 0);
    Pair xs[N];
    for (std::size_t i = 0; i < N; ++i)
        xs[i] = Pair{q[i], q[i]};
    for (std::size_t first = 0; first < count; first += 2) {
        const float* lo = blocks + first / kBoxLanes * boxBlockSize(N) + first % kBoxLanes;
        const float* hi = lo + N * kBoxLanes;
#pragma GCC unroll 16
        for (std::size_t i = 0; i < N; ++i) {
            const Pair x = xs[i];
            Pair c = x;
            const Pair top = widen(hi + i * kBoxLanes);
            const Pair bottom = widen(lo + i * kBoxLanes);
            c = top < c ? top : c;
            c = bottom > c ? bottom : c;
            take(i, x - c);
        }
        finish(first);
    }
}

/** The eight-lane sum of terms of differences, per box, as laneSum adds one box's: lane j takes positions j, j + 8. */
template <std::size_t N, class Term, class Done>
inline void laneSumsBelow(const double* q, const float* blocks, std::size_t count, Term term, Done done)
{
    Pair sums[8] = {};
    eachPairBelow<N>(
        q, blocks, count,
        [&](std::size_t i, Pair d) {
            if (i < 8)
                sums[i] = Pair{} + term(d);
            else
                sums[i % 8] += term(d);
        },
        [&](std::size_t first) {
            const Pair s = ((sums[0] + sums[4]) + (sums[1] + sums[5])) + ((sums[2] + sums[6]) + (sums[3] + sums[7]));
            done(first, s, count - first < 2 ? 1 : 2);
        });
}

/** f.template operator()<N>() for the n given at run time, 1 <= n <= kBoxDimensions (0: nothing). */
template <class F>
inline void withDimension(std::size_t n, F f)
{
    switch (n) {
    case 1: f(std::integral_constant<std::size_t, 1>{}); break;
    case 2: f(std::integral_constant<std::size_t, 2>{}); break;
    case 3: f(std::integral_constant<std::size_t, 3>{}); break;
    case 4: f(std::integral_constant<std::size_t, 4>{}); break;
    case 5: f(std::integral_constant<std::size_t, 5>{}); break;
    case 6: f(std::integral_constant<std::size_t, 6>{}); break;
    case 7: f(std::integral_constant<std::size_t, 7>{}); break;
    case 8: f(std::integral_constant<std::size_t, 8>{}); break;
    case 9: f(std::integral_constant<std::size_t, 9>{}); break;
    case 10: f(std::integral_constant<std::size_t, 10>{}); break;
    case 11: f(std::integral_constant<std::size_t, 11>{}); break;
    case 12: f(std::integral_constant<std::size_t, 12>{}); break;
    case 13: f(std::integral_constant<std::size_t, 13>{}); break;
    case 14: f(std::integral_constant<std::size_t, 14>{}); break;
    case 15: f(std::integral_constant<std::size_t, 15>{}); break;
    case 16: f(std::integral_constant<std::size_t, 16>{}); break;
    default: break;
    }
}

}  // namespace detail

/** out[i]: the bound of box i of count, in blocks (see kBoxLanes). */
inline void euclideanBelowBoxes(const double* q, const float* blocks, std::size_t count, std::size_t n, double* out)
{
    detail::withDimension(n, [&](auto N) {
        detail::laneSumsBelow<N>(q, blocks, count, [](detail::Pair d) { return d * d; },
                                 [out](std::size_t first, detail::Pair s, std::size_t lanes) {
                                     const detail::Pair root = detail::squareRoots(s);
                                     for (std::size_t w = 0; w < lanes; ++w)
                                         out[first + w] = s[w] >= detail::kSafeLow && s[w] <= 1e300 ? root[w] : 0.0;
                                 });
    });
}

inline void manhattanBelowBoxes(const double* q, const float* blocks, std::size_t count, std::size_t n, double* out)
{
    detail::withDimension(n, [&](auto N) {
        detail::laneSumsBelow<N>(q, blocks, count, [](detail::Pair d) { return detail::magnitude(d); },
                                 [out](std::size_t first, detail::Pair s, std::size_t lanes) {
                                     for (std::size_t w = 0; w < lanes; ++w)
                                         out[first + w] = s[w];
                                 });
    });
}

inline void chebyshevBelowBoxes(const double* q, const float* blocks, std::size_t count, std::size_t n, double* out)
{
    detail::withDimension(n, [&](auto N) {
        detail::Pair largest{};
        detail::eachPairBelow<N>(
            q, blocks, count,
            [&](std::size_t i, detail::Pair d) {
                const detail::Pair m = detail::magnitude(d);
                largest = i == 0 ? m : detail::larger(m, largest);
            },
            [&](std::size_t first) {
                for (std::size_t w = 0; w < 2 && first + w < count; ++w)
                    out[first + w] = largest[w];
            });
    });
}

}  // namespace zelk::metrics
