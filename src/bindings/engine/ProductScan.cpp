#include "bindings/engine/ProductScan.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

#include "core/NearestNeighborsGNAT.hpp"
#include "core/gnat/ResultSets.hpp"

namespace engine {

namespace {

using Tree = zelk::NearestNeighborsGNAT<EntryRef>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

/** Where a row's norm must lie for the product's bound to hold, and the unit roundoff of its sums. */
template <class Real>
struct Range;
template <>
struct Range<float> {
    static constexpr double low = 0x1p-20, high = 0x1p50, unit = 0x1p-24;
};
template <>
struct Range<double> {
    static constexpr double low = 0x1p-400, high = 0x1p500, unit = 0x1p-53;
};

/** Coordinates below this share of their row's norm are left out of its packed copy. */
constexpr double kDropped = 0x1p-40;

/** The sum of squares in eight independent sums, so that it runs at the machine's throughput (any order bounds the same). */
double squaredNorm(const double* row, std::size_t n)
{
    double lanes[8] = {};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (std::size_t j = 0; j < 8; ++j)
            lanes[j] += row[i + j] * row[i + j];
    for (; i < n; ++i)
        lanes[0] += row[i] * row[i];
    return ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
}

/**
 * row as Reals into out, its coordinates below kDropped of its norm as 0; its squared norm, or NaN
 * (no bound) where the norm lies outside the range.
 */
template <class Real>
double pack(const double* row, std::size_t n, Real* out)
{
    const double squares = squaredNorm(row, n);
    const double norm = std::sqrt(squares);
    if (!(norm >= Range<Real>::low && norm <= Range<Real>::high)) {
        std::fill(out, out + n, Real(0));
        return kNaN;
    }
    const double dropped = kDropped * norm;
    for (std::size_t i = 0; i < n; ++i) {
        const Real kept = static_cast<Real>(row[i]);
        out[i] = std::fabs(row[i]) < dropped ? Real(0) : kept;
    }
    return squares;
}

// Two lanes, an SSE2 register: the extension's baseline.
typedef double Lanes __attribute__((vector_size(16)));
typedef long long Masks __attribute__((vector_size(16)));
typedef float FloatLanes __attribute__((vector_size(8)));

inline Lanes lanes(const double* x)
{
    Lanes out;
    std::memcpy(&out, x, sizeof out);
    return out;
}

inline Lanes lanes(const float* x)
{
    FloatLanes in;
    std::memcpy(&in, x, sizeof in);
    return __builtin_convertvector(in, Lanes);
}

/** Whether a n_j + b g_j > c for all eight j (false wherever a value is NaN): eight points skipped at once. */
template <class Real>
inline bool allAbove(const Real* g, const double* norms, double a, double b, double c)
{
    Masks all = a * lanes(norms) + b * lanes(g) > c;
    for (std::size_t j = 2; j < 8; j += 2)
        all &= a * lanes(norms + j) + b * lanes(g + j) > c;
    return (all[0] & all[1]) != 0;
}

void product(const Blas& blas, int m, int n, int k, const float* a, const float* b, float* c)
{
    blas.sgemm(Blas::kRowMajor, Blas::kNoTrans, Blas::kTrans, m, n, k, 1.0f, a, k, b, k, 0.0f, c, n);
}

void product(const Blas& blas, int m, int n, int k, const double* a, const double* b, double* c)
{
    blas.dgemm(Blas::kRowMajor, Blas::kNoTrans, Blas::kTrans, m, n, k, 1.0, a, k, b, k, 0.0, c, n);
}

/** Points per tile: about 256 KB of packed rows, so a tile stays in the core's own cache. */
std::size_t tileFor(std::size_t bytesPerRow)
{
    return std::clamp<std::size_t>((std::size_t{256} << 10) / bytesPerRow / 64 * 64, 64, 1024);
}

/**
 * A query's test of the points of a tile, from its current k-th distance (or radius): a point is
 * skipped where skip(norm of the point, inner product) holds, and kept wherever it could be wrong.
 */
struct Threshold {
    double bound = kNaN;  // the distance it was made for
    double scale = kNaN;  // euclidean: 1 - rel; angular: w
    double offset = kNaN;

