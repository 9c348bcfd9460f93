#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace zelk {

/**
 * Abstract nearest-neighbour index over elements of type T.
 *
 * Holds only C++ types: language bindings adapt their values to these
 * operations. Counts and limits are unsigned 32-bit on every platform.
 */
template <typename T>
class NearestNeighbors {
public:
    using DistanceFunction = std::function<double(const T&, const T&)>;

    virtual ~NearestNeighbors() = default;

    /** Installs the metric; an empty function makes every distance throw std::bad_function_call. */
    virtual void setDistanceFunction(const DistanceFunction& distFun) { distanceFunction = distFun; }

    /** Whether nearestK and nearestR deliver their points ordered by distance. */
    virtual bool returnsSortedResults() const = 0;

    virtual void clear() = 0;
    virtual void add(const T& data) = 0;

    /** Adds the elements in order; stops at the first that throws. */
    virtual void addList(const std::vector<T>& data)
    {
        for (const T& element : data)
            add(element);
    }

    /** \return true when that very element was stored, live, and is now removed. */
    virtual bool remove(const T& data) = 0;

    /** \return the closest live element, or an empty T when there is none. */
    virtual T nearest(const T& data) = 0;

    /** Fills nbh with up to k elements, closest first. */
    virtual void nearestK(const T& data, std::uint32_t k, std::vector<T>& nbh) = 0;

    /** Fills nbh with every element within radius, closest first. */
    virtual void nearestR(const T& data, double radius, std::vector<T>& nbh) = 0;

    virtual std::uint32_t size() const = 0;

    /** Fills data with every live element. */
    virtual void list(std::vector<T>& data) const = 0;

protected:
    DistanceFunction distanceFunction;
};

}  // namespace zelk
