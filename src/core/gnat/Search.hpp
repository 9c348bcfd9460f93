#pragma once

// The one best-first search behind nearest, nearestK, nearestR and the search of
// remove. It measures the root's pivot, then visits nodes nearest-first from a queue
// of pending nodes. A visit offers the node's leaf points and its children's pivots
// to the result set and, once the set is full, prunes with the stored bounds: a child
// through its siblings' ranges, a subtree through its radii (the tests: Bounds.hpp).
// A metric that prepares queries measures through its preparation, leaf points only up
// to the result set's bound (their distances reach the result set alone), pivots, whose
// distances prune, exactly.
// Every pruning test is strict, so a subtree exactly at a bound is visited.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/NearestNeighborsGNAT.hpp"
#include "core/gnat/Bounds.hpp"
#include "core/gnat/ResultSets.hpp"

namespace zelk {

/** The bound of a distance that must be exact. */
inline constexpr double kNoBound = std::numeric_limits<double>::infinity();

/**
 * Nodes still to visit, in a min-heap on (distance from the query to the pivot) - maxRadius, or the
 * node's box bound where that is higher: either is at most the distance to anything under it.
 */
template <typename T>
class NearestNeighborsGNAT<T>::PendingNodes {
public:
    struct Entry {
        const TreeNode* node;
        double distance;
        /** The node's box bound (-inf without a box). */
        double box;
        /** The larger of distance - node->maxRadius and box, kept so that ordering the heap reads no node. */
        double key;
    };

    bool empty() const { return heap_.empty(); }

    void push(const TreeNode* node, double distance, double box)
    {
        const double key = distance - node->maxRadius;
        heap_.push_back(Entry{node, distance, box, box > key ? box : key});
        std::push_heap(heap_.begin(), heap_.end(), Greater{});
    }

    Entry pop()
    {
        std::pop_heap(heap_.begin(), heap_.end(), Greater{});
        const Entry e = heap_.back();
        heap_.pop_back();
        return e;
    }

private:
    // "Greater" puts the smallest key on top; a NaN key sorts last.
    // Without a branch: the heap's comparisons are as unpredictable as its keys. An object rather
    // than a function, so that the heap's loops inline it.
    struct Greater {
        bool operator()(const Entry& a, const Entry& b) const
        {
            const double ka = a.key;
            const double kb = b.key;
            return (ka > kb) | (std::isnan(ka) & !std::isnan(kb));
        }
    };

    std::vector<Entry> heap_;
};

/**
 * A search's copy of the index's rotation, stored back when the search ends, however it ends:
 * one search after another sees exactly the sequence of advances of one shared counter, while
 * searches side by side on several threads do not write a shared cache line at every visit.
 */
template <typename T>
class NearestNeighborsGNAT<T>::Rotation {
public:
    explicit Rotation(std::atomic<std::uint32_t>& shared)
        : shared_(shared), next_(shared.load(std::memory_order_relaxed))
    {
    }
    Rotation(const Rotation&) = delete;
    Rotation& operator=(const Rotation&) = delete;
    ~Rotation() { shared_.store(next_, std::memory_order_relaxed); }

