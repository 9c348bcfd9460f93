#pragma once

// The stored bounds measured against the points they claim to hold, for a tree read from a
// file: a bound that a point lies outside of would let a search prune that point, and the
// search would answer wrongly without any sign. Each point is measured against exactly the
// pivots whose bounds the search prunes it by: on the path from the root to its node, the
// radii of the nodes it lies strictly below, and the ranges that each sibling of a node on
// that path keeps towards it. That is one distance per sibling per level, about what the
// bulk build measured to make those bounds.

#include <cstddef>
#include <optional>
#include <vector>

#include "core/NearestNeighborsGNAT.hpp"

namespace zelk {

template <typename T>
auto NearestNeighborsGNAT<T>::checkBounds(const TreeNode& root) const -> std::optional<BoundViolation>
{
    struct Step {
        const TreeNode* node;
        // Its place among its parent's children, and the next of its own children to enter.
        std::size_t place;
        std::size_t next;
    };
    std::vector<Step> path{Step{&root, 0, 0}};
    std::optional<BoundViolation> wrong;

    // Whether p, held at the node that ends the path (as its pivot when `pivot`), lies within every
    // bound that counts it; the first bound it lies outside of goes into `wrong`.
    auto holds = [&](const T& p, bool pivot) {
        for (std::size_t level = 1; level < path.size(); ++level) {
            const TreeNode& parent = *path[level - 1].node;
            const std::size_t place = path[level].place;
            for (std::size_t s = 0; s < parent.children.size(); ++s) {
                if (s == place)
                    continue;
                const TreeNode& sibling = *parent.children[s];
                const double d = this->distanceFunction(p, sibling.pivot);
                // Written so that a NaN, in a bound or a distance, fails too.
                if (!(d >= sibling.minRange[place] && d <= sibling.maxRange[place])) {
                    wrong = BoundViolation{&sibling.pivot, &p, s, place, d, sibling.minRange[place],
                                           sibling.maxRange[place]};
                    return false;
                }
            }
            const TreeNode& node = *path[level].node;
            if (pivot && level + 1 == path.size())
                break;
            const double d = this->distanceFunction(p, node.pivot);
            if (!(d >= node.minRadius && d <= node.maxRadius)) {
                wrong = BoundViolation{&node.pivot, &p, place, kRadius, d, node.minRadius, node.maxRadius};
                return false;
            }
        }
        return true;
    };

    if (!holds(root.pivot, true))
        return wrong;
    for (const T& p : root.data)
        if (!holds(p, false))
            return wrong;
    while (!path.empty()) {
        Step& top = path.back();
        if (top.next == top.node->children.size()) {
            path.pop_back();
            continue;
        }
        const std::size_t place = top.next++;
        const TreeNode& child = *top.node->children[place];
        path.push_back(Step{&child, place, 0});
        if (!holds(child.pivot, true))
            return wrong;
        for (const T& p : child.data)
            if (!holds(p, false))
                return wrong;
    }
    return std::nullopt;
}

}  // namespace zelk
