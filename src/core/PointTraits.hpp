#pragma once

#include <cstdint>

namespace zelk {

/**
 * What the tree asks of its point type beyond the metric. The primary template serves
 * shared handles such as `PointPtr`: points carry no mark of their own (removed slots
 * are kept in the tree's set), ties between equal distances fall to the slot address
 * and first come stays, and the tree records a dataset index per point.
 *
 * A point type that carries its own removal mark and a rank (an id) specialises this:
 * then a point is removed by marking it, without a search, and result sets settle
 * ties by rank, so that (distance, rank) orders every answer.
 */
template <typename T>
struct PointTraits {
    /** Whether the point itself is marked removed. */
    static bool removed(const T&) { return false; }
    /** Sets or clears the point's own mark; only point types that carry one are marked. */
    static void setRemoved(const T&, bool) noexcept {}
    /** The second key of the order of candidates, after the distance. */
    static std::uintptr_t rank(const T* slot) { return reinterpret_cast<std::uintptr_t>(slot); }
    /** Whether a candidate tying the worst kept one displaces it when its rank is lower. */
    static constexpr bool kTiesByRank = false;
    /** Whether the tree records a dataset index for every point it holds. */
    static constexpr bool kDatasetIndices = true;
    /**
     * Whether removed points are kept by slot address (the removed set): leaves then keep room
     * for one point past the limit, so their slots never move. Without it a leaf has room for
     * the points it holds, and grows as a vector does.
     */
    static constexpr bool kRemovedBySlot = true;
};

}  // namespace zelk
