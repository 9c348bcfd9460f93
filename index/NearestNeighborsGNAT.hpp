#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "index/GreedyKCenters.hpp"
#include "index/NearestNeighbors.hpp"
#include "index/Node.hpp"
#include "index/Point.hpp"

namespace zelk {

class IndexFile;

/**
 * Geometric near-neighbour access tree: an exact metric index whose nodes keep,
 * for every child, the range of distances from the child's pivot to the points
 * under each sibling, so that searches prune with the triangle inequality alone.
 *
 * Removal is lazy (the slot is marked and skipped) and purged by whole-tree
 * rebuilds. Every walk over the tree uses an explicit stack or queue, so depth is
 * bounded only by memory. Not thread-safe: one operation at a time.
 *
 * \note Results are exact only for a metric (non-negative, symmetric, triangle
 * inequality). Any other function still cannot corrupt the index.
 */
template <typename T>
class NearestNeighborsGNAT : public NearestNeighbors<T> {
public:
    using DistanceFunction = typename NearestNeighbors<T>::DistanceFunction;
    using TreeNode = Node<T>;

    /** The `rebuildSize` that switches size-triggered rebuilding off. */
    static constexpr std::uint32_t kNoRebuild = 4294967295u;

    /**
     * \throws std::invalid_argument when degree or the clamped minDegree is 0: such a
     * node could never split (a split always chooses at least one centre).
     */
    NearestNeighborsGNAT(std::uint32_t degree = 8, std::uint32_t minDegree = 4, std::uint32_t maxDegree = 12,
                         std::uint32_t maxNumPtsPerLeaf = 50, std::uint32_t removedCacheSize = 500,
                         bool rebalancing = false)
        : degree(degree),
          minDegree(std::min(degree, minDegree)),
          maxDegree(std::max(degree, maxDegree)),
          maxNumPtsPerLeaf(maxNumPtsPerLeaf),
          rebuildSize(rebalancing ? static_cast<std::uint32_t>(maxNumPtsPerLeaf * degree) : kNoRebuild),
          removedCacheSize(removedCacheSize)
    {
        if (degree == 0)
            throw std::invalid_argument("degree must be at least 1, got 0");
        if (this->minDegree == 0)
            throw std::invalid_argument("min_degree must be at least 1, got 0");
    }

    ~NearestNeighborsGNAT() override { tree.reset(); }

    void setDistanceFunction(const DistanceFunction& distFun) override
    {
        NearestNeighbors<T>::setDistanceFunction(distFun);
        pivotSelector.setDistanceFunction(distFun);
        if (tree)
            rebuild();
    }

    void setSeed(std::uint32_t seed) { pivotSelector.seed(seed); }

    bool returnsSortedResults() const override { return true; }

    void clear() override
    {
        tree.reset();
        size_ = 0;
        removed.clear();
        if (rebuildSize != kNoRebuild)
            rebuildSize = static_cast<std::uint32_t>(maxNumPtsPerLeaf * degree);
    }

    std::uint32_t size() const override { return size_; }

    /** Inserts p and records its dataset index; a failed insertion leaves p out of the index. */
    void add(const T& p) override
    {
        checkIndicesLeft(1);
        reserveIndices(1);
        if (!tree) {
            tree = std::make_unique<TreeNode>(degree, maxNumPtsPerLeaf, p);
            size_ = 1;
        } else {
            insert(p);
        }
        recordIndex(p);
    }

    /** On an empty tree the batch is bulk-loaded; a failure then leaves the index empty. */
    void addList(const std::vector<T>& points) override
    {
        if (tree) {
            for (const T& p : points)
                add(p);
            return;
        }
        if (points.empty())
            return;
        checkIndicesLeft(points.size());
        reserveIndices(points.size());
        try {
            bulkLoad(points);
        } catch (...) {
            // None of the batch has an index yet: take it all back out.
            tree.reset();
            size_ = 0;
            throw;
        }
        for (const T& p : points)
            recordIndex(p);
    }

