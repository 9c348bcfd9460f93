#include <cstddef>
#include <locale>
#include <sstream>
#include <string>

#include "bindings/_zelk/bindings.hpp"

namespace {

/**
 * Walks a point by position and checks the length at every step, so a Vector that
 * grows or shrinks while it is iterated never makes the iterator read past its end.
 * Once it has found the end it stays there, as an exhausted Python iterator must.
 */
class CoordinateIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = double;
    using difference_type = std::ptrdiff_t;
    using pointer = const double*;
    using reference = double;

    CoordinateIterator(const Point* point, std::size_t position, bool sentinel)
        : point_(point), position_(position), sentinel_(sentinel)
    {
    }

    double operator*() const { return (*point_)[position_]; }
    CoordinateIterator& operator++()
    {
        ++position_;
        return *this;
    }
    bool operator==(const CoordinateIterator& other) const
    {
        const bool done = exhausted();
        if (done)
            finished_ = true;
        return done == other.exhausted() && (done || position_ == other.position_);
    }
    bool operator!=(const CoordinateIterator& other) const { return !(*this == other); }

private:
    bool exhausted() const { return sentinel_ || finished_ || position_ >= point_->size(); }

    const Point* point_;
    std::size_t position_;
    bool sentinel_;
    mutable bool finished_ = false;
};

std::string textForm(const Point& point)
{
    std::ostringstream out;
    out.imbue(std::locale::classic());
    for (double x : point)
        out << x << ' ';
    return out.str();
}

}  // namespace

void registerVector(py::module_& m)
{
    py::class_<Point, PointPtr>(m, "Vector")
        .def(py::init<>())
        .def("__repr__", &textForm)
        .def("__getitem__",
             [](const Point& point, std::uint32_t i) {
                 if (i >= point.size())
                     throw py::index_error();
                 return point[i];
             })
        .def("__len__", [](const Point& point) { return point.size(); })
        .def(
            "__iter__",
            [](const Point& point) {
                return py::make_iterator(CoordinateIterator(&point, 0, false),
                                         CoordinateIterator(&point, 0, true));
            },
            py::keep_alive<0, 1>())
        .def("push_back", [](Point& point, double value) { point.push_back(value); })
        .def("clear", [](Point& point) { point.clear(); });
}
