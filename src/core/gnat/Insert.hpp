#pragma once

// Insertion: dataset indices, the descent of a point to its leaf, and the rule
// that decides what an overflowing leaf becomes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "core/NearestNeighborsGNAT.hpp"

namespace zelk {

template <typename T>
void NearestNeighborsGNAT<T>::add(const T& p)
{
    addList(std::vector<T>{p});
}

template <typename T>
void NearestNeighborsGNAT<T>::addList(const std::vector<T>& points)
{
    if (points.empty())
        return;
    if constexpr (PointTraits<T>::kDatasetIndices)
        checkIndicesLeft(points.size());
    transact([&](Edit& edit) {
        if (tree) {
            for (const T& p : points)
                insert(p, edit);
        } else {
            replaceTree(buildAside(points), points.size(), {}, edit);
        }
        if constexpr (PointTraits<T>::kDatasetIndices)
            recordIndices(points, edit);
    });
}

// Once kDataIndexLimit dataset indices have been handed out since the last renumbering
// (possible only when the tree was never replaced in 2^31 additions), a new one would
// wrap round to an index that may still name another point.
template <typename T>
void NearestNeighborsGNAT<T>::checkIndicesLeft(std::size_t count) const
{
    if (count > static_cast<std::size_t>(kDataIndexLimit - nextDataIndex))
        throw std::length_error("no dataset index left: " + std::to_string(nextDataIndex) +
                                " have been handed out and " + std::to_string(count) + " more were requested");
}

/**
 * Once the counter has reached kRenumberFrom, gives the points the index keeps the indices
 * 0, 1, 2, ... in the order of their old ones and lowers the counter to their number: only
 * the order of dataset indices is kept, not their values. Called where the whole tree was
 * replaced (and by the loader), which is rare, so every index of a stream is renumbered
 * about once per 2^31 additions. Should the room for the order fail to be found, the
 * indices stay as they are, to be renumbered at the next chance.
 */
template <typename T>
void NearestNeighborsGNAT<T>::renumberIfLate() noexcept
{
    if (!PointTraits<T>::kDatasetIndices || nextDataIndex < kRenumberFrom || dataset.size() >= nextDataIndex)
        return;
    std::vector<std::pair<std::uint32_t, std::uint32_t*>> order;
    try {
        order.reserve(dataset.size());
    } catch (const std::bad_alloc&) {
        return;
    }
    for (auto& entry : dataset)
        order.emplace_back(entry.second, &entry.second);
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::uint32_t next = 0;
    for (const auto& entry : order)
        *entry.second = next++;
    nextDataIndex = next;
}

// Grows the map once for a whole batch rather than rehashing on the way.
template <typename T>
void NearestNeighborsGNAT<T>::reserveIndices(std::size_t extra)
{
    const double needed = static_cast<double>(dataset.size() + extra);
    if (needed > dataset.max_load_factor() * static_cast<double>(dataset.bucket_count()))
        dataset.reserve(dataset.size() + extra);
}

/** Records the points' dataset indices in order, once all of them are in the tree. */
template <typename T>
void NearestNeighborsGNAT<T>::recordIndices(const std::vector<T>& points, Edit& edit)
{
    reserveIndices(points.size());
    edit.prepareRecords(points.size());
    for (const T& p : points) {
        const auto [entry, created] = dataset.try_emplace(p, nextDataIndex);
        edit.noteRecord(p, created, entry->second);
        entry->second = nextDataIndex;
        ++nextDataIndex;
    }
}

/** Puts p into its leaf, then applies the overflow rule. */
template <typename T>
void NearestNeighborsGNAT<T>::insert(const T& p, Edit& edit)
{
    TreeNode& leaf = descend(p, edit);
    if (!removed.empty() && leaf.data.size() == leaf.data.capacity()) {
        // Appending would move slots that the removed set designates: rebuild
        // with p instead, which purges the removed points.
        std::vector<T> points = livePoints();
        points.push_back(p);
        rebuildAside(points, edit);
        return;
    }
    edit.prepare();
    leaf.data.push_back(p);
    edit.noteAppend(leaf);
    ++size_;
    widenRunBox(leaf);
    if (!leaf.isOverfull(maxNumPtsPerLeaf))
        return;
    if (leaf.alike) {
        if (GreedyKCenters<T>::coincide(this->distanceFunction(p, leaf.alike), 0.0))
            return;
        edit.prepare();
        edit.noteAlike(leaf, std::move(leaf.alike));
        leaf.alike = T();
    }
    overflow(leaf, edit);
}

/**
 * Routes p from the root to a leaf: at every level to the child whose pivot is closest
 * (ties to the first), widening on the way every bound that now has to cover p.
 */
template <typename T>
typename NearestNeighborsGNAT<T>::TreeNode& NearestNeighborsGNAT<T>::descend(const T& p, Edit& edit)
{
    TreeNode* node = tree.get();
    std::vector<double> dist;
    while (!node->isLeaf()) {
        const std::size_t m = node->children.size();
        dist.resize(m);
        for (std::size_t i = 0; i < m; ++i)
            dist[i] = this->distanceFunction(p, node->children[i]->pivot);
        std::size_t c = 0;
        for (std::size_t i = 1; i < m; ++i)
            if (dist[i] < dist[c])
                c = i;
        for (std::size_t j = 0; j < m; ++j) {
            TreeNode& child = *node->children[j];
            if (dist[j] < child.minRange[c])
                edit.keep(child.minRange[c]);
            if (dist[j] > child.maxRange[c])
                edit.keep(child.maxRange[c]);
            child.widenRange(c, dist[j]);
        }
        TreeNode& chosen = *node->children[c];
        if (dist[c] < chosen.minRadius)
            edit.keep(chosen.minRadius);
        if (dist[c] > chosen.maxRadius)
            edit.keep(chosen.maxRadius);
        chosen.widenRadius(dist[c]);
        widenChildBox(*node, c, p);
        node = &chosen;
    }
    return *node;
}

/**
 * An overfull leaf splits, unless removals wait (a split would move their slots) or the
 * index has reached `rebuildSize` (rebalancing), when the whole tree is rebuilt instead.
 * Either is built aside, so a failure leaves the tree as it was.
 */
template <typename T>
void NearestNeighborsGNAT<T>::overflow(TreeNode& leaf, Edit& edit)
{
    if (!removed.empty()) {
        rebuildAside(livePoints(), edit);
    } else if (size_ < rebuildSize) {
        splitAside(leaf, edit);
    } else {
        const std::uint32_t remembered = rebuildSize;
        rebuildAside(livePoints(), edit);
        rebuildSize = rebalancingThreshold(2 * static_cast<std::uint64_t>(remembered));
    }
}

}  // namespace zelk
