#pragma once

#include <cstddef>
#include <functional>
#include <type_traits>
#include <utility>

namespace zelk {

/**
 * A metric prepared for one query: measure(p, bound) is the distance from the query to p when
 * that is at most bound, and any value above bound otherwise; measure(p, inf) is the distance
 * itself, as the distance function gives it. A metric that has one does once per search what
 * every distance from the query would redo (a pattern's tables), and stops where a bound allows.
 *
 * It may also measure a run of leaf points in one call, each against the same bound, so that a
 * compiled kernel runs in a loop of its own instead of behind one indirect call per point: runs of
 * at most runLength() points, or a whole leaf at once. A measure whose runs cost less per point the
 * more points they hold (several strings in the lanes of one vector register) may also ask for a
 * node's pivots as one run (pivotsInOneRun()), paying for the pivots of siblings the search then
 * prunes.
 */
template <typename T>
class PreparedMeasure {
public:
    using One = std::function<double(const T&, double)>;
    /** run(points, count, bound, out): out[i] as one(points[i], bound) gives it, for every i < count. */
    using Run = std::function<void(const T*, std::size_t, double, double*)>;
    /** A runLength() with no limit: a leaf's points in one run. */
    static constexpr std::size_t kWholeLeaf = 0;

    PreparedMeasure() = default;
    /** Any callable of one point and a bound; it measures runs one point at a time. */
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, PreparedMeasure>>>
    PreparedMeasure(F one) : one_(std::move(one))
    {
    }
    PreparedMeasure(One one, Run run, std::size_t runLength, bool pivotsInOneRun = false)
        : one_(std::move(one)), run_(std::move(run)), runLength_(runLength), pivotsInOneRun_(pivotsInOneRun)
    {
    }

    explicit operator bool() const { return static_cast<bool>(one_); }
    bool measuresRuns() const { return static_cast<bool>(run_); }
    std::size_t runLength() const { return runLength_; }
    bool pivotsInOneRun() const { return pivotsInOneRun_; }

    double operator()(const T& p, double bound) const { return one_(p, bound); }
    /** Requires measuresRuns(). */
    void operator()(const T* points, std::size_t count, double bound, double* out) const
    {
        run_(points, count, bound, out);
    }

private:
    One one_;
    Run run_;
    std::size_t runLength_ = kWholeLeaf;
    bool pivotsInOneRun_ = false;
};

}  // namespace zelk
