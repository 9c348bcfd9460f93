/*
 * Keeps Python objects under integer ids in a metric tree and answers nearest-point and radius
 * searches with arrays of distances and ids. The table entries_ owns the entries and stays sorted
 * by id, while the tree holds plain handles to them. New points pass through newEntries, which
 * makes their entries, and then commitEntries, which puts them in the tree and the table. A
 * removal marks the entry, which stays in the table until a purge and a walk show that the tree
 * has let go of it. An entry must be out of the tree before it is freed.
 */
#include "engine/Engine.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

namespace engine {

namespace {

constexpr std::int64_t kMaxId = std::numeric_limits<std::int64_t>::max();

/** A query's entry, on the stack for the length of one search. */
Entry queryEntry(PyObject* object) { return Entry{object, -1}; }

// Turns search results into a pair of arrays in the order found. Each slot points to a handle
// inside the tree, so this has to run before the tree changes again.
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
    // None leaves the tree's generator with the seed it already has.
    if (!seed.is_none())
        tree_.setSeed(seed.cast<std::uint32_t>());
    // The lambda keeps this, so the engine must stay at its address for as long as the tree can
    // measure.
    tree_.setDistanceFunction(
        [this](const EntryRef& a, const EntryRef& b) { return measure(a->object, b->object); });
}

Engine::~Engine()
{
    // The tree refers to entries; it goes first.
    tree_.clear();
    deleteEntries(entries_);
}

// Frees the entries and drops the reference each holds on its object.
void Engine::deleteEntries(std::vector<Entry*>& entries)
{
    std::vector<Entry*> doomed;
    // Dropping a reference can run Python code that comes back to the engine, so the caller's
    // vector is emptied first and never shows a freed entry.
    doomed.swap(entries);
    for (Entry* entry : doomed) {
        PyObject* object = entry->object;
        delete entry;
        Py_DECREF(object);
    }
}

// Binary search over the sorted table. With ids 0, 2 and 5, a search for 3 lands on 5, whose id
// differs, so the result is null. A removed entry can still be in the table, hence the check of
// its mark.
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
    const Entry* entry = find(id);
    if (entry == nullptr)
        throw py::key_error(std::to_string(id));
    return py::reinterpret_borrow<py::object>(entry->object);
}

// One unknown or removed id raises KeyError for the whole call. The array must have one dimension.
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
    // The tree's size has to equal the number of unmarked entries, since the loop fills exactly
    // that many places, in ascending order of id.
    Ids out(static_cast<py::ssize_t>(tree_.size()));
    auto view = out.mutable_unchecked<1>();
    py::ssize_t j = 0;
    for (const Entry* entry : entries_)
        if (!entry->removed)
            view(j++) = entry->id;
    return out;
}

/**
 * New entries for points, ids from firstId on, each point measured against itself first
 * when `measured`: a point the metric cannot handle, or a metric that is none, is refused
 * here, before anything changes.
 */
std::vector<Entry*> Engine::newEntries(const py::list& points, std::int64_t firstId, bool measured) const
{
    const std::size_t n = points.size();
    if (static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(kMaxId - firstId)) {
        PyErr_Format(PyExc_OverflowError, "an index hands out at most %lld ids", static_cast<long long>(kMaxId));
        throw py::error_already_set();
    }
    if (n > std::numeric_limits<std::uint32_t>::max() - 1 - tree_.size())
        throw std::length_error("an index holds fewer than 2**32 - 1 points");
    if (measured) {
        for (std::size_t j = 0; j < n; ++j) {
            PyObject* p = PyList_GET_ITEM(points.ptr(), static_cast<py::ssize_t>(j));
            const double d = measure(p, p);
            // NaN compares unequal to 0, so it is refused here too.
            if (d != 0.0) {
                PyErr_Format(PyExc_ValueError, "metric %s gives %R between a point and itself, not 0",
                             metricName_.c_str(), py::float_(d).ptr());
                throw py::error_already_set();
            }
        }
    }
    std::vector<Entry*> fresh;
    fresh.reserve(n);
    for (std::size_t j = 0; j < n; ++j) {
        PyObject* p = PyList_GET_ITEM(points.ptr(), static_cast<py::ssize_t>(j));
        // The reference is taken right after the entry enters the vector, so on a failure
        // deleteEntries drops exactly the references taken so far.
        try {
            fresh.push_back(new Entry{p, firstId + static_cast<std::int64_t>(j)});
        } catch (...) {
            deleteEntries(fresh);
            throw;
        }
        Py_INCREF(p);
    }
    return fresh;
}

/** Puts fresh entries (ids above every held one) into the tree and the table: all or nothing. */
void Engine::commitEntries(std::vector<Entry*>& fresh)
{
    try {
        // Room is made before the tree changes, so that the insertion into the table below cannot
        // fail for lack of memory.
        entries_.reserve(entries_.size() + fresh.size());
        std::vector<EntryRef> refs;
        refs.reserve(fresh.size());
        for (Entry* entry : fresh)
            refs.emplace_back(entry);
        tree_.addList(refs);
    } catch (...) {
        deleteEntries(fresh);
        throw;
    }
    entries_.insert(entries_.end(), fresh.begin(), fresh.end());
    // Reads the last entry, so fresh must not be empty.
    nextId_ = fresh.back()->id + 1;
}

