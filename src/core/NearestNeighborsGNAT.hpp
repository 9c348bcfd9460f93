#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/GreedyKCenters.hpp"
#include "core/NearestNeighbors.hpp"
#include "core/Node.hpp"
#include "core/Point.hpp"
#include "core/PreparedMeasure.hpp"
#include "core/PointTraits.hpp"
#include "core/gnat/Bounds.hpp"
#include "core/gnat/ResultSets.hpp"

namespace zelk {

class IndexFile;

/**
 * Geometric near-neighbour access tree: an exact metric index whose nodes keep,
 * for every child, the range of distances from the child's pivot to the points
 * under each sibling, so that searches prune with the triangle inequality alone.
 *
 * Removal is lazy (the slot is marked and skipped) and purged by whole-tree
 * rebuilds, which also drop the purged points' dataset entries: memory follows what
 * the tree holds. Every operation that changes the index either succeeds or, when it
 * throws, leaves the index exactly as it was (Edit.hpp). Every walk over the tree uses an explicit stack or queue, so depth is
 * bounded only by memory. Not thread-safe: one operation at a time.
 *
 * This header holds the state and the public interface; the operations live in
 * `index/gnat/`, one file each, in the order a reader meets them: Edit, Insert,
 * Build, Search (over the result sets of ResultSets), Remove, Restore.
 *
 * \note Results are exact only for a metric (non-negative, symmetric, triangle
 * inequality). Any other function still cannot corrupt the index.
 */
template <typename T>
class NearestNeighborsGNAT : public NearestNeighbors<T> {
public:
    using DistanceFunction = typename NearestNeighbors<T>::DistanceFunction;
    /** The metric prepared for one query (PreparedMeasure.hpp). */
    using Measure = PreparedMeasure<T>;
    using Preparer = std::function<Measure(const T&)>;
    using TreeNode = Node<T>;
    /** The most leaf points a search hands a measure that takes runs in one call. */
    static constexpr std::size_t kLeafRun = 16;

    /** The `rebuildSize` that switches size-triggered rebuilding off. */
    static constexpr std::uint32_t kNoRebuild = std::numeric_limits<std::uint32_t>::max();
    /** `nextDataIndex` never passes this value, so it never wraps round to an index that names a point. */
    static constexpr std::uint32_t kDataIndexLimit = std::numeric_limits<std::uint32_t>::max();
    /**
     * Once `nextDataIndex` has reached this value, whatever replaces the whole tree (a rebuild, a
     * bulk load, `clear`, `load`) renumbers the points the index keeps (see Insert.hpp), so that an
     * index through which points stream never runs out of dataset indices.
     */
    static constexpr std::uint32_t kRenumberFrom = std::uint32_t{1} << 31;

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

    /**
     * Installs the metric; a populated tree is rebuilt at once so that its bounds agree with it.
     * When that rebuild throws, the old metric and the old tree stay in force.
     */
    void setDistanceFunction(const DistanceFunction& distFun) override
    {
        setDistanceFunction(distFun, Preparer());
    }

    /**
     * The same, with the metric's preparer (or none): searches then measure through it, leaf points
     * up to the result set's bound, pivots and the root without one. Builds and insertions keep to
     * the distance function, which the pivot selector may take a column at a time (`columns`,
     * which must give the distance function's own values).
     */
    void setDistanceFunction(const DistanceFunction& distFun, const Preparer& prepare,
                             const typename GreedyKCenters<T>::Columns& columns = {})
    {
        DistanceFunction forIndex(distFun);
        DistanceFunction forSelector(distFun);
        Preparer forSearches(prepare);
        typename GreedyKCenters<T>::Columns forColumns(columns);
        auto swapAll = [&]() noexcept {
            this->distanceFunction.swap(forIndex);
            pivotSelector.swapDistanceFunction(forSelector);
            pivotSelector.swapColumns(forColumns);
            preparer.swap(forSearches);
        };
        swapAll();
        if (!tree)
            return;
        try {
            transact([&](Edit& edit) { rebuildAside(livePoints(), edit); });
        } catch (...) {
            swapAll();
            throw;
        }
    }

