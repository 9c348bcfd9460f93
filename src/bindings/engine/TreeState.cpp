// The engine as arrays, for zelk's file: the stored entries (ids ascending, their removal
// marks, their objects) and the tree in pre-order, entries named by their ordinal among
// the stored ones. Nothing in it depends on addresses, so one index always writes the
// same arrays. Reading checks every count and ordinal before anything is built, so a
// damaged file is refused rather than crashing a search.

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "bindings/engine/Engine.hpp"

namespace engine {

namespace {

// Columns of the node table.
enum Column : py::ssize_t { kPivot, kDegree, kChildren, kPoints, kRanges, kColumns };

using Node = Tree::TreeNode;

[[noreturn]] void damaged(const std::string& what) { throw py::value_error("the stored tree is damaged: " + what); }

/** Runs the signal handlers every 65,536 steps of a long loop that holds the interpreter lock (nothing else would). */
void checkSignalsEvery(py::ssize_t step)
{
    if ((step & 0xFFFF) == 0xFFFF && PyErr_CheckSignals() < 0)
        throw py::error_already_set();
}

template <typename T>
py::array_t<T> member(const py::dict& state, const char* key, int ndim)
{
    if (!state.contains(key))
        damaged(std::string("it has no ") + key);
    py::object value = state[key];
    if (!py::isinstance<py::array_t<T>>(value))
        damaged(std::string(key) + " is not an array of the expected type");
    auto array = py::reinterpret_borrow<py::array_t<T>>(value);
    if (array.ndim() != ndim)
        damaged(std::string(key) + " has " + std::to_string(array.ndim()) + " dimensions");
    return array;
}

std::string number(double value) { return py::repr(py::float_(value)).cast<std::string>(); }

std::string outside(const Tree::BoundViolation& wrong)
{
    const std::string where = wrong.towards == Tree::kRadius
                                  ? "the radii"
                                  : "the range towards its sibling " + std::to_string(wrong.towards);
    return "point " + std::to_string((*wrong.point)->id) + " lies at distance " + number(wrong.distance) +
           " from pivot " + std::to_string((*wrong.pivot)->id) + ", outside " + where + " [" + number(wrong.lo) +
           ", " + number(wrong.hi) + "] that the pivot's node keeps";
}

}  // namespace

py::dict Engine::state() const
{
    // The walk marks entries (seen): it holds the engine alone, and nothing between the two
    // walks can fail, since a mark left behind would mislead the next walk or relayout.
    const Turn::Inside inside = entering();
    const auto held = writing();
    std::vector<const Entry*> stored;
    stored.reserve(entries_.size());
    markInTree(true, false);
    for (Entry* entry : entries_)
        if (entry->seen)
            stored.push_back(entry);
    markInTree(false, false);
    // An entry's ordinal among the stored ones, which ascend by id.
    std::vector<std::int64_t> storedIds;
    storedIds.reserve(stored.size());
    for (const Entry* entry : stored)
        storedIds.push_back(entry->id);
    auto ordinal = [&storedIds](const EntryRef& p) {
        return static_cast<std::int64_t>(std::lower_bound(storedIds.begin(), storedIds.end(), p->id) -
                                         storedIds.begin());
    };

    const auto m = static_cast<py::ssize_t>(stored.size());
    Ids ids(m);
    py::array_t<bool> removed(m);
    py::list objects(static_cast<std::size_t>(m));
    for (py::ssize_t j = 0; j < m; ++j) {
        checkSignalsEvery(j);
        const Entry* entry = stored[static_cast<std::size_t>(j)];
        ids.mutable_at(j) = entry->id;
        removed.mutable_at(j) = entry->removed;
        objects[static_cast<std::size_t>(j)] =
            compiled_ ? compiled_->pointOf(*entry) : py::reinterpret_borrow<py::object>(entry->object());
    }

    std::vector<const Node*> order;
    std::size_t points = 0;
    std::size_t ranges = 0;
    if (tree_.root() != nullptr) {
        std::vector<const Node*> stack{tree_.root()};
        while (!stack.empty()) {
            const Node* node = stack.back();
            stack.pop_back();
            order.push_back(node);
            points += node->data.size();
            ranges += node->minRange.size();
            for (auto child = node->children.rbegin(); child != node->children.rend(); ++child)
                stack.push_back(child->get());
        }
    }
    const auto n = static_cast<py::ssize_t>(order.size());
    Ids nodes({n, static_cast<py::ssize_t>(kColumns)});
    py::array_t<double> radii({n, static_cast<py::ssize_t>(2)});
    py::array_t<double> bounds({static_cast<py::ssize_t>(ranges), static_cast<py::ssize_t>(2)});
    Ids leaves(static_cast<py::ssize_t>(points));
    auto table = nodes.mutable_unchecked<2>();
    auto radius = radii.mutable_unchecked<2>();
    auto range = bounds.mutable_unchecked<2>();
    auto leaf = leaves.mutable_unchecked<1>();
    py::ssize_t r = 0;
    py::ssize_t l = 0;
    for (py::ssize_t i = 0; i < n; ++i) {
        const Node* node = order[static_cast<std::size_t>(i)];
        table(i, kPivot) = ordinal(node->pivot);
        table(i, kDegree) = node->degree;
        table(i, kChildren) = static_cast<std::int64_t>(node->children.size());
        table(i, kPoints) = static_cast<std::int64_t>(node->data.size());
        table(i, kRanges) = static_cast<std::int64_t>(node->minRange.size());
        radius(i, 0) = node->minRadius;
        radius(i, 1) = node->maxRadius;
        for (std::size_t c = 0; c < node->minRange.size(); ++c, ++r) {
            range(r, 0) = node->minRange[c];
            range(r, 1) = node->maxRange[c];
        }
        for (const EntryRef& p : node->data)
            leaf(l++) = ordinal(p);
    }

    py::dict out;
    out["ids"] = ids;
    out["removed"] = removed;
    out["objects"] = objects;
    out["nodes"] = nodes;
    out["radii"] = radii;
    out["ranges"] = bounds;
    out["leaves"] = leaves;
    out["rotation"] = tree_.counts().offset;
    out["next_id"] = nextId_;
    return out;
}

void Engine::restore(const py::dict& state)
{
    const Turn::Inside inside = entering();
    const auto held = writing();
    if (!entries_.empty() || tree_.root() != nullptr)
        throw std::logic_error("restore needs an empty engine");
    auto ids = member<std::int64_t>(state, "ids", 1).unchecked<1>();
    const auto marks = member<bool>(state, "removed", 1);
    // A bool of any other byte reads as neither true nor false: the counts built on it would lie.
    const auto* bytes = reinterpret_cast<const unsigned char*>(marks.data());
    for (py::ssize_t j = 0; j < marks.shape(0); ++j)
        if (bytes[j * marks.strides(0)] > 1)
            damaged("removal mark " + std::to_string(j) + " is " + std::to_string(bytes[j * marks.strides(0)]) +
                    ", not 0 or 1");
    auto removed = marks.unchecked<1>();
    auto table = member<std::int64_t>(state, "nodes", 2).unchecked<2>();
    auto radii = member<double>(state, "radii", 2).unchecked<2>();
    auto ranges = member<double>(state, "ranges", 2).unchecked<2>();
    auto leaves = member<std::int64_t>(state, "leaves", 1).unchecked<1>();
    if (!state.contains("objects") || !py::isinstance<py::list>(state["objects"]))
        damaged("it has no list of objects");
    py::list objects = state["objects"];
    const std::int64_t nextId = state.contains("next_id") ? state["next_id"].cast<std::int64_t>() : -1;
    const std::uint32_t rotation = state.contains("rotation") ? state["rotation"].cast<std::uint32_t>() : 0;
    // Under a compiled metric the bounds are always measured: it costs about what building them did,
    // without the interpreter. A Python metric's calls are the caller's to allow.
    const bool verify = compiled_ || (state.contains("verify") && state["verify"].cast<bool>());

    const py::ssize_t m = ids.shape(0);
    const py::ssize_t n = table.shape(0);
    if (removed.shape(0) != m || static_cast<py::ssize_t>(objects.size()) != m)
        damaged(std::to_string(m) + " ids, but " + std::to_string(removed.shape(0)) + " marks and " +
               std::to_string(objects.size()) + " objects");
    std::int64_t live = 0;
    for (py::ssize_t j = 0; j < m; ++j) {
        if (ids(j) < 0 || (j > 0 && ids(j) <= ids(j - 1)))
            damaged("the ids are not distinct ascending non-negative ints");
        live += removed(j) ? 0 : 1;
    }
    if (nextId <= (m > 0 ? ids(m - 1) : -1))
        damaged("bad next id " + std::to_string(nextId));
    if (live >= static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()))
        damaged("too many points");
    if (table.shape(1) != kColumns || radii.shape(0) != n || radii.shape(1) != 2 || ranges.shape(1) != 2)
        damaged("the node tables do not fit together");
    if ((n == 0) != (m == 0))
        damaged(std::to_string(n) + " nodes for " + std::to_string(m) + " points");

