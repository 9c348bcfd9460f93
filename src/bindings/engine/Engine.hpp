#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "bindings/common/Interruption.hpp"
#include "bindings/engine/CompiledPoints.hpp"
#include "bindings/engine/Entry.hpp"
#include "bindings/engine/EntryArena.hpp"
#include "bindings/engine/Turn.hpp"
#include "core/NearestNeighborsGNAT.hpp"

namespace py = pybind11;

namespace engine {

using Tree = zelk::NearestNeighborsGNAT<EntryRef>;
using Ids = py::array_t<std::int64_t>;

class Scan;
struct SharedBound;

/** A point found by a scan: its distance and id. */
struct Found {
    double distance;
    std::int64_t id;
};

/**
 * The index under `zelk.Index`: the core's tree over entries that hold the user's objects
 * and ids, with the metric called on the two objects, and the table of ids. Every method
 * that changes the engine is one step: it either completes or leaves everything as it was.
 * Not thread-safe; `zelk.Index` gives it one call at a time.
 */
class Engine {
public:
    /** The parameters of `zelk.Index`, already checked there. */
    Engine(py::object metric, std::string metricName, std::uint32_t degree, std::uint32_t minDegree,
           std::uint32_t maxDegree, std::uint32_t leafSize, std::uint32_t removedCacheSize, bool rebalancing,
           py::object seed);
    /** An engine over points held in C++ under a compiled metric (see CompiledPoints); `owner` keeps it alive. */
    static std::unique_ptr<Engine> compiled(py::object owner, const std::string& name, double p, std::uintptr_t address,
                                            std::uint32_t degree, std::uint32_t minDegree, std::uint32_t maxDegree,
                                            std::uint32_t leafSize, std::uint32_t removedCacheSize, bool rebalancing,
                                            py::object seed,
                                            const std::string& kind, const py::dict& weights);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    std::int64_t add(py::handle point);
    /** A list of objects; under a compiled metric also a 2-D array, a sequence of rows or of str. */
    Ids addMany(const py::handle& points);
    bool remove(std::int64_t id);

    std::size_t size() const
    {
        const Turn::Inside inside = entering();
        const auto held = reading();
        return tree_.size();
    }
    bool contains(std::int64_t id) const
    {
        const Turn::Inside inside = entering();
        const auto held = reading();
        return find(id) != nullptr;
    }
    py::object get(std::int64_t id) const;
    py::list getMany(const Ids& ids) const;
    Ids ids() const;
    std::int64_t nextId() const { return nextId_; }

    py::tuple query(py::handle point, std::uint32_t k);
    /** Under a compiled metric the queries run on `workers` threads; answers do not depend on it. */
    py::tuple queryMany(const py::handle& points, std::uint32_t k, std::uint32_t workers);
    py::list queryRadiusMany(const py::handle& points, double radius, std::uint32_t workers);
    py::tuple queryRadius(py::handle point, double radius);

    /** Calls `metric` from now on, without rebuilding (for counting calls). */
    void useMetric(py::object metric);

    /** The whole index as arrays and the list of its objects (see TreeState.cpp). */
    py::dict state() const;
    /** Fills an empty engine from `state()`'s output; ValueError for anything inconsistent. */
    void restore(const py::dict& state);
    /** Fills an empty engine with live points of these ids (ascending), building the tree. */
    void rebuildFrom(const Ids& ids, const py::list& points, std::int64_t nextId);

    /** Visits every Python object the engine holds, for the cycle collector. */
    int traverse(visitproc visit, void* arg) const;
    /** Drops every reference (the collector breaking a cycle): the engine is empty afterwards. */
    void clearReferences();

    /** The metric's distance between two objects, checked (Distance.cpp). */
    double measure(PyObject* a, PyObject* b) const;

