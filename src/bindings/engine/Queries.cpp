// The engine's queries: k nearest and within a radius, one at a time or a batch, a batch spread
// over threads without the interpreter lock under a compiled metric.

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "bindings/engine/Engine.hpp"
#include "bindings/engine/Scan.hpp"

namespace engine {

namespace {

py::tuple answer(const std::vector<zelk::Candidate<EntryRef>>& found)
{
    const auto n = static_cast<py::ssize_t>(found.size());
    py::array_t<double> distances(n);
    Ids ids(n);
    auto d = distances.mutable_unchecked<1>();
    auto i = ids.mutable_unchecked<1>();
    for (py::ssize_t j = 0; j < n; ++j) {
        d(j) = found[static_cast<std::size_t>(j)].distance;
        i(j) = (*found[static_cast<std::size_t>(j)].slot)->id;
    }
    return py::make_tuple(std::move(distances), std::move(ids));
}

/**
 * task(row) for every row in [0, n), on `workers` threads, the caller's among them, each taking the
 * next row as it finishes one; the first exception stops them all and is rethrown here.
 */
template <class Task>
void spread(std::size_t n, std::uint32_t workers, const Task& task)
{
    const std::size_t threads = std::min<std::size_t>(workers, n);
    if (threads <= 1) {
        for (std::size_t row = 0; row < n; ++row)
            task(row);
        return;
    }
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr failure;
    std::mutex failing;
    auto work = [&]() noexcept {
        try {
            for (std::size_t row; !failed.load(std::memory_order_relaxed) && (row = next.fetch_add(1)) < n;)
                task(row);
        } catch (...) {
            const std::lock_guard<std::mutex> held(failing);
            if (!failure)
                failure = std::current_exception();
            failed = true;
        }
    };
    std::vector<std::thread> helpers;
    helpers.reserve(threads - 1);
    try {
        for (std::size_t t = 1; t < threads; ++t)
            helpers.emplace_back(work);
    } catch (...) {
        failed = true;
        for (std::thread& helper : helpers)
            helper.join();
        throw;
    }
    work();
    for (std::thread& helper : helpers)
        helper.join();
    if (failure)
        std::rethrow_exception(failure);
}

}  // namespace

py::tuple Engine::query(py::handle point, std::uint32_t k)
{
    const auto held = reading();
    std::vector<zelk::Candidate<EntryRef>> found;
    if (compiled_) {
        EntryArena owned;
        Entry* q = compiled_->entries(compiled_->one(point, "the query"), -1, owned).at(0);
        py::gil_scoped_release unlocked;
        tree_.nearestCandidates(EntryRef(q), k, found);
    } else {
        ObjectEntry q = queryEntry(point.ptr());
        tree_.nearestCandidates(EntryRef(&q.entry), k, found);
    }
    return answer(found);
}

/** The entries of a batch of queries: their own under a compiled metric, else on `objects`. */
std::vector<Entry*> Engine::queryEntries(const py::handle& batch, EntryArena& owned,
                                         std::vector<ObjectEntry>& objects) const
{
    if (compiled_)
        return compiled_->entries(compiled_->many(batch, "queries"), -1, owned);
    std::vector<Entry*> queries;
    const py::list points = py::cast<py::list>(batch);
    objects.reserve(points.size());
    for (std::size_t j = 0; j < points.size(); ++j) {
        objects.push_back(queryEntry(PyList_GET_ITEM(points.ptr(), static_cast<py::ssize_t>(j))));
        queries.push_back(&objects.back().entry);
    }
    return queries;
}

/** Runs task(row) over n rows: on `workers` threads without the interpreter lock under a compiled metric. */
template <class Task>
void Engine::eachQuery(std::size_t n, std::uint32_t workers, const Task& task) const
{
    if (!compiled_) {
        for (std::size_t row = 0; row < n; ++row)
            task(row);
        return;
    }
    py::gil_scoped_release unlocked;
    spread(n, workers, task);
}

/**
 * A batch's first queries go through the tree, which counts what it measured. Where that was more
 * than a kScanShare-th of the points (the tree prunes little: high intrinsic dimension), the rest of
 * the batch scans every point instead, with the same kernel, bound and result set: the walk costs
 * several times a plain measure per point it measures. Either way the answers are the same.
 */
namespace {

constexpr std::size_t kProbe = 32;
constexpr std::size_t kScanShare = 4;
/** Below this many points the choice saves too little to make. */
constexpr std::size_t kScanFrom = 2048;

}  // namespace

bool Engine::shouldScan(std::size_t probed, std::size_t measured) const
{
    return probed > 0 && measured * kScanShare > probed * tree_.size();
}

std::vector<EntryRef> Engine::liveEntries() const
{
    std::vector<EntryRef> live;
    live.reserve(tree_.size());
    for (Entry* entry : entries_)
        if (!entry->removed)
            live.emplace_back(entry);
    // In the order they lie in memory (the tree's, not the ids'), so that a scan streams them; the
    // result sets break ties by id whatever the order of offers.
    std::sort(live.begin(), live.end(), [](const EntryRef& a, const EntryRef& b) {
        return std::less<const Entry*>()(a.get(), b.get());
    });
    return live;
}

py::tuple Engine::queryMany(const py::handle& batch, std::uint32_t k, std::uint32_t workers)
{
    const auto held = reading();
    EntryArena owned;
    std::vector<ObjectEntry> objects;
    const std::vector<Entry*> queries = queryEntries(batch, owned, objects);
    const auto n = static_cast<py::ssize_t>(queries.size());
    py::array_t<double> distances({n, static_cast<py::ssize_t>(k)});
    Ids ids({n, static_cast<py::ssize_t>(k)});
    auto d = distances.mutable_unchecked<2>();
    auto i = ids.mutable_unchecked<2>();
    auto write = [&](std::size_t at, const std::vector<zelk::Candidate<EntryRef>>& found) {
        const auto row = static_cast<py::ssize_t>(at);
        for (py::ssize_t column = 0; column < static_cast<py::ssize_t>(k); ++column) {
            const bool hit = static_cast<std::size_t>(column) < found.size();
            d(row, column) = hit ? found[static_cast<std::size_t>(column)].distance
                                 : std::numeric_limits<double>::infinity();
            i(row, column) = hit ? (*found[static_cast<std::size_t>(column)].slot)->id : -1;
        }
    };
    const bool mayScan = compiled_ && compiled_->scans() && k > 0 && tree_.size() >= kScanFrom &&
                         queries.size() > kProbe;
    const std::size_t walked = mayScan ? kProbe : queries.size();
    std::atomic<std::size_t> measured{0};
    eachQuery(walked, workers, [&](std::size_t at) {
        std::vector<zelk::Candidate<EntryRef>> found;
        measured += tree_.nearestCandidates(EntryRef(queries[at]), k, found);
        write(at, found);
    });
    if (walked == queries.size())
        return py::make_tuple(std::move(distances), std::move(ids));
    const std::size_t rest = queries.size() - walked;
    if (!shouldScan(walked, measured)) {
        eachQuery(rest, workers, [&](std::size_t at) {
            std::vector<zelk::Candidate<EntryRef>> found;
            tree_.nearestCandidates(EntryRef(queries[walked + at]), k, found);
            write(walked + at, found);
        });
        return py::make_tuple(std::move(distances), std::move(ids));
    }
    const Scan scan(*compiled_, liveEntries());
    const std::size_t blocks = (rest + Scan::kQueries - 1) / Scan::kQueries;
    eachQuery(blocks, workers, [&](std::size_t block) {
        const std::size_t first = walked + block * Scan::kQueries;
        std::vector<zelk::Candidate<EntryRef>> found[Scan::kQueries];
        const std::size_t count = std::min(Scan::kQueries, queries.size() - first);
        scan.nearest(&queries[first], count, k, found);
        for (std::size_t q = 0; q < count; ++q)
            write(first + q, found[q]);
    });
    return py::make_tuple(std::move(distances), std::move(ids));
}

py::list Engine::queryRadiusMany(const py::handle& batch, double radius, double searched, std::uint32_t workers)
{
    const auto held = reading();
    EntryArena owned;
    std::vector<ObjectEntry> objects;
    const std::vector<Entry*> queries = queryEntries(batch, owned, objects);
    std::vector<std::vector<zelk::Candidate<EntryRef>>> found(queries.size());
    const bool mayScan = compiled_ && compiled_->scans() && tree_.size() >= kScanFrom && queries.size() > kProbe;
    const std::size_t walked = mayScan ? kProbe : queries.size();
    std::atomic<std::size_t> measured{0};
    eachQuery(walked, workers, [&](std::size_t at) {
        measured += tree_.withinCandidates(EntryRef(queries[at]), radius, searched, found[at]);
    });
    const std::size_t rest = queries.size() - walked;
    // The scan's points are the slots its answers refer to: it lives until they are read.
    std::optional<Scan> scan;
    if (rest > 0 && !shouldScan(walked, measured)) {
        eachQuery(rest, workers, [&](std::size_t at) {
            tree_.withinCandidates(EntryRef(queries[walked + at]), radius, searched, found[walked + at]);
        });
    } else if (rest > 0) {
        scan.emplace(*compiled_, liveEntries());
        eachQuery((rest + Scan::kQueries - 1) / Scan::kQueries, workers, [&](std::size_t block) {
            const std::size_t first = walked + block * Scan::kQueries;
            scan->within(&queries[first], std::min(Scan::kQueries, queries.size() - first), radius, &found[first]);
        });
    }
    py::list out(found.size());
    for (std::size_t at = 0; at < found.size(); ++at)
        out[at] = answer(found[at]);
    return out;
}

py::tuple Engine::queryRadius(py::handle point, double radius, double searched)
{
    const auto held = reading();
    std::vector<zelk::Candidate<EntryRef>> found;
    if (compiled_) {
        EntryArena owned;
        Entry* q = compiled_->entries(compiled_->one(point, "the query"), -1, owned).at(0);
        py::gil_scoped_release unlocked;
        tree_.withinCandidates(EntryRef(q), radius, searched, found);
    } else {
        ObjectEntry q = queryEntry(point.ptr());
        tree_.withinCandidates(EntryRef(&q.entry), radius, searched, found);
    }
    return answer(found);
}

}  // namespace engine
