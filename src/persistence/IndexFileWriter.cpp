/*
 * Writes an index as text: a block of named counts, then the dataset, the removed entries and the
 * tree, each under its own heading. Coordinates appear only in the dataset block; the removed list
 * and the tree nodes refer to points by dataset index. All of it goes through one OutputFile whose
 * commit() comes last, so an exception on the way leaves a regular target file as it was.
 */
#include "persistence/IndexFile.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "persistence/IndexFileFormat.hpp"
#include "persistence/OutputFile.hpp"

namespace zelk {

template <>
void NearestNeighborsGNAT<PointPtr>::save(const std::string& filename) const
{
    IndexFile::save(*this, filename);
}

using namespace indexfile;

namespace {

void writeTree(OutputFile& out, const Index& index, const TreeNode& root)
{
    // Pre-order; children are pushed in reverse so that they come out in order.
    std::vector<const TreeNode*> stack{&root};
    bool first = true;
    while (!stack.empty()) {
        const TreeNode& node = *stack.back();
        stack.pop_back();
        // Each node ends its own last line, so this extra line feed puts a blank line between
        // nodes and none after the last.
        if (!first)
            out.append('\n');
        first = false;

        out.append("N: \n: ");
        out.appendUnsigned(node.degree);
        out.append("\n: ");
        out.appendDouble(node.minRadius);
        out.append("\n: ");
        out.appendDouble(node.maxRadius);
        out.append("\n: ");
        for (double bound : node.minRange) {
            out.appendDouble(bound);
            out.append(' ');
        }
        out.append("\n: ");
        for (double bound : node.maxRange) {
            out.appendDouble(bound);
            out.append(' ');
        }
        out.append("\n: ");
        out.appendUnsigned(index.datasetIndex(node.pivot));
        out.append("\n: ");
        for (const PointPtr& p : node.data) {
            out.appendUnsigned(index.datasetIndex(p));
            out.append(' ');
        }
        out.append("\n: ");
        IndexFile::appendChildTokens(out, node.children.size());
        out.append('\n');

        for (auto child = node.children.rbegin(); child != node.children.rend(); ++child)
            stack.push_back(child->get());
    }
}

}  // namespace

void IndexFile::appendChildTokens(OutputFile& out, std::size_t children)
{
    // The tokens are ordinals that start again at 1 in every node, so they are not unique within
    // the file. Three children give "0x1 0x2 0x3 "; a leaf gives an empty line.
    for (std::size_t ordinal = 1; ordinal <= children; ++ordinal) {
        out.appendHex(ordinal);
        out.append(' ');
    }
}

void IndexFile::save(const Index& index, const std::string& filename)
{
    checkFileName(filename);
    OutputFile out(filename);
    out.append("GNAT parameters:\n");
    const Counts counts = index.counts();
    for (const HeaderField& field : kHeader) {
        out.append(field.name);
        out.append(": ");
        // Each header row pairs a printed name with a pointer to a member of Counts, so the order
        // of kHeader is the order of the lines.
        out.appendUnsigned(counts.*field.value);
        out.append('\n');
    }

    // Sorted by dataset index, so that equal indexes write equal files; readers may not rely on it.
    out.append("\nDataset:\n");
    const Index::Dataset& dataset = index.datasetEntries();
    std::vector<std::pair<std::uint32_t, const Point*>> entries;
    entries.reserve(dataset.size());
    for (const auto& entry : dataset)
        entries.emplace_back(entry.second, entry.first.get());
    // Pairs compare by dataset index first; the pointers would matter only between equal indexes.
    std::sort(entries.begin(), entries.end());
    for (const auto& [datasetIndex, point] : entries) {
        out.appendUnsigned(datasetIndex);
        out.append('\n');
        // The word keeps a null entry distinct from a point without coordinates, which leaves an
        // empty line.
        if (point == nullptr) {
            out.append("null");
        } else {
            for (double v : *point) {
                out.appendDouble(v);
                out.append(' ');
            }
        }
        out.append('\n');
    }

    out.append("\nRemoved:\n");
    std::vector<std::uint32_t> removed;
    removed.reserve(index.removedSlots().size());
    for (const PointPtr* slot : index.removedSlots())
        removed.push_back(index.datasetIndex(*slot));
    std::sort(removed.begin(), removed.end());
    for (std::uint32_t datasetIndex : removed) {
        out.appendUnsigned(datasetIndex);
        out.append('\n');
    }

    out.append("\nTree:\n");
    // Without a root the heading still stands, with nothing below it.
    if (const TreeNode* root = index.root())
        writeTree(out, index, *root);
    out.commit();
}

}  // namespace zelk
