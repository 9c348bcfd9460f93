// The metric as the tree's distance: one vectorcall on the two objects, its value checked.

#include <chrono>
#include <cmath>

#include "bindings/engine/Engine.hpp"

namespace engine {

/**
 * metric(a, b) as a double. A value that is not a real number is a TypeError, a negative
 * one or NaN a ValueError, both naming the metric: the tree's bounds and its pruning hold
 * only for non-negative numbers, and an error here leaves every operation undone.
 */
double Engine::measure(PyObject* a, PyObject* b) const
{
    // A metric written in C (math.dist) runs no bytecode, which is where the interpreter would run
    // the signal handlers and let other threads have their turn: without this, an interrupt would
    // wait for the whole batch, and every other thread with it.
    if (++measuredSinceSignals_ == 256) {
        measuredSinceSignals_ = 0;
        if (PyErr_CheckSignals() < 0)
            throw py::error_already_set();
        const auto now = std::chrono::steady_clock::now();
        if (now >= yieldAt_) {
            // The index is held by this call (zelk.Index's turn): other threads wait for it.
            Py_BEGIN_ALLOW_THREADS
            Py_END_ALLOW_THREADS
            yieldAt_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
        }
    }
    // One slot before the arguments lets a bound method prepend its self without a copy.
    PyObject* args[3] = {nullptr, a, b};
    PyObject* value = PyObject_Vectorcall(metric_.ptr(), args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (value == nullptr)
        throw py::error_already_set();
    double d;
    if (PyFloat_Check(value)) {
        d = PyFloat_AS_DOUBLE(value);
    } else {
        int real = PyLong_Check(value) ? 1 : PyObject_IsInstance(value, real_.ptr());
        if (real < 0) {
            Py_DECREF(value);
            throw py::error_already_set();
        }
        if (real == 0 || PyComplex_Check(value)) {
            PyErr_Format(PyExc_TypeError, "metric %s returned %.200s, not a real number", metricName_.c_str(),
                         Py_TYPE(value)->tp_name);
            Py_DECREF(value);
            throw py::error_already_set();
        }
        d = PyFloat_AsDouble(value);
        if (d == -1.0 && PyErr_Occurred()) {
            Py_DECREF(value);
            throw py::error_already_set();
        }
    }
    if (!(d >= 0.0))
        refuse(value, d);
    Py_DECREF(value);
    return d;
}

void Engine::refuse(PyObject* value, double distance) const
{
    if (std::isnan(distance))
        PyErr_Format(PyExc_ValueError, "metric %s returned NaN, which is no distance", metricName_.c_str());
    else
        PyErr_Format(PyExc_ValueError, "metric %s returned %R, a negative distance", metricName_.c_str(), value);
    Py_DECREF(value);
    throw py::error_already_set();
}

}  // namespace engine
