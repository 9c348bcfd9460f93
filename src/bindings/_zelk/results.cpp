/*
 * Builds Python results from points: pointToArray copies a point's coordinates into a new
 * one-dimensional float64 array, and the other functions gather such arrays, two of them beside
 * dataset indices.
 */
#include <cstring>
#include <stdexcept>

#include <pybind11/numpy.h>

#include "bindings/_zelk/bindings.hpp"

py::object pointToArray(const Point& point)
{
    py::array_t<double> array(static_cast<py::ssize_t>(point.size()));
    // An empty point may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!point.empty())
        std::memcpy(array.mutable_data(), point.data(), point.size() * sizeof(double));
    return std::move(array);
}

py::tuple nearestResult(const BoundIndex& index, const PointPtr& point)
{
    if (!point)
        throw std::runtime_error("No nearest neighbor found.");
    const std::uint32_t datasetIndex = index.datasetIndex(point);
    py::object coordinates = pointToArray(*point);
    return py::make_tuple(datasetIndex, std::move(coordinates));
}

// Both lists keep the order of points: dataset indices 7 and 2 give [7, 2], with the two arrays in
// that same order.
py::tuple neighborsResult(const BoundIndex& index, const std::vector<PointPtr>& points)
{
    std::vector<std::uint32_t> indices;
    indices.reserve(points.size());
    for (const PointPtr& point : points)
        indices.push_back(index.datasetIndex(point));
    py::list arrays;
    for (const PointPtr& point : points)
        arrays.append(pointToArray(*point));
    py::list numbers;
    for (std::uint32_t i : indices)
        numbers.append(i);
    return py::make_tuple(std::move(numbers), std::move(arrays));
}

py::list listResult(const std::vector<PointPtr>& points)
{
    py::list arrays;
    for (const PointPtr& point : points)
        arrays.append(pointToArray(*point));
    return arrays;
}
