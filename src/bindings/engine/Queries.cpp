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

/** The id of an answer: a tree's candidate, or a scan's (distance, id). */
std::int64_t idOf(const zelk::Candidate<EntryRef>& found) { return (*found.slot)->id; }
std::int64_t idOf(const Found& found) { return found.id; }

/** One query's answer as (distances, ids) arrays, in the order found. */
template <class Answer>
py::tuple answer(const std::vector<Answer>& found)
{
    const auto n = static_cast<py::ssize_t>(found.size());
    py::array_t<double> distances(n);
    Ids ids(n);
    auto d = distances.mutable_unchecked<1>();
    auto i = ids.mutable_unchecked<1>();
    for (py::ssize_t j = 0; j < n; ++j) {
        d(j) = found[static_cast<std::size_t>(j)].distance;
        i(j) = idOf(found[static_cast<std::size_t>(j)]);
    }
    return py::make_tuple(std::move(distances), std::move(ids));
}

/**
 * task(row) for every row in [0, n), on `workers` threads, the caller's among them, each taking the
 * next row as it finishes one; the first exception stops them all and is rethrown here. Each row
 * polls `call`, which stops them all at an interrupt. The helpers are inside `engine` as the caller
 * is, so that a compiled function's callback on one of them cannot call back in either.
 */
