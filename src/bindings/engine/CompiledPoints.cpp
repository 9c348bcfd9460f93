#include "bindings/engine/CompiledPoints.hpp"

#include <cstring>
#include <limits>
#include <stdexcept>

#include <pybind11/numpy.h>

#include "metrics/Runs.hpp"

namespace engine {

using zelk::metrics::Kind;
using zelk::metrics::StringMetric;
using zelk::metrics::VectorMetric;

CompiledPoints::CompiledPoints(const std::string& name, double p, std::uintptr_t address) : name_(name)
{
    const std::optional<Kind> kind = zelk::metrics::kindNamed(name);
    if (!kind)
        throw py::value_error("unknown compiled metric '" + name + "'");
    if (*kind == Kind::Compiled)
        vector_ = VectorMetric::compiled(reinterpret_cast<zelk::metrics::VectorFunction>(address));
    else if (*kind != Kind::Levenshtein)
        vector_ = VectorMetric::named(*kind, p);
    if (*kind == Kind::Levenshtein || *kind == Kind::Hamming)
        string_ = StringMetric::named(*kind);
}

Form CompiledPoints::formOf(bool strings) const
{
    if (form_ != Form::Unset)
        return form_;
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
            vector_->checkLengths(length_, batch.rows.dim);
        return;
    }
    for (const Text& text : batch.texts.items)
        if (text.length > std::numeric_limits<std::uint32_t>::max())
            throw py::value_error(name_ + " takes strings of fewer than 2**32 code points");
    if (string_->kind() != Kind::Hamming || batch.texts.items.empty())
        return;
    const std::size_t length = settled() ? length_ : batch.texts.items[0].length;
    for (const Text& text : batch.texts.items)
        string_->checkLengths(length, text.length);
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
    } else if (py::isinstance<py::sequence>(points) && !PyUnicode_Check(points.ptr()) && py::len(points) > 0) {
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

}  // namespace

void CompiledPoints::install(const Batch& batch, zelk::NearestNeighborsGNAT<EntryRef>& tree)
{
    using Tree = zelk::NearestNeighborsGNAT<EntryRef>;
    if (batch.form == Form::Strings) {
        const StringMetric metric = *string_;
        auto exact = [metric](const EntryRef& a, const EntryRef& b) {
            return metric(a->text(), a->length, b->text(), b->length);
        };
        if (metric.kind() != Kind::Levenshtein) {
            tree.setDistanceFunction(exact);
            return;
        }
        // The query's masks once per search; within one edit, the pairwise kernel's test of the
        // stripped strings is cheaper still.
        tree.setDistanceFunction(exact, [](const EntryRef& q) -> Tree::Measure {
            return [pattern = zelk::metrics::LevenshteinPattern(q->text(), q->length), q](const EntryRef& p,
                                                                                        double bound) {
                const std::size_t whole = wholeBound(bound);
                if (whole <= 1)
                    return static_cast<double>(zelk::metrics::levenshtein(q->text(), q->length, p->text(), p->length, whole));
                return static_cast<double>(pattern.distance(p->text(), p->length, whole));
            };
        });
        return;
    }
    const std::size_t n = batch.rows.dim;
    if (vector_->kind() == Kind::Angular) {
        installAngular(n, tree);
        return;
    }
    const zelk::metrics::RunKernel run = vector_->kind() == Kind::Euclidean   ? zelk::metrics::runTable(n).euclidean
                                         : vector_->kind() == Kind::Manhattan ? zelk::metrics::runTable(n).manhattan
                                                                              : nullptr;
    vector_->visit([&](auto kernel) {
        auto exact = [kernel, n](const EntryRef& a, const EntryRef& b) { return kernel(a->row(), b->row(), n); };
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
                });
            return Tree::Measure(one, [kernel, n, row](const EntryRef* points, std::size_t count, double bound,
                                                       double* out) {
                for (std::size_t i = 0; i < count; ++i)
                    out[i] = kernel.within(row, points[i]->row(), n, bound);
            });
        };
        // The pivot selector's columns: the kernel in a loop of its own, on the pairs in the
        // distance function's order.
        auto columns = [kernel, n](const std::vector<EntryRef>& points, const EntryRef& center, double* out) {
            const double* c = center->row();
            for (std::size_t j = 0; j < points.size(); ++j)
                out[j] = kernel(points[j]->row(), c, n);
        };
        tree.setDistanceFunction(exact, prepare, columns);
        preparer_ = std::move(prepare);
    });
}

/** Angular over the entries' unit vectors: the kernel's own value, with nothing left to divide. */
void CompiledPoints::installAngular(std::size_t n, zelk::NearestNeighborsGNAT<EntryRef>& tree)
{
    using Tree = zelk::NearestNeighborsGNAT<EntryRef>;
    using zelk::metrics::angularOfUnits;
    const zelk::metrics::RunKernel run = zelk::metrics::runTable(n).angularOfUnits;
    auto exact = [n](const EntryRef& a, const EntryRef& b) { return angularOfUnits(a->unit(), b->unit(), n); };
    Tree::Preparer prepare = [n, run](const EntryRef& q) -> Tree::Measure {
        const double* unit = q->unit();
        return Tree::Measure([n, unit](const EntryRef& p, double) { return angularOfUnits(unit, p->unit(), n); },
                             [n, run, unit](const EntryRef* points, std::size_t count, double bound, double* out) {
                                 const double* units[Tree::kLeafRun];
                                 for (std::size_t i = 0; i < count; ++i)
                                     units[i] = points[i]->unit();
                                 run(unit, units, count, n, bound, out);
                             });
    };
    auto columns = [n](const std::vector<EntryRef>& points, const EntryRef& center, double* out) {
        const double* c = center->unit();
        for (std::size_t j = 0; j < points.size(); ++j)
            out[j] = angularOfUnits(points[j]->unit(), c, n);
    };
    tree.setDistanceFunction(exact, prepare, columns);
    preparer_ = std::move(prepare);
}

void CompiledPoints::settle(const Batch& batch)
{
    if (settled() || batch.count() == 0)
        return;
    form_ = batch.form;
    if (form_ == Form::Vectors)
        length_ = batch.rows.dim;
    else if (!batch.texts.items.empty())
        length_ = batch.texts.items[0].length;
}

py::object CompiledPoints::pointOf(const Entry& entry) const
{
    if (form_ == Form::Strings) {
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
