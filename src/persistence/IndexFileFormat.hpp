#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "persistence/IndexFile.hpp"
#include "persistence/MessageText.hpp"

/** What the index file's writer and reader share: the header's fields and the rule for file names. */
namespace zelk::indexfile {

using Index = IndexFile::Index;
using TreeNode = Index::TreeNode;
using Counts = Index::Counts;

/** A line of the header: its label (before ": ") and the count it holds. */
struct HeaderField {
    const char* name;
    std::uint32_t Counts::*value;
};

// In file order. Writing, reading and every message about the header go by this table.
inline constexpr HeaderField kHeader[] = {
    {"degree", &Counts::degree},
    {"minDegree", &Counts::minDegree},
    {"maxDegree", &Counts::maxDegree},
    {"maxNumPtsPerLeaf", &Counts::maxNumPtsPerLeaf},
    {"size", &Counts::size},
    {"rebuildSize", &Counts::rebuildSize},
    {"removedCacheSize", &Counts::removedCacheSize},
    {"offset", &Counts::offset},
    {"nextDataIndex", &Counts::nextDataIndex},
};
inline constexpr std::size_t kHeaderFields = sizeof kHeader / sizeof kHeader[0];

/** Python's open refuses a NUL in a file name: the system would take the name as ending there. */
inline void checkFileName(const std::string& filename)
{
    if (filename.find('\0') != std::string::npos)
        throw std::invalid_argument("embedded null byte in the file name '" + quoteFileName(filename) + "'");
}

}  // namespace zelk::indexfile