    bool remove(const T& p) override
    {
        if (size_ == 0 || !p)
            return false;
        CandidateQueue queue;
        const bool lastWasPivot = collectNearestK(p, 1, queue);
        const T* slot = queue.front().slot;
        if (slot->get() != p.get())
            return false;
        removed.insert(slot);
        --size_;
        if (lastWasPivot || removed.size() >= removedCacheSize)
            rebuild();
        return true;
    }

    T nearest(const T& query) override
    {
        if (size_ == 0)
            return T();
        CandidateQueue queue;
        collectNearestK(query, 1, queue);
        if (queue.empty())
            return T();
        return *queue.front().slot;
    }

    void nearestK(const T& query, std::uint32_t k, std::vector<T>& out) override
    {
        out.clear();
        if (k == 0 || size_ == 0)
            return;
        CandidateQueue queue;
        collectNearestK(query, k, queue);
        drainCandidates(queue, out);
    }

    void nearestR(const T& query, double radius, std::vector<T>& out) override
    {
        out.clear();
        if (size_ == 0)
            return;
        CandidateQueue queue;
        PendingNodeQueue pending;
        const double d = this->distanceFunction(query, tree->pivot);
        offerCandidateR(queue, radius, &tree->pivot, d);
        scanNodeR(*tree, query, radius, queue, pending);
        while (!pending.empty()) {
            const PendingNode e = popPending(pending);
            if (e.distance > e.node->maxRadius + radius || e.distance < e.node->minRadius - radius)
                continue;
            scanNodeR(*e.node, query, radius, queue, pending);
        }
        drainCandidates(queue, out);
    }

    /** Every live point in pre-order: each node's pivot, its leaf points, then its subtrees in child order. */
    void list(std::vector<T>& out) const override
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

    /** The dataset index of a point. \throws std::out_of_range for a point the index never recorded. */
    std::uint32_t datasetIndex(const T& p) const { return dataset.at(p); }

    /** Writes the whole index to a text file, atomically: the old file survives any failure. */
    void save(const std::string& filename) const;

    /** Replaces the index's contents with a file's; a refused file leaves the index as it was. */
    void load(const std::string& filename);

private:
    friend class IndexFile;

    struct PointerHash {
        std::size_t operator()(const T& p) const { return reinterpret_cast<std::size_t>(p.get()); }
    };
    struct PointerEqual {
        bool operator()(const T& a, const T& b) const { return a.get() == b.get(); }
    };
    struct SlotHash {
        std::size_t operator()(const T* slot) const { return reinterpret_cast<std::size_t>(slot); }
    };

    struct Candidate {
        double distance;
        const T* slot;
    };
    using CandidateQueue = std::vector<Candidate>;

    struct PendingNode {
        const TreeNode* node;
        double distance;
    };
    using PendingNodeQueue = std::vector<PendingNode>;

    // Lexicographic on (distance, slot address). NaN sorts above every number so the
    // heap keeps a strict weak order whatever the distance function returns.
    static bool candidateLess(const Candidate& a, const Candidate& b)
    {
        if (a.distance < b.distance)
            return true;
        if (b.distance < a.distance)
            return false;
        const bool aNaN = std::isnan(a.distance);
        const bool bNaN = std::isnan(b.distance);
        if (aNaN != bNaN)
            return bNaN;
        return reinterpret_cast<std::uintptr_t>(a.slot) < reinterpret_cast<std::uintptr_t>(b.slot);
    }

    // Min-heap on distance - maxRadius; "greater" puts the smallest key on top.
    static bool pendingGreater(const PendingNode& a, const PendingNode& b)
    {
        const double ka = a.distance - a.node->maxRadius;
        const double kb = b.distance - b.node->maxRadius;
        if (std::isnan(ka) || std::isnan(kb))
            return std::isnan(ka) && !std::isnan(kb);
        return ka > kb;
    }

    static void pushPending(PendingNodeQueue& pending, const TreeNode* node, double distance)
    {
        pending.push_back(PendingNode{node, distance});
        std::push_heap(pending.begin(), pending.end(), pendingGreater);
    }

