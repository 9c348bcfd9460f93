// The fast fuzz target of the index file: reads and checks, computes nothing.
//
// Every input is loaded into a small index that holds points of its own and has no
// distance function, so a file whose removed points would have to be re-marked (a
// search) is refused like any other. A refused file must leave the index exactly as
// it was; an accepted one must give an index whose size is the number of its live
// points, each named by a dataset index. The heavy target goes on to use what it
// read; this one gets through many more inputs in the same time.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/NearestNeighborsGNAT.hpp"
#include "tests/core/FuzzSupport.hpp"

namespace {

using Index = zelk::NearestNeighborsGNAT<PointPtr>;

PointPtr makePoint(double x, double y)
{
    return std::make_shared<vectorSerializable<double>>(std::initializer_list<double>{x, y});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::initScratchFiles("read");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::writeInput(data, size);

    // Two points in the root leaf: adding them needs no distance.
    Index index(3, 2, 4, 3, 50, false);
    const std::vector<PointPtr> own{makePoint(0, 0), makePoint(1, 2)};
    index.addList(own);

    std::vector<PointPtr> listed;
    try {
        index.load(fuzz::inputPath());
    } catch (const std::exception&) {
        index.list(listed);
        if (index.size() != own.size() || listed != own || index.datasetIndex(own[0]) != 0 ||
            index.datasetIndex(own[1]) != 1)
            fuzz::fail("a refused file changed the index");
        return 0;
    }

    index.list(listed);
    if (listed.size() != index.size())
        fuzz::fail("the size of a loaded index is not the number of its live points");
    for (const PointPtr& p : listed) {
        if (!p)
            fuzz::fail("a loaded index lists an empty point");
        try {
            (void)index.datasetIndex(p);
        } catch (const std::out_of_range&) {
            fuzz::fail("a loaded index lists a point without a dataset index");
        }
    }
    return 0;
}
