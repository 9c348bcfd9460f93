// The engine's queries: k nearest and within a radius, one at a time or a batch, a batch spread
// over threads without the interpreter lock under a compiled metric.

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "bindings/engine/Engine.hpp"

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
    eachQuery(queries.size(), workers, [&](std::size_t at) {
        std::vector<zelk::Candidate<EntryRef>> found;
        tree_.nearestCandidates(EntryRef(queries[at]), k, found);
        const auto row = static_cast<py::ssize_t>(at);
        for (py::ssize_t column = 0; column < static_cast<py::ssize_t>(k); ++column) {
            const bool hit = static_cast<std::size_t>(column) < found.size();
            d(row, column) = hit ? found[static_cast<std::size_t>(column)].distance
                                 : std::numeric_limits<double>::infinity();
            i(row, column) = hit ? (*found[static_cast<std::size_t>(column)].slot)->id : -1;
        }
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
    eachQuery(queries.size(), workers,
              [&](std::size_t at) { tree_.withinCandidates(EntryRef(queries[at]), radius, searched, found[at]); });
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