template <class Task>
void spread(std::size_t n, std::uint32_t workers, const void* engine, Interruption& call, const Task& task)
{
    const std::size_t threads = std::min<std::size_t>(workers, n);
    if (threads <= 1) {
        for (std::size_t row = 0; row < n; ++row) {
            call.poll();
            task(row);
        }
        return;
    }
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr failure;
    std::mutex failing;
    auto work = [&]() noexcept {
        try {
            const Interruption::Working working(call);
            const std::optional<Turn::Inside> inside =
                std::this_thread::get_id() == caller ? std::nullopt : std::make_optional<Turn::Inside>(engine);
            for (std::size_t row; !failed.load(std::memory_order_relaxed) && (row = next.fetch_add(1)) < n;) {
                call.poll();
                task(row);
            }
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

/** Whether a comes before b among answers: nearer, or as near with the lower id. */
bool before(const Found& a, const Found& b)
{
    return a.distance < b.distance || (a.distance == b.distance && a.id < b.id);
}

}  // namespace

std::vector<std::vector<Found>> Engine::scanWords(const std::vector<Entry*>& queries, std::uint32_t workers,
                                             std::size_t k, double radius) const
{
    // The live points by length, ids rising within one: r edits reach only the words within r of a
    // query's length, one stretch of this order.
    std::vector<const Entry*> live;
    live.reserve(entries_.size());
    for (const Entry* entry : entries_)
        if (!entry->removed)
            live.push_back(entry);
    auto shorter = [](const Entry* a, const Entry* b) { return a->length < b->length; };
    std::stable_sort(live.begin(), live.end(), shorter);
    // Their code points copied in that order, so that the scan reads memory straight through.
    std::size_t characters = 0;
    for (const Entry* entry : live)
        characters += entry->length;
    std::vector<std::uint32_t> packed(characters);
    std::vector<CompiledPoints::Chars> texts(live.size());
    for (std::size_t j = 0, at = 0; j < live.size(); at += live[j]->length, ++j) {
        std::copy(live[j]->text(), live[j]->text() + live[j]->length, packed.data() + at);
        texts[j] = CompiledPoints::Chars(packed.data() + at, live[j]->length);
    }
    std::vector<std::size_t> order(queries.size());
    for (std::size_t q = 0; q < order.size(); ++q)
        order[q] = q;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return queries[a]->length < queries[b]->length; });

    // Groups of queries of like length, measured together (a block of the widest lanes), each
    // against its stretch of points in blocks small enough that their distances stay in cache.
    constexpr std::size_t group = 64;
    constexpr std::size_t block = 512;
    struct Task {
        std::size_t group, first, count;
    };
    std::vector<std::vector<Entry*>> groups;
    std::vector<Task> tasks;
    const bool reaches = k == 0 && radius < 0x1p31;
    const std::size_t reach = reaches ? static_cast<std::size_t>(radius) : 0;
    for (std::size_t at = 0; at < order.size(); at += group) {
        std::vector<Entry*>& members = groups.emplace_back();
        for (std::size_t q = at; q < std::min(at + group, order.size()); ++q)
            members.push_back(queries[order[q]]);
        std::size_t begin = 0;
        std::size_t end = live.size();
        if (reaches) {
            const std::size_t lo = members.front()->length;
            const std::size_t hi = members.back()->length + reach;
            begin = static_cast<std::size_t>(
                std::lower_bound(live.begin(), live.end(), lo > reach ? lo - reach : 0,
                                 [](const Entry* e, std::size_t n) { return e->length < n; }) - live.begin());
            end = static_cast<std::size_t>(
                std::upper_bound(live.begin(), live.end(), hi,
                                 [](std::size_t n, const Entry* e) { return n < e->length; }) - live.begin());
        }
        for (std::size_t first = begin; first < end; first += block)
            tasks.push_back(Task{groups.size() - 1, first, std::min(block, end - first)});
    }
    std::vector<std::vector<std::vector<Found>>> kept(tasks.size());
    std::vector<std::atomic<double>> bounds(queries.size());  // by place in `order`
    for (std::atomic<double>& bound : bounds)
        bound.store(std::numeric_limits<double>::infinity(), std::memory_order_relaxed);
    interruptible(foreign(), [&](Interruption& call) {
        py::gil_scoped_release unlocked;
        spread(tasks.size(), workers, this, call, [&](std::size_t t) {
            const Task& task = tasks[t];
            const std::vector<Entry*>& members = groups[task.group];
            std::vector<double> distances(members.size() * task.count);
            compiled_->pairwise(members, texts.data() + task.first, task.count, distances.data());
            kept[t].resize(members.size());
            // What a point must not exceed to be kept: the radius, or the k-th distance that some
            // block already found for the query (as near may still win on its id).
            std::vector<double> keeps(members.size(), radius);
            for (std::size_t q = 0; q < members.size() && k > 0; ++q)
                keeps[q] = bounds[task.group * group + q].load(std::memory_order_relaxed);
            for (std::size_t j = 0; j < task.count; ++j) {
                const std::int64_t id = live[task.first + j]->id;
                const double* row = distances.data() + j * members.size();
                for (std::size_t q = 0; q < members.size(); ++q)
                    if (row[q] <= keeps[q])
                        kept[t][q].push_back(Found{row[q], id});
            }
            for (std::size_t q = 0; q < members.size() && k > 0; ++q) {
                std::vector<Found>& found = kept[t][q];
                if (found.size() < k)
                    continue;
                std::nth_element(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(k - 1), found.end(), before);
                found.resize(k);
                std::atomic<double>& bound = bounds[task.group * group + q];
                double known = bound.load(std::memory_order_relaxed);
                const double worst = found[k - 1].distance;
                while (worst < known && !bound.compare_exchange_weak(known, worst, std::memory_order_relaxed)) {
                }
            }
        });
    });
    std::vector<std::vector<Found>> out(queries.size());
    for (std::size_t t = 0; t < tasks.size(); ++t)
        for (std::size_t q = 0; q < kept[t].size(); ++q) {
            std::vector<Found>& merged = out[order[tasks[t].group * group + q]];
            merged.insert(merged.end(), kept[t][q].begin(), kept[t][q].end());
        }
    for (std::vector<Found>& merged : out) {
        std::sort(merged.begin(), merged.end(), before);
        if (k > 0 && merged.size() > k)
            merged.resize(k);
    }
    return out;
}

