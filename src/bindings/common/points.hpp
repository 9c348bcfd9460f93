#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace py = pybind11;

/**
 * Points given from Python as the compiled metrics read them: rows of doubles, contiguous, or
 * strings of code points. Each owns or keeps alive what its pointers point into, so the kernels
 * may run on them with the interpreter lock released (a single Text borrows its str, which the
 * caller's arguments hold).
 */

/** One or more rows of `dim` doubles. Move-only: `data` may point into `local`. */
class Rows {
public:
    Rows() = default;
    Rows(Rows&&) = default;
    Rows& operator=(Rows&&) = default;
    Rows(const Rows&) = delete;
    Rows& operator=(const Rows&) = delete;

    const double* row(std::size_t i) const { return data + i * dim; }

    const double* data = nullptr;
    std::size_t count = 0;
    std::size_t dim = 0;
    py::object owner;           // the array that data points into, if any
    std::vector<double> local;  // else the coordinates converted here
};

/**
 * One vector point: a list or tuple of int and float, or anything NumPy makes a 1-D array of real
 * numbers (bool, integer or floating).
 * \throws py::type_error for a str, bytes or an array of anything else; py::value_error for
 *         another shape or an int too large for a double. `metric` and `what` name them.
 */
Rows vectorFromPython(const py::handle& value, const std::string& metric, const std::string& what);

/** Rows of a 2-D array of real numbers, or of a sequence of rows (an empty one has no rows). */
Rows rowsFromPython(const py::handle& value, const std::string& metric, const std::string& what);

/** A str as its code points, read in place in the str's own compact form (1, 2 or 4 bytes). */
struct Text {
    int width = 1;  // bytes per code point
    const void* data = nullptr;
    std::size_t length = 0;
};

/** Calls f(pointer, length) with the pointer typed by the text's width. */
template <class F>
decltype(auto) visitText(const Text& text, F&& f)
{
    switch (text.width) {
    case 1: return f(static_cast<const std::uint8_t*>(text.data), text.length);
    case 2: return f(static_cast<const std::uint16_t*>(text.data), text.length);
    default: return f(static_cast<const std::uint32_t*>(text.data), text.length);
    }
}

/** The code points of a str, which must outlive the Text. \throws py::type_error for anything else. */
Text textFromPython(const py::handle& value, const std::string& metric, const std::string& what);

/**
 * Strings of a sequence of str, copied into one block of code points of the widest width among them:
 * a scan then reads memory in order instead of one str object after another, and needs no str alive.
 */
struct Texts {
    std::vector<Text> items;  // point into packed
    std::vector<unsigned char> packed;
};

/** \throws py::type_error for a str (one string, not a sequence of them) or an item that is no str. */
Texts textsFromPython(const py::handle& value, const std::string& metric, const std::string& what);

/** The Python type name of a value, for messages: "list", "numpy.ndarray". */
std::string typeName(const py::handle& value);
