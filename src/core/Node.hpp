#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "core/PointTraits.hpp"

namespace zelk {

/**
 * One node of the tree: a pivot, the bounds of the distances below it, and either
 * leaf points (`data`) or children. A slot (the `pivot` field or an entry of
 * `data`) is where one stored point lives; the index refers to points by slot.
 */
template <typename T>
class Node {
public:
    /** \throws std::length_error or std::bad_alloc when the range vectors or the leaf reservation cannot be made. */
    Node(std::uint32_t degree, std::uint32_t capacity, T pivot)
        : degree(degree),
          pivot(std::move(pivot)),
          minRadius(std::numeric_limits<double>::infinity()),
          maxRadius(-std::numeric_limits<double>::infinity()),
          minRange(degree, std::numeric_limits<double>::infinity()),
          maxRange(degree, -std::numeric_limits<double>::infinity())
    {
        // Room for one point past the limit, so a leaf fills up to its overflow without
        // moving the slots that the removed set refers to. Computed in 32 bits.
        if constexpr (PointTraits<T>::kRemovedBySlot)
            data.reserve(static_cast<std::uint32_t>(capacity + 1u));
    }

    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    /** Deletes the subtree without recursing once per level: trees of identical points can be very deep. */
    ~Node()
    {
        std::vector<std::unique_ptr<Node>> pending = std::move(children);
        while (!pending.empty()) {
            std::unique_ptr<Node> node = std::move(pending.back());
            pending.pop_back();
            for (auto& child : node->children)
                pending.push_back(std::move(child));
            node->children.clear();
        }
    }

    bool isLeaf() const { return children.empty(); }

    /** More points than the leaf limit and more than the node's own degree. */
    bool isOverfull(std::uint32_t maxNumPtsPerLeaf) const
    {
        return data.size() > maxNumPtsPerLeaf && data.size() > degree;
    }

    /** Widens the radii to take in a point at distance d from the pivot. A NaN widens nothing. */
    void widenRadius(double d)
    {
        if (d < minRadius)
            minRadius = d;
        if (d > maxRadius)
            maxRadius = d;
    }

    /** Widens the range towards sibling c to take in a point under it at distance d from the pivot. */
    void widenRange(std::size_t c, double d)
    {
        if (d < minRange[c])
            minRange[c] = d;
        if (d > maxRange[c])
            maxRange[c] = d;
    }

    /** Turns a leaf into a node with these children. Cannot fail. \return the former leaf points, storage and all. */
    std::vector<T> adoptChildren(std::vector<std::unique_ptr<Node>>&& built) noexcept
    {
        degree = static_cast<std::uint32_t>(built.size());
        children = std::move(built);
        alike = T();
        std::vector<float>().swap(runBoxes);
        std::vector<float>().swap(runGroupBoxes);
        std::vector<T> released;
        released.swap(data);
        return released;
    }

    std::uint32_t degree;
    T pivot;
    double minRadius;
    double maxRadius;
    std::vector<double> minRange;
    std::vector<double> maxRange;
    std::vector<T> data;
    std::vector<std::unique_ptr<Node>> children;
    /**
     * Where the tree keeps boxes (Boxes.hpp): for each child, the lowest coordinates and the
     * highest of its pivot and every point below it, in blocks of a few children side by side so
     * that a visit bounds them in one pass; in single precision, rounded outwards. Never too
     * small, perhaps loose; empty where the tree keeps none.
     */
    std::vector<float> childBoxes;
    /**
     * Where the tree keeps boxes, on a leaf (LeafRuns.hpp): for each run of the search's run length
     * of leaf points in order, the box of its points, in blocks as childBoxes, floats rounded
     * outwards. Never too small; boxes past the last run are empty or left over from an undone append.
     */
    std::vector<float> runBoxes;
    /** For each block of runBoxes, the box of its runs' boxes, in blocks too; never too small. */
    std::vector<float> runGroupBoxes;
    /**
     * Set on a leaf whose split found every point at one position: this point, which they
     * all coincide with. Such a leaf stays a leaf, however full, while newcomers coincide
     * too; a split could only hang them in a chain of one-child nodes. Not saved: a loaded
     * leaf finds out again at its next overflow.
     */
    T alike;
};

}  // namespace zelk
