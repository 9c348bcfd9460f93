#pragma once

// Boxes of coordinates, where the tree's points are rows of coordinates: a node keeps, for each
// child, the box of the child's pivot and every point below it, so that a search may skip the
// child, its pivot unmeasured, once the box lies beyond what its result set could keep. The
// boxes of one node's children lie side by side in blocks, bounded in one pass at a visit, in single
// precision rounded outwards (a float below every lowest coordinate, one above every highest):
// half the memory, and a box only the larger for it.
//
// A box only ever grows while the tree changes: a split, a whole-tree build or a stored tree
// gets its boxes from its points (Build.hpp, Purge.hpp, fitBoxes), an insertion widens the box
// of every child it passes on its way down (Insert.hpp, descend), and a removal or a purge of
// leaf points leaves a box as it was, loose perhaps, never too small. An undone split or
// subtree drops the node's boxes (Edit.hpp): its children are then merely never skipped.

#include <algorithm>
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

/**
 * Boxes side by side in blocks of kLanes, as a search bounds them (the metric's lowerBounds): a
 * block holds, for each coordinate j, the lowest j-th coordinate of each of its boxes, then for
 * each j their highest. A slot of a block that holds no box yet is empty (+inf, -inf): taking in
 * a point makes it that point's box.
 */
inline constexpr std::size_t kLanes = 4;

/** The floats of the blocks that hold count boxes of n coordinates. */
inline std::size_t blockedSize(std::size_t count, std::size_t n)
{
    return (count + kLanes - 1) / kLanes * kLanes * 2 * n;
}
/** How many boxes blocks of `size` floats hold. */
inline std::size_t blockedCount(std::size_t size, std::size_t n) { return n == 0 ? 0 : size / (2 * n); }

inline float& low(float* blocks, std::size_t box, std::size_t j, std::size_t n)
{
    return blocks[box / kLanes * kLanes * 2 * n + j * kLanes + box % kLanes];
}
inline float& high(float* blocks, std::size_t box, std::size_t j, std::size_t n)
{
    return blocks[box / kLanes * kLanes * 2 * n + (n + j) * kLanes + box % kLanes];
}

inline float low(const float* blocks, std::size_t box, std::size_t j, std::size_t n)
{
    return low(const_cast<float*>(blocks), box, j, n);
}
inline float high(const float* blocks, std::size_t box, std::size_t j, std::size_t n)
{
    return high(const_cast<float*>(blocks), box, j, n);
}

/** Blocks for count boxes, every slot set to `lo`, `hi` in every coordinate. */
inline std::vector<float> blocks(std::size_t count, std::size_t n, float lo, float hi)
{
    std::vector<float> out(blockedSize(count, n));
    for (std::size_t b = 0; b < out.size(); b += kLanes * 2 * n) {
        std::fill(out.data() + b, out.data() + b + kLanes * n, lo);
        std::fill(out.data() + b + kLanes * n, out.data() + b + kLanes * 2 * n, hi);
    }
    return out;
}

/** Makes box `box` the exact box [lo, hi] (doubles), rounded outwards. */
inline void set(float* blocks, std::size_t box, const double* lo, const double* hi, std::size_t n) noexcept
{
    for (std::size_t j = 0; j < n; ++j) {
        low(blocks, box, j, n) = below(lo[j]);
        high(blocks, box, j, n) = above(hi[j]);
    }
}

/** Widens box `box` to take in x. */
inline void take(float* blocks, std::size_t box, const double* x, std::size_t n) noexcept
{
    for (std::size_t j = 0; j < n; ++j) {
        float& lo = low(blocks, box, j, n);
        float& hi = high(blocks, box, j, n);
        if (x[j] < lo)
            lo = below(x[j]);
        if (x[j] > hi)
            hi = above(x[j]);
    }
}

/**
 * Widens box `box` of `into` to take in x, a block of empty slots added first where the box starts
 * one. \return false, nothing changed, where `into` holds no boxes up to it. \throws std::bad_alloc,
 * `into` as it was.
 */
inline bool takeGrowing(std::vector<float>& into, std::size_t box, const double* x, std::size_t n)
{
    const std::size_t held = blockedCount(into.size(), n);
    if (box > held)
        return false;
    if (box == held) {
        constexpr float kInf = std::numeric_limits<float>::infinity();
        const std::vector<float> block = blocks(1, n, kInf, -kInf);
        into.insert(into.end(), block.begin(), block.end());
    }
    take(into.data(), box, x, n);
    return true;
}

/** Widens the box [lo, hi] of n coordinates, in double precision, to take in x. */
inline void take(double* lo, double* hi, const double* x, std::size_t n) noexcept
{
    for (std::size_t j = 0; j < n; ++j) {
        lo[j] = x[j] < lo[j] ? x[j] : lo[j];
        hi[j] = x[j] > hi[j] ? x[j] : hi[j];
    }
}

