// The engine's changes: adds (each point measured against itself first), removal by marking,
// and the purge it triggers. Each is one step, complete or undone.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "bindings/engine/Engine.hpp"

namespace engine {

namespace {

constexpr std::int64_t kMaxId = std::numeric_limits<std::int64_t>::max();

}  // namespace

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

}  // namespace engine
