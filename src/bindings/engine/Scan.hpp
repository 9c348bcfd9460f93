#pragma once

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
    /** Whether a matrix product finds the candidates. */
    bool usesProducts() const { return product_.has_value(); }
    /** How many queries one call of nearest() or within() takes, for `queries` on `workers` threads. */
    std::size_t queriesPerCall(std::size_t queries, std::uint32_t workers) const;

    /** The k nearest (k >= 1) of each of `count` queries into found[i]. */
    void nearest(Entry* const* queries, std::size_t count, std::uint32_t k,
                 std::vector<zelk::Candidate<EntryRef>>* found) const;
    /** Every point within radius of each of `count` queries into found[i]. */
    void within(Entry* const* queries, std::size_t count, double radius,
                std::vector<zelk::Candidate<EntryRef>>* found) const;

private:
    template <class Results, class Make>
    void each(Entry* const* queries, std::size_t count, const Make& make,
              std::vector<zelk::Candidate<EntryRef>>* found) const;

    const CompiledPoints& compiled_;
    std::vector<EntryRef> points_;
    std::optional<ProductScan> product_;
};

}  // namespace engine
