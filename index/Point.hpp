#pragma once

#include <functional>
#include <memory>
#include <vector>

/**
 * A point: its coordinates and nothing else. The index never reads them; only
 * the metric, the file format and the Python layer do. Points are told apart by
 * the address of this object, never by their coordinates.
 */
template <typename T>
class vectorSerializable : public std::vector<T> {
public:
    using std::vector<T>::vector;
};

/** Shared handle through which points are stored, passed and returned. */
using PointPtr = std::shared_ptr<vectorSerializable<double>>;

/** The metric: called with the new or query point first, the stored point second. */
using DistanceFunction = std::function<double(const PointPtr&, const PointPtr&)>;
