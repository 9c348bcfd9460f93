#pragma once

#include <memory>
#include <stdexcept>
#include <vector>

#include <pybind11/pybind11.h>

#include "index/NearestNeighborsGNAT.hpp"
#include "index/Point.hpp"

namespace py = pybind11;

using Point = vectorSerializable<double>;

/**
 * The index as Python holds it: the core index plus what the binding layer needs to
 * serve Python safely (a guard against re-entry and a view of the installed callable
 * for the cycle collector).
 */
class BoundIndex : public zelk::NearestNeighborsGNAT<PointPtr> {
public:
    using zelk::NearestNeighborsGNAT<PointPtr>::NearestNeighborsGNAT;

    /** True while one of this index's operations runs (possibly waiting in the metric). */
    bool busy = false;
    /** The callable that the installed distance function shares; no reference of its own. */
    std::shared_ptr<py::function> metric;
};

/** Marks an index busy for one Python call; a second call meanwhile gets a RuntimeError. */
class OperationGuard {
public:
    explicit OperationGuard(BoundIndex& index) : index_(index)
    {
        if (index_.busy)
            throw std::runtime_error(
                "NearestNeighborsGNAT is busy: it was called from its own distance function or from another "
                "thread while one of its operations was running");
        index_.busy = true;
    }
    ~OperationGuard() { index_.busy = false; }
    OperationGuard(const OperationGuard&) = delete;
    OperationGuard& operator=(const OperationGuard&) = delete;

private:
    BoundIndex& index_;
};

PointPtr pointFromPython(const py::handle& value);
std::vector<PointPtr> pointsFromPython(const py::handle& value);

py::object pointToArray(const Point& point);
py::tuple nearestResult(const BoundIndex& index, const PointPtr& point);
py::tuple neighborsResult(const BoundIndex& index, const std::vector<PointPtr>& points);
py::list listResult(const std::vector<PointPtr>& points);

DistanceFunction makePythonDistance(const std::shared_ptr<py::function>& callable);

void registerVector(py::module_& m);
void registerIndex(py::module_& m);
