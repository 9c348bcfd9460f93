#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bindings/engine/CompiledPoints.hpp"
#include "bindings/engine/Entry.hpp"
#include "bindings/engine/ProductScan.hpp"
#include "core/gnat/ResultSets.hpp"

namespace engine {

/**
 * A batch's exact scan, for data on which the tree prunes too little to pay for its walk: every
 * live point measured against each query with the tree's own measure (the same kernel and bound),
 * kept by the tree's own result set (ties by id), so the answers are the tree's, bit for bit.
 * Points go by in blocks that stay in cache while a block of queries measures them. Under a metric
 * that inner products decide, with a BLAS at hand, a matrix product over a block of queries and a
 * tile of points finds the candidates first (ProductScan), and only they are measured.
 */
class Scan {
public:
    /** How many queries measure one block of points together, without a product. */
    static constexpr std::size_t kQueries = 8;

    /** Over `points`, the live entries in any order; `compiled` must scan(). The slots of
     *  the answers are in `points`: they are read while the scan lives. */
    Scan(const CompiledPoints& compiled, std::vector<EntryRef> points);

    /** Whether a scan under `compiled`'s metric would find its candidates by a matrix product. */
    static bool productsFor(const CompiledPoints& compiled);

    std::size_t size() const { return points_.size(); }

    /** A share of a batch's scan: `queries` of its queries from `query` on, against `points` of the points from `point` on. */
    struct Part {
        std::size_t query, queries, point, points;
    };
    /**
     * The parts of a scan of `queries` queries on `workers` threads: blocks of queries, and, under a
     * product on several threads, stretches of the points too (a few parts a thread), so that each
     * point is packed for the product once per block and every thread reads its own share of them.
     */
    std::vector<Part> parts(std::size_t queries, std::uint32_t workers) const;

    /** At most `most` of the points, spread evenly through them. */
    std::vector<EntryRef> sample(std::size_t most) const;

    /** Puts the part's stretch of points in the order they lie in memory, so that a scan streams them. */
    void inMemoryOrder(const Part& part);

    /**
     * The k nearest (k >= 1) among the part's points of each of its queries into found[i], for
     * queries[part.query + i]. bounds[part.query + i], where given, is a distance that the query's
     * k-th nearest over all the points does not exceed: each part lowers it to its own k-th.
     */
    void nearest(Entry* const* queries, const Part& part, std::uint32_t k, SharedBound* bounds,
                 std::vector<zelk::Candidate<EntryRef>>* found) const;
    /** Every point of the part within radius of each of its queries into found[i]. */
    void within(Entry* const* queries, const Part& part, double radius,
                std::vector<zelk::Candidate<EntryRef>>* found) const;

private:
    template <class Results, class Make>
    void each(Entry* const* queries, const Part& part, const Make& make, SharedBound* bounds,
              std::vector<zelk::Candidate<EntryRef>>* found) const;

    const CompiledPoints& compiled_;
    std::vector<EntryRef> points_;
    std::optional<ProductScan> product_;
};

}  // namespace engine
