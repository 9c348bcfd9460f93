#pragma once

// Boxes of coordinates, where the tree's points are rows of coordinates: a node keeps, for each
// child, the box of the child's pivot and every point below it, so that a search may skip the
// child, its pivot unmeasured, once the box lies beyond what its result set could keep. The
// boxes of one node's children lie side by side, read in one pass at a visit, in single
// precision rounded outwards (a float below every lowest coordinate, one above every highest):
// half the memory, and a box only the larger for it.
//
// A box only ever grows while the tree changes: a split, a whole-tree build or a stored tree
// gets its boxes from its points (Build.hpp, Purge.hpp, fitBoxes), an insertion widens the box
// of every child it passes on its way down (Insert.hpp, descend), and a removal or a purge of
// leaf points leaves a box as it was, loose perhaps, never too small. An undone split or
// subtree drops the node's boxes (Edit.hpp): its children are then merely never skipped.

#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <vector>

#include "core/NearestNeighborsGNAT.hpp"

namespace zelk {

namespace boxes {

/** The largest float at most x, and the smallest at least x (x finite; past the floats, infinite). */
inline float below(double x)
{
    const float f = static_cast<float>(x);
    return static_cast<double>(f) > x ? std::nextafter(f, -std::numeric_limits<float>::infinity()) : f;
}
inline float above(double x)
{
    const float f = static_cast<float>(x);
    return static_cast<double>(f) < x ? std::nextafter(f, std::numeric_limits<float>::infinity()) : f;
}

/** Widens the box [lo, hi] of n coordinates to take in x; most points lie inside already. */
inline void take(float* lo, float* hi, const double* x, std::size_t n) noexcept
{
    for (std::size_t j = 0; j < n; ++j) {
        if (x[j] < lo[j])
            lo[j] = below(x[j]);
        if (x[j] > hi[j])
            hi[j] = above(x[j]);
    }
}

/** Widens the box [lo, hi] of n coordinates, in double precision, to take in x. */
inline void take(double* lo, double* hi, const double* x, std::size_t n) noexcept
{
    for (std::size_t j = 0; j < n; ++j) {
        lo[j] = x[j] < lo[j] ? x[j] : lo[j];
        hi[j] = x[j] > hi[j] ? x[j] : hi[j];
    }
}

}  // namespace boxes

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

template <typename T>
void NearestNeighborsGNAT<T>::fitBoxes(TreeNode& root) const
{
    fitSubtree(root);
}

/**
 * Gives every node under root its children's boxes, children before their parents: each box
 * found from its node's pivot and leaf points, exactly, and its node's own children's boxes
 * (floats, exact in double precision), then rounded outwards once into its parent's row. Rows
 * start as the whole space, so a fit cut short by a failed allocation leaves boxes loose, not wrong.
 * \return root's own box (its pivot and everything below it); empty without boxes.
 */
template <typename T>
std::vector<float> NearestNeighborsGNAT<T>::fitSubtree(TreeNode& root) const
{
    const std::size_t n = boxes_.dimension;
    if (n == 0)
        return {};
    struct Place {
        TreeNode* node;
        float* row;  // where its box goes: a row of its parent's, or the answer for the root
    };
    std::vector<float> rootBox(2 * n);
    std::vector<Place> order{Place{&root, rootBox.data()}};
    for (std::size_t i = 0; i < order.size(); ++i) {
        TreeNode& node = *order[i].node;
        const std::size_t m = node.children.size();
        node.childBoxes.assign(m * 2 * n, std::numeric_limits<float>::infinity());
        for (std::size_t c = 0; c < m; ++c) {
            float* row = node.childBoxes.data() + c * 2 * n;
            for (std::size_t j = 0; j < n; ++j)
                row[j] = -std::numeric_limits<float>::infinity();
            order.push_back(Place{node.children[c].get(), row});
        }
    }
    std::vector<double> box(2 * n);
    double* lo = box.data();
    double* hi = lo + n;
    for (std::size_t i = order.size(); i-- > 0;) {
        TreeNode& node = *order[i].node;
        fitRuns(node);
        const double* pivot = boxes_.coordinates(node.pivot);
        for (std::size_t j = 0; j < n; ++j)
            lo[j] = hi[j] = pivot[j];
        for (const T& p : node.data)
            boxes::take(lo, hi, boxes_.coordinates(p), n);
        for (std::size_t c = 0; c < node.children.size(); ++c) {
            const float* row = node.childBoxes.data() + c * 2 * n;
            for (std::size_t j = 0; j < n; ++j) {
                lo[j] = row[j] < lo[j] ? row[j] : lo[j];
                hi[j] = row[n + j] > hi[j] ? row[n + j] : hi[j];
            }
        }
        float* out = order[i].row;
        for (std::size_t j = 0; j < n; ++j) {
            out[j] = boxes::below(lo[j]);
            out[n + j] = boxes::above(hi[j]);
        }
    }
    return rootBox;
}

/** The boxes of subtrees built aside, to become one node's children: fits each of them too. */
template <typename T>
std::vector<float> NearestNeighborsGNAT<T>::boxesOf(const std::vector<std::unique_ptr<TreeNode>>& children) const
{
    std::vector<float> boxes;
    if (boxes_.dimension == 0)
        return boxes;
    boxes.reserve(children.size() * 2 * boxes_.dimension);
    for (const auto& child : children) {
        const std::vector<float> box = fitSubtree(*child);
        boxes.insert(boxes.end(), box.begin(), box.end());
    }
    return boxes;
}

/** Takes in a point that now lies under the node's child c. */
template <typename T>
void NearestNeighborsGNAT<T>::widenChildBox(TreeNode& node, std::size_t c, const T& p) const noexcept
{
    const std::size_t n = boxes_.dimension;
    if (childBoxesOf(node) == nullptr)
        return;
    float* lo = node.childBoxes.data() + c * 2 * n;
    boxes::take(lo, lo + n, boxes_.coordinates(p), n);
}

/** The node's children's boxes, or null where it keeps none. */
template <typename T>
const float* NearestNeighborsGNAT<T>::childBoxesOf(const TreeNode& node) const
{
    const std::size_t n = boxes_.dimension;
    if (n == 0 || node.children.empty() || node.childBoxes.size() != node.children.size() * 2 * n)
        return nullptr;
    return node.childBoxes.data();
}

}  // namespace zelk