/**
 * One query's answer: `search(query, found)` runs with the query in an entry of its own, converted
 * before the turn is taken (converting runs the point's own methods), and the answer is read out of
 * the tree's entries while the turn is still held.
 */
template <class Search>
py::tuple Engine::single(py::handle point, const Search& search)
{
    const Turn::Inside inside = entering();
    std::vector<zelk::Candidate<EntryRef>> found;
    Turn::Held held;
    if (compiled_) {
        const Batch batch = compiled_->one(point, "the query");
        held = reading();
        compiled_->fits(batch);
        EntryArena owned;
        Entry* q = compiled_->entries(batch, -1, owned).at(0);
        interruptible(foreign(), [&](Interruption&) {
            py::gil_scoped_release unlocked;
            search(EntryRef(q), found);
        });
    } else {
        ObjectEntry q = queryEntry(point.ptr());
        search(EntryRef(&q.entry), found);
    }
    return answer(found);
}

py::tuple Engine::query(py::handle point, std::uint32_t k)
{
    return single(point, [&](const EntryRef& q, std::vector<zelk::Candidate<EntryRef>>& found) {
        tree_.nearestCandidates(q, k, found);
    });
}

/**
 * The entries of a batch of queries: their own under a compiled metric, else on `objects`. Under a
 * compiled metric, the turn is taken here, once the batch is converted.
 */
std::vector<Entry*> Engine::queryEntries(const py::handle& batch, EntryArena& owned,
                                         std::vector<ObjectEntry>& objects, Turn::Held& held) const
{
    if (compiled_) {
        const Batch converted = compiled_->many(batch, "queries");
        held = reading();
        compiled_->fits(converted);
        return compiled_->entries(converted, -1, owned);
    }
    std::vector<Entry*> queries;
    const py::list points = py::cast<py::list>(batch);
    objects.reserve(points.size());
    for (std::size_t j = 0; j < points.size(); ++j) {
        objects.push_back(queryEntry(PyList_GET_ITEM(points.ptr(), static_cast<py::ssize_t>(j))));
        queries.push_back(&objects.back().entry);
    }
    return queries;
}

/**
 * Runs task(row) over n rows: on `workers` threads without the interpreter lock under a compiled
 * metric, where an interrupt stops them between rows (and a long string's edit distance within one).
 */
template <class Task>
void Engine::eachQuery(std::size_t n, std::uint32_t workers, const Task& task) const
{
    if (!compiled_) {
        for (std::size_t row = 0; row < n; ++row)
            task(row);
        return;
    }
    interruptible(foreign(), [&](Interruption& call) {
        py::gil_scoped_release unlocked;
        spread(n, workers, this, call, task);
    });
}

/**
 * A batch's first queries go through the tree, which counts what it measured: a few, then more while
 * the count is unclear, at most kProbe. Where that was more than a share of the points (the tree
 * prunes little: high intrinsic dimension), the rest of the batch scans every point instead, with the
 * same kernel, bound and result set: the walk costs several times a plain measure per point it
 * measures, and many times a matrix product's candidate where the scan has one (at 16 to 384
 * coordinates a product scan costs 1 to 9 ns a point, a walk 13 to 75 per point measured). Either way
 * the answers are the same.
 */
namespace {

constexpr std::size_t kProbe = 32;
/** The scan's share without a product and with one: it pays from a quarter, or a sixteenth, measured.
 *  On several threads a product's lead shrinks to a plain scan's: the walks scale with the cores, a
 *  product scan, bound by its filter and memory, by about half as much (8-D, k=10, 15 threads: the
 *  walks 10 ms, the product 20 ms, where on one thread the product takes 76 ms, the walks 96). */
constexpr std::size_t kScanShare = 4;
constexpr std::size_t kProductShare = 16;
constexpr std::size_t kProductShareThreaded = 4;
/** Below this many points the choice saves too little to make: a walk's probe costs more than it
 *  saves, except against a matrix product, which pays from a few hundred points. */
constexpr std::size_t kScanFrom = 2048;
constexpr std::size_t kProductFrom = 256;
/** The sample that seeds each query's k-th distance before a scan's stretches start. */
constexpr std::size_t kSeedSample = 1024;

}  // namespace

