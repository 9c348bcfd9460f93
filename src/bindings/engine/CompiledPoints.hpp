#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "bindings/engine/Entry.hpp"
#include "bindings/engine/EntryArena.hpp"
#include "core/NearestNeighborsGNAT.hpp"
#include "metrics/Metric.hpp"
#include "bindings/common/Interruption.hpp"
#include "bindings/common/points.hpp"

namespace py = pybind11;

namespace engine {

/** What a compiled index holds, fixed by the first points it takes (hamming takes either). */
enum class Form { Unset, Vectors, Strings };

/** Points converted from Python and checked, not yet entries; their memory is owned here. */
struct Batch {
    Form form = Form::Unset;
    Rows rows;
    Texts texts;

    std::size_t count() const { return form == Form::Strings ? texts.items.size() : rows.count; }
};

/**
 * A compiled metric's side of the engine: Python points to entries that hold the point itself
 * (float64 rows or code points, see Entry), the checks every point passes first, the kernel as
 * the tree's distance, and the points back as Python values. Entries and the distance need no
 * interpreter, so searches over them run with the interpreter lock released.
 */
class CompiledPoints {
public:
    /**
     * The built-in metric `name` (minkowski's p), or, for "compiled", the function at `address`,
     * on vectors or, where `kind` is "string", on code points; weighted_levenshtein's weights by name.
     */
    CompiledPoints(const std::string& name, double p, std::uintptr_t address, const std::string& kind,
                   const py::dict& weights);

    const std::string& name() const { return name_; }
    bool settled() const { return form_.load(std::memory_order_acquire) != Form::Unset; }

    /**
     * One point, converted and checked against the index's form and length. Converting runs the
     * point's own methods, so it happens before the engine's turn; fits() checks it again there.
     */
    Batch one(const py::handle& point, const char* what) const;
    /** A 2-D array, a sequence of sequences or a sequence of str, every row checked. */
    Batch many(const py::handle& points, const char* what) const;

    /** Checks a converted batch against the form and length settled now (a first add may have come between). */
    void fits(const Batch& batch) const;

    /** Entries of a checked batch, ids from firstId on, in one run of `arena`; all or nothing. */
    std::vector<Entry*> entries(const Batch& batch, std::int64_t firstId, EntryArena& arena) const;

    /**
     * Makes the batch's kernel the tree's distance; the tree must be empty. Its exact distance, the
     * one changes use, ticks `*changing` when that is set (the engine's change under way, which
     * holds the engine alone), so that a long build notices an interrupt.
     */
    void install(const Batch& batch, zelk::NearestNeighborsGNAT<EntryRef>& tree, Interruption* const* changing);

    /** Whether queries can be measured against runs of points outside the tree (vectors, once installed). */
    bool scans() const { return static_cast<bool>(preparer_); }
    /** The vector metric, or null under a string metric. */
    const zelk::metrics::VectorMetric* vectorMetric() const { return vector_ ? &*vector_ : nullptr; }
    /** A query's measure, as the tree's searches use it; requires scans(). */
    zelk::NearestNeighborsGNAT<EntryRef>::Measure prepare(const EntryRef& query) const { return preparer_(query); }
    /** Fixes the form and length to the batch's, once the index took it. */
    void settle(const Batch& batch);

    /**
     * Whether a batch of `queries` is answered faster by one scan of every point than by the tree:
     * under levenshtein, many queries at once fill the lanes of vector registers (one query per
     * lane, each point's characters shared), which costs less per pair than the tree saves.
     */
    bool scansBatches(std::size_t queries) const;
    /** A string's code points and length. */
    using Chars = std::pair<const std::uint32_t*, std::size_t>;
    /** out[j * queries + i]: the distance from queries[i] to texts[j]; needs no interpreter lock. */
    void pairwise(const std::vector<Entry*>& queries, const Chars* texts, std::size_t count, double* out) const;

    /** The point an entry holds: a float64 array (a copy) or a str. */
    py::object pointOf(const Entry& entry) const;

private:
    Form formOf(bool strings) const;
    void installAngular(std::size_t n, zelk::NearestNeighborsGNAT<EntryRef>& tree, Interruption* const* changing);
    void checkFits(const Batch& batch) const;

    std::string name_;
    std::optional<zelk::metrics::VectorMetric> vector_;
    std::optional<zelk::metrics::StringMetric> string_;
    /** Read by queries converting outside the engine's turn, set once under it: hence atomic. */
    std::atomic<Form> form_{Form::Unset};
    /** The length of every vector (and, under hamming, of every string) once settled. */
    std::atomic<std::size_t> length_{0};
    /** The vector kernel's preparer, the tree's too. */
    zelk::NearestNeighborsGNAT<EntryRef>::Preparer preparer_;
};

}  // namespace engine
