#pragma once

// The run kernels written once for a register of W doubles (W = 2, 4 or 8), included by one
// source per target with ZELK_RUN_TARGET naming it, so that each target's copy has names of its
// own: none may be merged with another's at link time, which could run a wide instruction on a
// machine without it. This header includes nothing of Vector.hpp for the same reason.
//
// The eight lanes of Vector.hpp: lane j sums positions j, j + 8, ... of a row. With W doubles to
// a register, register r holds lanes r*W .. r*W + W - 1; the lanes' values, and so the sum
// (lane_0 + lane_4 + lane_1 + lane_5) + (lane_2 + lane_6 + lane_3 + lane_7) in Vector.hpp's
// grouping, are the same for every W. A row's last n % 8 positions go to their lanes as one
// block padded with zeros, whose terms are +0 and leave a lane's value as it was.

#include <cstddef>

#include <immintrin.h>

#include "metrics/Runs.hpp"

#ifndef ZELK_RUN_TARGET
#error "define ZELK_RUN_TARGET to the target's name"
#endif

namespace zelk::metrics::runs::ZELK_RUN_TARGET {

typedef double Double2 __attribute__((vector_size(16)));
typedef double Double4 __attribute__((vector_size(32)));
typedef double Double8 __attribute__((vector_size(64)));
typedef long long Bits2 __attribute__((vector_size(16)));
typedef long long Bits4 __attribute__((vector_size(32)));
typedef long long Bits8 __attribute__((vector_size(64)));

template <int W>
struct Register;
template <>
struct Register<2> {
    using Type = Double2;
    using Bits = Bits2;
};
template <>
struct Register<4> {
    using Type = Double4;
    using Bits = Bits4;
};
template <>
struct Register<8> {
    using Type = Double8;
    using Bits = Bits8;
};

template <int W>
struct Wide {
    using Type = typename Register<W>::Type;
    using Bits = typename Register<W>::Bits;
    static constexpr int kRegisters = 8 / W;

    static Type load(const double* p)
    {
        Type x;
        __builtin_memcpy(&x, p, sizeof x);
        return x;
    }
    static Type magnitude(Type x)
    {
        return reinterpret_cast<Type>(reinterpret_cast<Bits>(x) & (Bits{} + ~(1LL << 63)));
    }
    /** The first `count` (< W) of W doubles at p, then zeros; nothing past them is read. */
    static Type loadFirst(const double* p, std::size_t count)
    {
        if constexpr (W == 8) {
#ifdef __AVX512F__
            return reinterpret_cast<Type>(_mm512_maskz_loadu_pd(static_cast<__mmask8>((1u << count) - 1u), p));
#endif
        } else if constexpr (W == 4) {
#ifdef __AVX2__
            const __m256i first = _mm256_cmpgt_epi64(_mm256_set1_epi64x(static_cast<long long>(count)),
                                                     _mm256_setr_epi64x(0, 1, 2, 3));
            return reinterpret_cast<Type>(_mm256_maskload_pd(p, first));
#endif
        }
        Type x = {};
        for (std::size_t j = 0; j < count; ++j)
            x[j] = p[j];
        return x;
    }
};

/** |x| for one position or a register of them: the sign bit cleared, as Vector.hpp clears it. */
template <int W>
inline double magnitudeOf(double x)
{
    return __builtin_fabs(x);
}
template <int W>
inline typename Wide<W>::Type magnitudeOf(typename Wide<W>::Type x)
{
    return Wide<W>::magnitude(x);
}

/**
 * Vector.hpp's combination of the eight lanes, in registers: t_j = lane_j + lane_(j+4), then
 * (t_0 + t_1) + (t_2 + t_3).
 */
template <int W>
inline double combine(const typename Wide<W>::Type (&lanes)[Wide<W>::kRegisters])
{
    Double2 low, high;
    if constexpr (W == 8) {
        const Double4 t = __builtin_shufflevector(lanes[0], lanes[0], 0, 1, 2, 3) +
                          __builtin_shufflevector(lanes[0], lanes[0], 4, 5, 6, 7);
        low = __builtin_shufflevector(t, t, 0, 1);
        high = __builtin_shufflevector(t, t, 2, 3);
    } else if constexpr (W == 4) {
        const Double4 t = lanes[0] + lanes[1];
        low = __builtin_shufflevector(t, t, 0, 1);
        high = __builtin_shufflevector(t, t, 2, 3);
    } else {
        low = lanes[0] + lanes[2];
        high = lanes[1] + lanes[3];
    }
    return (low[0] + low[1]) + (high[0] + high[1]);
}

/**
 * The eight-lane sums of term over q and R rows at once (R independent chains of additions, which
 * the core overlaps), asking beyond(partial) of each row after each block of eight positions but
 * the last; a row for which it says yes keeps that partial sum as its value.
 */
template <int W, int R, class Term, class Beyond>
inline void laneSums(const double* q, const double* const* rows, std::size_t n, Term term, Beyond beyond,
                     double* sums, bool* stopped)
{
    using V = Wide<W>;
    typename V::Type lanes[R][V::kRegisters];
    for (int r = 0; r < R; ++r) {
        for (auto& lane : lanes[r])
            lane = typename V::Type{};
        stopped[r] = false;
    }
    int open = R;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        typename V::Type x[V::kRegisters];
        for (int g = 0; g < V::kRegisters; ++g)
            x[g] = V::load(q + i + g * W);
        for (int r = 0; r < R; ++r)
            for (int g = 0; g < V::kRegisters; ++g)
                lanes[r][g] += term(x[g], V::load(rows[r] + i + g * W));
        if (i + 8 < n && beyond.asks) {
            for (int r = 0; r < R; ++r) {
                if (stopped[r])
                    continue;
                const double partial = combine<W>(lanes[r]);
                if (beyond(partial)) {
                    stopped[r] = true;
                    sums[r] = partial;
                    --open;
                }
            }
            if (open == 0)
                return;
        }
    }
    // The last n % 8 positions, each to its own lane, the rest of the block padded with zeros.
    const std::size_t rest = n - i;
    for (int r = 0; r < R; ++r) {
        if (stopped[r])
            continue;
        for (int g = 0; g < V::kRegisters && rest > static_cast<std::size_t>(g * W); ++g) {
            const std::size_t here = rest - g * W < W ? rest - g * W : W;
            const double* x = q + i + g * W;
            const double* y = rows[r] + i + g * W;
            lanes[r][g] += here == W ? term(V::load(x), V::load(y)) : term(V::loadFirst(x, here), V::loadFirst(y, here));
        }
        sums[r] = combine<W>(lanes[r]);
    }
}