    /**
     * Boxes, for points that are rows of coordinates under a metric that bounds its distance over a
     * box from below: every node then keeps its children's (Boxes.hpp) and every leaf its runs'
     * (LeafRuns.hpp), and a search skips a child or a run whose box lies beyond what its result set
     * could keep. `lowerBounds(q, blocks, count, n, out)` gives out[i], for each of count boxes in
     * blocks of boxes::kLanes (for each coordinate the boxes' lowest, then for each their highest,
     * floats rounded outwards), at most the value every distance of the search (the prepared
     * measure's included) gives from a query at q to any point in box i. A populated tree gets its
     * boxes at once. \throws std::bad_alloc before anything changes.
     */
    struct BoxMetric {
        /** 0: no boxes. */
        std::size_t dimension = 0;
        const double* (*coordinates)(const T&) = nullptr;
        void (*lowerBounds)(const double* q, const float* blocks, std::size_t count, std::size_t n,
                            double* out) = nullptr;
    };
    void setBoxes(const BoxMetric& boxes);

    /**
     * How far the metric's computed values may lie from a true metric's (a relative and an absolute
     * error, Bounds.hpp): the pruning tests then clear a slack for it, so that rounding never prunes
     * a point tying the worst answer kept. Without it (the default) the tests are exact.
     */
    void setRoundingErrors(double relative, double absolute) { slack_ = PruningSlack::forErrors(relative, absolute); }

    /** Gives every node under root its children's boxes, where the tree keeps boxes: for a stored tree before it is installed. */
    void fitBoxes(TreeNode& root) const;

    void setSeed(std::uint32_t seed) { pivotSelector.seed(seed); }

    /**
     * A last word on every change before it is kept: called once the change has run, it may throw
     * to have the change undone, as if the change itself had thrown (an owner's interrupt that came
     * while it ran). Empty: none.
     */
    void setCommitCheck(std::function<void()> check) { commitCheck_ = std::move(check); }

    bool returnsSortedResults() const override { return true; }

    /**
     * Drops the tree and every dataset entry with it; keeps the counters (no dataset index
     * is handed out again, unless the counter has reached kRenumberFrom: it then starts
     * again at 0), the metric and the generator.
     */
    void clear() override
    {
        tree.reset();
        size_ = 0;
        removed.clear();
        dataset.clear();
        if (rebuildSize != kNoRebuild)
            rebuildSize = firstRebuildSize();
        renumberIfLate();
    }

    std::uint32_t size() const override { return size_; }

    /** Inserts p and records its dataset index; a failure leaves the index as it was. */
    void add(const T& p) override;

    /** Inserts the batch (on an empty tree, bulk-loads it) and records its indices; all or nothing. */
    void addList(const std::vector<T>& points) override;

    bool remove(const T& p) override;

    T nearest(const T& query) override;
    void nearestK(const T& query, std::uint32_t k, std::vector<T>& out) override;
    void nearestR(const T& query, double radius, std::vector<T>& out) override;

    /**
     * The k nearest live points as candidates, distances kept, in the order of CandidateHeap::less.
     * \return the number of points the search measured and offered (what it cost).
     */
    std::size_t nearestCandidates(const T& query, std::uint32_t k, std::vector<Candidate<T>>& out);

    /** Every live point within radius as candidates, in the order of CandidateHeap::less. \return as nearestCandidates. */
    std::size_t withinCandidates(const T& query, double radius, std::vector<Candidate<T>>& out);

    /**
     * Removes a stored point by setting its own mark (PointTraits<T>::setRemoved), without a
     * search; with `purge`, then purges removed points as `purgeMarked` says. All or nothing.
     * A removed pivot stays in the tree as a routing object. For point types that carry a mark.
     */
    void removeMarked(const T& p, bool purge);

