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

#include <limits>

namespace zelk {

/** At a visit: whether points [lo, hi] from a pivot at distance d from the query all lie farther than t from it. */
inline bool visitExcludes(double d, double t, double lo, double hi)
{
    constexpr double inf = std::numeric_limits<double>::infinity();
    // Without branches, so that a visit's pass over every sibling's range vectorises.
    return ((d - t > hi) & (hi + t < inf)) | (d + t < lo);
}

/** The same test for a pending node, taken again against the result set's bound when the node leaves the queue. */
inline bool pendingExcludes(double d, double t, double lo, double hi)
{
    constexpr double inf = std::numeric_limits<double>::infinity();
    return d > hi + t || (d < lo - t && d + t < inf);
}

}  // namespace zelk
