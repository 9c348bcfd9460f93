#pragma once

// Removal through a point's own mark, for point types that carry one (PointTraits): a
// removed point is marked where it lies, with no search. A marked leaf point is skipped
// by searches at no cost; a marked pivot goes on routing them (its bounds stay true), so
// no removal has to rebuild the tree at once. The purge drops marked points where they
// lie: from leaves by compaction, which needs no distance, and from subtrees whose
// routing pivots have come to outnumber their live points by rebuilding those subtrees
// under their own pivots, which keeps every bound above them true.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/NearestNeighborsGNAT.hpp"

namespace zelk {

template <typename T>
void NearestNeighborsGNAT<T>::removeMarked(const T& p, bool purge)
{
    transact([&](Edit& edit) {
        edit.prepare();
        PointTraits<T>::setRemoved(p, true);
        edit.noteMarked(p);
        --size_;
        if (purge)
            purgeIn(edit);
    });
}

template <typename T>
void NearestNeighborsGNAT<T>::purgeMarked()
{
    transact([&](Edit& edit) { purgeIn(edit); });
}

template <typename T>
void NearestNeighborsGNAT<T>::purgeIn(Edit& edit)
{
    if (!tree)
        return;
    // The nodes in pre-order, so that a node's subtree is the run of nodes after it.
    std::vector<TreeNode*> order;
    std::vector<std::size_t> parent;
    std::vector<std::pair<TreeNode*, std::size_t>> stack{{tree.get(), 0}};
    while (!stack.empty()) {
        auto [node, up] = stack.back();
        stack.pop_back();
        const std::size_t at = order.size();
        order.push_back(node);
        parent.push_back(up);
        for (auto child = node->children.rbegin(); child != node->children.rend(); ++child)
            stack.emplace_back(child->get(), at);
    }
    // Below each node, its own pivot left out: live points, marked pivots, nodes.
    const std::size_t n = order.size();
    std::vector<std::size_t> live(n, 0), routing(n, 0), nodes(n, 1);
    for (std::size_t i = n; i-- > 0;) {
        for (const T& p : order[i]->data)
            live[i] += PointTraits<T>::removed(p) ? 0 : 1;
        if (i == 0)
            break;
        const std::size_t up = parent[i];
        const bool marked = PointTraits<T>::removed(order[i]->pivot);
        live[up] += live[i] + (marked ? 0 : 1);
        routing[up] += routing[i] + (marked ? 1 : 0);
        nodes[up] += nodes[i];
    }
    if (routing[0] + (PointTraits<T>::removed(tree->pivot) ? 1 : 0) > live[0]) {
        rebuildAside(livePoints(), edit);
        return;
    }
    for (std::size_t i = 0; i < n;) {
        TreeNode& node = *order[i];
        if (i > 0 && routing[i] > live[i]) {
            resplit(node, edit);
            i += nodes[i];
            continue;
        }
        if (std::any_of(node.data.begin(), node.data.end(), [](const T& p) { return PointTraits<T>::removed(p); }))
            compact(node, edit);
        ++i;
    }
}

/** Drops a node's marked leaf points. Calls no distance. */
template <typename T>
void NearestNeighborsGNAT<T>::compact(TreeNode& leaf, Edit& edit)
{
    std::vector<T> kept;
    kept.reserve(leaf.data.capacity());
    for (const T& p : leaf.data)
        if (!PointTraits<T>::removed(p))
            kept.push_back(p);
    // The runs stay where they were, closed up: their boxes fitted anew.
    std::vector<float> runs = runBoxesFor(kept);
    std::vector<float> groups = groupBoxesFor(runs);
    T alike = leaf.alike;
    edit.prepare();
    // Nothing below can fail.
    kept.swap(leaf.data);
    leaf.runBoxes.swap(runs);
    leaf.runGroupBoxes.swap(groups);
    edit.noteSubtree(leaf, leaf.degree, {}, std::move(kept), std::move(alike));
}

/**
 * Rebuilds what lies below a node from its live points, aside, under the node's own
 * pivot: the node's bounds, and those of its siblings towards it, held for more points
 * than it keeps, so they hold still.
 */
template <typename T>
void NearestNeighborsGNAT<T>::resplit(TreeNode& node, Edit& edit)
{
    std::vector<T> points;
    std::vector<const TreeNode*> below{&node};
    while (!below.empty()) {
        const TreeNode* at = below.back();
        below.pop_back();
        if (at != &node && !PointTraits<T>::removed(at->pivot))
            points.push_back(at->pivot);
        for (const T& p : at->data)
            if (!PointTraits<T>::removed(p))
                points.push_back(p);
        for (const auto& child : at->children)
            below.push_back(child.get());
    }
    auto fresh = std::make_unique<TreeNode>(std::clamp(node.degree, minDegree, maxDegree), maxNumPtsPerLeaf,
                                            node.pivot);
    fresh->data.insert(fresh->data.end(), points.begin(), points.end());
    if (fresh->isOverfull(maxNumPtsPerLeaf))
        splitInPlace(*fresh);
    fitSubtree(*fresh);
    edit.prepare();
    // Nothing below can fail.
    std::vector<std::unique_ptr<TreeNode>> children = std::move(node.children);
    std::vector<T> data = std::move(node.data);
    T alike = std::move(node.alike);
    const std::uint32_t degree = node.degree;
    node.children = std::move(fresh->children);
    node.data = std::move(fresh->data);
    node.alike = std::move(fresh->alike);
    node.degree = fresh->degree;
    node.childBoxes = std::move(fresh->childBoxes);
    node.runBoxes = std::move(fresh->runBoxes);
    node.runGroupBoxes = std::move(fresh->runGroupBoxes);
    edit.noteSubtree(node, degree, std::move(children), std::move(data), std::move(alike));
}

}  // namespace zelk
