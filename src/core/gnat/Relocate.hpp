#pragma once

// Moving the points themselves: for a point type whose owner keeps them in memory of its own
// (the engine's entries), the owner may lay them out anew and have the tree refer to the new
// places. Only the handles change: no bound, no slot and no order does, and no distance is
// called, so every answer and every later sequence of distance calls stays as it was.

#include <memory>
#include <vector>

#include "core/NearestNeighborsGNAT.hpp"

namespace zelk {

template <typename T>
template <typename To>
void NearestNeighborsGNAT<T>::relocate(To&& to)
{
    static_assert(!PointTraits<T>::kDatasetIndices && !PointTraits<T>::kRemovedBySlot,
                  "points kept by address elsewhere in the index cannot move");
    if (!tree)
        return;
    std::vector<TreeNode*> order;
    std::vector<TreeNode*> stack{tree.get()};
    while (!stack.empty()) {
        TreeNode* node = stack.back();
        stack.pop_back();
        order.push_back(node);
        for (auto child = node->children.rbegin(); child != node->children.rend(); ++child)
            stack.push_back(child->get());
    }
    // Nothing below can fail.
    tree->pivot = to(tree->pivot);
    for (TreeNode* node : order) {
        for (T& p : node->data)
            p = to(p);
        for (auto& child : node->children)
            child->pivot = to(child->pivot);
        if (node->alike)
            node->alike = to(node->alike);
    }
}

}  // namespace zelk
