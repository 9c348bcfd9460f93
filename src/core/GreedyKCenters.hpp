#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace zelk {

/**
 * Chooses the pivots of a splitting leaf: the first centre at random from its own
 * seedable MT19937 generator, every further one farthest-first. While doing so it
 * records the distance from every point to every centre, which the split then uses
 * to share out the points without computing any distance itself.
 */
template <typename T>
class GreedyKCenters {
public:
    using DistanceFunction = std::function<double(const T&, const T&)>;

    /**
     * Point-to-centre distances, one column per centre; column i is filled only once centre i
     * exists. The selector keeps one for all the splits of a build: a column is allocated once,
     * uninitialised, and taken again by every smaller split after it, so a build touches fresh
     * memory for its first split only. A copy is empty: this is scratch, not state.
     */
    class Matrix {
    public:
        Matrix() = default;
        Matrix(const Matrix&) {}
        Matrix& operator=(const Matrix&) { return *this; }
        Matrix(Matrix&&) noexcept = default;
        Matrix& operator=(Matrix&&) noexcept = default;

        double operator()(std::size_t row, std::size_t column) const { return columns[column].values[row]; }
        /** Column `column`, with room for `rows` values (their contents undefined until written). */
        double* column(std::size_t column, std::size_t rows)
        {
            if (columns.size() <= column)
                columns.resize(column + 1);
            Column& c = columns[column];
            if (c.capacity < rows) {
                c.values.reset();
                c.values.reset(new double[rows]);
                c.capacity = rows;
            }
            return c.values.get();
        }
        /** Column c's values, one per row; it must have been filled. */
        const double* values(std::size_t c) const { return columns[c].values.get(); }
        /** The most rows any column has room for. */
        std::size_t capacity() const
        {
            std::size_t most = 0;
            for (const Column& c : columns)
                most = c.capacity > most ? c.capacity : most;
            return most;
        }
        void release() noexcept { std::vector<Column>().swap(columns); }

    private:
        struct Column {
            std::unique_ptr<double[]> values;
            std::size_t capacity = 0;
        };
        // Columns grow with the centres found, so a huge requested degree costs
        // memory only for the centres that really exist.
        std::vector<Column> columns;
    };

    /** Machine epsilon: the relative spread within which points count as one position (below). */
    static constexpr double kSeparation = std::numeric_limits<double>::epsilon();

    /**
     * Whether points within `spread` of their centres count as one position among distances
     * up to `scale`. Relative, so that data at any scale is split alike; exact duplicates
     * (spread 0) always coincide, a NaN spread never does.
     */
    static bool coincide(double spread, double scale) { return spread <= kSeparation * scale; }
    /** The generator's seed until setSeed: the standard MT19937 default. */
    static constexpr std::uint32_t kDefaultSeed = std::mt19937::default_seed;

    GreedyKCenters() : generator(kDefaultSeed) {}
    virtual ~GreedyKCenters() = default;
    GreedyKCenters(const GreedyKCenters&) = default;
    GreedyKCenters& operator=(const GreedyKCenters&) = default;
    // Moving cannot fail, so a loaded index can take over a staged selector at commit time.
    GreedyKCenters(GreedyKCenters&&) noexcept = default;
    GreedyKCenters& operator=(GreedyKCenters&&) noexcept = default;

    /**
     * columns(points, count, centre, out): out[j] = the distance function's value for (points[j],
     * centre), for every j < count, in one call: a compiled metric runs its kernel in a loop of its own instead of
     * behind one indirect call per pair.
     */
    using Columns = std::function<void(const T* points, std::size_t count, const T& center, double* out)>;

    void setDistanceFunction(const DistanceFunction& distFun) { distanceFunction = distFun; }
    void swapDistanceFunction(DistanceFunction& other) noexcept { distanceFunction.swap(other); }
    void swapColumns(Columns& other) noexcept { columns.swap(other); }
    void seed(std::uint32_t s) { generator.seed(s); }
    /** Whether the distances come a column at a time (measureRun), else one pair at a time. */
    bool measuresColumns() const { return static_cast<bool>(columns); }
    /** out[j] = the distance from points[j] to center, for j < count; requires measuresColumns(). */
    void measureRun(const T* points, std::size_t count, const T& center, double* out) const
    {
        columns(points, count, center, out);
    }

    /** The generator's whole state, so that a failed operation can put back the draws it made. */
    const std::mt19937& generatorState() const { return generator; }
    void restoreGenerator(const std::mt19937& state) noexcept { generator = state; }