    // Each stored entry lies in exactly one place: a pivot or a leaf point.
    std::vector<char> placed(static_cast<std::size_t>(m), 0);
    auto place = [&](std::int64_t ordinal) {
        if (ordinal < 0 || ordinal >= m)
            damaged("a node names point " + std::to_string(ordinal) + " of " + std::to_string(m));
        if (placed[static_cast<std::size_t>(ordinal)]++)
            damaged("point " + std::to_string(ordinal) + " lies in two places");
        return static_cast<std::size_t>(ordinal);
    };
    std::int64_t pointsTotal = 0;
    std::int64_t rangesTotal = 0;
    const std::int64_t maxDegree = tree_.counts().maxDegree;
    for (py::ssize_t i = 0; i < n; ++i) {
        for (py::ssize_t c = kDegree; c < kColumns; ++c)
            if (table(i, c) < 0 || table(i, c) > std::numeric_limits<std::uint32_t>::max())
                damaged("node " + std::to_string(i) + " has a bad count");
        // Every degree the tree makes lies in 1..maxDegree, and so does every node's count of ranges
        // (its parent's degree when it was split); a larger one would only make a later split
        // allocate for it.
        if (table(i, kDegree) == 0 || table(i, kDegree) > maxDegree ||
            (table(i, kChildren) > 0 && table(i, kDegree) != table(i, kChildren)))
            damaged("node " + std::to_string(i) + " has degree " + std::to_string(table(i, kDegree)));
        if (table(i, kRanges) > maxDegree)
            damaged("node " + std::to_string(i) + " has " + std::to_string(table(i, kRanges)) + " ranges");
        pointsTotal += table(i, kPoints);
        rangesTotal += table(i, kRanges);
    }
    if (pointsTotal != leaves.shape(0) || rangesTotal != ranges.shape(0))
        damaged("the node table does not add up to its points and ranges");

