/*
 * Gives Python direct access to the run and column kernels, so that their results can be compared.
 * Both distance functions convert and check their arguments, collect one pointer per row, and hand
 * these to a kernel that writes straight into the result array. The interpreter lock is not
 * released here, so it stays held while a kernel runs.
 */
#include <cmath>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "bindings/common/points.hpp"
#include "bindings/metrics/bindings.hpp"
#include "metrics/Columns.hpp"
#include "metrics/Metric.hpp"
#include "metrics/Runs.hpp"

namespace {

/** The run kernels of one target, for checking every target the machine has against the others. */
py::array_t<double> runDistances(const std::string& target, const std::string& name, const py::handle& query,
                                 const py::handle& points, double bound)
{
    const zelk::metrics::RunTable* table = nullptr;
    // The name must match exactly; run_targets lists the names that are found here.
    for (const zelk::metrics::RunTable* candidate : zelk::metrics::runTargets())
        if (target == candidate->target)
            table = candidate;
    if (table == nullptr)
        throw py::value_error("this machine runs no kernels of target '" + target + "'");
    const std::optional<zelk::metrics::Kind> kind = zelk::metrics::kindNamed(name);
    // An unknown name gives an empty optional, which is unequal to every kind, so it is refused
    // here too and *kind can be read below.
    if (kind != zelk::metrics::Kind::Euclidean && kind != zelk::metrics::Kind::Manhattan &&
        kind != zelk::metrics::Kind::Angular)
        throw py::value_error("no run kernel for metric '" + name + "'");
    if (std::isnan(bound))
        throw py::value_error("bound must not be nan");
    // Serves only for the checks on lengths and rows; the distances come from the table's kernel.
    const zelk::metrics::VectorMetric metric = zelk::metrics::VectorMetric::named(*kind);
    const Rows q = vectorFromPython(query, name, "the query");
    const Rows rows = rowsFromPython(points, name, "points");
    if (rows.count > 0)
        metric.checkLengths(q.dim, rows.dim);
    metric.checkRow(q.data, q.dim, "the query");
    metric.checkRows(rows.data, rows.count, rows.dim, "points");
    // Angular's kernel takes unit vectors, as an index stores them.
    const bool units = *kind == zelk::metrics::Kind::Angular;
    std::vector<double> unitRows(units ? (rows.count + 1) * rows.dim : 0);
    const double* from = q.data;
    if (units) {
        zelk::metrics::unitVector(q.data, q.dim, unitRows.data());
        from = unitRows.data();
    }
    // The kernel takes one pointer per row, so rows need not be adjacent. The pointers lead into
    // rows or unitRows, both of which must stay alive and unresized until the kernel returns.
    std::vector<const double*> starts(rows.count);
    for (std::size_t i = 0; i < rows.count; ++i) {
        starts[i] = rows.row(i);
        if (units) {
            // The query's unit vector takes the first place, so row i goes to place i + 1: with
            // rows of length 3, row 1 starts at index 6.
            double* unit = unitRows.data() + (i + 1) * rows.dim;
            zelk::metrics::unitVector(rows.row(i), rows.dim, unit);
            starts[i] = unit;
        }
    }
    py::array_t<double> out(static_cast<py::ssize_t>(rows.count));
    // Only three kinds pass the check above, so the last branch can only be angular.
    const zelk::metrics::RunKernel run = *kind == zelk::metrics::Kind::Euclidean   ? table->euclidean
                                         : *kind == zelk::metrics::Kind::Manhattan ? table->manhattan
                                                                                   : table->angularOfUnits;
    // The output is returned as the kernel leaves it: values above bound are not turned into
    // infinity, unlike in Kernel.distances.
    run(from, starts.data(), rows.count, q.dim, bound, out.mutable_data());
    return out;
}

/** The machine's column kernel under euclidean, for checking it against the pairwise kernel. */
py::array_t<double> columnDistances(const py::handle& query, const py::handle& points)
{
    // Used for the checks alone; the column kernel does the measuring.
    const zelk::metrics::VectorMetric metric = zelk::metrics::VectorMetric::named(zelk::metrics::Kind::Euclidean);
    const Rows q = vectorFromPython(query, "euclidean", "the query");
    const Rows rows = rowsFromPython(points, "euclidean", "points");
    if (rows.count > 0)
        metric.checkLengths(q.dim, rows.dim);
    metric.checkRow(q.data, q.dim, "the query");
    metric.checkRows(rows.data, rows.count, rows.dim, "points");
    // The kernel is chosen by row length and may be null, so it is tested before any call.
    const zelk::metrics::ColumnKernel kernel = zelk::metrics::euclideanColumn(q.dim);
    if (kernel == nullptr)
        throw py::value_error("this machine has no column kernel for rows of " + std::to_string(q.dim) +
                              " coordinates");
    std::vector<const double*> starts(rows.count);
    for (std::size_t i = 0; i < rows.count; ++i)
        starts[i] = rows.row(i);
    py::array_t<double> out(static_cast<py::ssize_t>(rows.count));
    // No bound is passed, so each distance is computed in full.
    kernel(q.data, starts.data(), rows.count, q.dim, out.mutable_data());
    return out;
}

}  // namespace

void registerRuns(py::module_& m)
{
    m.def(
        "run_targets",
        [] {
            std::vector<std::string> names;
            // Keeps the order of runTargets(), and copies the names into strings for the
            // conversion to a Python list.
            for (const zelk::metrics::RunTable* table : zelk::metrics::runTargets())
                names.emplace_back(table->target);
            return names;
        },
        "The instruction sets this machine runs the run kernels in, the baseline first.");
    m.def("run_distances", &runDistances, py::arg("target"), py::arg("metric"), py::arg("query"), py::arg("points"),
          py::arg("bound") = HUGE_VAL,
          "The run kernel of one target: each point's distance from the query if at most bound, else some "
          "value above it.");
    m.def("column_distances", &columnDistances, py::arg("query"), py::arg("points"),
          "The euclidean column kernel a build measures short rows with: each point's exact distance from the "
          "query; ValueError where this machine has none for rows of that length.");
}