template <class Walk>
std::size_t Engine::probe(std::size_t queries, std::uint32_t workers, bool allowed, const Walk& walk,
                          double asked, bool& scan) const
{
    scan = false;
    const bool products = allowed && compiled_ && compiled_->scans() && Scan::productsFor(*compiled_);
    const bool mayScan = allowed && compiled_ && compiled_->scans() &&
                         tree_.size() >= (products ? kProductFrom : kScanFrom) && queries > kProbe;
    if (!mayScan) {
        eachQuery(queries, workers, [&](std::size_t at) { walk(at); });
        return queries;
    }
    // The same question of an unchanged index scans as the last one did: where no tree prunes, the
    // probe's few walks cost as much as scanning a tenth of the batch or more.
    const Scanned question{generation_, asked, products, workers > 1};
    {
        const std::lock_guard<std::mutex> held(scannedLock_);
        if (scanned_ == question) {
            scan = true;
            return 0;
        }
    }
    const std::size_t share = !products ? kScanShare : workers > 1 ? kProductShareThreaded : kProductShare;
    // Where no tree prunes, each query walked costs a scan's hundred: the first round is 2 queries,
    // then rounds of four times as many.
    std::size_t walked = 0;
    std::atomic<std::size_t> measured{0};
    for (std::size_t until = 2; walked < kProbe;
         until = std::min(kProbe, until * 4)) {
        const std::size_t from = walked;
        eachQuery(until - from, workers, [&](std::size_t at) { measured += walk(from + at); });
        walked = until;
        if (measured * share > walked * tree_.size()) {
            scan = true;
            break;
        }
    }
    const std::lock_guard<std::mutex> held(scannedLock_);
    scanned_ = scan ? question : Scanned{};
    return walked;
}

std::vector<EntryRef> Engine::liveEntries() const
{
    std::vector<EntryRef> live;
    live.reserve(tree_.size());
    for (Entry* entry : entries_)
        if (!entry->removed)
            live.emplace_back(entry);
    // In any order: the scan puts each stretch of them in the order they lie in memory, on its threads.
    return live;
}

/**
 * Each query's k-th distance among a sample of the points into bounds: at least its k-th over them all,
 * so the stretches of a scan skip by it from their first points on, where each stretch alone would
 * measure its first points whatever they are.
 */
void Engine::seed(const Scan& scan, Entry* const* queries, std::size_t count, std::uint32_t k, std::uint32_t workers,
                  SharedBound* bounds) const
{
    const Scan sample(*compiled_, scan.sample(std::min<std::size_t>(kSeedSample, scan.size() / 64)));
    if (sample.size() < k)
        return;
    const std::vector<Scan::Part> parts = sample.parts(count, workers);
    eachQuery(parts.size(), workers, [&](std::size_t at) {
        std::vector<std::vector<zelk::Candidate<EntryRef>>> found(parts[at].queries);
        sample.nearest(queries, parts[at], k, nullptr, found.data());
        for (std::size_t q = 0; q < found.size(); ++q)
            if (found[q].size() == k)
                bounds[parts[at].query + q].value.store(found[q].back().distance, std::memory_order_relaxed);
    });
}

/**
 * A batch's answers: its first queries walked by the probe, the rest walked too or scanned. walk(at)
 * answers query `at` through the tree (and returns what it measured); part(scanned, part, bounds,
 * found) scans one part of `scan` for the queries from `scanned` on; take(at, found) receives each
 * scanned query's answer, nearest first, ties by id, its first k (0: all). With k > 0 the parts share
 * each query's k-th distance, seeded from a sample where the points are split in stretches.
 */