    /**
     * Drops marked points from the tree: leaves lose their marked points (no metric calls),
     * a subtree whose marked pivots outnumber its live points is rebuilt from those live
     * points under its own pivot, and the whole tree is rebuilt once marked pivots outnumber
     * the live points of all of it. Marked points it drops are left to the caller, who owns
     * them. All or nothing.
     */
    void purgeMarked();

    /**
     * Installs a checked stored tree of `count` live points with the rotation `rotation`;
     * cannot fail. The old tree goes. For point types without dataset indices.
     */
    void install(std::unique_ptr<TreeNode>&& root, std::uint32_t count, std::uint32_t rotation) noexcept
    {
        tree = std::move(root);
        size_ = count;
        offset = rotation;
    }

    /** A stored bound that a point lies outside of (checkBounds). */
    struct BoundViolation {
        /** The pivot of the node whose bound it is, and that node's place among its parent's children. */
        const T* pivot;
        const T* point;
        std::size_t child;
        /** The sibling whose range towards it the node keeps, or kRadius for the node's own radius. */
        std::size_t towards;
        double distance;
        double lo;
        double hi;
    };
    static constexpr std::size_t kRadius = std::numeric_limits<std::size_t>::max();

    /**
     * The first bound in the tree under `root` that a point lies outside of, measured with this
     * index's metric; none when every bound holds (Verify.hpp). Changes nothing: for a stored tree,
     * before it is installed. With `threads` above 1 the metric is called from that many threads at
     * once; the answer is the same. \throws whatever the metric throws.
     */
    std::optional<BoundViolation> checkBounds(const TreeNode& root, unsigned threads = 1) const;

    /**
     * Replaces every point the tree holds (pivots, leaf points, the position a leaf remembers) by
     * `to(point)`, which must not throw, visiting them in the order searches read them: the root's
     * pivot, then node by node in pre-order its leaf points and its children's pivots (Relocate.hpp).
     * \throws std::bad_alloc before anything changes. For point types kept nowhere else by address.
     */
    template <typename To>
    void relocate(To&& to);

    /** Every live point in pre-order: each node's pivot, its leaf points, then its subtrees in child order. */
    void list(std::vector<T>& out) const override;

    /** The dataset index of a point. \throws std::out_of_range for a point the index never recorded. */
    std::uint32_t datasetIndex(const T& p) const { return dataset.at(p); }

    struct PointerHash {
        std::size_t operator()(const T& p) const { return reinterpret_cast<std::size_t>(p.get()); }
    };
    struct PointerEqual {
        bool operator()(const T& a, const T& b) const { return a.get() == b.get(); }
    };
    struct SlotHash {
        std::size_t operator()(const T* slot) const { return reinterpret_cast<std::size_t>(slot); }
    };
    /** Point to dataset index, by point identity. */
    using Dataset = std::unordered_map<T, std::uint32_t, PointerHash, PointerEqual>;
    /** Addresses of the slots whose points were removed but are still in the tree. */
    using RemovedSet = std::unordered_set<const T*, SlotHash>;

    /** The counts and limits that, with the dataset and the tree, make up the whole index. */
    struct Counts {
        std::uint32_t degree;
        std::uint32_t minDegree;
        std::uint32_t maxDegree;
        std::uint32_t maxNumPtsPerLeaf;
        std::uint32_t size;
        std::uint32_t rebuildSize;
        std::uint32_t removedCacheSize;
        std::uint32_t offset;
        std::uint32_t nextDataIndex;
    };

    // Read-only views of the whole state, for writers such as the index file.
    Counts counts() const
    {
        return Counts{degree, minDegree, maxDegree, maxNumPtsPerLeaf, size_, rebuildSize, removedCacheSize,
                      offset, nextDataIndex};
    }
    const TreeNode* root() const { return tree.get(); }
    const Dataset& datasetEntries() const { return dataset; }
    const RemovedSet& removedSlots() const { return removed; }

