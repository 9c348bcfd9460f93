#pragma once

// Lazy removal: a removed point's slot is marked and skipped by searches and listing
// until a rebuild purges it. Marks name slots, not points, so a handle stored twice
// is removed one slot at a time.

#include <cstdint>
#include <vector>

#include "core/NearestNeighborsGNAT.hpp"
#include "core/gnat/ResultSets.hpp"

namespace zelk {

/** Finds the stored slot of that very point object with a one-point search and marks it. */
template <typename T>
bool NearestNeighborsGNAT<T>::remove(const T& p)
{
    if (size_ == 0 || !p)
        return false;
    bool removedIt = false;
    transact([&](Edit& edit) {
        KNearestResults<T> results(p, 1);
        search(p, results);
        const Candidate<T>& found = results.top();
        if (found.slot->get() != p.get())
            return;
        markRemoved(found.slot, found.pivot, edit);
        removedIt = true;
    });
    return removedIt;
}

/**
 * Removes p without a search: walks the tree for a live slot holding it (a leaf slot
 * before a pivot, whose removal costs a rebuild) and marks it as remove does. For stored
 * state whose bounds this index's metric need not match, where the search could miss it.
 */
template <typename T>
bool NearestNeighborsGNAT<T>::removeByWalk(const T& p)
{
    if (!tree)
        return false;
    const T* pivotSlot = nullptr;
    const T* leafSlot = nullptr;
    std::vector<const TreeNode*> stack{tree.get()};
    while (!stack.empty() && leafSlot == nullptr) {
        const TreeNode* node = stack.back();
        stack.pop_back();
        for (const T& slot : node->data)
            if (slot.get() == p.get() && !isSlotRemoved(&slot)) {
                leafSlot = &slot;
                break;
            }
        if (pivotSlot == nullptr && node->pivot.get() == p.get() && !isSlotRemoved(&node->pivot))
            pivotSlot = &node->pivot;
        for (const auto& child : node->children)
            stack.push_back(child.get());
    }
    const T* slot = leafSlot != nullptr ? leafSlot : pivotSlot;
    if (slot == nullptr)
        return false;
    transact([&](Edit& edit) { markRemoved(slot, slot == pivotSlot, edit); });
    return true;
}

/**
 * Marks a live slot as removed. Searches never test pivots against the marks, so a
 * removed pivot is purged at once; so is everything when the marks reach removedCacheSize.
 */
template <typename T>
void NearestNeighborsGNAT<T>::markRemoved(const T* slot, bool pivot, Edit& edit)
{
    edit.prepare();
    removed.insert(slot);
    edit.noteMark(slot);
    --size_;
    if (pivot || removed.size() >= removedCacheSize)
        rebuildAside(livePoints(), edit);
}

template <typename T>
void NearestNeighborsGNAT<T>::list(std::vector<T>& out) const
{
    out.clear();
    out.reserve(size_);
    if (!tree)
        return;
    std::vector<const TreeNode*> stack{tree.get()};
    while (!stack.empty()) {
        const TreeNode* node = stack.back();
        stack.pop_back();
        appendLivePoints(*node, out);
        for (auto child = node->children.rbegin(); child != node->children.rend(); ++child)
            stack.push_back(child->get());
    }
}

template <typename T>
std::vector<T> NearestNeighborsGNAT<T>::livePoints() const
{
    std::vector<T> points;
    list(points);
    return points;
}

template <typename T>
void NearestNeighborsGNAT<T>::appendLivePoints(const TreeNode& node, std::vector<T>& out) const
{
    if (!isSlotRemoved(&node.pivot))
        out.push_back(node.pivot);
    for (const T& p : node.data)
        if (!isSlotRemoved(&p))
            out.push_back(p);
}

}  // namespace zelk
