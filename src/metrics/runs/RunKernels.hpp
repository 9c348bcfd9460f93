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
};

/** Vector.hpp's combination of the eight lanes. */
template <int W>
inline double combine(const typename Wide<W>::Type (&lanes)[Wide<W>::kRegisters])
{
    double l[8];
    for (int r = 0; r < Wide<W>::kRegisters; ++r)
        __builtin_memcpy(l + r * W, &lanes[r], sizeof lanes[r]);
    const double t0 = l[0] + l[4], t1 = l[1] + l[5], t2 = l[2] + l[6], t3 = l[3] + l[7];
    return (t0 + t1) + (t2 + t3);
}

/**
 * The eight-lane sum of term over a and b, asking beyond(partial) after each block of eight
 * positions but the last; on yes, returns that partial sum with stopped set.
 */
template <int W, class Term, class Beyond>
inline double laneSum(const double* a, const double* b, std::size_t n, Term term, Beyond beyond, bool& stopped)
{
    using V = Wide<W>;
    typename V::Type lanes[V::kRegisters];
    for (auto& lane : lanes)
        lane = typename V::Type{};
    std::size_t i = 0;
    stopped = false;
    for (; i + 8 <= n; i += 8) {
        for (int r = 0; r < V::kRegisters; ++r)
            lanes[r] += term(V::load(a + i + r * W), V::load(b + i + r * W));
        if (i + 8 < n) {
            const double partial = combine<W>(lanes);
            if (beyond(partial)) {
                stopped = true;
                return partial;
            }
        }
    }
    if (i < n) {
        double x[8] = {}, y[8] = {};
        for (std::size_t j = 0; i + j < n; ++j) {
            x[j] = a[i + j];
            y[j] = b[i + j];
        }
        for (int r = 0; r < V::kRegisters; ++r)
            lanes[r] += term(V::load(x + r * W), V::load(y + r * W));
    }
    return combine<W>(lanes);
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
    const bool early = n > 8 && bound < 1e150;
    const double squared = bound * bound;
    auto beyond = [=](double partial) { return early && partial > squared && __builtin_sqrt(partial) > bound; };
    for (std::size_t i = 0; i < count; ++i) {
        bool stopped;
        const double s = laneSum<W>(q, rows[i], n, square, beyond, stopped);
        out[i] = stopped || (s >= kSafeLow && s <= kLargest) ? __builtin_sqrt(s) : euclideanExact(q, rows[i], n);
    }
}

template <int W>
void manhattan(const double* q, const double* const* rows, std::size_t count, std::size_t n, double bound,
               double* out)
{
    auto difference = [](auto x, auto y) { return Wide<W>::magnitude(x - y); };
    const bool early = n > 8;
    auto beyond = [=](double partial) { return early && partial > bound; };
    for (std::size_t i = 0; i < count; ++i) {
        bool stopped;
        out[i] = laneSum<W>(q, rows[i], n, difference, beyond, stopped);
    }
}

}  // namespace zelk::metrics::runs::ZELK_RUN_TARGET