    /** Writes the whole index to a text file, atomically: the old file survives any failure. */
    void save(const std::string& filename) const;

    /** Replaces the index's contents with a file's; a refused file leaves the index as it was. */
    void load(const std::string& filename);

private:
    // The loader fills a staged index (restore), re-marks its removed points (remove, else
    // removeByWalk) and commits it whole (adopt): only through these.
    friend class IndexFile;

    // The rebalancing threshold starts at the leaf limit times the degree and doubles at
    // each size-triggered rebuild. It is kept between 1 (else doubling could never lift it
    // from 0) and one below kNoRebuild (which would switch rebalancing off).
    static std::uint32_t rebalancingThreshold(std::uint64_t wanted)
    {
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(wanted, 1), kNoRebuild - 1));
    }
    std::uint32_t firstRebuildSize() const
    {
        return rebalancingThreshold(static_cast<std::uint32_t>(maxNumPtsPerLeaf * degree));
    }

    // Edit.hpp: what a changing operation did, to put it back if it fails.
    class Edit;
    template <typename Change>
    void transact(Change&& change);

    // Insert.hpp: dataset indices, the descent and the overflow rule.
    void checkIndicesLeft(std::size_t count) const;
    void renumberIfLate() noexcept;
    void reserveIndices(std::size_t extra);
    void recordIndices(const std::vector<T>& points, Edit& edit);
    void insert(const T& p, Edit& edit);
    TreeNode& descend(const T& p, Edit& edit);
    void overflow(TreeNode& leaf, Edit& edit);

    // Build.hpp: splits and whole-tree builds. Those "in place" work on a tree not yet
    // installed; those taking an Edit change the index's own tree and note it.
    struct Shares;
    struct ScratchRelease;
    std::unique_ptr<TreeNode> unsplitRoot(const std::vector<T>& points) const;
    Shares shareOut(const TreeNode& leaf);
    /** The points of a split measured and shared out together (Build.hpp). */
    static constexpr std::size_t kSplitBlock = 256;
    /** The largest split that keeps every distance its centres were chosen by, when it need not (Build.hpp). */
    static constexpr std::size_t kStoredSplit = 16384;
    static void nearestCenters(const double* const* columns, std::size_t m, std::size_t begin, std::size_t count,
                               const std::vector<std::size_t>& centerOf, std::uint32_t* child, double* radii);
    static void widenRanges(const double* const* columns, const std::uint32_t* child, std::size_t count,
                            std::vector<std::unique_ptr<TreeNode>>& children);
    void splitInPlace(TreeNode& leaf);
    void splitAside(TreeNode& leaf, Edit& edit);
    std::unique_ptr<TreeNode> buildAside(const std::vector<T>& points);
    void rebuildAside(const std::vector<T>& points, Edit& edit);
    std::vector<T> purgedBy(const std::vector<T>& points) const;
    void replaceTree(std::unique_ptr<TreeNode>&& fresh, std::size_t count, const std::vector<T>& purged,
                     Edit& edit);

    // Search.hpp: one best-first search for every query kind.
    class PendingNodes;
    class Rotation;
    template <typename Out>
    std::size_t collectNearest(const T& query, std::uint32_t k, Out& out);
    template <typename Out>
    std::size_t collectWithin(const T& query, double radius, Out& out);
    template <typename ResultSet>
    void search(const T& query, ResultSet& results);
    struct RunBound;
    struct VisitScratch;
    template <typename ResultSet>
    void visit(const TreeNode& node, const T& query, const double* at, const Measure& measure, ResultSet& results,
               PendingNodes& pending, Rotation& rotation, VisitScratch& scratch);
    template <typename ResultSet>
    void offerLeafPoints(const TreeNode& node, const T& query, const double* at, const Measure& measure,
                         ResultSet& results, VisitScratch& scratch);
    double measureFrom(const T& query, const Measure& measure, const T& p, double bound) const;

    // Boxes.hpp: the boxes of each node's children, where the tree keeps them.
    std::vector<float> fitSubtree(TreeNode& root) const;
    std::vector<float> boxesOf(const std::vector<std::unique_ptr<TreeNode>>& children) const;
    void widenChildBox(TreeNode& node, std::size_t c, const T& p) const noexcept;
    const float* childBoxesOf(const TreeNode& node) const;
    // LeafRuns.hpp: a leaf's points in runs, each with its box, where the tree keeps boxes.
    void orderRuns(std::vector<T>& data) const;
    std::vector<float> runBoxesFor(const std::vector<T>& data) const;
    void fitRuns(TreeNode& leaf) const;
    void widenRunBox(TreeNode& leaf) const;
    const float* runBoxesOf(const TreeNode& leaf) const;
    std::vector<float> groupBoxesFor(const std::vector<float>& runBoxes) const;
    std::size_t blockedGroups(std::size_t size) const;
    const float* runGroupBoxesOf(const TreeNode& leaf) const;

    // Remove.hpp: marks of removed slots and the live points that skip them.
    bool removeByWalk(const T& p);
    void markRemoved(const T* slot, bool pivot, Edit& edit);
    bool isSlotRemoved(const T* slot) const
    {
        return PointTraits<T>::removed(*slot) || (!removed.empty() && removed.count(slot) != 0);
    }
    // Purge.hpp: the purge of points that carry their own mark.
    void purgeIn(Edit& edit);
    void compact(TreeNode& leaf, Edit& edit);
    void resplit(TreeNode& node, Edit& edit);
    void appendLivePoints(const TreeNode& node, std::vector<T>& out) const;
    std::vector<T> livePoints() const;

    // Restore.hpp: an index filled from stored state, committed whole.
    void restore(const Counts& stored, std::unique_ptr<TreeNode>&& root, Dataset&& entries,
                 const NearestNeighborsGNAT& like);
    void adopt(NearestNeighborsGNAT&& staged) noexcept;
    void setCounts(const Counts& c) noexcept;

    std::uint32_t nextDataIndex = 0;
    Dataset dataset;
    std::unique_ptr<TreeNode> tree;
    std::uint32_t degree;
    std::uint32_t minDegree;
    std::uint32_t maxDegree;
    std::uint32_t maxNumPtsPerLeaf;
    std::uint32_t size_ = 0;
    std::uint32_t rebuildSize;
    std::uint32_t removedCacheSize;
    GreedyKCenters<T> pivotSelector;
    BoxMetric boxes_;
    PruningSlack slack_;
    /** Empty unless the metric prepares queries; then searches measure through it. */
    Preparer preparer;
    std::function<void()> commitCheck_;
    RemovedSet removed;
    /**
     * The rotation of the first child a visit examines, advanced at every visit of a node with
     * children. A search works on its own copy and stores it back when it ends (Search.hpp,
     * Rotation), so searches that run at once (the engine's queries on several threads) touch it
     * once each rather than at every visit; it is atomic, and an advance lost between two of them
     * changes only which child comes first, never an answer.
     */
    std::atomic<std::uint32_t> offset{0};
};

template <>
void NearestNeighborsGNAT<PointPtr>::save(const std::string& filename) const;
template <>
void NearestNeighborsGNAT<PointPtr>::load(const std::string& filename);

}  // namespace zelk

#include "core/gnat/Edit.hpp"
#include "core/gnat/Insert.hpp"
#include "core/gnat/Build.hpp"
#include "core/gnat/Boxes.hpp"
#include "core/gnat/LeafRuns.hpp"
#include "core/gnat/Search.hpp"
#include "core/gnat/Remove.hpp"
#include "core/gnat/Restore.hpp"
#include "core/gnat/Purge.hpp"
#include "core/gnat/Relocate.hpp"
#include "core/gnat/Verify.hpp"
