#pragma once

// Insertion: dataset indices, the descent of a point to its leaf, and the rule
// that decides what an overflowing leaf becomes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "index/NearestNeighborsGNAT.hpp"

namespace zelk {

template <typename T>
void NearestNeighborsGNAT<T>::add(const T& p)
{
    checkIndicesLeft(1);
    reserveIndices(1);
    if (!tree) {
        tree = std::make_unique<TreeNode>(degree, maxNumPtsPerLeaf, p);
        size_ = 1;
    } else {
        insert(p);
    }
    recordIndex(p);
}

template <typename T>
void NearestNeighborsGNAT<T>::addList(const std::vector<T>& points)
{
    if (tree) {
        for (const T& p : points)
            add(p);
        return;
    }
    if (points.empty())
        return;
    checkIndicesLeft(points.size());
    reserveIndices(points.size());
    tree = buildAside(points);
    size_ = static_cast<std::uint32_t>(points.size());
    for (const T& p : points)
        recordIndex(p);
}

// Dataset indices are never reused: once kDataIndexLimit of them have been handed out
// (possible after loading a file whose counter is near the end), a new one would
// wrap around to an index that still names another point.
template <typename T>
void NearestNeighborsGNAT<T>::checkIndicesLeft(std::size_t count) const
{
    if (count > static_cast<std::size_t>(kDataIndexLimit - nextDataIndex))
        throw std::length_error("no dataset index left: " + std::to_string(nextDataIndex) +
                                " have been handed out and " + std::to_string(count) + " more were requested");
}

// Grows the map before the tree changes, so that recording an index cannot fail
// after its point went into the tree.
template <typename T>
void NearestNeighborsGNAT<T>::reserveIndices(std::size_t extra)
{
    const double needed = static_cast<double>(dataset.size() + extra);
    if (needed > dataset.max_load_factor() * static_cast<double>(dataset.bucket_count()))
        dataset.reserve(dataset.size() + extra);
}

template <typename T>
void NearestNeighborsGNAT<T>::recordIndex(const T& p)
{
    dataset[p] = nextDataIndex;
    ++nextDataIndex;
}

/** Puts p into its leaf, then applies the overflow rule; a failure leaves p out and the tree as it was. */
template <typename T>
void NearestNeighborsGNAT<T>::insert(const T& p)
{
    TreeNode& leaf = descend(p);
    if (!removed.empty() && leaf.data.size() == leaf.data.capacity()) {
        // Appending would move slots that the removed set designates: rebuild
        // with p instead, which purges the removed points.
        std::vector<T> points = livePoints();
        points.push_back(p);
        rebuildAside(points);
        return;
    }
    leaf.data.push_back(p);
    ++size_;
    if (!leaf.isOverfull(maxNumPtsPerLeaf))
        return;
    try {
        overflow(leaf);
    } catch (...) {
        // The tree is as it was before the split or rebuild: take p back out.
        leaf.data.pop_back();
        --size_;
        throw;
    }
}

/**
 * Routes p from the root to a leaf: at every level to the child whose pivot is closest
 * (ties to the first), widening on the way every bound that now has to cover p.
 */
template <typename T>
typename NearestNeighborsGNAT<T>::TreeNode& NearestNeighborsGNAT<T>::descend(const T& p)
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
        for (std::size_t j = 0; j < m; ++j)
            node->children[j]->widenRange(c, dist[j]);
        node->children[c]->widenRadius(dist[c]);
        node = node->children[c].get();
    }
    return *node;
}

/**
 * An overfull leaf splits, unless removals wait (a split would move their slots) or the
 * index has reached `rebuildSize` (rebalancing), when the whole tree is rebuilt instead.
 * Either is built aside, so a failure leaves the tree as it was.
 */
template <typename T>
void NearestNeighborsGNAT<T>::overflow(TreeNode& leaf)
{
    if (!removed.empty()) {
        rebuildAside(livePoints());
    } else if (size_ < rebuildSize) {
        splitAside(leaf);
    } else {
        const std::uint32_t remembered = rebuildSize;
        rebuildAside(livePoints());
        rebuildSize = static_cast<std::uint32_t>(remembered * 2u);
    }
}

}  // namespace zelk