    /** The first child a visit of a node with `children` children examines; advances the rotation. */
    std::size_t next(std::size_t children) { return static_cast<std::size_t>(next_++) % children; }

private:
    std::atomic<std::uint32_t>& shared_;
    std::uint32_t next_;
};

template <typename T>
T NearestNeighborsGNAT<T>::nearest(const T& query)
{
    if (size_ == 0)
        return T();
    KNearestResults<T> results(query, 1);
    search(query, results);
    if (results.empty())
        return T();
    return *results.top().slot;
}

template <typename T>
void NearestNeighborsGNAT<T>::nearestK(const T& query, std::uint32_t k, std::vector<T>& out)
{
    collectNearest(query, k, out);
}

template <typename T>
void NearestNeighborsGNAT<T>::nearestR(const T& query, double radius, std::vector<T>& out)
{
    collectWithin(query, radius, out);
}

template <typename T>
std::size_t NearestNeighborsGNAT<T>::nearestCandidates(const T& query, std::uint32_t k,
                                                       std::vector<Candidate<T>>& out)
{
    return collectNearest(query, k, out);
}

template <typename T>
std::size_t NearestNeighborsGNAT<T>::withinCandidates(const T& query, double radius, std::vector<Candidate<T>>& out)
{
    return collectWithin(query, radius, out);
}

/** The k nearest into out: points, or candidates with their distances; returns the points offered. */
template <typename T>
template <typename Out>
std::size_t NearestNeighborsGNAT<T>::collectNearest(const T& query, std::uint32_t k, Out& out)
{
    out.clear();
    if (k == 0 || size_ == 0)
        return 0;
    KNearestResults<T> results(query, k);
    search(query, results);
    results.drain(out);
    return results.offered();
}

template <typename T>
template <typename Out>
std::size_t NearestNeighborsGNAT<T>::collectWithin(const T& query, double radius, Out& out)
{
    out.clear();
    if (size_ == 0)
        return 0;
    RadiusResults<T> results(radius);
    search(query, results);
    results.drain(out);
    return results.offered();
}

/** A run of a leaf's points, with its box's bound, as the leaf's scan orders them. */
template <typename T>
struct NearestNeighborsGNAT<T>::RunBound {
    double bound;
    std::size_t run;
};

/**
 * What a visit works in, made once per search rather than once per node. Visits never nest
 * (children are queued, not entered), so one search needs one of these.
 */
template <typename T>
struct NearestNeighborsGNAT<T>::VisitScratch {
    std::vector<double> runDistances;
    std::vector<T> pivots;
    std::vector<double> pivotDistances;
    /** Whole words, so that the pass over every sibling's range runs in vector registers. */
    std::vector<std::uint64_t> pruned;
    std::vector<double> childBoxes;
    std::vector<double> runBounds;
    std::vector<double> groupBounds;
    std::vector<RunBound> runs;
};

/**
 * Requires a root. A removed pivot (only a point type that carries its own mark keeps
 * one) still routes the search, its distance pruning as any pivot's does, but is never
 * offered as a candidate.
 */
template <typename T>
template <typename ResultSet>
void NearestNeighborsGNAT<T>::search(const T& query, ResultSet& results)
{
    PendingNodes pending;
    VisitScratch scratch;
    const Measure measure = preparer ? preparer(query) : Measure();
    const double* at = boxes_.dimension > 0 ? boxes_.coordinates(query) : nullptr;
    Rotation rotation(offset);
    const double rootDistance = measureFrom(query, measure, tree->pivot, kNoBound);
    if (!PointTraits<T>::removed(tree->pivot))
        results.offer(&tree->pivot, rootDistance, true);
    visit(*tree, query, at, measure, results, pending, rotation, scratch);
    while (!pending.empty()) {
        const double t = results.worst();
        const typename PendingNodes::Entry e = pending.pop();
        // A box bound is a distance's own lower bound, not the triangle inequality's: it is
        // tested against what the set keeps, strictly, as an offer would refuse.
        if (e.box > results.keeps())
            continue;
        if (results.full() && pendingExcludes(e.distance, t, e.node->minRadius, e.node->maxRadius, slack_))
            continue;
        visit(*e.node, query, at, measure, results, pending, rotation, scratch);
    }
}

/** The distance from the query to p, through the prepared measure where there is one; exact unless beyond bound. */
template <typename T>
double NearestNeighborsGNAT<T>::measureFrom(const T& query, const Measure& measure, const T& p, double bound) const
{
    return measure ? measure(p, bound) : this->distanceFunction(query, p);
}

/**
 * Offers a node's live leaf points, in order. A leaf point's distance only goes to the result
 * set, which refuses anything past keeps(): a prepared measure may stop there. A measure that
 * takes runs gets each run with the bound at its start; the bound only tightens as points are
 * offered, so a value past it is past the later bound too, and one within it is exact. Where the
 * leaf keeps its runs' boxes (LeafRuns.hpp), the runs go nearest box first, and those whose box
 * lies beyond what the set keeps are not measured: the box bound is at most every distance in it.
 */
template <typename T>
template <typename ResultSet>
void NearestNeighborsGNAT<T>::offerLeafPoints(const TreeNode& node, const T& query, const double* at,
                                              const Measure& measure, ResultSet& results, VisitScratch& scratch)
{
    const std::vector<T>& data = node.data;
    const std::size_t m = data.size();
    if (measure && measure.measuresRuns()) {
        const std::size_t step = measure.runLength() == Measure::kWholeLeaf ? m : measure.runLength();
        scratch.runDistances.resize(std::min(step, m));
        const float* runBoxes = at != nullptr && step == kLeafRun ? runBoxesOf(node) : nullptr;
        const auto offerRun = [&](std::size_t i) {
            const std::size_t count = std::min(step, m - i);
            measure(&data[i], count, results.keeps(), scratch.runDistances.data());
            for (std::size_t j = 0; j < count; ++j)
                if (!isSlotRemoved(&data[i + j]))
                    results.offer(&data[i + j], scratch.runDistances[j], false);
        };
        if (runBoxes == nullptr) {
            for (std::size_t i = 0; i < m; i += step)
                offerRun(i);
            return;
        }
        const std::size_t runs = (m + kLeafRun - 1) / kLeafRun;
        const std::size_t n = boxes_.dimension;
        std::vector<double>& bounds = scratch.runBounds;
        bounds.resize(runs);
        std::vector<RunBound>& order = scratch.runs;
        order.clear();
        // Each group of runs (a block of their boxes) is bounded first, its runs only where it may
        // hold an answer.
        const float* groups = runGroupBoxesOf(node);
        const std::size_t lanes = boxes::kLanes;
        if (groups != nullptr) {
            const std::size_t count = (runs + lanes - 1) / lanes;
            scratch.groupBounds.resize(count);
            boxes_.lowerBounds(at, groups, count, n, scratch.groupBounds.data());
        }
        for (std::size_t first = 0; first < runs; first += lanes) {
            if (groups != nullptr && scratch.groupBounds[first / lanes] > results.keeps())
                continue;
            const std::size_t count = std::min(lanes, runs - first);
            boxes_.lowerBounds(at, runBoxes + first * 2 * n, count, n, bounds.data() + first);
            for (std::size_t r = first; r < first + count; ++r) {
                const double bound = bounds[r];
                if (bound > results.keeps())
                    continue;
                // Insertion by bound: a leaf holds a few dozen runs at most.
                order.push_back(RunBound{bound, r});
                std::size_t i = order.size() - 1;
                for (; i > 0 && order[i - 1].bound > bound; --i)
                    order[i] = order[i - 1];
                order[i] = RunBound{bound, r};
            }
        }
        for (const RunBound& run : order) {
            // The set only tightens: once one run lies beyond it, every later one does.
            if (run.bound > results.keeps())
                break;
            offerRun(run.run * kLeafRun);
        }
        return;
    }
    // Leaf points are loaded a step or two before they are measured (see prefetchPoint).
    for (std::size_t i = 0; i < m && i < 2; ++i)
        prefetchPoint(data[i]);
    for (std::size_t i = 0; i < m; ++i) {
        if (i + 1 < m)
            prefetchCoordinates(data[i + 1]);
        if (i + 2 < m)
            prefetchPoint(data[i + 2]);
        if (isSlotRemoved(&data[i]))
            continue;
        results.offer(&data[i], measureFrom(query, measure, data[i], results.keeps()), false);
    }
}

template <typename T>
template <typename ResultSet>
void NearestNeighborsGNAT<T>::visit(const TreeNode& node, const T& query, const double* at, const Measure& measure,
                                    ResultSet& results, PendingNodes& pending, Rotation& rotation,
                                    VisitScratch& scratch)
{
    offerLeafPoints(node, query, at, measure, results, scratch);
    if (node.isLeaf())
        return;

    // Each child's pivot is measured once; that distance serves as candidate, to prune
    // siblings, and as the key of the child's pending entry.
    const std::size_t n = node.children.size();
    std::vector<double>& pivotDistances = scratch.pivotDistances;
    std::vector<std::uint64_t>& pruned = scratch.pruned;
    pivotDistances.assign(n, 0.0);
    pruned.assign(n, 0);
    std::vector<double>& boxes = scratch.childBoxes;
    const float* rows = at != nullptr ? childBoxesOf(node) : nullptr;
    if (rows != nullptr) {
        // Every child's at once, side by side: cheaper than the few a visit then skips.
        boxes.resize(n);
        boxes_.lowerBounds(at, rows, n, boxes_.dimension, boxes.data());
    } else {
        boxes.assign(n, -std::numeric_limits<double>::infinity());
    }
    const std::size_t start = rotation.next(n);
    // A measure whose runs are cheap per point takes every pivot at once: a pruned sibling's
    // distance costs less in one run than the measures one at a time save, and is then not used.
    const bool block = measure && measure.pivotsInOneRun() && n > 1;
    if (block) {
        scratch.pivots.clear();
        for (const auto& child : node.children)
            scratch.pivots.push_back(child->pivot);
        measure(scratch.pivots.data(), n, kNoBound, pivotDistances.data());
    }
    for (std::size_t j = 0; j < n; ++j) {
        const std::size_t c = start + j < n ? start + j : start + j - n;
        if (pruned[c])
            continue;
        const TreeNode& child = *node.children[c];
        // A child whose box (its pivot in it) lies beyond what the set keeps is skipped unmeasured.
        if (rows != nullptr) {
            if (boxes[c] > results.keeps()) {
                pruned[c] = 1;
                continue;
            }
        }
        const double d = block ? pivotDistances[c] : measureFrom(query, measure, child.pivot, kNoBound);
        pivotDistances[c] = d;
        if (!PointTraits<T>::removed(child.pivot))
            results.offer(&child.pivot, d, true);
        if (!results.full())
            continue;
        // Children already measured can be pruned too: their pivots stay offered, but
        // their subtrees are not queued. The child's own range never prunes itself: one
        // pass over every sibling, without a branch, then the child put back.
        const double t = results.worst();
        const double* lo = child.minRange.data();
        const double* hi = child.maxRange.data();
        const PruningSlack slack = slack_;
        for (std::size_t other = 0; other < n; ++other)
            pruned[other] |= static_cast<std::uint64_t>(visitExcludes(d, t, lo[other], hi[other], slack));
        pruned[c] = 0;
    }
    const double t = results.worst();
    for (std::size_t j = 0; j < n; ++j) {
        const std::size_t c = start + j < n ? start + j : start + j - n;
        if (pruned[c])
            continue;
        const TreeNode& child = *node.children[c];
        const double d = pivotDistances[c];
        // A NaN distance (a pivot the metric cannot place) excludes nothing: the subtree
        // stays, as it does in the pending loop.
        if (results.full() && visitExcludes(d, t, child.minRadius, child.maxRadius, slack_))
            continue;
        if (!(boxes[c] > results.keeps()))
            pending.push(&child, d, boxes[c]);
    }
}

}  // namespace zelk
