#pragma once

#include <cstddef>
#include <string>

#include "core/NearestNeighborsGNAT.hpp"
#include "core/Point.hpp"

namespace zelk {

class OutputFile;

/**
 * The index file: writes the whole state of an index as line-oriented text and
 * reads it back. Both directions make one sequential pass and walk the tree with an
 * explicit stack, so any depth that fits in memory works.
 *
 * Saving replaces the target only once the whole file is written and synced.
 * Loading reads and checks the whole file into a separate index first and only
 * then takes over its contents, so a refused file leaves the index as it was; a
 * loaded index satisfies every invariant that the tree operations rely on.
 */
class IndexFile {
public:
    using Index = NearestNeighborsGNAT<PointPtr>;

    /**
     * \throws std::invalid_argument for a file name holding a NUL byte;
     *         std::runtime_error when the file cannot be opened, written, synced or renamed;
     *         std::out_of_range when a stored point has no dataset entry.
     */
    static void save(const Index& index, const std::string& filename);

    /**
     * Replaces the index's parameters, counters, dataset, tree and removed marks with
     * the file's; keeps its distance function and its pivot selector (whose generator
     * advances only if re-marking the removed points rebuilds the tree).
     * \throws std::invalid_argument for a file name holding a NUL byte;
     *         std::runtime_error when the file cannot be read; std::invalid_argument or
     *         std::out_of_range for a file that is not a consistent index; whatever the
     *         distance function throws while the removed points are re-marked.
     */
    static void load(Index& index, const std::string& filename);

    /**
     * A node record's children line after its ": ": one token per child, each followed
     * by one space. Readers only count the tokens; they are the children's ordinals in
     * pointer form ("0x1 0x2 0x3 "), so that a file names nothing of the process that
     * wrote it and equal trees write equal bytes.
     */
    static void appendChildTokens(OutputFile& out, std::size_t children);

private:
    struct Header;
    class Loader;
};

}  // namespace zelk
