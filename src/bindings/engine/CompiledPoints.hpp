#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "bindings/engine/Entry.hpp"
#include "bindings/engine/EntryArena.hpp"
#include "core/NearestNeighborsGNAT.hpp"
#include "metrics/Metric.hpp"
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
    /** The built-in metric `name` (minkowski's p), or, for "compiled", the function at `address`. */
    CompiledPoints(const std::string& name, double p, std::uintptr_t address);

    const std::string& name() const { return name_; }
    bool settled() const { return form_ != Form::Unset; }

    /** One point, converted and checked against the index's form and length. */
    Batch one(const py::handle& point, const char* what) const;
    /** A 2-D array, a sequence of sequences or a sequence of str, every row checked. */
    Batch many(const py::handle& points, const char* what) const;

    /** Entries of a checked batch, ids from firstId on, in one run of `arena`; all or nothing. */
    std::vector<Entry*> entries(const Batch& batch, std::int64_t firstId, EntryArena& arena) const;

    /** Makes the batch's kernel the tree's distance; the tree must be empty. */
    void install(const Batch& batch, zelk::NearestNeighborsGNAT<EntryRef>& tree);

    /** Whether queries can be measured against runs of points outside the tree (vectors, once installed). */
    bool scans() const { return static_cast<bool>(preparer_); }
    /** A query's measure, as the tree's searches use it; requires scans(). */
    zelk::NearestNeighborsGNAT<EntryRef>::Measure prepare(const EntryRef& query) const { return preparer_(query); }
    /** Fixes the form and length to the batch's, once the index took it. */
    void settle(const Batch& batch);

    /** The point an entry holds: a float64 array (a copy) or a str. */
    py::object pointOf(const Entry& entry) const;

private:
    Form formOf(bool strings) const;
    void installAngular(std::size_t n, zelk::NearestNeighborsGNAT<EntryRef>& tree);
    void checkFits(const Batch& batch) const;

    std::string name_;
    std::optional<zelk::metrics::VectorMetric> vector_;
    std::optional<zelk::metrics::StringMetric> string_;
    Form form_ = Form::Unset;
    /** The length of every vector (and, under hamming, of every string) once settled. */
    std::size_t length_ = 0;
    /** The vector kernel's preparer, the tree's too. */
    zelk::NearestNeighborsGNAT<EntryRef>::Preparer preparer_;
};

}  // namespace engine
