#pragma once

#include <cstddef>
#include <cmath>
#include <cstring>

#include "metrics/Vector.hpp"

/**
 * Lower bounds of a kernel's distance from a row q to any row inside a box (its n lowest, then
 * its n highest coordinates, in single precision rounded outwards: half the memory), for a search that skips a box beyond its current answers. Each is
 * the kernel's own sum, in its fixed order, from q to the box's point nearest q in every
 * coordinate (q's own coordinate where the box spans it, else the nearer face). For any row p in
 * the box, |q_i - c_i| <= |q_i - p_i| exactly, and rounding is monotone, so each rounded term is at
 * most the kernel's term for p; the terms are never negative and are added in the same order,
 * so the sum is at most p's sum, bit for bit: the bound never exceeds the kernel's value.
 * Beyond this many coordinates a box prunes little and costs its memory; the callers keep none.
 */
namespace zelk::metrics {

inline constexpr std::size_t kBoxDimensions = 16;

namespace detail {

/**
 * The box's point nearest q in every coordinate (lo <= hi), without a branch: minimum, then
 * maximum. Written two coordinates at a time, as the lane sums then read them.
 */
inline void nearestInBox(const double* q, const float* box, std::size_t n, double* c)
{
    const float* lo = box;
    const float* hi = box + n;
    std::size_t i = 0;
    for (; i + 2 <= n; i += 2) {
        Pair x = load(q + i);
        const Pair top = {hi[i], hi[i + 1]};
        const Pair bottom = {lo[i], lo[i + 1]};
        x = top < x ? top : x;
        x = bottom > x ? bottom : x;
        std::memcpy(c + i, &x, sizeof x);
    }
    if (i < n) {
        double x = q[i];
        const double top = hi[i];
        const double bottom = lo[i];
        x = top < x ? top : x;
        x = bottom > x ? bottom : x;
        c[i] = x;
    }
}

}  // namespace detail

/** Requires n <= kBoxDimensions. */
inline double euclideanBelowBox(const double* q, const float* box, std::size_t n)
{
    double c[kBoxDimensions];
    detail::nearestInBox(q, box, n, c);
    const double s = detail::laneSum(q, c, n, [](auto x, auto y) {
        const auto d = x - y;
        return d * d;
    });
    // Where the kernel would rescale its sum (tiny, or near overflow) the square root of this sum
    // is not the kernel's formula: bound nothing there. Below 1e300 a row whose own sum overflows
    // has a norm past 1e154, far above this bound.
    return s >= detail::kSafeLow && s <= 1e300 ? std::sqrt(s) : 0.0;
}

inline double manhattanBelowBox(const double* q, const float* box, std::size_t n)
{
    double c[kBoxDimensions];
    detail::nearestInBox(q, box, n, c);
    return detail::laneSum(q, c, n, [](auto x, auto y) { return detail::magnitude(x - y); });
}

inline double chebyshevBelowBox(const double* q, const float* box, std::size_t n)
{
    double c[kBoxDimensions];
    detail::nearestInBox(q, box, n, c);
    return detail::laneMax(q, c, n, [](auto x, auto y) { return x - y; });
}

}  // namespace zelk::metrics