    // Under a compiled metric the stored points pass the checks of an add.
    Batch batch;
    const EntryArena::Mark mark = arena_.mark();
    std::vector<Entry*> fresh;
    if (compiled_) {
        try {
            batch = compiled_->many(objects, "stored points");
        } catch (py::error_already_set& error) {
            // An interrupt, or any error but the refusal of a point, is no fault of the file.
            if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_TypeError))
                throw;
            damaged(std::string("its points do not fit the metric: ") + error.what());
        } catch (const std::exception& exc) {
            damaged(std::string("its points do not fit the metric: ") + exc.what());
        }
        fresh = compiled_->entries(batch, 0, arena_);
    }
    std::unique_ptr<Node> root;
    try {
        if (!compiled_) {
            fresh.reserve(static_cast<std::size_t>(m));
            for (py::ssize_t j = 0; j < m; ++j) {
                PyObject* object = PyList_GET_ITEM(objects.ptr(), j);
                fresh.push_back(arena_.make(0, Payload::Object, 0));
                fresh.back()->setObject(object);
                Py_INCREF(object);
            }
        }
        for (py::ssize_t j = 0; j < m; ++j) {
            fresh[static_cast<std::size_t>(j)]->id = ids(j);
            fresh[static_cast<std::size_t>(j)]->removed = removed(j);
        }
        // Pre-order: each node is the next child of the nearest node above it still short of children.
        struct Open {
            Node* node;
            std::int64_t children;
        };
        std::vector<Open> open;
        py::ssize_t r = 0;
        py::ssize_t l = 0;
        const std::uint32_t leafSize = tree_.counts().maxNumPtsPerLeaf;
        for (py::ssize_t i = 0; i < n; ++i) {
            checkSignalsEvery(i);
            if (i > 0 && open.empty())
                damaged("the nodes after node " + std::to_string(i - 1) + " belong to no node");
            const auto rangeCount = static_cast<std::size_t>(table(i, kRanges));
            auto node = std::make_unique<Node>(static_cast<std::uint32_t>(rangeCount), leafSize,
                                               EntryRef(fresh[place(table(i, kPivot))]));
            node->degree = static_cast<std::uint32_t>(table(i, kDegree));
            node->minRadius = radii(i, 0);
            node->maxRadius = radii(i, 1);
            for (std::size_t c = 0; c < rangeCount; ++c, ++r) {
                node->minRange[c] = ranges(r, 0);
                node->maxRange[c] = ranges(r, 1);
            }
            node->data.reserve(static_cast<std::size_t>(table(i, kPoints)));
            for (std::int64_t p = 0; p < table(i, kPoints); ++p)
                node->data.emplace_back(fresh[place(leaves(l++))]);
            Node* at = node.get();
            if (open.empty()) {
                root = std::move(node);
            } else {
                Open& above = open.back();
                // The search reads each child's ranges towards all its siblings.
                if (static_cast<std::int64_t>(rangeCount) < above.children)
                    damaged("node " + std::to_string(i) + " has fewer ranges than siblings");
                above.node->children.push_back(std::move(node));
                if (static_cast<std::int64_t>(above.node->children.size()) == above.children)
                    open.pop_back();
            }
            if (table(i, kChildren) > 0)
                open.push_back(Open{at, table(i, kChildren)});
        }
        if (!open.empty())
            damaged("the node table ends before its last node's children");
        for (char p : placed)
            if (!p)
                damaged("a stored point lies nowhere in the tree");
        if (compiled_ && m > 0)
            compiled_->install(batch, tree_, &changing_);
        if (verify && m > 0) {
            std::optional<Tree::BoundViolation> wrong;
            if (compiled_) {
                py::gil_scoped_release unlocked;
                wrong = tree_.checkBounds(*root, std::max(1u, std::thread::hardware_concurrency()));
            } else {
                wrong = tree_.checkBounds(*root);
            }
            if (wrong)
                damaged(outside(*wrong));
        }
        if (m > 0)
            tree_.fitBoxes(*root);
    } catch (...) {
        root.reset();
        // The state's list holds every object too.
        discard(fresh, mark);
        throw;
    }
    if (compiled_ && m > 0)
        compiled_->settle(batch);
    entries_ = std::move(fresh);
    nextId_ = nextId;
    tree_.install(std::move(root), static_cast<std::uint32_t>(live), rotation);
    relayout();
}

void Engine::rebuildFrom(const Ids& ids, const py::list& points, std::int64_t nextId)
{
    if (!entries_.empty() || tree_.root() != nullptr || compiled_)
        throw std::logic_error("rebuildFrom needs an empty engine of a Python metric");
    auto view = ids.unchecked<1>();
    if (view.shape(0) != static_cast<py::ssize_t>(points.size()))
        throw py::value_error("as many ids as points are needed");
    for (py::ssize_t j = 0; j < view.shape(0); ++j)
        if (view(j) < 0 || (j > 0 && view(j) <= view(j - 1)) || view(j) >= nextId)
            throw py::value_error("the ids are not distinct ascending non-negative ints below the next id");
    if (points.size() == 0) {
        nextId_ = nextId;
        return;
    }
    const EntryArena::Mark mark = arena_.mark();
    std::vector<Entry*> fresh = newEntries(points, 0, false);
    for (py::ssize_t j = 0; j < view.shape(0); ++j)
        fresh[static_cast<std::size_t>(j)]->id = view(j);
    commitEntries(fresh, mark);
    nextId_ = nextId;
}

}  // namespace engine
