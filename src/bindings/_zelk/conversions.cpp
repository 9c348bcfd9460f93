/*
 * Turns Python arguments into points, each a new shared Point with its own copy of the
 * coordinates, so later changes to the Python object do not reach it. An array is cast to
 * contiguous doubles as a whole, while a list is converted item by item. A batch list passes each
 * item to pointFromPython, so its rows may mix arrays and lists.
 */
#include <stdexcept>

#include <pybind11/numpy.h>

#include "bindings/_zelk/bindings.hpp"

namespace {

using InputArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

const char* const kPointShape = "Data point must be a 1D NumPy array or a list of floats.";
const char* const kBatchShape = "add_list expects a 2D NumPy array or a list of 1D arrays/lists.";

/** Any array NumPy can cast to float64, as a C-contiguous copy when it is not one already. */
InputArray toDoubleArray(const py::handle& value)
{
    // The object constructor lets NumPy's own error propagate unchanged.
    return InputArray(py::reinterpret_borrow<py::object>(value));
}

}  // namespace

PointPtr pointFromPython(const py::handle& value)
{
    if (py::isinstance<py::array>(value)) {
        InputArray array = toDoubleArray(value);
        if (array.ndim() != 1)
            throw std::invalid_argument("Data point NumPy array must be 1D.");
        // Points into the buffer of array, which has to stay alive until the range has been
        // copied.
        const double* first = array.data();
        return std::make_shared<Point>(first, first + array.shape(0));
    }
    if (PyList_Check(value.ptr())) {
        auto point = std::make_shared<Point>();
        point->reserve(static_cast<std::size_t>(PyList_GET_SIZE(value.ptr())));
        // The length is read again each step: an item's __float__ may change the list.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value.ptr()); ++i) {
            // Takes a reference of its own, because the list's reference may vanish if the item's
            // conversion changes the list.
            py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(value.ptr(), i));
            point->push_back(item.cast<double>());
        }
        return point;
    }
    throw std::invalid_argument(kPointShape);
}

std::vector<PointPtr> pointsFromPython(const py::handle& value)
{
    std::vector<PointPtr> batch;
    if (py::isinstance<py::array>(value)) {
        InputArray array = toDoubleArray(value);
        if (array.ndim() != 2)
            throw std::invalid_argument(kBatchShape);
        const py::ssize_t rows = array.shape(0);
        const py::ssize_t cols = array.shape(1);
        batch.reserve(static_cast<std::size_t>(rows));
        for (py::ssize_t i = 0; i < rows; ++i) {
            // Rows lie one after another in C order, so row + cols ends the row: in a 2 by 3
            // array, row 1 covers elements 3 to 5.
            const double* row = array.data(i, 0);  // bounds-checked: refuses rows of no columns
            batch.push_back(std::make_shared<Point>(row, row + cols));
        }
        return batch;
    }
    if (PyList_Check(value.ptr())) {
        batch.reserve(static_cast<std::size_t>(PyList_GET_SIZE(value.ptr())));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value.ptr()); ++i) {
            py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(value.ptr(), i));
            // Row lengths are not compared here. A bad row throws and drops the points built so
            // far.
            batch.push_back(pointFromPython(item));
        }
        return batch;
    }
    throw std::invalid_argument(kBatchShape);
}