    static PendingNode popPending(PendingNodeQueue& pending)
    {
        std::pop_heap(pending.begin(), pending.end(), pendingGreater);
        const PendingNode e = pending.back();
        pending.pop_back();
        return e;
    }

    // Dataset indices are never reused: once 4294967295 of them have been handed out
    // (possible after loading a file whose counter is near the end), a new one would
    // wrap around to an index that still names another point.
    void checkIndicesLeft(std::size_t count) const
    {
        if (count > static_cast<std::size_t>(kNoRebuild - nextDataIndex))
            throw std::length_error("no dataset index left: " + std::to_string(nextDataIndex) +
                                    " have been handed out and " + std::to_string(count) + " more were requested");
    }

    // Grows the map before the tree changes, so that recording an index cannot fail
    // after its point went into the tree.
    void reserveIndices(std::size_t extra)
    {
        const double needed = static_cast<double>(dataset.size() + extra);
        if (needed > dataset.max_load_factor() * static_cast<double>(dataset.bucket_count()))
            dataset.reserve(dataset.size() + extra);
    }

    void recordIndex(const T& p)
    {
        dataset[p] = nextDataIndex;
        ++nextDataIndex;
    }

    bool isSlotRemoved(const T* slot) const { return !removed.empty() && removed.count(slot) != 0; }

    void appendLivePoints(const TreeNode& node, std::vector<T>& out) const
    {
        if (!isSlotRemoved(&node.pivot))
            out.push_back(node.pivot);
        for (const T& p : node.data)
            if (!isSlotRemoved(&p))
                out.push_back(p);
    }

    /** Routes p from the root down to a leaf, widening the bounds on the way, then handles the overflow. */
    void insert(const T& p)
    {
        TreeNode* node = tree.get();
        std::vector<double> dist;
        while (!node->isLeaf()) {
            const std::size_t m = node->children.size();
            dist.resize(m);
            for (std::size_t i = 0; i < m; ++i)
                dist[i] = this->distanceFunction(p, node->children[i]->pivot);
            std::size_t c = 0;
            for (std::size_t i = 1; i < m; ++i)
                if (dist[i] < dist[c])
                    c = i;
            for (std::size_t j = 0; j < m; ++j) {
                TreeNode& child = *node->children[j];
                if (dist[j] < child.minRange[c])
                    child.minRange[c] = dist[j];
                if (dist[j] > child.maxRange[c])
                    child.maxRange[c] = dist[j];
            }
            TreeNode& chosen = *node->children[c];
            if (dist[c] < chosen.minRadius)
                chosen.minRadius = dist[c];
            if (dist[c] > chosen.maxRadius)
                chosen.maxRadius = dist[c];
            node = &chosen;
        }

        if (!removed.empty() && node->data.size() == node->data.capacity()) {
            // Appending would move slots that the removed set designates: rebuild
            // with p instead, which purges the removed points.
            std::vector<T> points;
            list(points);
            points.push_back(p);
            replaceTree(points);
            return;
        }

        node->data.push_back(p);
        ++size_;
        if (!node->isOverfull(maxNumPtsPerLeaf))
            return;
        try {
            if (!removed.empty()) {
                rebuildKeepingOnFailure();
            } else if (size_ < rebuildSize) {
                splitWithUndo(*node);
            } else {
                const std::uint32_t remembered = rebuildSize;
                rebuildKeepingOnFailure();
                rebuildSize = static_cast<std::uint32_t>(remembered * 2u);
            }
        } catch (...) {
            // The tree is as it was before the split or rebuild: take p back out.
            node->data.pop_back();
            --size_;
            throw;
        }
    }

    /** A root holding every point (not empty), the first as its pivot, not yet split. */
    std::unique_ptr<TreeNode> unsplitRoot(const std::vector<T>& points) const
    {
        auto root = std::make_unique<TreeNode>(degree, maxNumPtsPerLeaf, points.front());
        root->data.insert(root->data.end(), points.begin() + 1, points.end());
        return root;
    }