    /**
     * Chooses between 1 and k centres among points (n >= 1, k >= 1) and, where `keep`,
     * returns the distances, distances(j, i) = distance(points[j], centre i) for every
     * centre i, valid until the next call or releaseScratch() (else they are not kept, and
     * the last centre is not measured). Stops early once every point coincides with a
     * centre (relative to the largest distance seen): a single centre then means that no
     * split can separate the points.
     * \throws whatever the distance function throws; the outputs are then partial.
     */
    const Matrix& chooseCenters(const std::vector<T>& points, std::uint32_t k, std::vector<std::uint32_t>& centers,
                                bool keep = true)
    {
        const std::size_t n = points.size();
        const double inf = std::numeric_limits<double>::infinity();
        minDistance.assign(n, inf);
        centers.clear();
        centers.reserve(static_cast<std::size_t>(k) < n ? k : n);
        isCenter.assign(n, 0);

        // Division with rejection, exactly as stored trees expect: another uniform
        // draw would pick other centres and so build other trees.
        const std::uint32_t count = static_cast<std::uint32_t>(n);
        const std::uint32_t scaling = 4294967295u / count;
        const std::uint32_t limit = count * scaling;
        std::uint32_t x = static_cast<std::uint32_t>(generator());
        while (x >= limit)
            x = static_cast<std::uint32_t>(generator());
        centers.push_back(x / scaling);
        isCenter[centers.back()] = 1;

        double largest = 0.0;
        for (std::uint32_t i = 1; i < k; ++i) {
            const T& center = points[centers[i - 1]];
            double* column = distances.column(keep ? i - 1 : 0, n);
            measureColumn(points, center, column);
            double best = -inf;
            const std::size_t far = takeColumn(column, n, largest, best);
            // The second test only matters for a function that is not a metric: a point must
            // never be a centre twice.
            if (coincide(best, largest) || isCenter[far])
                break;
            centers.push_back(static_cast<std::uint32_t>(far));
            isCenter[far] = 1;
        }

        if (keep)
            measureColumn(points, points[centers.back()], distances.column(centers.size() - 1, n));
        return distances;
    }

    /**
     * Frees the scratch of splits past kKeptScratch points: a leaf's split keeps it for the next,
     * but that of a whole-tree build (a million points' worth) would otherwise stay for the
     * index's life.
     */
    void releaseScratch() noexcept
    {
        if (distances.capacity() > kKeptScratch)
            distances.release();
        if (minDistance.capacity() > kKeptScratch) {
            std::vector<double>().swap(minDistance);
            std::vector<char>().swap(isCenter);
        }
    }

private:
    /** Independent accumulators of takeColumn: no comparison waits on the one before it. */
    static constexpr std::size_t kLanes = 4;

    /**
     * Folds one centre's column into minDistance, raises largest to its largest finite value and
     * returns the farthest point from every centre so far (its distance in best): the first such
     * point, as one pass in point order gives it, with the same values to the bit. Lane l takes the
     * points j = l (mod kLanes) without a branch, and the lanes are combined after: a maximum's
     * value is the same in any order, and among points at that distance the first lane's first is
     * the first of all. Distances are never NaN in minDistance (it starts at +inf and only takes a
     * smaller value), and largest only takes values above it, from +0 on, so no zero's sign is lost.
     */
    std::size_t takeColumn(const double* column, std::size_t n, double& largest, double& best)
    {
        const double inf = std::numeric_limits<double>::infinity();
        double* nearest = minDistance.data();
        double top[kLanes], far[kLanes], at[kLanes];
        for (std::size_t l = 0; l < kLanes; ++l) {
            top[l] = largest;
            far[l] = -inf;
            at[l] = 0;
        }
        std::size_t j = 0;
        // The point's index as a double keeps every lane's selections in one register width; exact
        // below 2**53 points.
        for (; j + kLanes <= n; j += kLanes) {
            for (std::size_t l = 0; l < kLanes; ++l) {
                const double d = column[j + l];
                top[l] = d > top[l] && d < inf ? d : top[l];
                const double m = d < nearest[j + l] ? d : nearest[j + l];
                nearest[j + l] = m;
                const bool further = m > far[l];
                far[l] = further ? m : far[l];
                at[l] = further ? static_cast<double>(j + l) : at[l];
            }
        }
        for (; j < n; ++j) {
            const double d = column[j];
            top[0] = d > top[0] && d < inf ? d : top[0];
            const double m = d < nearest[j] ? d : nearest[j];
            nearest[j] = m;
            if (m > far[0]) {  // a later point than any of the lane's: a tie keeps the earlier
                far[0] = m;
                at[0] = static_cast<double>(j);
            }
        }
        std::size_t first = 0;
        bool found = false;
        for (std::size_t l = 0; l < kLanes; ++l) {
            largest = top[l] > largest ? top[l] : largest;
            if (!(far[l] > -inf))
                continue;  // no point of this lane is at more than -inf (none, or only -inf)
            const std::size_t index = static_cast<std::size_t>(at[l]);
            if (!found || far[l] > best || (far[l] == best && index < first)) {
                best = far[l];
                first = index;
                found = true;
            }
        }
        if (found)
            best = nearest[first];
        return first;
    }

    /** The distances from every point to one centre, in the order of the points. */
    void measureColumn(const std::vector<T>& points, const T& center, double* column) const
    {
        if (columns) {
            columns(points.data(), points.size(), center, column);
            return;
        }
        for (std::size_t j = 0; j < points.size(); ++j)
            column[j] = distanceFunction(points[j], center);
    }

    static constexpr std::size_t kKeptScratch = 4096;

    DistanceFunction distanceFunction;
    Columns columns;
    std::mt19937 generator;
    std::vector<double> minDistance;
    std::vector<char> isCenter;
    Matrix distances;
};

}  // namespace zelk