std::int64_t Engine::add(py::handle point)
{
    py::list one(1);
    one[0] = point;
    std::vector<Entry*> fresh = newEntries(one, nextId_, true);
    commitEntries(fresh);
    return nextId_ - 1;
}

Ids Engine::addMany(const py::list& points)
{
    // With nextId_ at 7, three points get 7, 8 and 9, and nextId_ becomes 10. The result array is
    // allocated before anything is committed.
    const std::int64_t first = nextId_;
    Ids out(static_cast<py::ssize_t>(points.size()));
    if (points.size() == 0)
        return out;
    std::vector<Entry*> fresh = newEntries(points, first, true);
    commitEntries(fresh);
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
    Entry* entry = find(id);
    if (entry == nullptr)
        return false;
    // With a cache size of 500, an index of 3200 points purges at 500 removals (3200 / 16 is 200),
    // one of 16000 at 1000.
    const std::size_t threshold = std::max<std::size_t>(removedCacheSize_, tree_.size() / 16);
    const bool purge = unpurged_ + 1 >= threshold;
    tree_.removeMarked(EntryRef(entry), purge);
    if (purge) {
        unpurged_ = 0;
        releaseDropped();
    } else {
        ++unpurged_;
    }
    return true;
}

// Sets the seen mark of the entries the tree refers to, using a stack of its own so that a deep
// tree cannot exhaust the call stack.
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
    // The partition is stable because find needs the kept entries in order of id.
    auto kept = std::stable_partition(entries_.begin(), entries_.end(),
                                      [](const Entry* entry) { return !entry->removed || entry->seen; });
    dropped.assign(kept, entries_.end());
    entries_.erase(kept, entries_.end());
    // The marks are reset before the next purge relies on them. Deletion comes last, when table
    // and tree are consistent again, as it can run Python code.
    markInTree(false, true);
    deleteEntries(dropped);
}

py::tuple Engine::query(py::handle point, std::uint32_t k)
{
    // The entry borrows the caller's object without taking a reference, and lives just for this
    // call.
    Entry q = queryEntry(point.ptr());
    std::vector<zelk::Candidate<EntryRef>> found;
    tree_.nearestCandidates(EntryRef(&q), k, found);
    return answer(found);
}

py::tuple Engine::queryMany(const py::list& points, std::uint32_t k)
{
    const auto n = static_cast<py::ssize_t>(points.size());
    py::array_t<double> distances({n, static_cast<py::ssize_t>(k)});
    Ids ids({n, static_cast<py::ssize_t>(k)});
    auto d = distances.mutable_unchecked<2>();
    auto i = ids.mutable_unchecked<2>();
    std::vector<zelk::Candidate<EntryRef>> found;
    for (py::ssize_t row = 0; row < n; ++row) {
        Entry q = queryEntry(PyList_GET_ITEM(points.ptr(), row));
        tree_.nearestCandidates(EntryRef(&q), k, found);
        for (py::ssize_t column = 0; column < static_cast<py::ssize_t>(k); ++column) {
            // A row with fewer than k results is padded: two hits for k = 3 leave infinity and -1
            // in the last column.
            const bool hit = static_cast<std::size_t>(column) < found.size();
            d(row, column) = hit ? found[static_cast<std::size_t>(column)].distance
                                 : std::numeric_limits<double>::infinity();
            i(row, column) = hit ? (*found[static_cast<std::size_t>(column)].slot)->id : -1;
        }
    }
    return py::make_tuple(std::move(distances), std::move(ids));
}

py::tuple Engine::queryRadius(py::handle point, double radius, double searched)
{
    Entry q = queryEntry(point.ptr());
    std::vector<zelk::Candidate<EntryRef>> found;
    tree_.withinCandidates(EntryRef(&q), radius, searched, found);
    return answer(found);
}

// The tree is not rebuilt and keeps the bounds measured earlier, so searches stay exact only if
// the new metric gives the same distances.
void Engine::useMetric(py::object metric) { metric_ = std::move(metric); }

// Reports held references to Python's cycle collector. Removed entries are visited too, as they
// keep their reference until freed. Py_VISIT returns early when visit gives a nonzero result.
int Engine::traverse(visitproc visit, void* arg) const
{
    Py_VISIT(metric_.ptr());
    for (const Entry* entry : entries_)
        Py_VISIT(entry->object);
    return 0;
}

// Breaks reference cycles by letting go of the points and the metric, the tree first because it
// refers to the entries. nextId_ is left alone, so old ids are not handed out again.
void Engine::clearReferences()
{
    tree_.clear();
    deleteEntries(entries_);
    unpurged_ = 0;
    metric_ = py::none();
}

}  // namespace engine
