#pragma once

#include <atomic>
#include <cstddef>
#include <limits>
#include <optional>
#include <vector>

#include "bindings/engine/Blas.hpp"
#include "bindings/engine/CompiledPoints.hpp"
#include "bindings/engine/Entry.hpp"

namespace engine {

/**
 * A query's k-th distance shared by the parts of a batch that scan it, alone on its cache line: the
 * parts of other queries, on other cores, neither read nor write that line.
 */
struct alignas(64) SharedBound {
    std::atomic<double> value{std::numeric_limits<double>::infinity()};
};

/**
 * The candidate stage of a batch's scan under a metric that inner products decide (euclidean, and
 * angular on the stored unit vectors): a block of queries against a tile of points as one matrix
 * product, whose every inner product, with a proven margin for its rounding, gives a lower bound on
 * the kernel's own value. Only the points whose bound does not exceed a query's current k-th distance
 * (or its radius) are measured, with the tree's own measure, and offered to the tree's own result
 * set: the answers are those of measuring every point, bit for bit.
 *
 * The margin. For rows q and x of n coordinates, in any order of summation and with or without fused
 * multiply-adds, |fl(q.x) - q.x| <= gamma_n sum |q_i x_i| <= gamma_n |q| |x|, gamma_n = n u / (1 - n u)
 * (u = 2^-24 in single precision, plus 2u for rounding the rows to it; 2^-53 in double); the squared
 * norms, sums of squares computed here in double, carry the same kind of bound. The packed rows
 * leave out the coordinates below 2^-40 of their row's norm (a single-precision model's output holds
 * values near 2^-126, which would underflow): what they add to q.x is at most sqrt(n) 2^-40 |q| |x|,
 * below 2^-29 |q| |x| for n <= 2^20. So, with E = rel (|q|^2 + |x|^2) and rel several times the sum of
 * those (8 (n + 16) (u + 2^-53) + 2^-28), the true |q - x|^2 = |q|^2 + |x|^2 - 2 q.x is at least the
 * computed one less E, whatever cancels.
 * The kernel's value K, a sum of non-negative rounded terms, is within a relative gamma_(n+3) of the
 * true distance, so K <= kth implies |q - x|^2 <= kth^2 (1 + rel); a point is skipped only when its
 * lower bound exceeds that (plus 2^-1000, for a kth whose square underflows), so a point whose K
 * could equal the k-th distance is measured and ties by id come out as the tree's.
 *
 * Angular, on unit rows u and v: the kernel is 2 atan2(sqrt(M), sqrt(P)), M and P the sums of
 * (u_i - v_i)^2 and (u_i + v_i)^2, each within gamma_(n+3) of its true value |u|^2 + |v|^2 -+ 2 u.v,
 * which the product and the norms give within E. The angle rises with M / P, and is at most kth only
 * where M / P <= tan^2(kth / 2); a point is skipped where (M - E) > tau (P + E), tau that square widened
 * by a relative 2^-20 + rel. atan2, sqrt and tan are within a few units in the last place, so 2^-20,
 * many orders of magnitude above them (for kth < 3, where the angle's change with M / P stays above a
 * twentieth of its relative change), keeps every point the kernel could put at or within kth; from
 * kth >= 3 nothing is skipped.
 *
 * The k-th distance a point is tested against is the least of its own result set's and of the shared
 * bound: the k-th that another stretch of the points found, or the k-th among a sample of the points
 * (the seed); each is the kernel's value on k distinct live points, so no less than the k-th over them
 * all, and a point that belongs is never above it. Neither the slices of queries a tile's products go
 * to nor how often the test is refreshed changes any bound.
 *
 * Rows (queries or points) whose norm lies outside [2^-20, 2^50] in single precision, [2^-400, 2^500]
 * in double, where the products of the coordinates kept could underflow or overflow, get no bound:
 * they are measured exactly; a block with such a query runs in double.
 */
class ProductScan {
public:
    /** Whether the metric is decided by inner products, and so how. */
    enum class Form { None, Euclidean, Angular };

    /** The form of `compiled`'s metric on rows of `length`, None where no product applies. */
    static Form formOf(const CompiledPoints& compiled, std::size_t length);

    ProductScan(Form form, Blas blas, std::size_t length) : form_(form), blas_(blas), length_(length) {}

    /**
     * Every one of the `n` points offered to results[q] where it may belong there, measured by
     * measures[q], for the `count` queries. bounds[q], where given, is a distance that the query's
     * k-th nearest over all of a batch's points does not exceed; it is lowered to results[q]'s.
     */
    template <class Measure, class Results>
    void run(const EntryRef* points, std::size_t n, Entry* const* queries, std::size_t count,
             const std::vector<std::optional<Measure>>& measures, std::vector<std::optional<Results>>& results,
             SharedBound* bounds) const;

private:
    template <class Real, class Measure, class Results>
    void pass(const EntryRef* points, std::size_t n, Entry* const* queries, std::size_t count,
              const std::vector<std::optional<Measure>>& measures, std::vector<std::optional<Results>>& results,
              SharedBound* bounds) const;

    const double* rowOf(const Entry* entry) const { return form_ == Form::Angular ? entry->unit() : entry->row(); }

    Form form_;
    Blas blas_;
    std::size_t length_;
};

}  // namespace engine
