#pragma once

// Splits and whole-tree builds. Only the metric or an allocation can fail:
//   in place  - on a tree not yet installed (a fresh build): every split is committed
//               as it finishes;
//   aside     - everything is built apart from the index's tree and committed at the
//               end by moves that cannot throw, noted in the operation's edit.
//
// A leaf whose points all lie at one position is not split: the split would find a
// single centre and hang the rest in a one-child node, then do the same again below,
// a chain as deep as the leaf is full. It stays a leaf and remembers the position.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <unordered_set>
#include <vector>

#include "core/NearestNeighborsGNAT.hpp"

namespace zelk {

/** A root holding every point (not empty), the first as its pivot, not yet split. */
template <typename T>
std::unique_ptr<typename NearestNeighborsGNAT<T>::TreeNode>
NearestNeighborsGNAT<T>::unsplitRoot(const std::vector<T>& points) const
{
    auto root = std::make_unique<TreeNode>(degree, maxNumPtsPerLeaf, points.front());
    root->data.insert(root->data.end(), points.begin() + 1, points.end());
    return root;
}

/** What a split of a leaf comes to: its children, or (none) the point all its points coincide with. */
template <typename T>
struct NearestNeighborsGNAT<T>::Shares {
    std::vector<std::unique_ptr<TreeNode>> children;
    T alike;
};

/**
 * The children an overfull leaf splits into, built from its points without touching
 * it: the pivot selector chooses the centres and measures every point against them,
 * each point goes to the child of its closest centre (ties to the first), and every
 * bound is widened from those measurements alone.
 */
template <typename T>
typename NearestNeighborsGNAT<T>::Shares NearestNeighborsGNAT<T>::shareOut(const TreeNode& leaf)
{
    const std::uint32_t k = leaf.degree;
    const std::size_t n = leaf.data.size();
    std::vector<std::uint32_t> centerIndices;
    typename GreedyKCenters<T>::Matrix distances;
    pivotSelector.chooseCenters(leaf.data, k, centerIndices, distances);
    const std::size_t m = centerIndices.size();
    if (m == 1 && k > 1)
        return Shares{{}, leaf.data[centerIndices.front()]};

    constexpr std::size_t kNotACenter = std::numeric_limits<std::size_t>::max();
    std::vector<std::size_t> centerOf(n, kNotACenter);
    for (std::size_t i = 0; i < m; ++i)
        centerOf[centerIndices[i]] = i;


    std::vector<std::unique_ptr<TreeNode>> children;
    children.reserve(m);
    for (std::size_t i = 0; i < m; ++i)
        children.push_back(std::make_unique<TreeNode>(k, maxNumPtsPerLeaf, leaf.data[centerIndices[i]]));
    // The child of each point: its own if it is a centre, else its closest centre's (ties to the
    // first). Found once; 32 bits each, since a whole-tree build splits millions of points.
    std::vector<std::uint32_t> child(n);
    for (std::size_t j = 0; j < n; ++j) {
        std::size_t c = centerOf[j];
        if (c == kNotACenter) {
            c = 0;
            for (std::size_t i = 1; i < m; ++i)
                if (distances(j, i) < distances(j, c))
                    c = i;
        }
        child[j] = static_cast<std::uint32_t>(c);
    }
    if constexpr (!PointTraits<T>::kRemovedBySlot) {
        // Leaves hold exactly their points: at a million points, spare room is a tenth of the index.
        std::vector<std::size_t> counts(m, 0);
        for (std::size_t j = 0; j < n; ++j)
            if (centerOf[j] == kNotACenter)
                ++counts[child[j]];
        for (std::size_t i = 0; i < m; ++i)
            children[i]->data.reserve(counts[i]);
    }

    for (std::size_t j = 0; j < n; ++j) {
        const std::size_t c = child[j];
        if (centerOf[j] == kNotACenter) {
            children[c]->data.push_back(leaf.data[j]);
            children[c]->widenRadius(distances(j, c));
        }
    }
    // A centre is its own child's pivot; with a metric that is also its closest column. Child by
    // child over its column of distances: each range still meets its points in their order, so
    // the bounds come out the same to the bit (a -0 met first stays -0).
    for (std::size_t i = 0; i < m; ++i) {
        TreeNode& node = *children[i];
        for (std::size_t j = 0; j < n; ++j)
            node.widenRange(child[j], distances(j, i));
    }

    for (auto& child : children) {
        // 32-bit product and quotient, as stored trees were built with.
        const std::uint32_t q = static_cast<std::uint32_t>(static_cast<std::uint32_t>(child->data.size()) *
                                                           static_cast<std::uint32_t>(m)) /
                                static_cast<std::uint32_t>(n);
        child->degree = std::min(std::max(q, minDegree), maxDegree);
        // No distance reached the child (its pivot alone, or NaNs): radii of a lone pivot.
        // Points all at +inf from the pivot keep their radii, [inf, inf].
        if (child->maxRadius == -std::numeric_limits<double>::infinity()) {
            child->minRadius = 0.0;
            child->maxRadius = 0.0;
        }
    }
    return Shares{std::move(children), T()};
}

/** Splits an overfull leaf and every overfull leaf that results, depth-first in child order, in place. */
template <typename T>
void NearestNeighborsGNAT<T>::splitInPlace(TreeNode& leaf)
{
    std::vector<TreeNode*> stack{&leaf};
    while (!stack.empty()) {
        TreeNode& node = *stack.back();
        stack.pop_back();
        Shares shares = shareOut(node);
        if (shares.alike) {
            node.alike = std::move(shares.alike);
            continue;
        }
        node.adoptChildren(std::move(shares.children));
        for (auto child = node.children.rbegin(); child != node.children.rend(); ++child)
            if ((*child)->isOverfull(maxNumPtsPerLeaf))
                stack.push_back(child->get());
    }
}

/** Splits a leaf of the index's tree and every overfull leaf that results, aside. */
template <typename T>
void NearestNeighborsGNAT<T>::splitAside(TreeNode& leaf, Edit& edit)
{
    Shares shares = shareOut(leaf);
    if (shares.alike) {
        edit.prepare();
        edit.noteAlike(leaf, std::move(leaf.alike));
        leaf.alike = std::move(shares.alike);
        return;
    }
    for (auto& child : shares.children)
        if (child->isOverfull(maxNumPtsPerLeaf))
            splitInPlace(*child);
    std::vector<float> boxes = boxesOf(shares.children);
    edit.prepare();
    const std::uint32_t leafDegree = leaf.degree;
    edit.noteSplit(leaf, leafDegree, leaf.adoptChildren(std::move(shares.children)));
    leaf.childBoxes.swap(boxes);
}

/** A whole tree of points (not empty), built aside; the index does not change. */
template <typename T>
std::unique_ptr<typename NearestNeighborsGNAT<T>::TreeNode>
NearestNeighborsGNAT<T>::buildAside(const std::vector<T>& points)
{
    std::unique_ptr<TreeNode> root = unsplitRoot(points);
    if (root->isOverfull(maxNumPtsPerLeaf))
        splitInPlace(*root);
    fitSubtree(*root);
    return root;
}

/** Replaces the tree by one of points (possibly none), built aside; purges the points left out. */
template <typename T>
void NearestNeighborsGNAT<T>::rebuildAside(const std::vector<T>& points, Edit& edit)
{
    std::unique_ptr<TreeNode> fresh = points.empty() ? nullptr : buildAside(points);
    replaceTree(std::move(fresh), points.size(), purgedBy(points), edit);
    if (rebuildSize != kNoRebuild)
        rebuildSize = firstRebuildSize();
}

/**
 * The points of removed slots that are not among points: a tree rebuilt from points
 * holds them no more, so their dataset entries go. A point stored twice keeps its
 * entry while one of its slots is live.
 */
template <typename T>
std::vector<T> NearestNeighborsGNAT<T>::purgedBy(const std::vector<T>& points) const
{
    std::vector<T> purged;
    if (removed.empty())
        return purged;
    std::unordered_set<const typename T::element_type*> gone;
    for (const T* slot : removed)
        gone.insert(slot->get());
    for (const T& p : points)
        gone.erase(p.get());
    for (const T* slot : removed)
        if (gone.erase(slot->get()) != 0)
            purged.push_back(*slot);
    return purged;
}

/** Installs fresh (count points, or null) as the tree; the old tree and marks wait in the edit. */
template <typename T>
void NearestNeighborsGNAT<T>::replaceTree(std::unique_ptr<TreeNode>&& fresh, std::size_t count,
                                          const std::vector<T>& purged, Edit& edit)
{
    edit.prepare(purged.size());
    // Nothing below can fail.
    edit.noteTree(std::move(tree), std::move(removed));
    tree = std::move(fresh);
    removed.clear();
    size_ = static_cast<std::uint32_t>(count);
    for (const T& p : purged)
        edit.notePurged(dataset.extract(p));
}

}  // namespace zelk
