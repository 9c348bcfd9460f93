// The engine itself: its construction, its turns, the table of ids and what reads it, and the
// memory of its entries (laid out in the tree's order, freed once the tree lets go of them).

#include "bindings/engine/Engine.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

namespace engine {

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
    // A Python metric's rounding is its own: room for a float computation's, far below any real gap.
    tree_.setRoundingErrors(0x1p-40, 0);
    tree_.setCommitCheck([this] {
        if (changing_ != nullptr)
            changing_->checkBeforeKeeping();
    });
}

std::unique_ptr<Engine> Engine::compiled(py::object owner, const std::string& name, double p, std::uintptr_t address,
                                         std::uint32_t degree, std::uint32_t minDegree, std::uint32_t maxDegree,
                                         std::uint32_t leafSize, std::uint32_t removedCacheSize, bool rebalancing,
                                         py::object seed, const std::string& kind, const py::dict& weights)
{
    auto points = std::make_unique<CompiledPoints>(name, p, address, kind, weights);
    auto engine = std::make_unique<Engine>(std::move(owner), name, degree, minDegree, maxDegree, leafSize,
                                           removedCacheSize, rebalancing, std::move(seed));
    engine->compiled_ = std::move(points);
    return engine;
}

Turn::Held Engine::reading() const
{
    if (!compiled_)
        return {};
    return Turn::Held(turn_, false);
}

Turn::Held Engine::writing() const
{
    if (!compiled_)
        return {};
    Turn::Held held(turn_, true);
    ++generation_;
    return held;
}

bool Engine::foreign() const { return compiled_ && compiled_->name() == "compiled"; }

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

py::object Engine::pointOf(std::int64_t id) const
{
    const Entry* entry = find(id);
    if (entry == nullptr)
        throw py::key_error(std::to_string(id));
    if (compiled_)
        return compiled_->pointOf(*entry);
    return py::reinterpret_borrow<py::object>(entry->object());
}

py::object Engine::get(std::int64_t id) const
{
    const Turn::Inside inside = entering();
    const auto held = reading();
    return pointOf(id);
}

py::list Engine::getMany(const Ids& ids) const
{
    const Turn::Inside inside = entering();
    auto view = ids.unchecked<1>();
    py::list out(view.shape(0));
    const auto held = reading();
    for (py::ssize_t j = 0; j < view.shape(0); ++j)
        out[static_cast<std::size_t>(j)] = pointOf(view(j));
    return out;
}

Ids Engine::ids() const
{
    const Turn::Inside inside = entering();
    const auto held = reading();
    Ids out(static_cast<py::ssize_t>(tree_.size()));
    auto view = out.mutable_unchecked<1>();
    py::ssize_t j = 0;
    for (const Entry* entry : entries_)
        if (!entry->removed)
            view(j++) = entry->id;
    return out;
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

void Engine::useMetric(py::object metric)
{
    const Turn::Inside inside = entering();
    metric_ = std::move(metric);
}

int Engine::traverse(visitproc visit, void* arg) const
{
    Py_VISIT(metric_.ptr());
    for (const Entry* entry : entries_)
        Py_VISIT(entry->object());
    return 0;
}

void Engine::clearReferences()
{
    ++generation_;
    tree_.clear();
    deleteEntries(entries_);
    unpurged_ = 0;
    metric_ = py::none();
}

}  // namespace engine
