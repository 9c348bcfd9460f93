#include "bindings/engine/Engine.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

namespace engine {

namespace {

constexpr std::int64_t kMaxId = std::numeric_limits<std::int64_t>::max();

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

Engine::Engine(py::object metric, std::string metricName, std::uint32_t degree, std::uint32_t minDegree,
               std::uint32_t maxDegree, std::uint32_t leafSize, std::uint32_t removedCacheSize, bool rebalancing,
               py::object seed)
    : metric_(std::move(metric)),
      metricName_(std::move(metricName)),
      real_(py::module_::import("numbers").attr("Real")),
      removedCacheSize_(removedCacheSize),
      tree_(degree, minDegree, maxDegree, leafSize, removedCacheSize, rebalancing)
{
    if (!seed.is_none())
        tree_.setSeed(seed.cast<std::uint32_t>());
    tree_.setDistanceFunction(
        [this](const EntryRef& a, const EntryRef& b) { return measure(a->object(), b->object()); });
}

std::unique_ptr<Engine> Engine::compiled(py::object owner, const std::string& name, double p, std::uintptr_t address,
                                         std::uint32_t degree, std::uint32_t minDegree, std::uint32_t maxDegree,
                                         std::uint32_t leafSize, std::uint32_t removedCacheSize, bool rebalancing,
                                         py::object seed)
{
    auto points = std::make_unique<CompiledPoints>(name, p, address);
    auto engine = std::make_unique<Engine>(std::move(owner), name, degree, minDegree, maxDegree, leafSize,
                                           removedCacheSize, rebalancing, std::move(seed));
    engine->compiled_ = std::move(points);
    return engine;
}

std::shared_lock<std::shared_mutex> Engine::reading() const
{
    if (!compiled_)
        return {};
    py::gil_scoped_release unlocked;
    return std::shared_lock<std::shared_mutex>(turn_);
}

std::unique_lock<std::shared_mutex> Engine::writing() const
{
    if (!compiled_)
        return {};
    py::gil_scoped_release unlocked;
    return std::unique_lock<std::shared_mutex>(turn_);
}

Engine::~Engine()
{
    // The tree refers to entries; it goes first.
    tree_.clear();
    deleteEntries(entries_);
}

void Engine::deleteEntries(std::vector<Entry*>& entries) noexcept
{
    std::vector<Entry*> doomed;
    doomed.swap(entries);
    for (Entry* entry : doomed) {
        PyObject* object = entry->object();
        arena_.release(*entry);
        Py_XDECREF(object);
    }
}

/**
 * Drops entries made since `mark` that the engine never took. Their objects are still held by
 * the caller's list, so letting go of them runs no Python code.
 */
void Engine::discard(std::vector<Entry*>& fresh, const EntryArena::Mark& mark) noexcept
{
    for (Entry* entry : fresh)
        Py_XDECREF(entry->object());
    fresh.clear();
    arena_.rollback(mark);
}

/**
 * Moves every entry into one new block in the order searches read them (Tree::relocate): each
 * leaf's points side by side, so a leaf's scan streams memory rather than missing the cache
 * once per point. Entries the tree does not hold follow. Every holder of an entry (the tree's
 * nodes, the id table) then refers to the copy; an entry's object reference moves with it. A
 * moved entry keeps the address of its copy in its first bytes, marked by `seen`. Best effort:
 * when the room cannot be had, nothing moves.
 */
void Engine::relayout() noexcept
{
    if (entries_.empty()) {
        arena_ = EntryArena();
        return;
    }
    std::size_t bytes = 0;
    for (const Entry* entry : entries_)
        bytes += entry->bytes();
    EntryArena fresh;
    auto moved = [&fresh](const EntryRef& p) noexcept {
        Entry* old = p.get();
        Entry* copy = nullptr;
        if (old->seen) {
            std::memcpy(&copy, old, sizeof copy);
            return EntryRef(copy);
        }
        copy = fresh.copy(*old);
        old->seen = true;
        std::memcpy(static_cast<void*>(old), &copy, sizeof copy);
        return EntryRef(copy);
    };
    try {
        fresh.reserve(bytes);
        tree_.relocate(moved);
    } catch (const std::bad_alloc&) {
        return;
    }
    for (Entry*& entry : entries_)
        entry = moved(EntryRef(entry)).get();
    arena_ = std::move(fresh);
}

Entry* Engine::find(std::int64_t id) const
{
    auto at = std::lower_bound(entries_.begin(), entries_.end(), id,
                               [](const Entry* entry, std::int64_t wanted) { return entry->id < wanted; });
    if (at == entries_.end() || (*at)->id != id || (*at)->removed)
        return nullptr;
    return *at;
}

py::object Engine::get(std::int64_t id) const
{
    const auto held = reading();
    const Entry* entry = find(id);
    if (entry == nullptr)
        throw py::key_error(std::to_string(id));
    if (compiled_)
        return compiled_->pointOf(*entry);
    return py::reinterpret_borrow<py::object>(entry->object());
}

py::list Engine::getMany(const Ids& ids) const
{
    auto view = ids.unchecked<1>();
    py::list out(view.shape(0));
    for (py::ssize_t j = 0; j < view.shape(0); ++j)
        out[static_cast<std::size_t>(j)] = get(view(j));
    return out;
}

Ids Engine::ids() const
{
    const auto held = reading();
    Ids out(static_cast<py::ssize_t>(tree_.size()));
    auto view = out.mutable_unchecked<1>();
    py::ssize_t j = 0;
    for (const Entry* entry : entries_)
        if (!entry->removed)
            view(j++) = entry->id;
    return out;
}

/** Refuses a batch of n points that would pass the last id or the tree's size. */
void Engine::checkRoom(std::size_t n, std::int64_t firstId) const
{
    if (static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(kMaxId - firstId)) {
        PyErr_Format(PyExc_OverflowError, "an index hands out at most %lld ids", static_cast<long long>(kMaxId));
        throw py::error_already_set();
    }
    if (n > std::numeric_limits<std::uint32_t>::max() - 1 - tree_.size())
        throw std::length_error("an index holds fewer than 2**32 - 1 points");
}

/**
 * New entries for points, ids from firstId on, each point measured against itself first
 * when `measured`: a point the metric cannot handle, or a metric that is none, is refused
 * here, before anything changes.
 */
std::vector<Entry*> Engine::newEntries(const py::list& points, std::int64_t firstId, bool measured)
{
    checkRoom(points.size(), firstId);
    const std::size_t n = points.size();
    if (measured) {
        for (std::size_t j = 0; j < n; ++j) {
            PyObject* p = PyList_GET_ITEM(points.ptr(), static_cast<py::ssize_t>(j));
            const double d = measure(p, p);
            if (d != 0.0) {
                PyErr_Format(PyExc_ValueError, "metric %s gives %R between a point and itself, not 0",
                             metricName_.c_str(), py::float_(d).ptr());
                throw py::error_already_set();
            }
        }
    }
    const EntryArena::Mark mark = arena_.mark();
    std::vector<Entry*> fresh;
    try {
        fresh.reserve(n);
        arena_.reserve(n * Entry::bytesFor(Payload::Object, 0));
        for (std::size_t j = 0; j < n; ++j)
            fresh.push_back(arena_.make(firstId + static_cast<std::int64_t>(j), Payload::Object, 0));
    } catch (...) {
        arena_.rollback(mark);
        throw;
    }
    for (std::size_t j = 0; j < n; ++j) {
        PyObject* p = PyList_GET_ITEM(points.ptr(), static_cast<py::ssize_t>(j));
        fresh[j]->setObject(p);
        Py_INCREF(p);
    }
    return fresh;
}

/**
 * Puts fresh entries (ids above every held one, made since `mark`) into the tree and the table:
 * all or nothing. A whole tree built anew gets its entries laid out in its order.
 */
void Engine::commitEntries(std::vector<Entry*>& fresh, const EntryArena::Mark& mark)
{
    const Tree::TreeNode* before = tree_.root();
    try {
        // Grown by doubling: an exact reservation would copy the whole table at every single add.
        if (entries_.capacity() - entries_.size() < fresh.size())
            entries_.reserve(std::max(entries_.size() + fresh.size(), 2 * entries_.capacity()));
        std::vector<EntryRef> refs;
        refs.reserve(fresh.size());
        for (Entry* entry : fresh)
            refs.emplace_back(entry);
        if (compiled_) {
            py::gil_scoped_release unlocked;
            tree_.addList(refs);
        } else {
            tree_.addList(refs);
        }
    } catch (...) {
        discard(fresh, mark);
        throw;
    }
    entries_.insert(entries_.end(), fresh.begin(), fresh.end());
    nextId_ = fresh.back()->id + 1;
    // A replaced tree's root is a new node: the old one lived until the new one was in place.
    if (tree_.root() != before)
        relayout();
}

/** An add under a compiled metric: every point converted and checked, then one step as for objects. */
Ids Engine::addCompiled(const py::handle& points, bool one)
{
    const auto held = writing();
    const Batch batch = one ? compiled_->one(points, "the point") : compiled_->many(points, "points");
    const std::size_t n = batch.count();
    checkRoom(n, nextId_);
    const std::int64_t first = nextId_;
    Ids out(static_cast<py::ssize_t>(n));
    if (n == 0)
        return out;
    const EntryArena::Mark mark = arena_.mark();
    std::vector<Entry*> fresh = compiled_->entries(batch, first, arena_);
    if (!compiled_->settled()) {
        try {
            compiled_->install(batch, tree_);
        } catch (...) {
            discard(fresh, mark);
            throw;
        }
    }
    commitEntries(fresh, mark);
    compiled_->settle(batch);
    auto view = out.mutable_unchecked<1>();
    for (py::ssize_t j = 0; j < view.shape(0); ++j)
        view(j) = first + j;
    return out;
}

std::int64_t Engine::add(py::handle point)
{
    if (compiled_)
        return addCompiled(point, true).at(0);
    py::list one(1);
    one[0] = point;
    const EntryArena::Mark mark = arena_.mark();
    std::vector<Entry*> fresh = newEntries(one, nextId_, true);
    commitEntries(fresh, mark);
    return nextId_ - 1;
}

Ids Engine::addMany(const py::handle& batch)
{
    if (compiled_)
        return addCompiled(batch, false);
    const py::list points = py::cast<py::list>(batch);
    const std::int64_t first = nextId_;
    Ids out(static_cast<py::ssize_t>(points.size()));
    if (points.size() == 0)
        return out;
    const EntryArena::Mark mark = arena_.mark();
    std::vector<Entry*> fresh = newEntries(points, first, true);
    commitEntries(fresh, mark);
    // The ids were checked to fit (newEntries).
    auto view = out.mutable_unchecked<1>();
    for (py::ssize_t j = 0; j < view.shape(0); ++j)
        view(j) = first + j;
    return out;
}

/**
 * Marks the point removed, without a search; once removals since the last purge reach
 * removed_cache_size (or a sixteenth of the index, whichever is more), purges them.
 */
bool Engine::remove(std::int64_t id)
{
    const auto held = writing();
    Entry* entry = find(id);
    if (entry == nullptr)
        return false;
    const std::size_t threshold = std::max<std::size_t>(removedCacheSize_, tree_.size() / 16);
    const bool purge = unpurged_ + 1 >= threshold;
    const Tree::TreeNode* before = tree_.root();
    tree_.removeMarked(EntryRef(entry), purge);
    if (purge) {
        unpurged_ = 0;
        releaseDropped();
        if (tree_.root() != before || arena_.freed() > arena_.held())
            relayout();
    } else {
        ++unpurged_;
    }
    return true;
}

void Engine::markInTree(bool seen, bool remembered) const
{
    const Tree::TreeNode* root = tree_.root();
    if (root == nullptr)
        return;
    std::vector<const Tree::TreeNode*> stack{root};
    while (!stack.empty()) {
        const Tree::TreeNode* node = stack.back();
        stack.pop_back();
        node->pivot->seen = seen;
        // A leaf of coinciding points remembers one of them, which may since have left the leaf.
        if (remembered && node->alike)
            node->alike->seen = seen;
        for (const EntryRef& p : node->data)
            p->seen = seen;
        for (const auto& child : node->children)
            stack.push_back(child.get());
    }
}

/** Frees the removed entries that the tree no longer holds. */
void Engine::releaseDropped()
{
    markInTree(true, true);
    std::vector<Entry*> dropped;
    auto kept = std::stable_partition(entries_.begin(), entries_.end(),
                                      [](const Entry* entry) { return !entry->removed || entry->seen; });
    dropped.assign(kept, entries_.end());
    entries_.erase(kept, entries_.end());
    markInTree(false, true);
    deleteEntries(dropped);
}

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

void Engine::useMetric(py::object metric) { metric_ = std::move(metric); }

int Engine::traverse(visitproc visit, void* arg) const
{
    Py_VISIT(metric_.ptr());
    for (const Entry* entry : entries_)
        Py_VISIT(entry->object());
    return 0;
}

void Engine::clearReferences()
{
    tree_.clear();
    deleteEntries(entries_);
    unpurged_ = 0;
    metric_ = py::none();
}

}  // namespace engine
