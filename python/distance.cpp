#include <stdexcept>

#include "python/bindings.hpp"

namespace {

/** Builds the coordinate list at its final size: one float object per coordinate, nothing else. */
PyObject* coordinateList(const Point& point)
{
    const auto n = static_cast<Py_ssize_t>(point.size());
    PyObject* list = PyList_New(n);
    if (list == nullptr)
        throw py::error_already_set();
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* value = PyFloat_FromDouble(point[static_cast<std::size_t>(i)]);
        if (value == nullptr) {
            Py_DECREF(list);
            throw py::error_already_set();
        }
        PyList_SET_ITEM(list, i, value);
    }
    return list;
}

/** The metric as the index sees it: one Python call per distance. */
class PythonDistance {
public:
    explicit PythonDistance(std::shared_ptr<py::function> callable) : callable_(std::move(callable)) {}

    double operator()(const PointPtr& a, const PointPtr& b) const
    {
        py::gil_scoped_acquire gil;
        if (!a || !b)
            throw std::invalid_argument("a distance was requested for an empty point");
        // Held for the call: the callable must outlive its own invocation.
        py::object callable = *callable_;
        if (!callable)
            throw std::runtime_error("the distance function of this index has been released");
        py::object first = py::reinterpret_steal<py::object>(coordinateList(*a));
        py::object second = py::reinterpret_steal<py::object>(coordinateList(*b));
        PyObject* args[2] = {first.ptr(), second.ptr()};
        PyObject* raw = PyObject_Vectorcall(callable.ptr(), args, 2, nullptr);
        if (raw == nullptr)
            throw py::error_already_set();
        py::object result = py::reinterpret_steal<py::object>(raw);
        if (PyFloat_CheckExact(raw))
            return PyFloat_AS_DOUBLE(raw);
        return result.cast<double>();
    }

private:
    std::shared_ptr<py::function> callable_;
};

}  // namespace

DistanceFunction makePythonDistance(const std::shared_ptr<py::function>& callable)
{
    return PythonDistance(callable);
}
