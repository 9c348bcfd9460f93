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

std::string dimensions(py::ssize_t ndim) { return std::to_string(ndim) + (ndim == 1 ? " dimension" : " dimensions"); }

[[noreturn]] void notRows(const std::string& metric, const std::string& what, py::ssize_t ndim)
{
    throw py::value_error(metric + " needs a 2-D array of rows for " + what + ", got " + dimensions(ndim));
}

bool isListOrTuple(const py::handle& value) { return PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()); }

/** Whether value is a NumPy scalar of a real kind (bool, integer or floating), which converts through float(). */
bool isRealScalar(PyObject* value)
{
    // The type object lives as long as NumPy, which outlives every index.
    static PyObject* const generic = py::object(py::module_::import("numpy").attr("generic")).release().ptr();
    if (!PyObject_IsInstance(value, generic))
        return false;
    const char kind = py::reinterpret_borrow<py::object>(value).attr("dtype").attr("kind").cast<std::string>()[0];
    return kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f';
}

/**
 * Appends the coordinates of a flat sequence of Python numbers to out: floats, ints (rounded to the
 * nearest double, as NumPy rounds them), bools and NumPy's real scalars; one rule for a point given
 * alone and for the rows of a batch. \throws py::type_error naming the first item of another type.
 */
void appendItems(PyObject* const* items, Py_ssize_t size, std::vector<double>& out, const std::string& metric,
                 const std::string& what)
{
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject* item = items[i];
        double x;
        if (PyFloat_Check(item)) {
            x = PyFloat_AS_DOUBLE(item);
        } else if (PyLong_Check(item)) {
            x = PyLong_AsDouble(item);
            if (x == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();
                throw py::value_error(what + " has coordinate " + std::to_string(i) + ", an int too large for a float");
            }
        } else if (isRealScalar(item)) {
            x = PyFloat_AsDouble(item);
            if (x == -1.0 && PyErr_Occurred())
                throw py::error_already_set();
        } else if (isListOrTuple(item) || py::isinstance<py::array>(item)) {
            throw py::value_error(metric + " needs a 1-D sequence of numbers for " + what + ", got a sequence at coordinate " +
                                  std::to_string(i) + ": 2 dimensions or more");
        } else {
            throw py::type_error(metric + " needs real numbers (int, float, bool or NumPy's) for " + what +
                                 ", got coordinate " + std::to_string(i) + " of type " + typeName(item));
        }
        out.push_back(x);
    }
}

/** The items of a list, tuple or 1-D array of objects. */
py::object itemsOf(const py::handle& value)
{
    py::object items = py::reinterpret_steal<py::object>(PySequence_Fast(value.ptr(), "not a sequence"));
    if (!items)
        throw py::error_already_set();
    return items;
}

bool isObjectArray(const py::handle& value)
{
    return py::isinstance<py::array>(value) && py::reinterpret_borrow<py::array>(value).dtype().kind() == 'O';
}

/** value as a C-contiguous float64 array of `ndim` dimensions, refusing what is not real numbers. */
DoubleArray realArray(const py::handle& value, int ndim, const std::string& metric, const std::string& what)
{
    if (isText(value))
        throw py::type_error(metric + " needs a sequence of numbers for " + what + ", got " + typeName(value));
    // No dtype is forced, so nothing is cast yet; what NumPy cannot make an array of is no sequence of numbers.
    auto array = py::reinterpret_steal<py::array>(py::detail::npy_api::get().PyArray_FromAny_(
        value.ptr(), nullptr, 0, 0, py::detail::npy_api::NPY_ARRAY_ENSUREARRAY_, nullptr));
    if (!array) {
        // Only NumPy's refusal is ours to name: an interrupt, or a refusal of the object's own code
        // calling back into the index, passes as it is.
        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError))
            throw py::error_already_set();
        PyErr_Clear();
        throw py::type_error(metric + " needs a sequence of numbers for " + what + ", got " + typeName(value));
    }
    const char kind = array.dtype().kind();
    if (array.ndim() == 0 || kind == 'O')
        throw py::type_error(metric + " needs a sequence of numbers for " + what + ", got " + typeName(value));
    if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f')
        throw py::type_error(metric + " needs real numbers for " + what + ", got an array of " +
                             py::str(array.dtype()).cast<std::string>());
    if (array.ndim() != ndim) {
        if (ndim == 2)
            notRows(metric, what, array.ndim());
        throw py::value_error(metric + " needs a 1-D sequence of numbers for " + what + ", got " +
                              dimensions(array.ndim()));
    }
    return DoubleArray(array);
}

/** Appends one point's coordinates to out; returns how many. */
std::size_t appendPoint(const py::handle& value, std::vector<double>& out, const std::string& metric,
                        const std::string& what)
{
    const std::size_t before = out.size();
    if (isListOrTuple(value) || (isObjectArray(value) && py::reinterpret_borrow<py::array>(value).ndim() == 1)) {
        py::object items = itemsOf(value);
        appendItems(PySequence_Fast_ITEMS(items.ptr()), PySequence_Fast_GET_SIZE(items.ptr()), out, metric, what);
    } else {
        const DoubleArray array = realArray(value, 1, metric, what);
        out.insert(out.end(), array.data(), array.data() + array.shape(0));
    }
    return out.size() - before;
}

/** Rows given as a sequence of points, each converted as a point given alone is. */
Rows rowsOfPoints(const py::handle& value, const std::string& metric, const std::string& what)
{
    py::object items = itemsOf(value);
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.ptr());
    PyObject** points = PySequence_Fast_ITEMS(items.ptr());
    Rows rows;
    for (Py_ssize_t i = 0; i < count; ++i) {
        const py::handle point = points[i];
        if (PyFloat_Check(point.ptr()) || PyLong_Check(point.ptr()))
            notRows(metric, what, 1);
        const std::size_t dim = appendPoint(point, rows.local, metric, what + "[" + std::to_string(i) + "]");
        if (i == 0)
            rows.dim = dim;
        else if (dim != rows.dim)
            throw py::type_error(metric + " needs rows of one length for " + what + ", got " + std::to_string(rows.dim) +
                                 " coordinates in " + what + "[0] and " + std::to_string(dim) + " in " + what + "[" +
                                 std::to_string(i) + "]");
    }
    rows.data = rows.local.data();
    rows.count = static_cast<std::size_t>(count);
    return rows;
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
    if (isListOrTuple(value) || isObjectArray(value)) {
        rows.dim = appendPoint(value, rows.local, metric, what);
        rows.data = rows.local.data();
        rows.count = 1;
        return rows;
    }
    DoubleArray array = realArray(value, 1, metric, what);
    rows.data = array.data();
    rows.count = 1;
    rows.dim = static_cast<std::size_t>(array.shape(0));
    rows.owner = std::move(array);
    return rows;
}

Rows rowsFromPython(const py::handle& value, const std::string& metric, const std::string& what)
{
    if (py::isinstance<py::sequence>(value) && !isText(value) && py::len(value) == 0)
        return Rows();
    // Lists of rows are read row by row, by the rule of a single point; arrays in place.
    if (isListOrTuple(value) || isObjectArray(value))
        return rowsOfPoints(value, metric, what);
    Rows rows;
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