    /** Builds a new root from points and splits it; on failure `root` holds what was built. */
    void buildTree(std::unique_ptr<TreeNode>& root, const std::vector<T>& points)
    {
        root = unsplitRoot(points);
        if (root->isOverfull(maxNumPtsPerLeaf))
            splitCascade(*root);
    }

    /** The tree as a bulk load builds it, installed before the splits so a failure leaves what they reached. */
    void bulkLoad(const std::vector<T>& points)
    {
        tree = unsplitRoot(points);
        size_ = static_cast<std::uint32_t>(size_ + points.size());
        if (tree->isOverfull(maxNumPtsPerLeaf))
            splitCascade(*tree);
    }

    /** List, clear, bulk load. A failure leaves every live point in the new, partly split tree. */
    void rebuild()
    {
        std::vector<T> points;
        list(points);
        clear();
        if (!points.empty())
            bulkLoad(points);
    }

    /** A rebuild that leaves the old tree untouched when it fails. */
    void rebuildKeepingOnFailure()
    {
        std::vector<T> points;
        list(points);
        replaceTree(points);
    }

    void replaceTree(const std::vector<T>& points)
    {
        std::unique_ptr<TreeNode> fresh;
        if (!points.empty())
            buildTree(fresh, points);
        clear();
        tree = std::move(fresh);
        size_ = static_cast<std::uint32_t>(points.size());
    }

    /** Splits node and every overfull leaf below it, depth-first in child order, without recursion. */
    void splitCascade(TreeNode& node)
    {
        splitLeaf(node);
        splitOverfullChildren(node);
    }

    /** Splits a leaf after an insertion; on failure the leaf is exactly as it was before the split. */
    void splitWithUndo(TreeNode& leaf)
    {
        const std::uint32_t oldDegree = leaf.degree;
        std::vector<T> oldData = splitLeaf(leaf);
        try {
            splitOverfullChildren(leaf);
        } catch (...) {
            leaf.children.clear();
            leaf.data = std::move(oldData);
            leaf.degree = oldDegree;
            throw;
        }
    }

    void splitOverfullChildren(TreeNode& node)
    {
        std::vector<TreeNode*> stack;
        auto pushOverfull = [&](TreeNode& parent) {
            for (auto child = parent.children.rbegin(); child != parent.children.rend(); ++child)
                if ((*child)->isOverfull(maxNumPtsPerLeaf))
                    stack.push_back(child->get());
        };
        pushOverfull(node);
        while (!stack.empty()) {
            TreeNode* current = stack.back();
            stack.pop_back();
            splitLeaf(*current);
            pushOverfull(*current);
        }
    }

