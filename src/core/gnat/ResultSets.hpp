#pragma once

// The result sets of the one tree search. The search asks a result set whether it is
// full(), i.e. whether worst() bounds the answer so that pruning may use it, and
// offer()s it every candidate it measures; the k-nearest and radius sets differ in
// those three answers, and in keeps(): the largest distance that offer() could keep
// now, past which a leaf point's exact distance is not needed.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/GreedyKCenters.hpp"
#include "core/PointTraits.hpp"

namespace zelk {

/** A measured stored point: its distance from the query, its slot, and whether that slot is a pivot. */
template <typename T>
struct Candidate {
    double distance;
    const T* slot;
    bool pivot;
};

/** Candidates in a max-heap on (distance, rank): the top is the farthest, ties to the higher rank. */
template <typename T>
class CandidateHeap {
public:
    bool empty() const { return heap_.empty(); }
    std::size_t size() const { return heap_.size(); }
    const Candidate<T>& top() const { return heap_.front(); }

    /** Whether distance a beats b: a NaN never beats a number, and a number always beats a NaN. */
    static bool closer(double a, double b) { return a < b || (std::isnan(b) && !std::isnan(a)); }

    void push(const Candidate<T>& candidate)
    {
        heap_.push_back(candidate);
        std::push_heap(heap_.begin(), heap_.end(), Less{});
    }

    void replaceTop(const Candidate<T>& candidate)
    {
        std::pop_heap(heap_.begin(), heap_.end(), Less{});
        heap_.back() = candidate;
        std::push_heap(heap_.begin(), heap_.end(), Less{});
    }

    /** Moves the points out nearest first (ascending distance, then rank); the heap ends empty. */
    void drain(std::vector<T>& out)
    {
        out.resize(heap_.size());
        for (std::size_t i = out.size(); i-- > 0;) {
            out[i] = *heap_.front().slot;
            std::pop_heap(heap_.begin(), heap_.end(), Less{});
            heap_.pop_back();
        }
    }

    /** The candidates themselves, distances and all, nearest first; the heap ends empty. */
    void drain(std::vector<Candidate<T>>& out)
    {
        std::sort_heap(heap_.begin(), heap_.end(), Less{});
        out.swap(heap_);
        heap_.clear();
    }

    /**
     * Whether a comes before b in the order of answers. NaN sorts above every number so
     * the heap keeps a strict weak order whatever the distance function returns.
     */
    static bool less(const Candidate<T>& a, const Candidate<T>& b)
    {
        if (a.distance < b.distance)
            return true;
        if (b.distance < a.distance)
            return false;
        const bool aNaN = std::isnan(a.distance);
        const bool bNaN = std::isnan(b.distance);
        if (aNaN != bNaN)
            return bNaN;
        return PointTraits<T>::rank(a.slot) < PointTraits<T>::rank(b.slot);
    }

private:
    // The order as an object, so that the heap's loops inline it.
    struct Less {
        bool operator()(const Candidate<T>& a, const Candidate<T>& b) const { return less(a, b); }
    };

    std::vector<Candidate<T>> heap_;
};

/** The k nearest candidates (k >= 1). Once full, its worst is the distance a better point must beat. */
template <typename T>
class KNearestResults {
public:
    KNearestResults(const T& query, std::uint32_t k) : query_(query), k_(k) {}

    // A NaN at the top bounds nothing: the set counts as full only once its worst is a number.
    bool full() const { return heap_.size() == k_ && !std::isnan(heap_.top().distance); }
    // Empty only while every point measured so far was a removed pivot, which bounds nothing.
    double worst() const { return heap_.empty() ? std::numeric_limits<double>::infinity() : heap_.top().distance; }
    // Once full, a point farther than the worst is refused (a tie may still displace it by rank).
    double keeps() const { return full() ? heap_.top().distance : std::numeric_limits<double>::infinity(); }

    void offer(const T* slot, double distance, bool pivot)
    {
        ++offered_;
        if (heap_.size() < k_) {
            heap_.push(Candidate<T>{distance, slot, pivot});
            return;
        }
        // The query's own stored point displaces an entry at (nearly) equal distance, so
        // that a search for a stored handle ends on that very handle.
        const Candidate<T> candidate{distance, slot, pivot};
        if (CandidateHeap<T>::closer(distance, heap_.top().distance) ||
            (PointTraits<T>::kTiesByRank && CandidateHeap<T>::less(candidate, heap_.top())) ||
            (distance < GreedyKCenters<T>::kSeparation && slot->get() == query_.get()))
            heap_.replaceTop(candidate);
    }

    /** How many candidates were offered: the distances a search took, removed pivots aside. */
    std::size_t offered() const { return offered_; }
    /** The farthest of the candidates kept; with k = 1 the answer itself. */
    const Candidate<T>& top() const { return heap_.top(); }
    bool empty() const { return heap_.empty(); }
    template <typename Out>
    void drain(Out& out) { heap_.drain(out); }

private:
    const T& query_;
    std::uint32_t k_;
    std::size_t offered_ = 0;
    CandidateHeap<T> heap_;
};

/** Every candidate within a radius: always full, its worst the radius. */
template <typename T>
class RadiusResults {
public:
    explicit RadiusResults(double radius) : radius_(radius) {}

    bool full() const { return true; }
    double worst() const { return radius_; }
    double keeps() const { return radius_; }

    void offer(const T* slot, double distance, bool pivot)
    {
        ++offered_;
        if (distance <= radius_)
            heap_.push(Candidate<T>{distance, slot, pivot});
    }

    template <typename Out>
    void drain(Out& out) { heap_.drain(out); }
    std::size_t offered() const { return offered_; }

private:
    double radius_;
    std::size_t offered_ = 0;
    CandidateHeap<T> heap_;
};

}  // namespace zelk
