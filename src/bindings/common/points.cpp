#include "bindings/common/points.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

bool isText(const py::handle& value)
{
    return PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr());
}

/** A list or tuple of exact numbers, converted without NumPy; false if an item is of another type. */
bool convertNumberSequence(const py::handle& value, Rows& rows, const std::string& what)
{
    PyObject* sequence = value.ptr();
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(sequence);
    PyObject** items = PySequence_Fast_ITEMS(sequence);
    for (Py_ssize_t i = 0; i < size; ++i)
        if (!PyFloat_Check(items[i]) && !PyLong_Check(items[i]))
            return false;
    rows.local.resize(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        if (PyFloat_Check(items[i])) {
            rows.local[static_cast<std::size_t>(i)] = PyFloat_AS_DOUBLE(items[i]);
            continue;
        }
        const double x = PyLong_AsDouble(items[i]);
        if (x == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            throw py::value_error(what + " has coordinate " + std::to_string(i) + ", an int too large for a float");
        }
        rows.local[static_cast<std::size_t>(i)] = x;
    }
    rows.data = rows.local.data();
    rows.count = 1;
    rows.dim = rows.local.size();
    return true;
}

/** value as a C-contiguous float64 array of `ndim` dimensions, refusing what is not real numbers. */
DoubleArray realArray(const py::handle& value, int ndim, const std::string& metric, const std::string& what)
{
    if (isText(value))
        throw py::type_error(metric + " needs a sequence of numbers for " + what + ", got " + typeName(value));
    // NumPy's own error (a ragged list) passes through: no dtype is forced, so nothing is cast yet.
    py::array array = py::reinterpret_borrow<py::object>(value);
    const char kind = array.dtype().kind();
    if (array.ndim() == 0 || kind == 'O')
        throw py::type_error(metric + " needs a sequence of numbers for " + what + ", got " + typeName(value));
    if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f')
        throw py::type_error(metric + " needs real numbers for " + what + ", got an array of " +
                             py::str(array.dtype()).cast<std::string>());
    if (array.ndim() != ndim)
        throw py::value_error(metric + " needs " + (ndim == 1 ? "a 1-D sequence of numbers" : "a 2-D array of rows") +
                              " for " + what + ", got " + std::to_string(array.ndim()) + " dimensions");
    return DoubleArray(array);
}

}  // namespace

std::string typeName(const py::handle& value)
{
    py::handle type = py::type::handle_of(value);
    const std::string module = py::str(type.attr("__module__")).cast<std::string>();
    const std::string name = py::str(type.attr("__qualname__")).cast<std::string>();
    return module == "builtins" ? name : module + "." + name;
}

Rows vectorFromPython(const py::handle& value, const std::string& metric, const std::string& what)
{
    Rows rows;
    if ((PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) && convertNumberSequence(value, rows, what))
        return rows;
    DoubleArray array = realArray(value, 1, metric, what);
    rows.data = array.data();
    rows.count = 1;
    rows.dim = static_cast<std::size_t>(array.shape(0));
    rows.owner = std::move(array);
    return rows;
}

Rows rowsFromPython(const py::handle& value, const std::string& metric, const std::string& what)
{
    Rows rows;
    if (py::isinstance<py::sequence>(value) && !isText(value) && py::len(value) == 0)
        return rows;
    DoubleArray array = realArray(value, 2, metric, what);
    rows.data = array.data();
    rows.count = static_cast<std::size_t>(array.shape(0));
    rows.dim = static_cast<std::size_t>(array.shape(1));
    rows.owner = std::move(array);
    return rows;
}

Text textFromPython(const py::handle& value, const std::string& metric, const std::string& what)
{
    if (!PyUnicode_Check(value.ptr()))
        throw py::type_error(metric + " needs a str for " + what + ", got " + typeName(value));
    PyObject* s = value.ptr();
    Text text;
    text.width = PyUnicode_KIND(s);
    text.data = PyUnicode_DATA(s);
    text.length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(s));
    return text;
}

Texts textsFromPython(const py::handle& value, const std::string& metric, const std::string& what)
{
    if (isText(value) || !py::isinstance<py::sequence>(value))
        throw py::type_error(metric + " needs a sequence of str for " + what + ", got " + typeName(value));
    py::tuple items = py::reinterpret_steal<py::tuple>(PySequence_Tuple(value.ptr()));
    if (!items)
        throw py::error_already_set();
    Texts texts;
    texts.items.reserve(items.size());
    std::size_t total = 0;
    int width = 1;
    for (std::size_t i = 0; i < items.size(); ++i) {
        py::handle item = PyTuple_GET_ITEM(items.ptr(), static_cast<Py_ssize_t>(i));
        if (!PyUnicode_Check(item.ptr()))  // the name is made only for the message
            textFromPython(item, metric, what + "[" + std::to_string(i) + "]");
        const Text text = textFromPython(item, metric, what);
        total += text.length;
        width = std::max(width, text.width);
        texts.items.push_back(text);
    }
    texts.packed.resize(total * static_cast<std::size_t>(width));
    unsigned char* out = texts.packed.data();
    for (Text& text : texts.items) {
        if (text.length == 0) {
            // Nothing to copy (and the block may be empty: memcpy must not see its null address).
        } else if (text.width == width) {
            std::memcpy(out, text.data, text.length * static_cast<std::size_t>(width));
        } else {
            visitText(text, [&](auto in, std::size_t n) {
                for (std::size_t k = 0; k < n; ++k) {
                    const std::uint32_t c = in[k];
                    if (width == 2) {
                        const std::uint16_t narrow = static_cast<std::uint16_t>(c);
                        std::memcpy(out + 2 * k, &narrow, 2);
                    } else {
                        std::memcpy(out + 4 * k, &c, 4);
                    }
                }
            });
        }
        text.data = out;
        text.width = width;
        out += text.length * static_cast<std::size_t>(width);
    }
    return texts;
}
