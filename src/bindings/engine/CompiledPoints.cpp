#include "bindings/engine/CompiledPoints.hpp"

#include <algorithm>
#include <cstring>

#include "metrics/LevenshteinBatch.hpp"
#include <limits>
#include <stdexcept>
#include <utility>

#include <pybind11/numpy.h>

#include "metrics/BoxBounds.hpp"
#include "metrics/Columns.hpp"
#include "metrics/Runs.hpp"

namespace engine {

using zelk::metrics::Kind;
using zelk::metrics::StringMetric;
using zelk::metrics::VectorMetric;

CompiledPoints::CompiledPoints(const std::string& name, double p, std::uintptr_t address, const std::string& form,
                               const py::dict& weights)
    : name_(name)
{
    const std::optional<Kind> kind = zelk::metrics::kindNamed(name);
    if (!kind)
        throw py::value_error("unknown compiled metric '" + name + "'");
    if (*kind == Kind::Compiled && form == "string")
        string_ = StringMetric::compiled(reinterpret_cast<zelk::metrics::StringFunction>(address));
    else if (*kind == Kind::Compiled)
        vector_ = VectorMetric::compiled(reinterpret_cast<zelk::metrics::VectorFunction>(address));
    if (*kind == Kind::WeightedLevenshtein) {
        auto weight = [&](const char* key) { return weights.contains(key) ? weights[key].cast<double>() : 1.0; };
        string_ = StringMetric::weighted(weight("insertion"), weight("deletion"), weight("substitution"));
        return;
    }
    const bool strings = *kind == Kind::Levenshtein || *kind == Kind::DamerauLevenshtein || *kind == Kind::Indel;
    if (*kind != Kind::Compiled && !strings)
        vector_ = VectorMetric::named(*kind, p);
    if (strings || *kind == Kind::Hamming)
        string_ = StringMetric::named(*kind);
}

Form CompiledPoints::formOf(bool strings) const
{
    if (const Form form = form_.load(std::memory_order_acquire); form != Form::Unset)
        return form;
    if (!vector_)
        return Form::Strings;
    return string_ && strings ? Form::Strings : Form::Vectors;
}

/** Every point of an index has one length where the metric compares positions; a point fits or is refused. */
void CompiledPoints::checkFits(const Batch& batch) const
{
    if (batch.form == Form::Vectors) {
        if (batch.rows.dim > std::numeric_limits<std::uint32_t>::max())
            throw py::value_error(name_ + " takes vectors of fewer than 2**32 coordinates");
        if (settled() && batch.rows.count > 0)
            vector_->checkLengths(length_.load(std::memory_order_relaxed), batch.rows.dim);
        return;
    }
    for (const Text& text : batch.texts.items)
        if (text.length > std::numeric_limits<std::uint32_t>::max())
            throw py::value_error(name_ + " takes strings of fewer than 2**32 code points");
    if (string_->kind() != Kind::Hamming || batch.texts.items.empty())
        return;
    const std::size_t length = settled() ? length_.load(std::memory_order_relaxed) : batch.texts.items[0].length;
    for (const Text& text : batch.texts.items)
        string_->checkLengths(length, text.length);
}

void CompiledPoints::fits(const Batch& batch) const
{
    const Form form = form_.load(std::memory_order_acquire);
    if (form != Form::Unset && batch.count() > 0 && batch.form != form)
        throw py::type_error(name_ + (form == Form::Strings ? " holds strings here, got vectors"
                                                             : " holds vectors here, got strings"));
    checkFits(batch);
}

Batch CompiledPoints::one(const py::handle& point, const char* what) const
{
    Batch batch;
    batch.form = formOf(PyUnicode_Check(point.ptr()));
    if (batch.form == Form::Strings) {
        if (!PyUnicode_Check(point.ptr()))
            textFromPython(point, name_, what);  // the TypeError naming the point
        batch.texts = textsFromPython(py::make_tuple(point), name_, what);
    } else {
        batch.rows = vectorFromPython(point, name_, what);
        vector_->checkRow(batch.rows.data, batch.rows.dim, what);
    }
    checkFits(batch);
    return batch;
}

Batch CompiledPoints::many(const py::handle& points, const char* what) const
{
    bool strings = false;
    if (py::isinstance<py::array>(points)) {
        strings = py::reinterpret_borrow<py::array>(points).dtype().kind() == 'U';
    } else if (py::isinstance<py::sequence>(points) && !PyUnicode_Check(points.ptr()) &&
               !PyObject_CheckBuffer(points.ptr()) && py::len(points) > 0) {
        // A buffer (a memoryview) holds numbers, and one of several dimensions cannot hand out an item.
        strings = PyUnicode_Check(py::reinterpret_borrow<py::sequence>(points)[0].ptr());
    }
    Batch batch;
    batch.form = formOf(strings);
    if (batch.form == Form::Strings) {
        batch.texts = textsFromPython(points, name_, what);
    } else {
        batch.rows = rowsFromPython(points, name_, what);
        vector_->checkRows(batch.rows.data, batch.rows.count, batch.rows.dim, what);
    }
    checkFits(batch);
    return batch;
}

std::vector<Entry*> CompiledPoints::entries(const Batch& batch, std::int64_t firstId, EntryArena& arena) const
{
    const EntryArena::Mark mark = arena.mark();
    std::vector<Entry*> out;
    try {
        out.reserve(batch.count());
        if (batch.form == Form::Vectors) {
            const std::size_t n = batch.rows.dim;
            // Angular divides each row by its norm once here, rather than at every distance.
            const Payload payload = vector_->kind() == Kind::Angular ? Payload::UnitRow : Payload::Row;
            arena.reserve(batch.rows.count * Entry::bytesFor(payload, n));
            for (std::size_t i = 0; i < batch.rows.count; ++i) {
                Entry* entry = arena.make(firstId + static_cast<std::int64_t>(i), payload, n);
                if (n > 0)
                    std::memcpy(entry->row(), batch.rows.row(i), n * sizeof(double));
                if (payload == Payload::UnitRow)
                    zelk::metrics::unitVector(entry->row(), n, entry->unit());
                out.push_back(entry);
            }
            return out;
        }
        std::size_t bytes = 0;
        for (const Text& text : batch.texts.items)
            bytes += Entry::bytesFor(Payload::Text, text.length);
        arena.reserve(bytes);
        for (std::size_t i = 0; i < batch.texts.items.size(); ++i) {
            const Text& text = batch.texts.items[i];
            Entry* entry = arena.make(firstId + static_cast<std::int64_t>(i), Payload::Text, text.length);
            visitText(text, [&](auto in, std::size_t m) {
                for (std::size_t k = 0; k < m; ++k)
                    entry->text()[k] = in[k];
            });
            out.push_back(entry);
        }
        return out;
    } catch (...) {
        arena.rollback(mark);
        throw;
    }
}

namespace {

/** A search's bound as a string metric's: its distances are whole, so within bound is within its floor. */
std::size_t wholeBound(double bound)
{
    if (!(bound >= 0.0) || bound >= 0x1p52)
        return zelk::metrics::detail::kUnbounded;  // a negative or NaN bound keeps nothing: exact is as good
    return static_cast<std::size_t>(bound);
}

/**
 * How far a compiled metric's values may lie from a true metric's, relative and absolute, for the
 * tree's pruning to clear (Bounds.hpp). A sum of n terms in a fixed order, its root and a rescaling
 * stay within n + 4 roundings of the exact value (doubled here for room); an angle from unit vectors
 * made by rounding is off by about as much in radians; edit distances are whole numbers, exact; a
 * user's own function and summed weights get the room of any computation in doubles.
 */
std::pair<double, double> roundingErrors(Kind kind, std::size_t n)
{
    constexpr double u = 0x1p-53;
    const double sum = (2.0 * static_cast<double>(n) + 16) * u;
    switch (kind) {
    case Kind::Euclidean: case Kind::Manhattan: case Kind::Minkowski: return {sum, 0};
    case Kind::Chebyshev: case Kind::Hamming: return {4 * u, 0};
    case Kind::Angular: return {sum, (8.0 * static_cast<double>(n) + 64) * u};
    case Kind::Levenshtein: case Kind::DamerauLevenshtein: case Kind::Indel: return {0, 0};
    case Kind::Compiled: case Kind::WeightedLevenshtein: break;
    }
    return {0x1p-40, 0};
}

}  // namespace

void CompiledPoints::install(const Batch& batch, zelk::NearestNeighborsGNAT<EntryRef>& tree,
                             Interruption* const* changing)
{
    using Tree = zelk::NearestNeighborsGNAT<EntryRef>;
    const auto [relative, absolute] = roundingErrors(
        batch.form == Form::Strings ? string_->kind() : vector_->kind(),
        batch.form == Form::Strings ? 0 : batch.rows.dim);
    tree.setRoundingErrors(relative, absolute);
    if (batch.form == Form::Strings) {
        const StringMetric metric = *string_;
        auto exact = [metric, changing](const EntryRef& a, const EntryRef& b) {
            if (*changing != nullptr)
                (*changing)->tick();
            return metric(a->text(), a->length, b->text(), b->length);
        };
        if (metric.kind() != Kind::Levenshtein) {
            tree.setDistanceFunction(exact);
            return;
        }
        // The query's masks once per search; within one edit, the pairwise kernel's test of the
        // stripped strings is cheaper still. A whole leaf, and a node's pivots, run in the lanes of
        // vector registers.
        tree.setDistanceFunction(exact, [](const EntryRef& q) -> Tree::Measure {
            zelk::metrics::LevenshteinPattern pattern(q->text(), q->length);
            auto one = [pattern, q](const EntryRef& p, double bound) {
                const std::size_t whole = wholeBound(bound);
                if (whole <= 1)
                    return static_cast<double>(
                        zelk::metrics::levenshtein(q->text(), q->length, p->text(), p->length, whole));
                return static_cast<double>(pattern.distance(p->text(), p->length, whole));
            };
            auto run = [pattern = std::move(pattern), q](const EntryRef* points, std::size_t count, double bound,
                                                         double* out) {
                const std::size_t whole = wholeBound(bound);
                if (whole <= 1) {
                    for (std::size_t i = 0; i < count; ++i)
                        out[i] = static_cast<double>(zelk::metrics::levenshtein(
                            q->text(), q->length, points[i]->text(), points[i]->length, whole));
                    return;
                }
                pattern.distances(
                    count,
                    [points](std::size_t i) {
                        return std::pair<const std::uint32_t*, std::size_t>(points[i]->text(), points[i]->length);
                    },
                    whole, out);
            };
            return Tree::Measure(std::move(one), std::move(run), Tree::Measure::kWholeLeaf, true);
        });
        return;
    }
    const std::size_t n = batch.rows.dim;
    if (vector_->kind() == Kind::Angular) {
        installAngular(n, tree, changing);
        return;
    }
    // Coordinate metrics whose distance a box bounds from below, bit for bit (BoxBounds.hpp): the
    // tree keeps a box per node and skips those beyond a search's answers.
    static_assert(zelk::boxes::kLanes == zelk::metrics::kBoxLanes, "the tree's blocks of boxes are the bounds' blocks");
    using Boxes = void (*)(const double*, const float*, std::size_t, std::size_t, double*);
    const Boxes box = n == 0 || n > zelk::metrics::kBoxDimensions ? nullptr
                      : vector_->kind() == Kind::Euclidean        ? zelk::metrics::euclideanBelowBoxes
                      : vector_->kind() == Kind::Manhattan        ? zelk::metrics::manhattanBelowBoxes
                      : vector_->kind() == Kind::Chebyshev        ? zelk::metrics::chebyshevBelowBoxes
                                                                  : nullptr;
    if (box != nullptr)
        tree.setBoxes(Tree::BoxMetric{n, [](const EntryRef& p) -> const double* { return p->row(); }, box});
    const zelk::metrics::RunKernel run = vector_->kind() == Kind::Euclidean   ? zelk::metrics::runTable(n).euclidean
                                         : vector_->kind() == Kind::Manhattan ? zelk::metrics::runTable(n).manhattan
                                                                              : nullptr;
    vector_->visit([&](auto kernel) {
        auto exact = [kernel, n, changing](const EntryRef& a, const EntryRef& b) {
            if (*changing != nullptr)
                (*changing)->tick();
            return kernel(a->row(), b->row(), n);
        };
        // Every vector kernel prepares queries: kernels without a bound measure exactly, but all
        // take a leaf's run in one call (the machine's widest kernel where there is one, else the
        // kernel inlined in a loop of its own).
        Tree::Preparer prepare = [kernel, n, run](const EntryRef& q) -> Tree::Measure {
            const double* row = q->row();
            auto one = [kernel, n, row](const EntryRef& p, double bound) { return kernel.within(row, p->row(), n, bound); };
            if (run != nullptr)
                return Tree::Measure(one, [run, n, row](const EntryRef* points, std::size_t count, double bound,
                                                        double* out) {
                    const double* rows[Tree::kLeafRun];
                    for (std::size_t i = 0; i < count; ++i)
                        rows[i] = points[i]->row();
                    run(row, rows, count, n, bound, out);
                }, Tree::kLeafRun);
            return Tree::Measure(one, [kernel, n, row](const EntryRef* points, std::size_t count, double bound,
                                                       double* out) {
                for (std::size_t i = 0; i < count; ++i)
                    out[i] = kernel.within(row, points[i]->row(), n, bound);
            }, Tree::kLeafRun);
        };
        // The pivot selector's columns: the kernel in a loop of its own, on the pairs in the
        // distance function's order.
        const zelk::metrics::ColumnKernel shortRows =
            vector_->kind() == Kind::Euclidean ? zelk::metrics::euclideanColumn(n) : nullptr;
        auto columns = [kernel, n, changing, shortRows](const EntryRef* points, std::size_t count,
                                                        const EntryRef& center, double* out) {
            if (*changing != nullptr)
                (*changing)->poll();
            const double* c = center->row();
            if (shortRows == nullptr) {
                for (std::size_t j = 0; j < count; ++j)
                    out[j] = kernel(points[j]->row(), c, n);
                return;
            }
            // The same values (euclidean is symmetric to the bit), several rows combined at once.
            constexpr std::size_t kRows = 64;
            const double* rows[kRows];
            for (std::size_t j = 0; j < count; j += kRows) {
                const std::size_t run = std::min(kRows, count - j);
                for (std::size_t r = 0; r < run; ++r)
                    rows[r] = points[j + r]->row();
                shortRows(c, rows, run, n, out + j);
            }
        };
        tree.setDistanceFunction(exact, prepare, columns);
        preparer_ = std::move(prepare);
    });
}

bool CompiledPoints::scansBatches(std::size_t queries) const
{
    // Below a block of 16 queries the lanes stand mostly empty (bench/bench_words.py).
    return string_ && string_->kind() == Kind::Levenshtein && queries >= 16;
}

void CompiledPoints::pairwise(const std::vector<Entry*>& queries, const Chars* texts, std::size_t count,
                              double* out) const
{
    zelk::metrics::levenshteinPairwise(
        queries.size(), [&](std::size_t i) { return Chars(queries[i]->text(), queries[i]->length); }, count,
        [texts](std::size_t j) { return texts[j]; }, out, true);
}

/** Angular over the entries' unit vectors: the kernel's own value, with nothing left to divide. */
void CompiledPoints::installAngular(std::size_t n, zelk::NearestNeighborsGNAT<EntryRef>& tree,
                                    Interruption* const* changing)
{
    using Tree = zelk::NearestNeighborsGNAT<EntryRef>;
    using zelk::metrics::angularOfUnits;
    const zelk::metrics::RunKernel run = zelk::metrics::runTable(n).angularOfUnits;
    auto exact = [n, changing](const EntryRef& a, const EntryRef& b) {
        if (*changing != nullptr)
            (*changing)->tick();
        return angularOfUnits(a->unit(), b->unit(), n);
    };
    Tree::Preparer prepare = [n, run](const EntryRef& q) -> Tree::Measure {
        const double* unit = q->unit();
        return Tree::Measure([n, unit](const EntryRef& p, double) { return angularOfUnits(unit, p->unit(), n); },
                             [n, run, unit](const EntryRef* points, std::size_t count, double bound, double* out) {
                                 const double* units[Tree::kLeafRun];
                                 for (std::size_t i = 0; i < count; ++i)
                                     units[i] = points[i]->unit();
                                 run(unit, units, count, n, bound, out);
                             },
                             Tree::kLeafRun);
    };
    auto columns = [n, changing](const EntryRef* points, std::size_t count, const EntryRef& center, double* out) {
        if (*changing != nullptr)
            (*changing)->poll();
        const double* c = center->unit();
        for (std::size_t j = 0; j < count; ++j)
            out[j] = angularOfUnits(points[j]->unit(), c, n);
    };
    tree.setDistanceFunction(exact, prepare, columns);
    preparer_ = std::move(prepare);
}

void CompiledPoints::settle(const Batch& batch)
{
    if (settled() || batch.count() == 0)
        return;
    if (batch.form == Form::Vectors)
        length_ = batch.rows.dim;
    else if (!batch.texts.items.empty())
        length_ = batch.texts.items[0].length;
    form_.store(batch.form, std::memory_order_release);
}

py::object CompiledPoints::pointOf(const Entry& entry) const
{
    if (form_.load(std::memory_order_relaxed) == Form::Strings) {
        PyObject* text = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, entry.text(), entry.length);
        if (text == nullptr)
            throw py::error_already_set();
        return py::reinterpret_steal<py::object>(text);
    }
    py::array_t<double> row(static_cast<py::ssize_t>(entry.length));
    if (entry.length > 0)
        std::memcpy(row.mutable_data(), entry.row(), entry.length * sizeof(double));
    return std::move(row);
}

}  // namespace engine
