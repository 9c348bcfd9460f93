#include "bindings/engine/Scan.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace engine {

namespace {

using Tree = zelk::NearestNeighborsGNAT<EntryRef>;

// A block of points a block of queries measures while it stays in the core's own cache.
constexpr std::size_t kBlock = 256;

}  // namespace

Scan::Scan(const CompiledPoints& compiled, std::vector<EntryRef> points)
    : compiled_(compiled), points_(std::move(points))
{
    const Blas blas = Blas::current();
    if (blas && !points_.empty()) {
        const std::size_t length = points_.front()->length;
        const ProductScan::Form form = ProductScan::formOf(compiled_, length);
        if (form != ProductScan::Form::None)
            product_.emplace(form, blas, length);
    }
}

bool Scan::productsFor(const CompiledPoints& compiled)
{
    const zelk::metrics::VectorMetric* metric = compiled.vectorMetric();
    return Blas::current() && metric != nullptr && ProductScan::formOf(compiled, 1) != ProductScan::Form::None;
}

std::size_t Scan::queriesPerCall(std::size_t queries, std::uint32_t workers) const
{
    if (!product_)
        return kQueries;
    // A product pays for its tiles' packing over many queries, and runs best on a tall block; the
    // threads each take a share of the batch.
    const std::size_t share = (queries + std::max<std::uint32_t>(workers, 1) - 1) / std::max<std::uint32_t>(workers, 1);
    return std::clamp<std::size_t>(share, 16, 512);
}

/** Every point that may belong offered to each query's result set, made by make(query). */
template <class Results, class Make>
void Scan::each(Entry* const* queries, std::size_t count, const Make& make,
                std::vector<zelk::Candidate<EntryRef>>* found) const
{
    std::vector<std::optional<Tree::Measure>> measures(count);
    std::vector<std::optional<Results>> results(count);
    std::vector<EntryRef> refs(count);
    for (std::size_t q = 0; q < count; ++q) {
        refs[q] = EntryRef(queries[q]);
        measures[q].emplace(compiled_.prepare(refs[q]));
        results[q].emplace(make(refs[q]));
    }
    if (product_) {
        product_->run(points_, queries, count, measures, results);
    } else {
        double distances[Tree::kLeafRun];
        const std::size_t n = points_.size();
        for (std::size_t block = 0; block < n; block += kBlock) {
            const std::size_t end = std::min(n, block + kBlock);
            for (std::size_t q = 0; q < count; ++q)
                for (std::size_t i = block; i < end; i += Tree::kLeafRun) {
                    const std::size_t run = std::min(Tree::kLeafRun, end - i);
                    // The bound only tightens as points are offered: a value past it is refused later too.
                    (*measures[q])(&points_[i], run, results[q]->keeps(), distances);
                    for (std::size_t j = 0; j < run; ++j)
                        results[q]->offer(&points_[i + j], distances[j], false);
                }
        }
    }
    for (std::size_t q = 0; q < count; ++q)
        results[q]->drain(found[q]);
}

void Scan::nearest(Entry* const* queries, std::size_t count, std::uint32_t k,
                   std::vector<zelk::Candidate<EntryRef>>* found) const
{
    each<zelk::KNearestResults<EntryRef>>(
        queries, count, [k](const EntryRef& query) { return zelk::KNearestResults<EntryRef>(query, k); }, found);
}

void Scan::within(Entry* const* queries, std::size_t count, double radius,
                  std::vector<zelk::Candidate<EntryRef>>* found) const
{
    each<zelk::RadiusResults<EntryRef>>(
        queries, count, [radius](const EntryRef&) { return zelk::RadiusResults<EntryRef>(radius); }, found);
}

}  // namespace engine