template <class Walk, class Part, class Take>
void Engine::answerBatch(const std::vector<Entry*>& queries, std::uint32_t workers, bool allowed, double asked,
                         std::uint32_t k, std::optional<Scan>& scan, const Walk& walk, const Part& part,
                         const Take& take) const
{
    bool scanning = false;
    const std::size_t walked = probe(queries.size(), workers, allowed, walk, asked, scanning);
    const std::size_t rest = queries.size() - walked;
    if (rest == 0)
        return;
    if (!scanning) {
        eachQuery(rest, workers, [&](std::size_t at) { walk(walked + at); });
        return;
    }
    scan.emplace(*compiled_, liveEntries());
    const std::vector<Scan::Part> parts = scan->parts(rest, workers);
    // Each stretch in the order its points lie in memory (the tree's, not the ids'), so that a scan
    // streams them; the result sets break ties by id whatever the order of offers.
    eachQuery(parts.size(), workers, [&](std::size_t at) {
        if (parts[at].query == 0)
            scan->inMemoryOrder(parts[at]);
    });
    // The parts of one block of queries lie side by side, every block of the same size but the last.
    const std::size_t per = parts.front().queries;
    const std::size_t stretches = (parts.size() + (rest + per - 1) / per - 1) / ((rest + per - 1) / per);
    std::vector<SharedBound> bounds(k > 0 ? rest : 0);
    if (k > 0 && stretches > 1)
        seed(*scan, &queries[walked], rest, k, workers, bounds.data());
    // Each part's answers in one buffer, query after query (from[i] on for its i-th): the result sets'
    // own memory is freed on the thread that made it, where a free is cheap, not by other threads
    // (15 threads, 16-D, k=10: 3 to 6 ms for the frees of 45,000 small answers).
    struct Answers {
        std::vector<zelk::Candidate<EntryRef>> found;
        std::vector<std::size_t> from;
    };
    std::vector<Answers> answers(parts.size());
    eachQuery(parts.size(), workers, [&](std::size_t at) {
        std::vector<std::vector<zelk::Candidate<EntryRef>>> found(parts[at].queries);
        part(&queries[walked], parts[at], k > 0 ? bounds.data() : nullptr, found.data());
        Answers& into = answers[at];
        into.from.resize(found.size() + 1);
        for (std::size_t q = 0; q < found.size(); ++q)
            into.from[q + 1] = into.from[q] + found[q].size();
        into.found.reserve(into.from.back());
        for (const std::vector<zelk::Candidate<EntryRef>>& one : found)
            into.found.insert(into.found.end(), one.begin(), one.end());
    });
    eachQuery(rest, workers, [&](std::size_t q) {
        // Every stretch's answer together, then the first k of them all: one sort, not a merge a stretch.
        const std::size_t first = q / per * stretches;
        std::vector<zelk::Candidate<EntryRef>> found;
        for (std::size_t at = first; at < first + stretches; ++at) {
            const Answers& one = answers[at];
            const std::size_t i = q - parts[at].query;
            found.insert(found.end(), one.found.begin() + static_cast<std::ptrdiff_t>(one.from[i]),
                         one.found.begin() + static_cast<std::ptrdiff_t>(one.from[i + 1]));
        }
        if (stretches > 1) {
            const auto kept = k > 0 && k < found.size() ? found.begin() + static_cast<std::ptrdiff_t>(k) : found.end();
            std::partial_sort(found.begin(), kept, found.end(), zelk::CandidateHeap<EntryRef>::less);
            found.erase(kept, found.end());
        }
        take(walked + q, found);
    });
}