    void make(ProductScan::Form form, double rel, double query, double kth)
    {
        bound = kth;
        if (form == ProductScan::Form::Euclidean) {
            // skip iff (1 - rel) |x|^2 - 2 q.x > kth^2 (1 + rel) + 2^-1000 - (1 - rel) |q|^2
            scale = 1.0 - rel;
            offset = kth * kth * (1.0 + rel) + 0x1p-1000 - scale * query;
            return;
        }
        // skip iff w (|u|^2 + |v|^2) > u.v, w = ((1 - rel) - tau (1 + rel)) / (2 (1 + tau))
        if (!(kth < 3.0)) {
            scale = offset = kNaN;
            return;
        }
        const double t = std::tan(kth / 2.0);
        const double tau = t * t * (1.0 + 0x1p-20 + rel);
        scale = ((1.0 - rel) - tau * (1.0 + rel)) / (2.0 * (1.0 + tau));
        offset = scale * query;
    }
};

/**
 * One query's test of a tile's `m` points, from their products with it (`row`): the survivors measured
 * in runs and offered to `found`; `shared`, the k-th distance the query's other parts found (or inf).
 */
template <class Real, class Measure, class Results>
void filter(ProductScan::Form form, const EntryRef* points, std::size_t m, const Real* row, const double* pointNorms,
            double rel, double queryNorm, const Measure& measure, Results& found, Threshold& threshold,
            double shared, std::uint32_t* kept, EntryRef* run, double* distances)
{
    const bool euclidean = form == ProductScan::Form::Euclidean;
    std::size_t held = 0;
    // The survivors measured in runs, against the bound at each run's start (it only tightens).
    auto flush = [&]() {
        for (std::size_t j = 0; j < held; ++j)
            run[j] = points[kept[j]];
        measure(run, held, found.keeps(), distances);
        for (std::size_t j = 0; j < held; ++j)
            found.offer(&points[kept[j]], distances[j], false);
        held = 0;
    };
    for (std::size_t p = 0; p < m;) {
        const double kth = std::min(found.keeps(), shared);
        if (!(kth == threshold.bound))
            threshold.make(form, rel, queryNorm, kth);
        // Until the query has a finite bound every point survives: it is refreshed every 8 points
        // then, every 64 after.
        const std::size_t end = std::min(m, p + (kth < kInf ? 64 : 8));
        // keep iff !(a |x|^2 + b q.x > c): the two forms' tests, rearranged.
        const double a = threshold.scale;
        const double b = euclidean ? -2.0 : -1.0;
        const double c = euclidean ? threshold.offset : -threshold.offset;
        for (std::size_t i = p; i < end; i += 8) {
            const std::size_t stop = std::min(end, i + 8);
            if (stop == i + 8 && allAbove(row + i, pointNorms + i, a, b, c))
                continue;
            for (std::size_t j = i; j < stop; ++j) {
                // A NaN (a row without a bound) keeps the point.
                if (!(a * pointNorms[j] + b * static_cast<double>(row[j]) > c)) {
                    kept[held++] = static_cast<std::uint32_t>(j);
                    if (held == Tree::kLeafRun)
                        flush();
                }
            }
        }
        if (held > 0)
            flush();
        p = end;
    }
}

}  // namespace

ProductScan::Form ProductScan::formOf(const CompiledPoints& compiled, std::size_t length)
{
    const zelk::metrics::VectorMetric* metric = compiled.vectorMetric();
    // Past 2^20 coordinates the sums of a row's products could overflow the bound's range.
    if (metric == nullptr || length == 0 || length > (std::size_t{1} << 20))
        return Form::None;
    using zelk::metrics::Kind;
    if (metric->kind() == Kind::Euclidean || (metric->kind() == Kind::Minkowski && metric->p() == 2.0))
        return Form::Euclidean;
    return metric->kind() == Kind::Angular ? Form::Angular : Form::None;
}

template <class Measure, class Results>
void ProductScan::run(const EntryRef* points, std::size_t n, Entry* const* queries, std::size_t count,
                      const std::vector<std::optional<Measure>>& measures,
                      std::vector<std::optional<Results>>& results, SharedBound* bounds) const
{
    // Single precision runs twice as fast, on rows of a moderate norm; a query of another (data of
    // an extreme scale) takes the whole block to double.
    for (std::size_t q = 0; q < count; ++q) {
        const double norm = std::sqrt(squaredNorm(rowOf(queries[q]), length_));
        if (!(norm >= Range<float>::low && norm <= Range<float>::high)) {
            pass<double>(points, n, queries, count, measures, results, bounds);
            return;
        }
    }
    pass<float>(points, n, queries, count, measures, results, bounds);
}

template <class Real, class Measure, class Results>
void ProductScan::pass(const EntryRef* points, std::size_t size, Entry* const* queries, std::size_t count,
                       const std::vector<std::optional<Measure>>& measures,
                       std::vector<std::optional<Results>>& results, SharedBound* bounds) const
{
    const std::size_t n = length_;
    const std::size_t tile = tileFor(n * sizeof(Real));
    // The products of a tile go to queries a slice at a time, so that they too stay in the core's own
    // cache: on every core at once, a block's whole matrix of products (megabytes at a few
    // coordinates) would go out to memory and back.
    const std::size_t slice =
        std::min(count, std::max<std::size_t>((std::size_t{256} << 10) / sizeof(Real) / tile, 16));
    const double rel = 8.0 * static_cast<double>(n + 16) * (Range<Real>::unit + 0x1p-53) + 0x1p-28;
    // Written whole before they are read: no zeroing of some megabytes per part.
    const std::unique_ptr<Real[]> packedQueries(new Real[count * n]), packedPoints(new Real[tile * n]),
        products(new Real[slice * tile]);
    std::vector<double> queryNorms(count), pointNorms(tile);
    std::vector<Threshold> thresholds(count);
    for (std::size_t q = 0; q < count; ++q)
        queryNorms[q] = pack(rowOf(queries[q]), n, packedQueries.get() + q * n);
    std::uint32_t kept[Tree::kLeafRun];
    EntryRef run[Tree::kLeafRun];
    double distances[Tree::kLeafRun];
    for (std::size_t first = 0; first < size; first += tile) {
        const std::size_t m = std::min(tile, size - first);
        for (std::size_t p = 0; p < m; ++p)
            pointNorms[p] = pack(rowOf(points[first + p].get()), n, packedPoints.get() + p * n);
        for (std::size_t from = 0; from < count; from += slice) {
            const std::size_t rows = std::min(slice, count - from);
            product(blas_, static_cast<int>(rows), static_cast<int>(m), static_cast<int>(n),
                    packedQueries.get() + from * n, packedPoints.get(), products.get());
            for (std::size_t q = from; q < from + rows; ++q) {
                // The k-th of a share of the points bounds the k-th of them all: the query's other
                // parts, on other threads, skip by it from their next tile on. Read and written once
                // a tile: a line that other cores write is a miss at every read.
                std::atomic<double>* shared = bounds == nullptr ? nullptr : &bounds[q].value;
                const double known = shared == nullptr ? kInf : shared->load(std::memory_order_relaxed);
                filter(form_, points + first, m, products.get() + (q - from) * m, pointNorms.data(), rel, queryNorms[q],
                       *measures[q], *results[q], thresholds[q], known, kept, run, distances);
                const double mine = results[q]->keeps();
                if (shared != nullptr && mine < known) {
                    double now = known;
                    while (mine < now && !shared->compare_exchange_weak(now, mine, std::memory_order_relaxed)) {
                    }
                }
            }
        }
    }
}

template void ProductScan::run(const EntryRef*, std::size_t, Entry* const*, std::size_t,
                               const std::vector<std::optional<Tree::Measure>>&,
                               std::vector<std::optional<zelk::KNearestResults<EntryRef>>>&, SharedBound*) const;
template void ProductScan::run(const EntryRef*, std::size_t, Entry* const*, std::size_t,
                               const std::vector<std::optional<Tree::Measure>>&,
                               std::vector<std::optional<zelk::RadiusResults<EntryRef>>>&, SharedBound*) const;

}  // namespace engine
