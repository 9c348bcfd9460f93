#pragma once

// Every operation that changes the index runs as one edit. Each change is noted as it
// is made, so that an exception (from the metric, from an allocation, or a
// KeyboardInterrupt arriving through the metric) puts the index back exactly as it
// was: tree, bounds, marks, counters, dataset and generator. What the operation drops
// for good (replaced trees, purged dataset entries) is released only once it succeeds.
//
// Making a change and noting it must not fail in between, so every note is given room
// first (prepare), then the change is made, then the note is written (cannot fail).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/NearestNeighborsGNAT.hpp"

namespace zelk {

template <typename T>
class NearestNeighborsGNAT<T>::Edit {
public:
    explicit Edit(NearestNeighborsGNAT& index)
        : index_(index),
          size_(index.size_),
          rebuildSize_(index.rebuildSize),
          offset_(index.offset),
          nextDataIndex_(index.nextDataIndex),
          generator_(index.pivotSelector.generatorState())
    {
    }

    Edit(const Edit&) = delete;
    Edit& operator=(const Edit&) = delete;

    /** Keeps the value a bound has before its first change in this edit. */
    void keep(double& bound) { bounds_.try_emplace(&bound, bound); }

    /** Room for one more note of any kind, and for `purged` more purged entries. */
    void prepare(std::size_t purged = 0)
    {
        grow(steps_, 1);
        grow(leafPoints_, 1);
        grow(trees_, 1);
        grow(removedSets_, 1);
        grow(alikes_, 1);
        grow(subtrees_, 1);
        grow(marked_, 1);
        grow(purged_, purged);
    }

    /** Room for `count` more recorded dataset indices. */
    void prepareRecords(std::size_t count) { grow(records_, count); }

    void noteAppend(TreeNode& leaf) noexcept { steps_.push_back(Step{Kind::Append, &leaf, nullptr, 0}); }

    void noteSplit(TreeNode& node, std::uint32_t leafDegree, std::vector<T>&& leafPoints) noexcept
    {
        steps_.push_back(Step{Kind::Split, &node, nullptr, leafDegree});
        leafPoints_.push_back(std::move(leafPoints));
    }

    void noteTree(std::unique_ptr<TreeNode>&& replaced, RemovedSet&& marks) noexcept
    {
        replacedTree_ = true;
        steps_.push_back(Step{Kind::Tree, nullptr, nullptr, 0});
        trees_.push_back(std::move(replaced));
        removedSets_.push_back(std::move(marks));
    }

    void noteMark(const T* slot) noexcept { steps_.push_back(Step{Kind::Mark, nullptr, slot, 0}); }

    /** A point whose own mark was set (PointTraits<T>::setRemoved). */
    void noteMarked(const T& p) noexcept
    {
        steps_.push_back(Step{Kind::Marked, nullptr, nullptr, 0});
        marked_.push_back(p);
    }

    /** A node whose subtree (children, leaf points, degree, alike) was replaced by a rebuilt one. */
    void noteSubtree(TreeNode& node, std::uint32_t degree, std::vector<std::unique_ptr<TreeNode>>&& children,
                     std::vector<T>&& points, T&& alike) noexcept
    {
        steps_.push_back(Step{Kind::Subtree, &node, nullptr, degree});
        subtrees_.push_back(std::move(children));
        leafPoints_.push_back(std::move(points));
        alikes_.push_back(std::move(alike));
    }

    void noteAlike(TreeNode& leaf, T&& before) noexcept
    {
        steps_.push_back(Step{Kind::Alike, &leaf, nullptr, 0});
        alikes_.push_back(std::move(before));
    }

    /** A dataset entry written; `created` when the point had none, else its index before. */
    void noteRecord(const T& p, bool created, std::uint32_t before) noexcept
    {
        records_.push_back(Record{p, created, before});
    }

    void notePurged(typename Dataset::node_type&& entry) noexcept { purged_.push_back(std::move(entry)); }

    /** Whether the edit replaced the whole tree (a rebuild or a bulk load). */
    bool replacedTree() const noexcept { return replacedTree_; }

