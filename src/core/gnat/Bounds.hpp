#pragma once

// The search's pruning tests, from the triangle inequality: a query at distance d from a
// pivot, wanting answers within t of it, finds none among points whose distances to that
// pivot lie in [lo, hi] when d - t > hi (they all lie too near the pivot) or d + t < lo (all
// too far from it).
//
// Distances may be +inf (an extended metric), and a metric whose values reach the largest
// doubles saturates: its triangle inequality holds only as d <= a + b rounded, where the sum
// may overflow to +inf. So a test prunes only where the sum it stands for (hi + t, d + t) is
// finite: inf - t > hi alone would rule out a point within t of the query and hi of a pivot
// whose distance overflowed. A visit puts t on the query's side (d - t, d + t), the pending
// loop on the bound's (hi + t, lo - t); the two forms round differently and decide the order
// of distance calls, so each keeps its own, and the guards change nothing where every value
// and sum is finite.
//
// A computed metric is a true one only up to its rounding: on a grid, where sums of distances
// tie exactly, d - t may come out an ulp above hi though a point of the subtree lies at exactly
// t from the query, and that point, a tie with the worst answer kept, would win it by its id.
// A tree that knows its metric's rounding makes each test clear a slack: for values within a
// relative e and an absolute a of a true metric's, the point's computed distance is at least
// d - hi - 2e d - 3a (and lo - d - 2e lo - 3a for the other side), so a test that clears
// s (hi + t) + b with s >= 2e / (1 - 2e) and b >= 3a / (1 - 2e), plus the tests' own rounding,
// prunes only points strictly farther than t. With no slack every test is the one above, to
// the bit.

#include <limits>

namespace zelk {

/** What every pruning test must clear beyond the triangle inequality (0, 0: nothing). */
struct PruningSlack {
    double relative = 0;  ///< times the sum the test stands for
    double absolute = 0;

    bool none() const { return relative == 0 && absolute == 0; }

    /** The slack for a metric whose every value lies within a relative and an absolute error of a true metric's. */
    static PruningSlack forErrors(double relative, double absolute)
    {
        if (relative == 0 && absolute == 0)
            return {};
        constexpr double u = std::numeric_limits<double>::epsilon() / 2;
        // 1.25 over the bound of the comment above covers 1 / (1 - 2e) for every e below 0.1; the 16 u
        // the tests' own few roundings.
        return {2.5 * relative + 16 * u, 3.75 * absolute};
    }
};

/** At a visit: whether points [lo, hi] from a pivot at distance d from the query all lie farther than t from it. */
inline bool visitExcludes(double d, double t, double lo, double hi, PruningSlack s = {})
{
    constexpr double inf = std::numeric_limits<double>::infinity();
    // Without branches, so that a visit's pass over every sibling's range vectorises. With no
    // slack, hi + (0 + 0) is hi wherever hi + t is finite, and the guard settles the rest.
    return ((d - t > hi + (s.relative * (hi + t) + s.absolute)) & (hi + t < inf)) |
           ((d + t) * (1 + s.relative) + s.absolute < lo);
}

/** The same test for a pending node, taken again against the result set's bound when the node leaves the queue. */
inline bool pendingExcludes(double d, double t, double lo, double hi, PruningSlack s = {})
{
    constexpr double inf = std::numeric_limits<double>::infinity();
    if (s.none())
        return d > hi + t || (d < lo - t && d + t < inf);
    return d > (hi + t) * (1 + s.relative) + s.absolute || ((d + t) * (1 + s.relative) + s.absolute < lo);
}

}  // namespace zelk
