#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "index/GreedyKCenters.hpp"
#include "index/NearestNeighbors.hpp"
#include "index/Node.hpp"
#include "index/Point.hpp"
#include "index/gnat/ResultSets.hpp"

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
 * This header holds the state and the public interface; the operations live in
 * `index/gnat/`, one file each, in the order a reader meets them: Insert, Build,
 * Search (over the result sets of ResultSets), Remove.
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
    static constexpr std::uint32_t kNoRebuild = std::numeric_limits<std::uint32_t>::max();
    /** `nextDataIndex` never passes this value, so no dataset index is handed out twice. */
    static constexpr std::uint32_t kDataIndexLimit = std::numeric_limits<std::uint32_t>::max();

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
          rebuildSize(rebalancing ? firstRebuildSize() : kNoRebuild),
          removedCacheSize(removedCacheSize)
    {
        if (degree == 0)
            throw std::invalid_argument("degree must be at least 1, got 0");
        if (this->minDegree == 0)
            throw std::invalid_argument("min_degree must be at least 1, got 0");
    }

    ~NearestNeighborsGNAT() override { tree.reset(); }

    /** Installs the metric; a populated tree is rebuilt at once so that its bounds agree with it. */
    void setDistanceFunction(const DistanceFunction& distFun) override
    {
        NearestNeighbors<T>::setDistanceFunction(distFun);
        pivotSelector.setDistanceFunction(distFun);
        if (tree)
            rebuildInPlace();
    }

    void setSeed(std::uint32_t seed) { pivotSelector.seed(seed); }

    bool returnsSortedResults() const override { return true; }

    /** Drops the tree; keeps the dataset indices, the counters, the metric and the generator. */
    void clear() override
    {
        tree.reset();
        size_ = 0;
        removed.clear();
        if (rebuildSize != kNoRebuild)
            rebuildSize = firstRebuildSize();
    }

    std::uint32_t size() const override { return size_; }

    /** Inserts p and records its dataset index; a failed insertion leaves p out of the index. */
    void add(const T& p) override;

    /** On an empty tree the batch is built aside and committed whole: a failure leaves the index empty. */
    void addList(const std::vector<T>& points) override;

    bool remove(const T& p) override;

    T nearest(const T& query) override;
    void nearestK(const T& query, std::uint32_t k, std::vector<T>& out) override;
    void nearestR(const T& query, double radius, std::vector<T>& out) override;

    /** Every live point in pre-order: each node's pivot, its leaf points, then its subtrees in child order. */
    void list(std::vector<T>& out) const override;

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

    std::uint32_t firstRebuildSize() const { return static_cast<std::uint32_t>(maxNumPtsPerLeaf * degree); }

    // Insert.hpp: dataset indices, the descent and the overflow rule.
    void checkIndicesLeft(std::size_t count) const;
    void reserveIndices(std::size_t extra);
    void recordIndex(const T& p);
    void insert(const T& p);
    TreeNode& descend(const T& p);
    void overflow(TreeNode& leaf);

    // Build.hpp: splits and whole-tree builds, each named for what a failure leaves.
    std::unique_ptr<TreeNode> unsplitRoot(const std::vector<T>& points) const;
    std::vector<std::unique_ptr<TreeNode>> shareOut(const TreeNode& leaf);
    void splitInPlace(TreeNode& leaf);
    void splitAside(TreeNode& leaf);
    std::unique_ptr<TreeNode> buildAside(const std::vector<T>& points);
    void rebuildInPlace();
    void rebuildAside(const std::vector<T>& points);

    // Search.hpp: one best-first search for every query kind.
    class PendingNodes;
    template <typename ResultSet>
    void search(const T& query, ResultSet& results);
    template <typename ResultSet>
    void visit(const TreeNode& node, const T& query, ResultSet& results, PendingNodes& pending);
    std::size_t nextRotation(std::size_t children);

    // Remove.hpp: marks of removed slots and the live points that skip them.
    void markRemoved(const T* slot, bool pivot);
    bool isSlotRemoved(const T* slot) const { return !removed.empty() && removed.count(slot) != 0; }
    void appendLivePoints(const TreeNode& node, std::vector<T>& out) const;
    std::vector<T> livePoints() const;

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

#include "index/gnat/Insert.hpp"
#include "index/gnat/Build.hpp"
#include "index/gnat/Search.hpp"
#include "index/gnat/Remove.hpp"
