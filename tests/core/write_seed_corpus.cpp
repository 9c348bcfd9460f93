// Writes the seed corpus of the index file fuzzer: files saved from small trees and
// from deep ones, into the directory given as the only argument. Exits non-zero when
// any save fails, so a broken writer cannot quietly shrink the corpus.

#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/NearestNeighborsGNAT.hpp"
#include "tests/core/PaddedEuclidean.hpp"

namespace {

using Index = zelk::NearestNeighborsGNAT<PointPtr>;

PointPtr makePoint(std::vector<double> coordinates)
{
    return std::make_shared<Point>(coordinates.begin(), coordinates.end());
}

std::vector<PointPtr> randomPoints(std::mt19937& generator, std::size_t n, std::size_t dim)
{
    std::uniform_real_distribution<double> coordinate(-10.0, 10.0);
    std::vector<PointPtr> points;
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<double> c(dim);
        for (double& x : c)
            x = coordinate(generator);
        points.push_back(makePoint(c));
    }
    return points;
}

void addAll(Index& index, const std::vector<PointPtr>& points)
{
    for (const PointPtr& p : points)
        index.add(p);
}

/** Removes every stride-th point, which leaves most of them in the Removed section. */
void removeSome(Index& index, const std::vector<PointPtr>& points, std::size_t stride)
{
    for (std::size_t i = 1; i < points.size(); i += stride)
        index.remove(points[i]);
}

bool save(const Index& index, const std::string& dir, const char* name)
{
    try {
        index.save(dir + "/" + name);
        return true;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "saving the seed %s failed: %s\n", name, e.what());
        return false;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIRECTORY\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    std::mt19937 generator(20261218u);
    bool ok = true;

    {
        Index index;
        index.setDistanceFunction(paddedEuclidean);
        ok &= save(index, dir, "empty");
    }
    {
        Index index;
        index.setDistanceFunction(paddedEuclidean);
        addAll(index, {makePoint({0, 0}), makePoint({1, 0.5}), makePoint({2, 2})});
        ok &= save(index, dir, "one-leaf");
    }
    {
        Index index(3, 2, 4, 4, 100, false);
        index.setDistanceFunction(paddedEuclidean);
        const std::vector<PointPtr> points = randomPoints(generator, 60, 2);
        addAll(index, points);
        ok &= save(index, dir, "split");
        removeSome(index, points, 7);
        ok &= save(index, dir, "split-removed");
    }
    {
        Index index(4, 2, 6, 3, 100, true);
        index.setDistanceFunction(paddedEuclidean);
        addAll(index, randomPoints(generator, 40, 3));
        ok &= save(index, dir, "rebalanced");
    }
    {
        // Points of different lengths, the empty point among them.
        Index index(2, 1, 3, 2, 100, false);
        index.setDistanceFunction(paddedEuclidean);
        std::vector<PointPtr> points{makePoint({})};
        for (std::size_t dim = 1; dim <= 6; ++dim)
            for (const PointPtr& p : randomPoints(generator, 2, dim))
                points.push_back(p);
        addAll(index, points);
        ok &= save(index, dir, "mixed-lengths");
    }
    {
        // Identical points: every split finds a single centre, so the tree becomes a
        // chain about as deep as it has points.
        Index index(2, 1, 2, 2, 1000, false);
        index.setDistanceFunction(paddedEuclidean);
        std::vector<PointPtr> points;
        for (int i = 0; i < 300; ++i)
            points.push_back(makePoint({1.5, -2.5}));
        addAll(index, points);
        ok &= save(index, dir, "deep");
        removeSome(index, points, 11);
        index.add(makePoint({4, 4}));
        ok &= save(index, dir, "deep-removed");
    }
    return ok ? 0 : 1;
}
