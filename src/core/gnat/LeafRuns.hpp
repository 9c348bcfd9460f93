#pragma once

// Runs inside a leaf, where the tree keeps boxes (Boxes.hpp): a leaf's points are held in
// runs of kLeafRun, the order a search hands them to a measure that takes runs, and each run
// keeps the box of its points (floats rounded outwards), so that a search skips a run whose box
// lies beyond what its result set keeps and measures the nearest runs first. A k-d order makes
// the runs small: a leaf made afresh (a split, a whole-tree build, a purge's rebuild, a load) is
// cut on its widest coordinate, again and again, down to runs of kLeafRun.
//
// The boxes lie in blocks, side by side (Boxes.hpp), slots past the last run empty; each block's
// runs are a group, whose box (the union of theirs) a search bounds first: a group beyond what
// the result set keeps is skipped, its runs' boxes unread. A run's or a group's box is never too
// small, perhaps loose: an appended point widens the box of its run and its group (a block of
// empty slots added where it starts one), a removal leaves boxes as they are, a compaction fits
// them anew. A leaf may hold boxes for more runs than it has (an append undone: the runs it has
// are a prefix, their boxes still good); one that holds too few (an undone split or subtree) is
// scanned whole, one without its groups' boxes run by run.

#include <algorithm>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

#include "core/NearestNeighborsGNAT.hpp"

