/*
 * Both specialisations for PointPtr ignore the file name and throw std::runtime_error at once, so
 * neither changes the index.
 */
#include <stdexcept>
#include <string>

#include "index/NearestNeighborsGNAT.hpp"

namespace zelk {

template <>
void NearestNeighborsGNAT<PointPtr>::save(const std::string&) const
{
    throw std::runtime_error("Could not open file for writing.");
}

template <>
void NearestNeighborsGNAT<PointPtr>::load(const std::string&)
{
    throw std::runtime_error("Could not open file for reading.");
}

}  // namespace zelk
