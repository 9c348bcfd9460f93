#pragma once

// The stored bounds measured against the points they claim to hold, for a tree read from a
// file: a bound that a point lies outside of would let a search prune that point, and the
// search would answer wrongly without any sign. Each point is measured against exactly the
// pivots whose bounds the search prunes it by: on the path from the root to its node, the
// radii of the nodes it lies strictly below, and the ranges that each sibling of a node on
// that path keeps towards it. That is one distance per sibling per level, about what the
// bulk build measured to make those bounds. Subtrees are checked side by side where the metric allows
// it, each with the path above it.

#include <atomic>
#include <cstddef>
#include <deque>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include "core/NearestNeighborsGNAT.hpp"

namespace zelk {

/** One node of the walk, with its place among its parent's children and the next of its own to enter. */
struct BoundStep {
    const void* node;
    std::size_t place;
    std::size_t next;
};

template <typename T>
auto NearestNeighborsGNAT<T>::checkBounds(const TreeNode& root, unsigned threads) const
    -> std::optional<BoundViolation>
{
    using Path = std::vector<BoundStep>;
    auto nodeOf = [](const BoundStep& step) { return static_cast<const TreeNode*>(step.node); };

    // Whether p, held at the node that ends the path (as its pivot when `pivot`), lies within every
    // bound that counts it; the first bound it lies outside of goes into `wrong`.
    auto holds = [&](const Path& path, const T& p, bool pivot, std::optional<BoundViolation>& wrong) {
        for (std::size_t level = 1; level < path.size(); ++level) {
            const TreeNode& parent = *nodeOf(path[level - 1]);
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
            const TreeNode& node = *nodeOf(path[level]);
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
    // The points of the node that ends the path: its pivot and leaf points.
    auto nodeHolds = [&](const Path& path, std::optional<BoundViolation>& wrong) {
        const TreeNode& node = *nodeOf(path.back());
        if (!holds(path, node.pivot, true, wrong))
            return false;
        for (const T& p : node.data)
            if (!holds(path, p, false, wrong))
                return false;
        return true;
    };
    // Every point of the subtree that ends the path, the path left as it was given.
    auto subtreeHolds = [&](Path path, std::optional<BoundViolation>& wrong) {
        const std::size_t base = path.size();
        if (!nodeHolds(path, wrong))
            return false;
        while (path.size() >= base) {
            BoundStep& top = path.back();
            const TreeNode& node = *nodeOf(top);
            if (top.next == node.children.size()) {
                path.pop_back();
                continue;
            }
            const std::size_t place = top.next++;
            path.push_back(BoundStep{node.children[place].get(), place, 0});
            if (!nodeHolds(path, wrong))
                return false;
        }
        return true;
    };

    std::optional<BoundViolation> wrong;
    const Path start{BoundStep{&root, 0, 0}};
    if (threads <= 1)
        return subtreeHolds(start, wrong) ? std::nullopt : wrong;

    // Subtrees enough to share out, each with its path; the nodes above them are checked on the way.
    std::deque<Path> tasks{start};
    const std::size_t wanted = 8 * static_cast<std::size_t>(threads);
    while (tasks.size() < wanted && !nodeOf(tasks.front().back())->isLeaf()) {
        Path path = std::move(tasks.front());
        tasks.pop_front();
        if (!nodeHolds(path, wrong))
            return wrong;
        const TreeNode& node = *nodeOf(path.back());
        for (std::size_t c = 0; c < node.children.size(); ++c) {
            Path below = path;
            below.push_back(BoundStep{node.children[c].get(), c, 0});
            tasks.push_back(std::move(below));
        }
    }
    // The first violation in the order of the tasks, whatever the timing: a task after a failed one
    // is skipped, one before it still runs.
    std::vector<std::optional<BoundViolation>> found(tasks.size());
    std::vector<std::exception_ptr> failures(tasks.size());
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> first{tasks.size()};
    auto work = [&]() noexcept {
        for (std::size_t t; (t = next.fetch_add(1)) < tasks.size();) {
            if (t > first.load())
                continue;
            try {
                if (subtreeHolds(tasks[t], found[t]))
                    continue;
            } catch (...) {
                failures[t] = std::current_exception();
            }
            for (std::size_t seen = first.load(); t < seen && !first.compare_exchange_weak(seen, t);) {
            }
        }
    };
    std::vector<std::thread> helpers;
    try {
        for (unsigned h = 1; h < threads && h < tasks.size(); ++h)
            helpers.emplace_back(work);
    } catch (...) {
        // Fewer threads than asked for (a std::system_error): those made share the work.
    }
    work();
    for (std::thread& helper : helpers)
        helper.join();
    const std::size_t t = first.load();
    if (t == tasks.size())
        return std::nullopt;
    if (failures[t])
        std::rethrow_exception(failures[t]);
    return found[t];
}

}  // namespace zelk
