#pragma once

// An index filled from stored state (the index file's loader) and committed whole. The
// loader reads and checks everything into a staged index first; only adopt touches the
// index that the caller holds, and it cannot fail.

#include <memory>
#include <type_traits>
#include <utility>

#include "core/NearestNeighborsGNAT.hpp"

namespace zelk {

/**
 * Gives a fresh index checked stored state: counts, tree and dataset, with the metric
 * and pivot selector of `like` (the index the state is meant for). The removed slots
 * are not part of it: they are marked afterwards, through remove.
 */
template <typename T>
void NearestNeighborsGNAT<T>::restore(const Counts& stored, std::unique_ptr<TreeNode>&& root, Dataset&& entries,
                                      const NearestNeighborsGNAT& like)
{
    this->distanceFunction = like.distanceFunction;
    preparer = like.preparer;
    slack_ = like.slack_;
    pivotSelector = like.pivotSelector;
    setCounts(stored);
    tree = std::move(root);
    dataset = std::move(entries);
    removed.clear();
}

/** Takes over everything of a staged index but its metric, which is this index's own already. */
template <typename T>
void NearestNeighborsGNAT<T>::adopt(NearestNeighborsGNAT&& staged) noexcept
{
    static_assert(std::is_nothrow_move_assignable_v<Dataset> && std::is_nothrow_move_assignable_v<RemovedSet> &&
                  std::is_nothrow_move_assignable_v<GreedyKCenters<T>>);
    tree = std::move(staged.tree);
    dataset = std::move(staged.dataset);
    removed = std::move(staged.removed);
    setCounts(staged.counts());
    pivotSelector = std::move(staged.pivotSelector);
}

template <typename T>
void NearestNeighborsGNAT<T>::setCounts(const Counts& c) noexcept
{
    degree = c.degree;
    minDegree = c.minDegree;
    maxDegree = c.maxDegree;
    maxNumPtsPerLeaf = c.maxNumPtsPerLeaf;
    size_ = c.size;
    rebuildSize = c.rebuildSize;
    removedCacheSize = c.removedCacheSize;
    offset = c.offset;
    nextDataIndex = c.nextDataIndex;
}

}  // namespace zelk