    /**
     * Turns an overfull leaf into a node with children. Everything is built aside and
     * committed at the end, so a failure (only the distance function or an allocation
     * can fail) leaves the leaf untouched. \return the leaf's former points, for undo.
     */
    std::vector<T> splitLeaf(TreeNode& leaf)
    {
        const std::uint32_t k = leaf.degree;
        const std::size_t n = leaf.data.size();
        std::vector<std::uint32_t> centerIndices;
        typename GreedyKCenters<T>::Matrix distances;
        pivotSelector.chooseCenters(leaf.data, k, centerIndices, distances);
        const std::size_t m = centerIndices.size();

        std::vector<std::ptrdiff_t> centerOf(n, -1);
        for (std::size_t i = 0; i < m; ++i)
            centerOf[centerIndices[i]] = static_cast<std::ptrdiff_t>(i);

        std::vector<std::unique_ptr<TreeNode>> children;
        children.reserve(m);
        for (std::size_t i = 0; i < m; ++i)
            children.push_back(std::make_unique<TreeNode>(k, maxNumPtsPerLeaf, leaf.data[centerIndices[i]]));

        for (std::size_t j = 0; j < n; ++j) {
            std::size_t c = 0;
            if (centerOf[j] >= 0) {
                // A centre is its own child's pivot; with a metric that is also its closest column.
                c = static_cast<std::size_t>(centerOf[j]);
            } else {
                for (std::size_t i = 1; i < m; ++i)
                    if (distances(j, i) < distances(j, c))
                        c = i;
                TreeNode& child = *children[c];
                child.data.push_back(leaf.data[j]);
                const double d = distances(j, c);
                if (d < child.minRadius)
                    child.minRadius = d;
                if (d > child.maxRadius)
                    child.maxRadius = d;
            }
            for (std::size_t i = 0; i < m; ++i) {
                TreeNode& child = *children[i];
                const double d = distances(j, i);
                if (d < child.minRange[c])
                    child.minRange[c] = d;
                if (d > child.maxRange[c])
                    child.maxRange[c] = d;
            }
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

        leaf.degree = static_cast<std::uint32_t>(m);
        leaf.children = std::move(children);
        std::vector<T> released;
        released.swap(leaf.data);
        return released;
    }

    bool offerCandidateK(CandidateQueue& queue, std::uint32_t k, const T* slot, const T& query, double d) const
    {
        if (queue.size() < k) {
            queue.push_back(Candidate{d, slot});
            std::push_heap(queue.begin(), queue.end(), candidateLess);
            return true;
        }
        // The query's own stored point displaces an entry at (nearly) equal distance, so
        // that a search for a stored handle ends on that very handle.
        if (d < queue.front().distance ||
            (d < GreedyKCenters<T>::kSeparation && slot->get() == query.get())) {
            std::pop_heap(queue.begin(), queue.end(), candidateLess);
            queue.back() = Candidate{d, slot};
            std::push_heap(queue.begin(), queue.end(), candidateLess);
            return true;
        }
        return false;
    }

    static bool offerCandidateR(CandidateQueue& queue, double radius, const T* slot, double d)
    {
        if (!(d <= radius))
            return false;
        queue.push_back(Candidate{d, slot});
        std::push_heap(queue.begin(), queue.end(), candidateLess);
        return true;
    }

    static void drainCandidates(CandidateQueue& queue, std::vector<T>& out)
    {
        out.resize(queue.size());
        for (std::size_t i = out.size(); i-- > 0;) {
            out[i] = *queue.front().slot;
            std::pop_heap(queue.begin(), queue.end(), candidateLess);
            queue.pop_back();
        }
    }

    /** Rotated child order for one visit; every child appears exactly once, also when `offset` is near wrapping. */
    std::vector<std::ptrdiff_t> nextVisitOrder(std::size_t n)
    {
        const std::uint32_t o = offset;
        offset = static_cast<std::uint32_t>(o + 1u);
        std::vector<std::ptrdiff_t> order(n);
        const std::size_t start = static_cast<std::size_t>(o) % n;
        for (std::size_t j = 0; j < n; ++j)
            order[j] = static_cast<std::ptrdiff_t>((start + j) % n);
        return order;
    }

    bool collectNearestK(const T& query, std::uint32_t k, CandidateQueue& queue)
    {
        PendingNodeQueue pending;
        const double d = this->distanceFunction(query, tree->pivot);
        bool lastWasPivot = offerCandidateK(queue, k, &tree->pivot, query, d);
        scanNodeK(*tree, query, k, queue, pending, lastWasPivot);
        while (!pending.empty()) {
            const double t = queue.front().distance;
            const PendingNode e = popPending(pending);
            if (queue.size() == k &&
                (e.distance > e.node->maxRadius + t || e.distance < e.node->minRadius - t))
                continue;
            scanNodeK(*e.node, query, k, queue, pending, lastWasPivot);
        }
        return lastWasPivot;
    }

    void scanNodeK(const TreeNode& node, const T& query, std::uint32_t k, CandidateQueue& queue,
                   PendingNodeQueue& pending, bool& lastWasPivot)
    {
        for (const T& s : node.data) {
            if (isSlotRemoved(&s))
                continue;
            const double d = this->distanceFunction(query, s);
            if (offerCandidateK(queue, k, &s, query, d))
                lastWasPivot = false;
        }
        if (node.isLeaf())
            return;

        const std::size_t n = node.children.size();
        std::vector<double> pivotDistances(n, 0.0);
        std::vector<std::ptrdiff_t> visitOrder = nextVisitOrder(n);
        for (std::size_t j = 0; j < n; ++j) {
            const std::ptrdiff_t c = visitOrder[j];
            if (c < 0)
                continue;
            const TreeNode& child = *node.children[static_cast<std::size_t>(c)];
            const double d = this->distanceFunction(query, child.pivot);
            pivotDistances[static_cast<std::size_t>(c)] = d;
            if (offerCandidateK(queue, k, &child.pivot, query, d))
                lastWasPivot = true;
            if (queue.size() == k) {
                const double t = queue.front().distance;
                for (std::size_t jj = 0; jj < n; ++jj) {
                    const std::ptrdiff_t other = visitOrder[jj];
                    if (jj == j || other < 0)
                        continue;
                    const auto o = static_cast<std::size_t>(other);
                    if (d - t > child.maxRange[o] || d + t < child.minRange[o])
                        visitOrder[jj] = -1;
                }
            }
        }

        const double t = queue.front().distance;
        for (std::size_t j = 0; j < n; ++j) {
            const std::ptrdiff_t c = visitOrder[j];
            if (c < 0)
                continue;
            const TreeNode& child = *node.children[static_cast<std::size_t>(c)];
            const double d = pivotDistances[static_cast<std::size_t>(c)];
            if (queue.size() < k || (d - t <= child.maxRadius && d + t >= child.minRadius))
                pushPending(pending, &child, d);
        }
    }

    void scanNodeR(const TreeNode& node, const T& query, double radius, CandidateQueue& queue,
                   PendingNodeQueue& pending)
    {
        for (const T& s : node.data) {
            if (isSlotRemoved(&s))
                continue;
            offerCandidateR(queue, radius, &s, this->distanceFunction(query, s));
        }
        if (node.isLeaf())
            return;

        const std::size_t n = node.children.size();
        std::vector<double> pivotDistances(n, 0.0);
        std::vector<std::ptrdiff_t> visitOrder = nextVisitOrder(n);
        for (std::size_t j = 0; j < n; ++j) {
            const std::ptrdiff_t c = visitOrder[j];
            if (c < 0)
                continue;
            const TreeNode& child = *node.children[static_cast<std::size_t>(c)];
            const double d = this->distanceFunction(query, child.pivot);
            pivotDistances[static_cast<std::size_t>(c)] = d;
            offerCandidateR(queue, radius, &child.pivot, d);
            for (std::size_t jj = 0; jj < n; ++jj) {
                const std::ptrdiff_t other = visitOrder[jj];
                if (jj == j || other < 0)
                    continue;
                const auto o = static_cast<std::size_t>(other);
                if (d - radius > child.maxRange[o] || d + radius < child.minRange[o])
                    visitOrder[jj] = -1;
            }
        }

        for (std::size_t j = 0; j < n; ++j) {
            const std::ptrdiff_t c = visitOrder[j];
            if (c < 0)
                continue;
            const TreeNode& child = *node.children[static_cast<std::size_t>(c)];
            const double d = pivotDistances[static_cast<std::size_t>(c)];
            if (d - radius <= child.maxRadius && d + radius >= child.minRadius)
                pushPending(pending, &child, d);
        }
    }

    std::uint32_t nextDataIndex = 0;
    std::unordered_map<T, std::uint32_t, PointerHash, PointerEqual> dataset;
    std::unique_ptr<TreeNode> tree;
    std::uint32_t degree;
    std::uint32_t minDegree;
    std::uint32_t maxDegree;
    std::uint32_t maxNumPtsPerLeaf;
    std::uint32_t size_ = 0;
    std::uint32_t rebuildSize;
    std::uint32_t removedCacheSize;
    GreedyKCenters<T> pivotSelector;
    std::unordered_set<const T*, SlotHash> removed;
    std::uint32_t offset = 0;
};

template <>
void NearestNeighborsGNAT<PointPtr>::save(const std::string& filename) const;
template <>
void NearestNeighborsGNAT<PointPtr>::load(const std::string& filename);

}  // namespace zelk