py::tuple Engine::queryMany(const py::handle& batch, std::uint32_t k, std::uint32_t workers)
{
    const Turn::Inside inside = entering();
    EntryArena owned;
    std::vector<ObjectEntry> objects;
    Turn::Held held;
    const std::vector<Entry*> queries = queryEntries(batch, owned, objects, held);
    const auto n = static_cast<py::ssize_t>(queries.size());
    py::array_t<double> distances({n, static_cast<py::ssize_t>(k)});
    Ids ids({n, static_cast<py::ssize_t>(k)});
    auto d = distances.mutable_unchecked<2>();
    auto i = ids.mutable_unchecked<2>();
    // Row `at` of the answer, padded with inf and -1 past what was found.
    auto write = [&](std::size_t at, const auto& found) {
        const auto row = static_cast<py::ssize_t>(at);
        for (py::ssize_t column = 0; column < static_cast<py::ssize_t>(k); ++column) {
            const bool hit = static_cast<std::size_t>(column) < found.size();
            d(row, column) = hit ? found[static_cast<std::size_t>(column)].distance
                                 : std::numeric_limits<double>::infinity();
            i(row, column) = hit ? idOf(found[static_cast<std::size_t>(column)]) : -1;
        }
    };
    if (compiled_ && k > 0 && compiled_->scansBatches(queries.size())) {
        const std::vector<std::vector<Found>> found = scanWords(queries, workers, k, 0.0);
        for (std::size_t row = 0; row < found.size(); ++row)
            write(row, found[row]);
        return py::make_tuple(std::move(distances), std::move(ids));
    }
    std::optional<Scan> scan;
    answerBatch(queries, workers, k > 0, static_cast<double>(k), k, scan,
        [&](std::size_t at) {
            std::vector<zelk::Candidate<EntryRef>> found;
            const std::size_t measured = tree_.nearestCandidates(EntryRef(queries[at]), k, found);
            write(at, found);
            return measured;
        },
        [&](Entry* const* scanned, const Scan::Part& part, SharedBound* bounds,
            std::vector<zelk::Candidate<EntryRef>>* found) { scan->nearest(scanned, part, k, bounds, found); },
        [&](std::size_t at, std::vector<zelk::Candidate<EntryRef>>& found) { write(at, found); });
    return py::make_tuple(std::move(distances), std::move(ids));
}

py::list Engine::queryRadiusMany(const py::handle& batch, double radius, std::uint32_t workers)
{
    const Turn::Inside inside = entering();
    EntryArena owned;
    std::vector<ObjectEntry> objects;
    Turn::Held held;
    const std::vector<Entry*> queries = queryEntries(batch, owned, objects, held);
    // Within no edit the tree goes straight to the equal words: only a wider radius pays for a scan.
    if (compiled_ && radius >= 1.0 && compiled_->scansBatches(queries.size())) {
        const std::vector<std::vector<Found>> found = scanWords(queries, workers, 0, radius);
        py::list out(found.size());
        for (std::size_t at = 0; at < found.size(); ++at)
            out[at] = answer(found[at]);
        return out;
    }
    std::vector<std::vector<zelk::Candidate<EntryRef>>> found(queries.size());
    // The scan's points are the slots its answers refer to: it lives until they are read.
    std::optional<Scan> scan;
    answerBatch(queries, workers, true, -1.0 - radius, 0, scan,
        [&](std::size_t at) { return tree_.withinCandidates(EntryRef(queries[at]), radius, found[at]); },
        [&](Entry* const* scanned, const Scan::Part& part, SharedBound*,
            std::vector<zelk::Candidate<EntryRef>>* out) { scan->within(scanned, part, radius, out); },
        [&](std::size_t at, std::vector<zelk::Candidate<EntryRef>>& got) { found[at].swap(got); });
    py::list out(found.size());
    for (std::size_t at = 0; at < found.size(); ++at)
        out[at] = answer(found[at]);
    return out;
}

py::tuple Engine::queryRadius(py::handle point, double radius)
{
    return single(point, [&](const EntryRef& q, std::vector<zelk::Candidate<EntryRef>>& found) {
        tree_.withinCandidates(q, radius, found);
    });
}

}  // namespace engine
