// The heavy fuzz target of the index file: reads, then uses what it read.
//
// A refused file must leave the index exactly as it was. An accepted file must give
// an index on which every operation runs cleanly and whose own save loads back as
// that very index: the same live points under the same dataset indices, coordinates
// bit for bit, the same parameters, no dataset entry the file did not hold, and, when
// nothing is to be re-marked as removed, the same file again (child addresses aside). Anything else (a sanitizer
// report, an exception escaping an operation, a failed check below) ends the run
// with the input saved as a finding.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/NearestNeighborsGNAT.hpp"
#include "tests/core/FuzzSupport.hpp"
#include "tests/core/PaddedEuclidean.hpp"

namespace {

using Index = zelk::NearestNeighborsGNAT<PointPtr>;

using fuzz::fail;

PointPtr makePoint(std::initializer_list<double> coordinates)
{
    return std::make_shared<Point>(coordinates);
}

/** Every point the index hands out must be one it can name, as the Python results do. */
void requireKnown(const Index& index, const std::vector<PointPtr>& points)
{
    for (const PointPtr& p : points) {
        if (!p)
            fail("an operation returned an empty point");
        (void)index.datasetIndex(p);
    }
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

/** The header lines that re-marking removed points cannot change (a rebuild resets rebuildSize). */
std::vector<std::string> stableHeader(const std::vector<std::string>& lines)
{
    std::vector<std::string> header;
    for (std::size_t i = 0; i < lines.size() && !lines[i].empty(); ++i)
        if (lines[i].rfind("offset: ", 0) != 0 && lines[i].rfind("rebuildSize: ", 0) != 0)
            header.push_back(lines[i]);
    return header;
}

/** The Dataset entries, each its index line and its coordinates line, sorted. */
std::vector<std::pair<std::string, std::string>> datasetEntries(const std::vector<std::string>& lines)
{
    std::vector<std::pair<std::string, std::string>> entries;
    std::size_t i = 0;
    while (i < lines.size() && lines[i] != "Dataset:")
        ++i;
    for (++i; i + 1 < lines.size() && !lines[i].empty(); i += 2)
        entries.emplace_back(lines[i], lines[i + 1]);
    std::sort(entries.begin(), entries.end());
    return entries;
}

/** Dataset index and coordinate bits of every live point, sorted. */
std::vector<std::pair<std::uint32_t, std::vector<std::uint64_t>>> livePoints(const Index& index)
{
    std::vector<PointPtr> listed;
    index.list(listed);
    std::vector<std::pair<std::uint32_t, std::vector<std::uint64_t>>> live;
    for (const PointPtr& p : listed) {
        std::vector<std::uint64_t> bits(p->size());
        if (!p->empty())
            std::memcpy(bits.data(), p->data(), p->size() * sizeof(double));
        live.emplace_back(index.datasetIndex(p), std::move(bits));
    }
    std::sort(live.begin(), live.end());
    return live;
}

/** The dataset index of each point, or -1 for a point the index no longer records. */
std::vector<std::int64_t> datasetIndices(const Index& index, const std::vector<PointPtr>& points)
{
    std::vector<std::int64_t> indices;
    for (const PointPtr& p : points) {
        try {
            indices.push_back(index.datasetIndex(p));
        } catch (const std::out_of_range&) {
            indices.push_back(-1);
        }
    }
    return indices;
}

void checkRefusalLeftIndexAlone(Index& index, const std::vector<PointPtr>& ownPoints,
                                const std::vector<PointPtr>& listedBefore, std::uint32_t sizeBefore,
                                const std::vector<std::int64_t>& indicesBefore)
{
    std::vector<PointPtr> listed;
    index.list(listed);
    if (index.size() != sizeBefore || listed != listedBefore)
        fail("a refused file changed the points of the index");
    if (datasetIndices(index, ownPoints) != indicesBefore)
        fail("a refused file changed the dataset indices");
    if (index.nearest(ownPoints[3]) != ownPoints[3])
        fail("after a refused file the index no longer finds its own point");
    const PointPtr next = makePoint({3.0, 3.0});
    index.add(next);
    if (index.datasetIndex(next) != ownPoints.size())
        fail("a refused file changed the next dataset index");
}

void exerciseLoaded(Index& index)
{
    std::vector<PointPtr> listed;
    index.list(listed);
    requireKnown(index, listed);

    std::vector<PointPtr> queries{makePoint({0.5, -0.25}), makePoint({})};
    if (!listed.empty())
        queries.push_back(listed.front());
    std::vector<PointPtr> found;
    for (const PointPtr& q : queries) {
        if (PointPtr p = index.nearest(q))
            requireKnown(index, {p});
        index.nearestK(q, 3, found);
        requireKnown(index, found);
        index.nearestK(q, index.size() + 1, found);
        requireKnown(index, found);
        index.nearestR(q, 1.5, found);
        requireKnown(index, found);
        index.nearestR(q, std::numeric_limits<double>::infinity(), found);
        requireKnown(index, found);
    }

    if (!listed.empty())
        index.remove(listed[listed.size() / 2]);
    const PointPtr added = makePoint({0.25, 0.75});
    const std::uint32_t sizeBeforeAdd = index.size();
    try {
        index.add(added);
    } catch (const std::length_error&) {
        // A file may leave no dataset index to hand out: the add must then change nothing.
        if (index.size() != sizeBeforeAdd)
            fail("a refused add changed the size");
    }
    index.list(listed);
    requireKnown(index, listed);

    index.save(fuzz::outputPath());
    Index reloaded;
    reloaded.setDistanceFunction(paddedEuclidean);
    try {
        reloaded.load(fuzz::outputPath());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "reloading the saved index: %s\n", e.what());
        fail("the index's own save was refused");
    }
    if (reloaded.size() != index.size() || livePoints(reloaded) != livePoints(index))
        fail("the reloaded index holds other live points than the saved one");

    const std::string saved = readFile(fuzz::outputPath());
    reloaded.save(fuzz::outputPath());
    const std::string again = readFile(fuzz::outputPath());
    if (saved.find("\nRemoved:\n\n") != std::string::npos) {
        if (again != saved)
            fail("saving the reloaded index wrote another file");
        return;
    }
    // Re-marking the removed points searches (which moves the offset) and may rebuild the
    // tree, which forgets the points it purges; nothing else may change.
    const std::vector<std::string> savedLines = linesOf(saved);
    const std::vector<std::string> againLines = linesOf(again);
    if (stableHeader(againLines) != stableHeader(savedLines))
        fail("saving the reloaded index wrote another header");
    const auto savedEntries = datasetEntries(savedLines);
    const auto againEntries = datasetEntries(againLines);
    if (!std::includes(savedEntries.begin(), savedEntries.end(), againEntries.begin(), againEntries.end()))
        fail("saving the reloaded index wrote a dataset entry the saved file did not hold");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::initScratchFiles("heavy");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::writeInput(data, size);

    // An index with a history: split nodes, a removed point, dataset indices in use.
    Index index(3, 2, 4, 3, 50, false);
    index.setDistanceFunction(paddedEuclidean);
    const std::vector<PointPtr> ownPoints{makePoint({0, 0}), makePoint({1, 0}), makePoint({0, 1}),
                                          makePoint({1, 1}), makePoint({0.5, 0.5}), makePoint({2, 2})};
    for (const PointPtr& p : ownPoints)
        index.add(p);
    index.remove(ownPoints[4]);
    std::vector<PointPtr> listedBefore;
    index.list(listedBefore);
    const std::uint32_t sizeBefore = index.size();
    // A removed point that a rebuild purged is no longer recorded.
    const std::vector<std::int64_t> indicesBefore = datasetIndices(index, ownPoints);

    try {
        index.load(fuzz::inputPath());
    } catch (const std::exception&) {
        checkRefusalLeftIndexAlone(index, ownPoints, listedBefore, sizeBefore, indicesBefore);
        return 0;
    }
    try {
        exerciseLoaded(index);
    } catch (const std::bad_alloc&) {
        // An operation that needs more memory than there is may fail, cleanly.
    }
    return 0;
}