/** Runs laneSums over every row; finish(row, sum, stopped) gives each value. */
template <int W, class Term, class Beyond, class Finish>
inline void eachRow(const double* q, const double* const* rows, std::size_t count, std::size_t n, Term term,
                    Beyond beyond, Finish finish, double* out)
{
    // Long rows four at a time: four chains of additions the core overlaps; a short row's chain
    // is short enough for the core to overlap the next row's on its own.
    constexpr int R = 4;
    double sums[R] = {};
    bool stopped[R] = {};
    std::size_t i = 0;
    for (; n >= 64 && i + R <= count; i += R) {
        laneSums<W, R>(q, rows + i, n, term, beyond, sums, stopped);
        for (int r = 0; r < R; ++r)
            out[i + r] = finish(rows[i + r], sums[r], stopped[r]);
    }
    for (; i < count; ++i) {
        laneSums<W, 1>(q, rows + i, n, term, beyond, sums, stopped);
        out[i] = finish(rows[i], sums[0], stopped[0]);
    }
}

constexpr double kSafeLow = 0x1p-900;
constexpr double kLargest = 1.7976931348623157e308;

template <int W>
void euclidean(const double* q, const double* const* rows, std::size_t count, std::size_t n, double bound,
               double* out)
{
    auto square = [](auto x, auto y) {
        const auto d = x - y;
        return d * d;
    };
    // Past 1e150 a sum that overflows is recomputed scaled: no partial sum bounds that value.
    struct Beyond {
        bool asks;
        double bound, squared;
        bool operator()(double partial) const { return partial > squared && __builtin_sqrt(partial) > bound; }
    } beyond{n > 8 && bound < 1e150, bound, bound * bound};
    auto finish = [=](const double* row, double s, bool stopped) {
        return stopped || (s >= kSafeLow && s <= kLargest) ? __builtin_sqrt(s) : euclideanExact(q, row, n);
    };
    eachRow<W>(q, rows, count, n, square, beyond, finish, out);
}

template <int W>
void manhattan(const double* q, const double* const* rows, std::size_t count, std::size_t n, double bound,
               double* out)
{
    auto difference = [](auto x, auto y) { return magnitudeOf<W>(x - y); };
    struct Beyond {
        bool asks;
        double bound;
        bool operator()(double partial) const { return partial > bound; }
    } beyond{n > 8, bound};
    auto finish = [](const double*, double s, bool) { return s; };
    eachRow<W>(q, rows, count, n, difference, beyond, finish, out);
}

template <int W>
void angularOfUnits(const double* q, const double* const* rows, std::size_t count, std::size_t n, double,
                    double* out)
{
    struct Never {
        bool asks = false;
        bool operator()(double) const { return false; }
    };
    auto sum = [](const double*, double s, bool) { return s; };
    auto minus = [](auto x, auto y) {
        const auto d = x - y;
        return d * d;
    };
    auto plus = [](auto x, auto y) {
        const auto s = x + y;
        return s * s;
    };
    constexpr std::size_t kChunk = 16;
    for (std::size_t at = 0; at < count; at += kChunk) {
        const std::size_t here = count - at < kChunk ? count - at : kChunk;
        double apart[kChunk], together[kChunk];
        eachRow<W>(q, rows + at, here, n, minus, Never{}, sum, apart);
        eachRow<W>(q, rows + at, here, n, plus, Never{}, sum, together);
        for (std::size_t j = 0; j < here; ++j)
            out[at + j] = 2.0 * __builtin_atan2(__builtin_sqrt(apart[j]), __builtin_sqrt(together[j]));
    }
}

}  // namespace zelk::metrics::runs::ZELK_RUN_TARGET
