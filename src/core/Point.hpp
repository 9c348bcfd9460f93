#pragma once

#include <cstddef>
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

/** The one point type of the system. */
using Point = vectorSerializable<double>;

/** Shared handle through which points are stored, passed and returned. */
using PointPtr = std::shared_ptr<Point>;

/**
 * Hints for a scan over stored points. A point and its coordinates are two allocations
 * that a scan reaches in no particular memory order, so each would otherwise cost a cache
 * miss; a distance takes long enough for both loads to land if they are started one
 * point ahead. `prefetchCoordinates` reads the point itself: call it on a point whose
 * `prefetchPoint` was issued a step earlier.
 */
inline void prefetchPoint(const PointPtr& p) { __builtin_prefetch(p.get()); }

inline void prefetchCoordinates(const PointPtr& p)
{
    constexpr std::size_t kLine = 64;
    const char* first = reinterpret_cast<const char*>(p->data());
    const char* last = reinterpret_cast<const char*>(p->data() + p->size());
    for (const char* line = first; line < last; line += kLine)
        __builtin_prefetch(line);
}

/** The metric: called with the new or query point first, the stored point second. */
using DistanceFunction = std::function<double(const PointPtr&, const PointPtr&)>;
