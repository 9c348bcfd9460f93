#include <stdexcept>

#include "bindings/_zelk/bindings.hpp"

namespace {

/** Builds a coordinate list at its final size: one new float object per coordinate. */
py::object newCoordinateList(const Point& point)
{
    const auto n = static_cast<Py_ssize_t>(point.size());
    py::object list = py::reinterpret_steal<py::object>(PyList_New(n));
    if (!list)
        throw py::error_already_set();
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* value = PyFloat_FromDouble(point[static_cast<std::size_t>(i)]);
        if (value == nullptr)
            throw py::error_already_set();
        PyList_SET_ITEM(list.ptr(), i, value);
    }
    return list;
}

/**
 * One argument of the metric, kept from call to call for as long as nobody else can
 * see it. Building a list of new floats costs more than most metrics do, so after a
 * call the list and its floats are refilled in place when the index holds the only
 * reference to each: an object no one else refers to cannot be told apart from a new
 * one, and a float no one else refers to can take a new value unseen (the interpreter
 * itself reuses floats that way). A list the metric kept, resized or filled with
 * anything else is left to the metric and replaced by a new one.
 */
class ArgumentList {
public:
    /**
     * The list to pass for `point`, with floats of its current coordinates. A list
     * given up is moved into `released` rather than dropped here: dropping it can run
     * arbitrary code (whatever the metric put into it), which must not run between
     * filling the arguments and the call.
     */
    PyObject* fill(const Point& point, py::object& released)
    {
        const auto n = static_cast<Py_ssize_t>(point.size());
        if (list_ && !refill(point, n))
            released = std::move(list_);
        if (!list_)
            list_ = newCoordinateList(point);
        return list_.ptr();
    }

    /** Gives up the list if the metric kept it: from now on it belongs to the metric alone. */
    void letGoIfKept()
    {
        if (list_ && Py_REFCNT(list_.ptr()) != 1)
            list_.release().dec_ref();  // others hold it, so this frees nothing and runs no code
    }

private:
    bool refill(const Point& point, Py_ssize_t n)
    {
        auto* list = reinterpret_cast<PyListObject*>(list_.ptr());
        if (Py_REFCNT(list) != 1 || Py_SIZE(list) != n || list->allocated != n)
            return false;
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = list->ob_item[i];
            if (!PyFloat_CheckExact(item) || Py_REFCNT(item) != 1)
                return false;
            reinterpret_cast<PyFloatObject*>(item)->ob_fval = point[static_cast<std::size_t>(i)];
        }
        return true;
    }

    py::object list_;
};

/** The two arguments of one metric, and whether a call is using them right now. */
struct Arguments {
    ArgumentList first;
    ArgumentList second;
    bool inUse = false;
};

class ArgumentsInUse {
public:
    explicit ArgumentsInUse(Arguments& arguments) : arguments_(arguments) { arguments_.inUse = true; }
    ~ArgumentsInUse() { arguments_.inUse = false; }
    ArgumentsInUse(const ArgumentsInUse&) = delete;
    ArgumentsInUse& operator=(const ArgumentsInUse&) = delete;

private:
    Arguments& arguments_;
};

double callMetric(const py::object& callable, PyObject* first, PyObject* second)
{
    PyObject* args[2] = {first, second};
    PyObject* raw = PyObject_Vectorcall(callable.ptr(), args, 2, nullptr);
    if (raw == nullptr)
        throw py::error_already_set();
    py::object result = py::reinterpret_steal<py::object>(raw);
    if (PyFloat_CheckExact(raw))
        return PyFloat_AS_DOUBLE(raw);
    return result.cast<double>();
}

/** The metric as the index sees it: one Python call per distance. */
class PythonDistance {
public:
    explicit PythonDistance(std::shared_ptr<py::function> callable)
        : callable_(std::move(callable)), arguments_(std::make_shared<Arguments>())
    {
    }

    double operator()(const PointPtr& a, const PointPtr& b) const
    {
        py::gil_scoped_acquire gil;
        if (!a || !b)
            throw std::invalid_argument("a distance was requested for an empty point");
        // Held for the call: the callable must outlive its own invocation.
        py::object callable = *callable_;
        if (!callable)
            throw std::runtime_error("the distance function of this index has been released");
        Arguments& arguments = *arguments_;
        if (arguments.inUse) {
            // Reached again from inside a call: the kept lists are the outer call's.
            py::object first = newCoordinateList(*a);
            py::object second = newCoordinateList(*b);
            return callMetric(callable, first.ptr(), second.ptr());
        }
        ArgumentsInUse use(arguments);
        py::object releasedFirst;
        py::object releasedSecond;
        PyObject* first = arguments.first.fill(*a, releasedFirst);
        PyObject* second = arguments.second.fill(*b, releasedSecond);
        const double d = callMetric(callable, first, second);
        arguments.first.letGoIfKept();
        arguments.second.letGoIfKept();
        return d;
    }

private:
    std::shared_ptr<py::function> callable_;
    std::shared_ptr<Arguments> arguments_;
};

}  // namespace

DistanceFunction makePythonDistance(const std::shared_ptr<py::function>& callable)
{
    return PythonDistance(callable);
}
