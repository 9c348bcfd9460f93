#pragma once

// Splits and whole-tree builds. Each is named for what a failure (only the metric or
// an allocation can fail) leaves behind:
//   in place  - every split is committed as it finishes; a failure keeps the splits
//               made before it and leaves the failing leaf unsplit;
//   aside     - everything is built apart from the tree and committed at the end by
//               moves that cannot throw; a failure leaves the tree as it was.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "index/NearestNeighborsGNAT.hpp"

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

/**
 * The children an overfull leaf splits into, built from its points without touching
 * it: the pivot selector chooses the centres and measures every point against them,
 * each point goes to the child of its closest centre (ties to the first), and every
 * bound is widened from those measurements alone.
 */
template <typename T>
std::vector<std::unique_ptr<typename NearestNeighborsGNAT<T>::TreeNode>>
NearestNeighborsGNAT<T>::shareOut(const TreeNode& leaf)
{
    const std::uint32_t k = leaf.degree;
    const std::size_t n = leaf.data.size();
    std::vector<std::uint32_t> centerIndices;
    typename GreedyKCenters<T>::Matrix distances;
    pivotSelector.chooseCenters(leaf.data, k, centerIndices, distances);
    const std::size_t m = centerIndices.size();

    constexpr std::size_t kNotACenter = std::numeric_limits<std::size_t>::max();
    std::vector<std::size_t> centerOf(n, kNotACenter);
    for (std::size_t i = 0; i < m; ++i)
        centerOf[centerIndices[i]] = i;

    std::vector<std::unique_ptr<TreeNode>> children;
    children.reserve(m);
    for (std::size_t i = 0; i < m; ++i)
        children.push_back(std::make_unique<TreeNode>(k, maxNumPtsPerLeaf, leaf.data[centerIndices[i]]));

    for (std::size_t j = 0; j < n; ++j) {
        std::size_t c = centerOf[j];
        if (c == kNotACenter) {
            c = 0;
            for (std::size_t i = 1; i < m; ++i)
                if (distances(j, i) < distances(j, c))
                    c = i;
            children[c]->data.push_back(leaf.data[j]);
            children[c]->widenRadius(distances(j, c));
        }
        // A centre is its own child's pivot; with a metric that is also its closest column.
        for (std::size_t i = 0; i < m; ++i)
            children[i]->widenRange(c, distances(j, i));
    }

    for (auto& child : children) {
        // 32-bit product and quotient, as stored trees were built with.
        const std::uint32_t q = static_cast<std::uint32_t>(static_cast<std::uint32_t>(child->data.size()) *
                                                           static_cast<std::uint32_t>(m)) /
                                static_cast<std::uint32_t>(n);
        child->degree = std::min(std::max(q, minDegree), maxDegree);
        if (child->minRadius == std::numeric_limits<double>::infinity()) {
            child->minRadius = 0.0;
            child->maxRadius = 0.0;
        }
    }
    return children;
}

/** Splits an overfull leaf and every overfull leaf that results, depth-first in child order, in place. */
template <typename T>
void NearestNeighborsGNAT<T>::splitInPlace(TreeNode& leaf)
{
    std::vector<TreeNode*> stack{&leaf};
    while (!stack.empty()) {
        TreeNode& node = *stack.back();
        stack.pop_back();
        node.adoptChildren(shareOut(node));
        for (auto child = node.children.rbegin(); child != node.children.rend(); ++child)
            if ((*child)->isOverfull(maxNumPtsPerLeaf))
                stack.push_back(child->get());
    }
}

/** Splits an overfull leaf and every overfull leaf that results, aside: a failure leaves the leaf as it was. */
template <typename T>
void NearestNeighborsGNAT<T>::splitAside(TreeNode& leaf)
{
    std::vector<std::unique_ptr<TreeNode>> children = shareOut(leaf);
    for (auto& child : children)
        if (child->isOverfull(maxNumPtsPerLeaf))
            splitInPlace(*child);
    leaf.adoptChildren(std::move(children));
}

/** A whole tree of points (not empty), built aside; the index does not change. */
template <typename T>
std::unique_ptr<typename NearestNeighborsGNAT<T>::TreeNode>
NearestNeighborsGNAT<T>::buildAside(const std::vector<T>& points)
{
    std::unique_ptr<TreeNode> root = unsplitRoot(points);
    if (root->isOverfull(maxNumPtsPerLeaf))
        splitInPlace(*root);
    return root;
}

/**
 * Clears the index and loads the live points back, in place: a failure leaves every live
 * point in the new tree, which is split as far as the splits got. Nothing is left to purge.
 */
template <typename T>
void NearestNeighborsGNAT<T>::rebuildInPlace()
{
    const std::vector<T> points = livePoints();
    clear();
    if (points.empty())
        return;
    tree = unsplitRoot(points);
    size_ = static_cast<std::uint32_t>(points.size());
    if (tree->isOverfull(maxNumPtsPerLeaf))
        splitInPlace(*tree);
}

/** Replaces the tree by one of points (not empty), built aside: a failure leaves the index as it was. */
template <typename T>
void NearestNeighborsGNAT<T>::rebuildAside(const std::vector<T>& points)
{
    std::unique_ptr<TreeNode> fresh = buildAside(points);
    clear();
    tree = std::move(fresh);
    size_ = static_cast<std::uint32_t>(points.size());
}

}  // namespace zelk