    bool isCompiled() const { return compiled_ != nullptr; }

private:
    /**
     * Under a compiled metric the engine keeps its own turn (Turn), since its calls run without the
     * interpreter lock: queries and reads share it, changes hold it alone. It is taken only once a
     * call's Python values are converted, as converting runs the user's code (a point's methods);
     * every call first marks its thread inside the engine (Turn::Inside), so that such code, a
     * compiled function's callback or a signal handler calling back in is refused rather than left
     * waiting for ever. Under a Python metric they hold nothing (zelk.Index gives turns).
     */
    Turn::Inside entering() const { return Turn::Inside(compiled_ ? this : nullptr); }
    Turn::Held reading() const;
    Turn::Held writing() const;
    /** Whether the metric is a user's compiled function, whose exceptions the engine must watch for. */
    bool foreign() const;
    /** run(call) as a change under an Interruption: its distances and its commit poll it. */
    template <class Run>
    decltype(auto) changing(Run&& run);
    void checkRoom(std::size_t n, std::int64_t firstId) const;
    Ids addCompiled(const py::handle& points, bool one);
    bool removeFound(Entry* entry);
    std::vector<Entry*> queryEntries(const py::handle& batch, EntryArena& owned, std::vector<ObjectEntry>& objects,
                                     Turn::Held& held) const;
    template <class Search>
    py::tuple single(py::handle point, const Search& search);
    template <class Task>
    void eachQuery(std::size_t n, std::uint32_t workers, const Task& task) const;
    /**
     * Under levenshtein, each query's k nearest (k > 0) or, with k = 0, its words within radius: a scan
     * of every live word, the queries in the lanes of vector registers.
     */
    std::vector<std::vector<Found>> scanWords(const std::vector<Entry*>& queries, std::uint32_t workers, std::size_t k,
                                         double radius) const;
    /**
     * Walks a batch's first queries through the tree (walk(at) answers query `at` and returns what it
     * measured) until that settles whether the rest scans every point (never unless `allowed`);
     * returns how many it walked. `asked` names the question (k, or -1 - radius): a batch asking what
     * the last one asked of the unchanged index, when that one scanned, scans without a walk.
     */
    template <class Walk>
    std::size_t probe(std::size_t queries, std::uint32_t workers, bool allowed, const Walk& walk, double asked,
                      bool& scan) const;
    /** A batch's answers, walked or scanned (Queries.cpp). */
    template <class Walk, class Part, class Take>
    void answerBatch(const std::vector<Entry*>& queries, std::uint32_t workers, bool allowed, double asked,
                     std::uint32_t k, std::optional<Scan>& scan, const Walk& walk, const Part& part,
                     const Take& take) const;
    /** Seeds bounds[q] for queries[q] with its k-th distance among a sample of the scan's points. */
    void seed(const Scan& scan, Entry* const* queries, std::size_t count, std::uint32_t k, std::uint32_t workers,
              SharedBound* bounds) const;
    /** The live entries for a scan, in memory order. */
    std::vector<EntryRef> liveEntries() const;
    Entry* find(std::int64_t id) const;
    py::object pointOf(std::int64_t id) const;
    std::vector<Entry*> newEntries(const py::list& points, std::int64_t firstId, bool measured);
    void commitEntries(std::vector<Entry*>& fresh, const EntryArena::Mark& mark);
    void discard(std::vector<Entry*>& fresh, const EntryArena::Mark& mark) noexcept;
    void releaseDropped();
    void relayout() noexcept;
    /** Sets `seen` on every entry in the tree, and with `remembered` on those leaves remember (Node::alike). */
    void markInTree(bool seen, bool remembered) const;
    void deleteEntries(std::vector<Entry*>& entries) noexcept;
    [[noreturn]] void refuse(PyObject* value, double distance) const;

    py::object metric_;
    std::string metricName_;
    py::object real_;
    std::uint32_t removedCacheSize_;
    /** The memory of every entry below; it outlives the tree, which refers to them. */
    EntryArena arena_;
    Tree tree_;
    /** Every entry the engine owns, ascending by id: live ones, and removed ones the tree may still hold. */
    std::vector<Entry*> entries_;
    std::int64_t nextId_ = 0;
    /** The points' store and distance under a compiled metric; null for a Python one. */
    std::unique_ptr<CompiledPoints> compiled_;
    mutable Turn turn_;
    /** Counts the changes (every write turn, and a collector's clearing), so that a batch knows the index unchanged. */
    mutable std::uint64_t generation_ = 0;
    /** The last question a batch answered by a scan, and when. */
    struct Scanned {
        std::uint64_t generation = ~std::uint64_t{0};
        double asked = 0.0;
        bool products = false;
        bool threaded = false;
        bool operator==(const Scanned& other) const
        {
            return generation == other.generation && asked == other.asked && products == other.products &&
                   threaded == other.threaded;
        }
    };
    mutable Scanned scanned_;
    mutable std::mutex scannedLock_;
    /** The change under way and its Interruption, which the tree's distances poll; null outside changes. */
    Interruption* changing_ = nullptr;
    /** Calls of a Python metric since the signal handlers last ran (Distance.cpp). */
    mutable unsigned measuredSinceSignals_ = 0;
    /** When a Python metric's call next lets other threads run (Distance.cpp). */
    mutable std::chrono::steady_clock::time_point yieldAt_;
    /** Removals since the last purge. */
    std::size_t unpurged_ = 0;
};

void registerEngine(py::module_& m);

}  // namespace engine