namespace zelk {

/** Puts a leaf's points in k-d order, runs of kLeafRun; only for points no removed set names by slot. */
template <typename T>
void NearestNeighborsGNAT<T>::orderRuns(std::vector<T>& data) const
{
    const std::size_t n = boxes_.dimension;
    if constexpr (PointTraits<T>::kRemovedBySlot)
        return;  // the removed set names slots: points may not move
    if (n == 0 || data.size() <= kLeafRun)
        return;
    struct Part {
        std::size_t begin;
        std::size_t end;
    };
    std::vector<Part> parts{Part{0, data.size()}};
    std::vector<double> box(2 * n);
    double* lo = box.data();
    double* hi = lo + n;
    // The coordinate each point is cut by, beside it: one read of a point per cut.
    std::vector<std::pair<double, T>> keyed;
    while (!parts.empty()) {
        const Part part = parts.back();
        parts.pop_back();
        const std::size_t count = part.end - part.begin;
        if (count <= kLeafRun)
            continue;
        boxes::fit(data.begin() + static_cast<std::ptrdiff_t>(part.begin),
                   data.begin() + static_cast<std::ptrdiff_t>(part.end), boxes_.coordinates, lo, hi, n);
        std::size_t widest = 0;
        for (std::size_t j = 1; j < n; ++j)
            // hi - lo may overflow to inf; it still ranks the coordinate first.
            if (hi[j] - lo[j] > hi[widest] - lo[widest])
                widest = j;
        if (!(hi[widest] - lo[widest] > 0.0))
            continue;  // every point at one position: any order is as good
        // Whole runs to the lower side, so that only the last run of the leaf is short.
        const std::size_t runs = (count + kLeafRun - 1) / kLeafRun;
        const std::size_t cut = runs / 2 * kLeafRun;
        keyed.clear();
        for (std::size_t i = part.begin; i < part.end; ++i)
            keyed.emplace_back(boxes_.coordinates(data[i])[widest], data[i]);
        std::nth_element(keyed.begin(), keyed.begin() + static_cast<std::ptrdiff_t>(cut), keyed.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (std::size_t i = 0; i < count; ++i)
            data[part.begin + i] = keyed[i].second;
        parts.push_back(Part{part.begin, part.begin + cut});
        parts.push_back(Part{part.begin + cut, part.end});
    }
}

/** The boxes of a leaf's runs, in order (blocks, Boxes.hpp), from its points as they lie; empty without boxes. */
template <typename T>
std::vector<float> NearestNeighborsGNAT<T>::runBoxesFor(const std::vector<T>& data) const
{
    const std::size_t n = boxes_.dimension;
    if (n == 0 || data.empty())
        return {};
    constexpr float kInf = std::numeric_limits<float>::infinity();
    const std::size_t runs = (data.size() + kLeafRun - 1) / kLeafRun;
    std::vector<float> out = boxes::blocks(runs, n, kInf, -kInf);
    std::vector<double> box(2 * n);
    double* lo = box.data();
    double* hi = lo + n;
    for (std::size_t r = 0; r < runs; ++r) {
        const std::size_t end = std::min(data.size(), (r + 1) * kLeafRun);
        boxes::fit(data.begin() + static_cast<std::ptrdiff_t>(r * kLeafRun),
                   data.begin() + static_cast<std::ptrdiff_t>(end), boxes_.coordinates, lo, hi, n);
        boxes::set(out.data(), r, lo, hi, n);
    }
    return out;
}

/** The boxes of the groups of a leaf's runs (each block of runBoxes a group), from the runs' boxes. */
template <typename T>
std::vector<float> NearestNeighborsGNAT<T>::groupBoxesFor(const std::vector<float>& runBoxes) const
{
    const std::size_t n = boxes_.dimension;
    constexpr float kInf = std::numeric_limits<float>::infinity();
    const std::size_t groups = blockedGroups(runBoxes.size());
    std::vector<float> out = boxes::blocks(groups, n, kInf, -kInf);
    const float* runs = runBoxes.data();
    for (std::size_t g = 0; g < groups; ++g)
        for (std::size_t r = g * boxes::kLanes; r < (g + 1) * boxes::kLanes; ++r)
            for (std::size_t j = 0; j < n; ++j) {
                float& lo = boxes::low(out.data(), g, j, n);
                float& hi = boxes::high(out.data(), g, j, n);
                lo = std::min(lo, boxes::low(runs, r, j, n));
                hi = std::max(hi, boxes::high(runs, r, j, n));
            }
    return out;
}

/** How many groups of runs, one per block, blocks of `size` floats of run boxes hold. */
template <typename T>
std::size_t NearestNeighborsGNAT<T>::blockedGroups(std::size_t size) const
{
    return boxes::blockedCount(size, boxes_.dimension) / boxes::kLanes;
}

/** Orders a leaf made afresh into runs and fits their boxes and their groups'. */
template <typename T>
void NearestNeighborsGNAT<T>::fitRuns(TreeNode& leaf) const
{
    if (boxes_.dimension == 0 || !leaf.isLeaf())
        return;
    orderRuns(leaf.data);
    std::vector<float> runs = runBoxesFor(leaf.data);
    std::vector<float> groups = groupBoxesFor(runs);
    leaf.runBoxes.swap(runs);
    leaf.runGroupBoxes.swap(groups);
}

/**
 * Takes in the point just appended to a leaf: its run's box widens, or a run begins with a box
 * of its own. \throws std::bad_alloc (the boxes as they were) where a new box cannot be made.
 */
template <typename T>
void NearestNeighborsGNAT<T>::widenRunBox(TreeNode& leaf) const
{
    const std::size_t n = boxes_.dimension;
    if (n == 0 || leaf.data.empty())
        return;
    const double* x = boxes_.coordinates(leaf.data.back());
    const std::size_t run = (leaf.data.size() - 1) / kLeafRun;
    // Without boxes for the earlier runs the leaf is scanned whole; without their groups' boxes, run by run.
    if (boxes::takeGrowing(leaf.runBoxes, run, x, n))
        boxes::takeGrowing(leaf.runGroupBoxes, run / boxes::kLanes, x, n);
}

/** The boxes of a leaf's runs, or null where it keeps too few for its points. */
template <typename T>
const float* NearestNeighborsGNAT<T>::runBoxesOf(const TreeNode& leaf) const
{
    const std::size_t n = boxes_.dimension;
    const std::size_t runs = (leaf.data.size() + kLeafRun - 1) / kLeafRun;
    if (n == 0 || runs == 0 || boxes::blockedCount(leaf.runBoxes.size(), n) < runs)
        return nullptr;
    return leaf.runBoxes.data();
}

/** The boxes of a leaf's groups of runs, or null where it keeps too few for its runs. */
template <typename T>
const float* NearestNeighborsGNAT<T>::runGroupBoxesOf(const TreeNode& leaf) const
{
    const std::size_t n = boxes_.dimension;
    const std::size_t runs = (leaf.data.size() + kLeafRun - 1) / kLeafRun;
    const std::size_t groups = (runs + boxes::kLanes - 1) / boxes::kLanes;
    if (n == 0 || groups == 0 || boxes::blockedCount(leaf.runGroupBoxes.size(), n) < groups)
        return nullptr;
    return leaf.runGroupBoxes.data();
}

}  // namespace zelk