/** The exact box [lo, hi] of the points [first, last) (not empty), whose rows `of` gives. */
template <typename It, typename Of>
inline void fit(It first, It last, Of of, double* lo, double* hi, std::size_t n)
{
    const double* row = of(*first);
    for (std::size_t j = 0; j < n; ++j)
        lo[j] = hi[j] = row[j];
    for (++first; first != last; ++first)
        take(lo, hi, of(*first), n);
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
 * Gives every node under root its children's boxes, and every leaf its runs' (LeafRuns.hpp),
 * children before their parents: each box found from its node's pivot and leaf points, exactly,
 * and its node's own children's boxes (floats, exact in double precision), then rounded outwards
 * once into its slot in its parent's blocks. Slots start as the whole space, so a fit cut short
 * by a failed allocation leaves boxes loose, not wrong.
 * \return root's own box (its lowest, then its highest coordinates); empty without boxes.
 */
template <typename T>
std::vector<float> NearestNeighborsGNAT<T>::fitSubtree(TreeNode& root) const
{
    const std::size_t n = boxes_.dimension;
    if (n == 0)
        return {};
    constexpr float kInf = std::numeric_limits<float>::infinity();
    struct Place {
        TreeNode* node;
        float* blocks;  // its parent's children's boxes, or null for the root
        std::size_t slot;
    };
    std::vector<Place> order{Place{&root, nullptr, 0}};
    for (std::size_t i = 0; i < order.size(); ++i) {
        TreeNode& node = *order[i].node;
        const std::size_t m = node.children.size();
        node.childBoxes = boxes::blocks(m, n, -kInf, kInf);
        for (std::size_t c = 0; c < m; ++c)
            order.push_back(Place{node.children[c].get(), node.childBoxes.data(), c});
    }
    std::vector<double> box(2 * n);
    double* lo = box.data();
    double* hi = lo + n;
    std::vector<float> rootBox(2 * n);
    for (std::size_t i = order.size(); i-- > 0;) {
        TreeNode& node = *order[i].node;
        fitRuns(node);
        const double* pivot = boxes_.coordinates(node.pivot);
        for (std::size_t j = 0; j < n; ++j)
            lo[j] = hi[j] = pivot[j];
        for (const T& p : node.data)
            boxes::take(lo, hi, boxes_.coordinates(p), n);
        for (std::size_t c = 0; c < node.children.size(); ++c) {
            for (std::size_t j = 0; j < n; ++j) {
                const float l = boxes::low(node.childBoxes.data(), c, j, n);
                const float h = boxes::high(node.childBoxes.data(), c, j, n);
                lo[j] = l < lo[j] ? l : lo[j];
                hi[j] = h > hi[j] ? h : hi[j];
            }
        }
        if (order[i].blocks != nullptr) {
            boxes::set(order[i].blocks, order[i].slot, lo, hi, n);
            continue;
        }
        for (std::size_t j = 0; j < n; ++j) {
            rootBox[j] = boxes::below(lo[j]);
            rootBox[n + j] = boxes::above(hi[j]);
        }
    }
    return rootBox;
}

/** The boxes of subtrees built aside, to become one node's children: fits each of them too. */
template <typename T>
std::vector<float> NearestNeighborsGNAT<T>::boxesOf(const std::vector<std::unique_ptr<TreeNode>>& children) const
{
    const std::size_t n = boxes_.dimension;
    if (n == 0)
        return {};
    constexpr float kInf = std::numeric_limits<float>::infinity();
    std::vector<float> out = boxes::blocks(children.size(), n, -kInf, kInf);
    for (std::size_t c = 0; c < children.size(); ++c) {
        const std::vector<float> box = fitSubtree(*children[c]);
        for (std::size_t j = 0; j < n; ++j) {
            boxes::low(out.data(), c, j, n) = box[j];
            boxes::high(out.data(), c, j, n) = box[n + j];
        }
    }
    return out;
}

/** Takes in a point that now lies under the node's child c. */
template <typename T>
void NearestNeighborsGNAT<T>::widenChildBox(TreeNode& node, std::size_t c, const T& p) const noexcept
{
    const std::size_t n = boxes_.dimension;
    if (childBoxesOf(node) == nullptr)
        return;
    boxes::take(node.childBoxes.data(), c, boxes_.coordinates(p), n);
}

/** The node's children's boxes, or null where it keeps none. */
template <typename T>
const float* NearestNeighborsGNAT<T>::childBoxesOf(const TreeNode& node) const
{
    const std::size_t n = boxes_.dimension;
    if (n == 0 || node.children.empty() || node.childBoxes.size() != boxes::blockedSize(node.children.size(), n))
        return nullptr;
    return node.childBoxes.data();
}

}  // namespace zelk
