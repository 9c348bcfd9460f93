#include "bindings/engine/Scan.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>

namespace engine {

namespace {

using Tree = zelk::NearestNeighborsGNAT<EntryRef>;

// A block of points a block of queries measures while it stays in the core's own cache.
constexpr std::size_t kBlock = 256;
// Parts per thread in a scan by products, and the most queries one part takes.
constexpr std::size_t kPartsPerThread = 3;
constexpr std::size_t kMostQueries = 2048;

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
    return Blas::current() && ProductScan::formOf(compiled, 1) != ProductScan::Form::None;
}

std::vector<Scan::Part> Scan::parts(std::size_t queries, std::uint32_t workers) const
{
    const std::size_t threads = std::max<std::uint32_t>(workers, 1);
    std::size_t per = kQueries;
    std::size_t stretches = 1;
    if (product_ && threads > 1) {
        // On several threads, stretches of the points, each packed for the product once per block of
        // queries, and blocks as large as the threads allow, so that each point is packed as few times
        // as may be (at a few coordinates the packing costs as much as the product); the stretches
        // share each query's k-th distance. A few parts a thread, so that those that finish first take
        // the last; stretches of at least 1,024 points, or else more blocks of queries.
        const std::size_t wanted = kPartsPerThread * threads;
        stretches = std::min(wanted, std::max<std::size_t>(points_.size() / 1024, 1));
        const std::size_t blocks = (wanted + stretches - 1) / stretches;
        per = std::clamp<std::size_t>((queries + blocks - 1) / blocks, std::min<std::size_t>(16, queries),
                                      kMostQueries);
    } else if (product_) {
        // A product pays for its tiles' packing over many queries, and runs best on a tall block.
        per = std::min<std::size_t>(queries, 512);
    }
    std::vector<Part> out;
    const std::size_t stretch = (points_.size() + stretches - 1) / stretches;
    for (std::size_t query = 0; query < queries; query += per)
        for (std::size_t point = 0; point < points_.size(); point += stretch)
            out.push_back(Part{query, std::min(per, queries - query), point, std::min(stretch, points_.size() - point)});
    return out;
}

std::vector<EntryRef> Scan::sample(std::size_t most) const
{
    std::vector<EntryRef> out;
    const std::size_t step = std::max<std::size_t>(points_.size() / std::max<std::size_t>(most, 1), 1);
    for (std::size_t at = 0; at < points_.size() && out.size() < most; at += step)
        out.push_back(points_[at]);
    return out;
}

void Scan::inMemoryOrder(const Part& part)
{
    const auto first = points_.begin() + static_cast<std::ptrdiff_t>(part.point);
    std::sort(first, first + static_cast<std::ptrdiff_t>(part.points), [](const EntryRef& a, const EntryRef& b) {
        return std::less<const Entry*>()(a.get(), b.get());
    });
}

/** Every point of the part that may belong offered to each query's result set, made by make(query). */
template <class Results, class Make>
void Scan::each(Entry* const* queries, const Part& part, const Make& make, SharedBound* bounds,
                std::vector<zelk::Candidate<EntryRef>>* found) const
{
    const std::size_t count = part.queries;
    queries += part.query;
    std::vector<std::optional<Tree::Measure>> measures(count);
    std::vector<std::optional<Results>> results(count);
    std::vector<EntryRef> refs(count);
    for (std::size_t q = 0; q < count; ++q) {
        refs[q] = EntryRef(queries[q]);
        measures[q].emplace(compiled_.prepare(refs[q]));
        results[q].emplace(make(refs[q]));
    }
    const EntryRef* points = points_.data() + part.point;
    if (product_) {
        product_->run(points, part.points, queries, count, measures, results,
                      bounds == nullptr ? nullptr : bounds + part.query);
    } else {
        double distances[Tree::kLeafRun];
        const std::size_t n = part.points;
        for (std::size_t block = 0; block < n; block += kBlock) {
            const std::size_t end = std::min(n, block + kBlock);
            for (std::size_t q = 0; q < count; ++q)
                for (std::size_t i = block; i < end; i += Tree::kLeafRun) {
                    const std::size_t run = std::min(Tree::kLeafRun, end - i);
                    // The bound only tightens as points are offered: a value past it is refused later too.
                    (*measures[q])(&points[i], run, results[q]->keeps(), distances);
                    for (std::size_t j = 0; j < run; ++j)
                        results[q]->offer(&points[i + j], distances[j], false);
                }
        }
    }
    for (std::size_t q = 0; q < count; ++q)
        results[q]->drain(found[q]);
}

void Scan::nearest(Entry* const* queries, const Part& part, std::uint32_t k, SharedBound* bounds,
                   std::vector<zelk::Candidate<EntryRef>>* found) const
{
    each<zelk::KNearestResults<EntryRef>>(
        queries, part, [k](const EntryRef& query) { return zelk::KNearestResults<EntryRef>(query, k); }, bounds,
        found);
}

void Scan::within(Entry* const* queries, const Part& part, double radius,
                  std::vector<zelk::Candidate<EntryRef>>* found) const
{
    each<zelk::RadiusResults<EntryRef>>(
        queries, part, [radius](const EntryRef&) { return zelk::RadiusResults<EntryRef>(radius); }, nullptr, found);
}

}  // namespace engine