    /** Puts the index back as it was when the edit began. */
    void rollback() noexcept
    {
        // Every node whose bound was kept is still alive: replaced trees wait in trees_.
        for (const auto& [bound, before] : bounds_)
            *bound = before;
        for (auto step = steps_.rbegin(); step != steps_.rend(); ++step)
            undo(*step);
        for (auto record = records_.rbegin(); record != records_.rend(); ++record) {
            if (record->created)
                index_.dataset.erase(record->point);
            else
                index_.dataset.find(record->point)->second = record->before;
        }
        // Fewer entries than the map held when these left it: reinserting needs no rehash.
        for (auto& entry : purged_)
            index_.dataset.insert(std::move(entry));
        index_.size_ = size_;
        index_.rebuildSize = rebuildSize_;
        index_.offset = offset_;
        index_.nextDataIndex = nextDataIndex_;
        index_.pivotSelector.restoreGenerator(generator_);
    }

private:
    enum class Kind { Append, Split, Tree, Mark, Alike, Marked, Subtree };
    struct Step {
        Kind kind;
        TreeNode* node;
        const T* slot;
        std::uint32_t degree;
    };
    struct Record {
        T point;
        bool created;
        std::uint32_t before;
    };

    template <typename Vector>
    static void grow(Vector& v, std::size_t extra)
    {
        if (v.capacity() - v.size() < extra)
            v.reserve(std::max(v.size() + extra, 2 * v.capacity()));
    }

    void undo(Step& step) noexcept
    {
        switch (step.kind) {
        case Kind::Append:
            step.node->data.pop_back();
            break;
        case Kind::Split:
            step.node->children.clear();
            step.node->childBoxes.clear();
            step.node->data = std::move(leafPoints_.back());
            leafPoints_.pop_back();
            step.node->degree = step.degree;
            break;
        case Kind::Tree:
            index_.tree = std::move(trees_.back());
            trees_.pop_back();
            index_.removed = std::move(removedSets_.back());
            removedSets_.pop_back();
            break;
        case Kind::Mark:
            index_.removed.erase(step.slot);
            break;
        case Kind::Alike:
            step.node->alike = std::move(alikes_.back());
            alikes_.pop_back();
            break;
        case Kind::Marked:
            PointTraits<T>::setRemoved(marked_.back(), false);
            marked_.pop_back();
            break;
        case Kind::Subtree:
            // The boxes were the new children's: without them the old ones are merely not skipped.
            step.node->childBoxes.clear();
            step.node->runBoxes.clear();
            step.node->runGroupBoxes.clear();
            step.node->children = std::move(subtrees_.back());
            subtrees_.pop_back();
            step.node->data = std::move(leafPoints_.back());
            leafPoints_.pop_back();
            step.node->alike = std::move(alikes_.back());
            alikes_.pop_back();
            step.node->degree = step.degree;
            break;
        }
    }

    NearestNeighborsGNAT& index_;
    std::uint32_t size_;
    std::uint32_t rebuildSize_;
    std::uint32_t offset_;
    std::uint32_t nextDataIndex_;
    std::mt19937 generator_;
    std::unordered_map<double*, double> bounds_;
    std::vector<Step> steps_;
    std::vector<std::vector<T>> leafPoints_;
    std::vector<std::unique_ptr<TreeNode>> trees_;
    std::vector<RemovedSet> removedSets_;
    std::vector<T> alikes_;
    std::vector<std::vector<std::unique_ptr<TreeNode>>> subtrees_;
    std::vector<T> marked_;
    std::vector<Record> records_;
    std::vector<typename Dataset::node_type> purged_;
    bool replacedTree_ = false;
};

/** Runs change(edit) as one edit: if it throws, the index is put back and the exception passes on. */
template <typename T>
template <typename Change>
void NearestNeighborsGNAT<T>::transact(Change&& change)
{
    Edit edit(*this);
    try {
        change(edit);
        if (commitCheck_)
            commitCheck_();
    } catch (...) {
        edit.rollback();
        throw;
    }
    // Once the change has succeeded, so that renumbering never needs undoing.
    if (edit.replacedTree())
        renumberIfLate();
}

}  // namespace zelk
