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
#include <cstring>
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

/** Frees the pivot selector's scratch of a large split once a split and those below it are done, or failed. */
template <typename T>
struct NearestNeighborsGNAT<T>::ScratchRelease {
    GreedyKCenters<T>& selector;
    ~ScratchRelease() { selector.releaseScratch(); }
};

/** What a split of a leaf comes to: its children, or (none) the point all its points coincide with. */
template <typename T>
struct NearestNeighborsGNAT<T>::Shares {
    std::vector<std::unique_ptr<TreeNode>> children;
    T alike;
};

/**
 * For the count points of a block from `begin` on (columns[i][j]: point begin + j's distance to
 * centre i, m centres), the column of each one's closest centre, ties to the first: column by
 * column, a comparison without a branch per pair. A point that is centre c (centerOf) is c's.
 * radii[2c], radii[2c + 1] are widened to take in the distance from each other point to its
 * centre, in point order.
 */
template <typename T>
void NearestNeighborsGNAT<T>::nearestCenters(const double* const* columns, std::size_t m, std::size_t begin,
                                             std::size_t count, const std::vector<std::size_t>& centerOf,
                                             std::uint32_t* child, double* radii)
{
    constexpr std::size_t kWidth = 2;
    // Two points a step in GCC's and Clang's vector types (an SSE2 register on x86-64): the
    // comparison and both selections without a branch.
    typedef double Two __attribute__((vector_size(kWidth * sizeof(double))));
    typedef long long TwoMask __attribute__((vector_size(kWidth * sizeof(double))));
    alignas(32) double nearest[kSplitBlock];
    alignas(32) double which[kSplitBlock];  // a column as a double, the width of the distances it is chosen by
    const std::size_t whole = count - count % kWidth;
    for (std::size_t j = 0; j < count; ++j) {
        nearest[j] = columns[0][j];
        which[j] = 0.0;
    }
    for (std::size_t i = 1; i < m; ++i) {
        const double* column = columns[i];
        const double at = static_cast<double>(i);
        const Two ats = Two{} + at;
        for (std::size_t j = 0; j < whole; j += kWidth) {
            Two d, near, was;
            std::memcpy(&d, column + j, sizeof d);
            std::memcpy(&near, nearest + j, sizeof near);
            std::memcpy(&was, which + j, sizeof was);
            const TwoMask closer = d < near;
            near = reinterpret_cast<Two>((reinterpret_cast<TwoMask>(d) & closer) |
                                         (reinterpret_cast<TwoMask>(near) & ~closer));
            was = reinterpret_cast<Two>((reinterpret_cast<TwoMask>(ats) & closer) |
                                        (reinterpret_cast<TwoMask>(was) & ~closer));
            std::memcpy(nearest + j, &near, sizeof near);
            std::memcpy(which + j, &was, sizeof was);
        }
        for (std::size_t j = whole; j < count; ++j) {
            const bool closer = column[j] < nearest[j];
            nearest[j] = closer ? column[j] : nearest[j];
            which[j] = closer ? at : which[j];
        }
    }
    for (std::size_t j = 0; j < count; ++j) {
        const std::size_t own = centerOf[begin + j];
        if (own != std::numeric_limits<std::size_t>::max()) {
            child[j] = static_cast<std::uint32_t>(own);
            continue;
        }
        const std::size_t c = static_cast<std::size_t>(which[j]);
        child[j] = static_cast<std::uint32_t>(c);
        const double d = nearest[j];
        radii[2 * c] = d < radii[2 * c] ? d : radii[2 * c];
        radii[2 * c + 1] = d > radii[2 * c + 1] ? d : radii[2 * c + 1];
    }
}

/**
 * Widens every child's range towards each sibling by the distances from the sibling's points
 * of a block (child[j], columns as for nearestCenters) to the child's pivot, in point order. Four
 * columns a pass: four chains of comparisons side by side, however often neighbouring points
 * share a sibling.
 */
template <typename T>
void NearestNeighborsGNAT<T>::widenRanges(const double* const* columns, const std::uint32_t* child,
                                          std::size_t count, std::vector<std::unique_ptr<TreeNode>>& children)
{
    constexpr std::size_t kSide = 4;
    const std::size_t m = children.size();
    for (std::size_t i = 0; i < m; i += kSide) {
        const std::size_t side = std::min(kSide, m - i);
        const double* column[kSide];
        double* low[kSide];
        double* high[kSide];
        for (std::size_t q = 0; q < kSide; ++q) {
            // Fewer columns than kSide: the last repeats, harmlessly (a range widened twice by one value).
            const std::size_t at = i + std::min(q, side - 1);
            column[q] = columns[at];
            low[q] = children[at]->minRange.data();
            high[q] = children[at]->maxRange.data();
        }
        for (std::size_t j = 0; j < count; ++j) {
            const std::size_t c = child[j];
            for (std::size_t q = 0; q < kSide; ++q) {
                const double d = column[q][j];
                const double lo = low[q][c];
                const double hi = high[q][c];
                low[q][c] = d < lo ? d : lo;
                high[q][c] = d > hi ? d : hi;
            }
        }
    }
}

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
    // A large split under a metric measured a column at a time keeps no distances but the
    // running minimum, and measures each block of points against the centres again: cheaper
    // than writing and reading back n * k fresh values (256 bytes a point at degree 32). Only
    // then; a Python metric is called once per pair.
    const bool stored = !pivotSelector.measuresColumns() || n <= kStoredSplit;
    std::vector<std::uint32_t> centerIndices;
    const typename GreedyKCenters<T>::Matrix& distances = pivotSelector.chooseCenters(leaf.data, k, centerIndices, stored);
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
    // first). Found once; 32 bits each, since a whole-tree build splits millions of points. The
    // radii and ranges come from the same blocks, in point order: a centre is its own child's
    // pivot (with a metric also its closest column), and each bound meets its points in their
    // order, so it comes out the same to the bit (a -0 met first stays -0).
    std::vector<std::uint32_t> child(n);
    std::vector<double> radii(2 * m);
    for (std::size_t i = 0; i < m; ++i) {
        radii[2 * i] = children[i]->minRadius;
        radii[2 * i + 1] = children[i]->maxRadius;
    }
    std::vector<const double*> columns(m);
    std::vector<double> measured(stored ? 0 : m * kSplitBlock);
    for (std::size_t begin = 0; begin < n; begin += kSplitBlock) {
        const std::size_t count = std::min(kSplitBlock, n - begin);
        for (std::size_t i = 0; i < m; ++i) {
            if (stored) {
                columns[i] = distances.values(i) + begin;
                continue;
            }
            double* column = measured.data() + i * kSplitBlock;
            pivotSelector.measureRun(leaf.data.data() + begin, count, children[i]->pivot, column);
            columns[i] = column;
        }
        nearestCenters(columns.data(), m, begin, count, centerOf, child.data() + begin, radii.data());
        widenRanges(columns.data(), child.data() + begin, count, children);
    }
    for (std::size_t i = 0; i < m; ++i) {
        children[i]->minRadius = radii[2 * i];
        children[i]->maxRadius = radii[2 * i + 1];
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
    for (std::size_t j = 0; j < n; ++j)
        if (centerOf[j] == kNotACenter)
            children[child[j]]->data.push_back(leaf.data[j]);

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
    const ScratchRelease release{pivotSelector};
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
    const ScratchRelease release{pivotSelector};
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
