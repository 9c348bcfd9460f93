#pragma once

// Boxes of coordinates, where the tree's points are rows of coordinates: a node's box holds
// every point that a visit of it, and of its subtree, offers (its leaf points, its children's
// pivots and all that lies under them, but not its own pivot, which its parent measures), so
// that a search may skip the node once the box lies beyond what its result set could keep.
//
// A box only ever grows while the tree changes: a new leaf or split gets its box from its
// points (Build.hpp), an insertion widens every box on its way down (Insert.hpp, descend), and
// a removal, a purge or an undone change leaves a box as it was, loose perhaps, never too
// small. A split keeps the split node's box: its points stay below it. A stored tree gets
// its boxes whole before it is installed (fitBoxes).

#include <cstddef>
#include <limits>
#include <vector>

#include "core/NearestNeighborsGNAT.hpp"

namespace zelk {

template <typename T>
void NearestNeighborsGNAT<T>::setBoxes(const BoxMetric& boxes)
{
    const BoxMetric before = boxes_;
    boxes_ = boxes;
    if (!tree)
        return;
    try {
        fitBoxes(*tree);
    } catch (...) {
        boxes_ = before;
        throw;
    }
}

/** Fits children before their parents, so that each box is made from its children's. */
template <typename T>
void NearestNeighborsGNAT<T>::fitBoxes(TreeNode& root) const
{
    std::vector<TreeNode*> order{&root};
    for (std::size_t i = 0; i < order.size(); ++i)
        for (const auto& child : order[i]->children)
            order.push_back(child.get());
    for (std::size_t i = order.size(); i-- > 0;)
        fitBox(*order[i]);
}

/** The node's box from its leaf points and its children (whose boxes must be fitted already). */
template <typename T>
void NearestNeighborsGNAT<T>::fitBox(TreeNode& node) const
{
    const std::size_t n = boxes_.dimension;
    if (n == 0) {
        node.box.clear();
        return;
    }
    std::vector<double> box(2 * n);
    double* lo = box.data();
    double* hi = lo + n;
    for (std::size_t i = 0; i < n; ++i) {
        lo[i] = std::numeric_limits<double>::infinity();
        hi[i] = -std::numeric_limits<double>::infinity();
    }
    auto take = [&](const double* x) {
        for (std::size_t i = 0; i < n; ++i) {
            lo[i] = x[i] < lo[i] ? x[i] : lo[i];
            hi[i] = x[i] > hi[i] ? x[i] : hi[i];
        }
    };
    for (const T& p : node.data)
        take(boxes_.coordinates(p));
    for (const auto& child : node.children) {
        // A child without a box bounds nothing: neither does its parent.
        if (child->box.size() != 2 * n) {
            node.box.clear();
            return;
        }
        take(boxes_.coordinates(child->pivot));
        const double* childLo = child->box.data();
        const double* childHi = childLo + n;
        for (std::size_t i = 0; i < n; ++i) {
            lo[i] = childLo[i] < lo[i] ? childLo[i] : lo[i];
            hi[i] = childHi[i] > hi[i] ? childHi[i] : hi[i];
        }
    }
    node.box.swap(box);
}

/** Takes in a point that now lies under the node. */
template <typename T>
void NearestNeighborsGNAT<T>::widenBox(TreeNode& node, const T& p) const noexcept
{
    const std::size_t n = boxes_.dimension;
    if (n == 0 || node.box.size() != 2 * n)
        return;
    const double* x = boxes_.coordinates(p);
    double* lo = node.box.data();
    double* hi = lo + n;
    for (std::size_t i = 0; i < n; ++i) {
        lo[i] = x[i] < lo[i] ? x[i] : lo[i];
        hi[i] = x[i] > hi[i] ? x[i] : hi[i];
    }
}

/** At most the distance from a query at q to anything under the node's visit; -inf without a box. */
template <typename T>
double NearestNeighborsGNAT<T>::boxBound(const double* q, const TreeNode& node) const
{
    if (q == nullptr || node.box.size() != 2 * boxes_.dimension)
        return -std::numeric_limits<double>::infinity();
    return boxes_.lowerBound(q, node.box.data(), boxes_.dimension);
}

}  // namespace zelk
