#include "persistence/IndexFile.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "persistence/IndexFileFormat.hpp"
#include "persistence/MessageText.hpp"
#include "persistence/TextReader.hpp"

namespace zelk {

template <>
void NearestNeighborsGNAT<PointPtr>::load(const std::string& filename)
{
    IndexFile::load(*this, filename);
}

using namespace indexfile;

namespace {

bool isBlank(std::string_view line)
{
    return line.find_first_not_of(" \t\r\v\f") == std::string_view::npos;
}

}  // namespace

/** The header as read: the counts, and the line each came from. */
struct IndexFile::Header {
    Counts counts = {};
    std::size_t lines[kHeaderFields] = {};

    std::size_t line(std::uint32_t Counts::*value) const
    {
        for (std::size_t i = 0; i < kHeaderFields; ++i)
            if (kHeader[i].value == value)
                return lines[i];
        return 0;
    }
};

/** One pass over the text of a file, building the tree and the point table as it goes. */
class IndexFile::Loader {
public:
    explicit Loader(const std::string& filename) : in_(filename) {}

    void run(Index& target)
    {
        readHeader();
        checkHeader();
        points_.prepare(header_.counts.nextDataIndex, in_.sizeHint());
        readDataset();
        readRemoved();
        std::unique_ptr<TreeNode> root = readTree();
        if (!in_.onlyWhiteSpaceLeft())
            refuse(in_.lineNumber(), "expected the end of the file after the tree, found " + in_.describeNext());
        countRemovedMarks();
        checkDegreeIsUsed();
        if (slots_ != static_cast<std::uint64_t>(header_.counts.size) + removed_.size())
            refuse("the header's size " + std::to_string(header_.counts.size) + " and the " +
                   std::to_string(removed_.size()) + " removed points do not add up to the " +
                   std::to_string(slots_) + " points stored in the tree");

        Index::Dataset dataset;
        dataset.reserve(points_.size());
        // An entry whose point is in no slot names nothing the index holds: it is dropped,
        // as a rebuild would have purged it.
        points_.forEach([&](std::uint32_t datasetIndex, Entry& entry) {
            if (entry.slots != 0)
                dataset.emplace(std::move(entry.point), datasetIndex);
        });
        Counts stored = header_.counts;
        stored.size = static_cast<std::uint32_t>(slots_);
        Index staged;
        staged.restore(stored, std::move(root), std::move(dataset), target);

        for (const Removal& removal : removed_) {
            // The search of remove prunes with the file's bounds, which the metric of this
            // index need not match (or which an older writer rounded); should that miss
            // the point, the file still says which point it is.
            if (!staged.remove(removal.point) && !staged.removeByWalk(removal.point))
                refuse("a removed point is not stored in the tree");
        }
        if (staged.size() != header_.counts.size)
            refuse("re-marking the removed points left " + std::to_string(staged.size()) + " live points, not " +
                   std::to_string(header_.counts.size));
        staged.renumberIfLate();
        target.adopt(std::move(staged));
    }

private:
    struct Entry {
        PointPtr point;
        std::uint32_t slots = 0;
        std::uint32_t removedMarks = 0;
    };

    /** Dataset index to entry: an array when the indices are dense, as in every saved file, else a hash map. */
    class PointTable {
    public:
        void prepare(std::uint32_t nextDataIndex, std::size_t fileSize)
        {
            // Every entry takes at least three bytes of the file, so the array stays within
            // a small multiple of the file's size (and a small file may leave some gaps).
            constexpr std::size_t kSmallFileGaps = 4096;
            dense_ = nextDataIndex <= fileSize / 2 + kSmallFileGaps;
            if (dense_)
                array_.resize(nextDataIndex);
        }

        /** Sets the point of an index, replacing an earlier one. */
        void define(std::uint32_t datasetIndex, PointPtr point)
        {
            Entry& entry = dense_ ? array_[datasetIndex] : map_[datasetIndex];
            if (!entry.point)
                ++size_;
            entry.point = std::move(point);
        }

        Entry* find(std::uint32_t datasetIndex)
        {
            if (dense_)
                return datasetIndex < array_.size() && array_[datasetIndex].point ? &array_[datasetIndex] : nullptr;
            const auto found = map_.find(datasetIndex);
            return found == map_.end() ? nullptr : &found->second;
        }

        template <typename Visit>
        void forEach(Visit visit)
        {
            if (dense_) {
                for (std::size_t i = 0; i < array_.size(); ++i)
                    if (array_[i].point)
                        visit(static_cast<std::uint32_t>(i), array_[i]);
            } else {
                for (auto& [datasetIndex, entry] : map_)
                    visit(datasetIndex, entry);
            }
        }

        std::size_t size() const { return size_; }

    private:
        bool dense_ = true;
        std::vector<Entry> array_;
        std::unordered_map<std::uint32_t, Entry> map_;
        std::size_t size_ = 0;
    };

    struct Removal {
        std::uint32_t datasetIndex;
        std::size_t line;
        PointPtr point;
    };
    struct Pending {
        TreeNode* node;
        std::size_t childCount;
        std::size_t remaining;
    };

    [[noreturn]] static void refuse(std::size_t line, const std::string& what)
    {
        throw std::invalid_argument("index file line " + std::to_string(line) + ": " + what);
    }
    [[noreturn]] static void refuse(const std::string& what) { throw std::invalid_argument("index file: " + what); }

    [[noreturn]] void endsInside(const std::string& where) const
    {
        refuse(in_.lineNumber(), "the file ends inside " + where);
    }

    void readHeader()
    {
        std::string_view line;
        if (!in_.readLine(line))
            refuse(1, "the file is empty; expected the title \"GNAT parameters:\"");
        for (std::size_t i = 0; i < kHeaderFields; ++i) {
            const std::string name = kHeader[i].name;
            std::string_view label;
            if (!in_.readWord(label))
                refuse(in_.lineNumber(), "expected the header line \"" + name + ": \", found the end of the file");
            in_.skipWhiteSpace();
            header_.lines[i] = in_.lineNumber();
            if (!in_.readUnsigned(header_.counts.*kHeader[i].value))
                refuse(header_.lines[i],
                       "expected an unsigned 32-bit integer for " + name + ", found " + in_.describeNext());
        }
        // The rest of the last header line, the empty line and the Dataset title.
        in_.readLine(line);
        if (!in_.readLine(line) || !in_.readLine(line))
            endsInside("the header; expected an empty line and \"Dataset:\"");
    }

    void checkHeader() const
    {
        const Counts& c = header_.counts;
        for (std::size_t i : {0u, 1u})
            if (c.*kHeader[i].value == 0)
                refuse(header_.lines[i], std::string(kHeader[i].name) + " must be at least 1, got 0");
        if (c.minDegree > c.degree)
            refuse(header_.line(&Counts::minDegree), "minDegree " + std::to_string(c.minDegree) +
                                                         " must not exceed degree " + std::to_string(c.degree));
        if (c.maxDegree < c.degree)
            refuse(header_.line(&Counts::maxDegree), "maxDegree " + std::to_string(c.maxDegree) +
                                                         " must not be below degree " + std::to_string(c.degree));
    }

    /**
     * The next line of a section that lists dataset indices, one to a line: false at the
     * empty line that ends the section, else the index (lineNo set to its line).
     */
    bool readIndexLine(const char* section, const char* expected, std::uint32_t& datasetIndex, std::size_t& lineNo)
    {
        lineNo = in_.lineNumber();
        std::string_view line;
        if (!in_.readLine(line))
            refuse(lineNo, std::string("the file ends inside the ") + section +
                               " section; expected a dataset index or an empty line");
        if (line.empty())
            return false;
        LineScanner scanner(line);
        if (!scanner.readUnsigned(datasetIndex))
            refuse(lineNo, std::string("expected ") + expected + ", found '" + quoteForMessage(line) + "'");
        return true;
    }

    void readDataset()
    {
        std::vector<double> coordinates;
        std::uint32_t datasetIndex = 0;
        std::size_t lineNo = 0;
        while (readIndexLine("Dataset", "a dataset index", datasetIndex, lineNo)) {
            const std::size_t coordinateLineNo = in_.lineNumber();
            std::string_view coordinateLine;
            if (!in_.readLine(coordinateLine))
                refuse(in_.lineNumber(), "the file ends before the coordinates of dataset index " +
                                             std::to_string(datasetIndex));
            if (coordinateLine.find("null") != std::string_view::npos)
                continue;
            if (datasetIndex >= header_.counts.nextDataIndex)
                refuse(lineNo, "dataset index " + std::to_string(datasetIndex) + " is not below nextDataIndex " +
                                   std::to_string(header_.counts.nextDataIndex));
            coordinates.clear();
            LineScanner scanner(coordinateLine);
            std::string_view token;
            while (scanner.readWord(token))
                coordinates.push_back(number(token, coordinateLineNo, "a coordinate"));
            // A later entry with the same index replaces the earlier one: the tree can
            // only ever name the later, and a dataset never holds one index twice.
            points_.define(datasetIndex, std::make_shared<Point>(coordinates.begin(), coordinates.end()));
        }
    }

    void readRemoved()
    {
        std::string_view line;
        if (!in_.readLine(line))
            endsInside("the Dataset section; expected \"Removed:\"");
        std::uint32_t datasetIndex = 0;
        std::size_t lineNo = 0;
        while (readIndexLine("Removed", "the dataset index of a removed point", datasetIndex, lineNo))
            removed_.push_back(Removal{datasetIndex, lineNo, PointPtr()});
    }

    std::unique_ptr<TreeNode> readTree()
    {
        std::string_view line;
        if (!in_.readLine(line))
            endsInside("the Removed section; expected \"Tree:\"");
        const std::size_t lineNo = in_.lineNumber();
        if (!in_.readLine(line))
            return nullptr;
        if (line.find('N') == std::string_view::npos) {
            if (!isBlank(line))
                refuse(lineNo, "expected a node record (\"N: \") or the end of the file, found '" +
                                   quoteForMessage(line) + "'");
            return nullptr;
        }

        std::unique_ptr<TreeNode> root = newNode();
        std::vector<Pending> stack;
        std::size_t childCount = readRecord(*root, 0);
        if (childCount != 0)
            stack.push_back(Pending{root.get(), childCount, childCount});
        while (!stack.empty()) {
            Pending& top = stack.back();
            if (top.remaining == 0) {
                stack.pop_back();
                continue;
            }
            --top.remaining;
            TreeNode* parent = top.node;
            const std::size_t siblings = top.childCount;
            // The empty line and the child's "N: " line; like the title lines, not compared.
            in_.readLine(line);
            in_.readLine(line);
            parent->children.push_back(newNode());
            TreeNode& child = *parent->children.back();
            childCount = readRecord(child, siblings);
            if (childCount != 0)
                stack.push_back(Pending{&child, childCount, childCount});
        }
        return root;
    }

    std::unique_ptr<TreeNode> newNode() const
    {
        // Degree 0, no range slots, no pivot, and the leaf room of every node the index makes.
        return std::make_unique<TreeNode>(0, header_.counts.maxNumPtsPerLeaf, PointPtr());
    }

    /**
     * Reads the eight lines after a node's "N: " line. siblings is the number of
     * children of the node's parent (0 for the root), which its ranges must cover.
     * \return the number of children the record declares.
     */
    std::size_t readRecord(TreeNode& node, std::size_t siblings)
    {
        const std::size_t recordLine = in_.lineNumber() - 1;
        std::size_t lineNo = 0;
        LineScanner degreeLine = nextField(lineNo, "its degree");
        if (!degreeLine.readUnsigned(node.degree))
            refuse(lineNo, "expected the node's degree (an unsigned 32-bit integer) after \": \", found " +
                               found(degreeLine.rest()));
        if (node.degree == 0 || node.degree > header_.counts.degree)
            refuse(lineNo, "a node's degree must be between 1 and the index's degree " +
                               std::to_string(header_.counts.degree) + ", got " + std::to_string(node.degree));
        node.minRadius = readRadius("minRadius");
        node.maxRadius = readRadius("maxRadius");

        readRange(node.minRange, "minRange");
        readRange(node.maxRange, "maxRange");
        if (siblings != 0 && (node.minRange.size() < siblings || node.maxRange.size() < siblings))
            refuse(recordLine, "a node with " + std::to_string(siblings) + " siblings (itself included) has " +
                                   std::to_string(std::min(node.minRange.size(), node.maxRange.size())) +
                                   " range entries; it needs one per sibling");

        LineScanner pivotLine = nextField(lineNo, "the dataset index of its pivot");
        std::uint32_t pivotIndex = 0;
        if (!pivotLine.readUnsigned(pivotIndex))
            refuse(lineNo, "expected the dataset index of the node's pivot after \": \", found " +
                               found(pivotLine.rest()));
        node.pivot = resolve(pivotIndex);

        LineScanner dataLine = nextField(lineNo, "the line of its leaf points");
        indices_.clear();
        std::uint32_t datasetIndex = 0;
        while (dataLine.readUnsigned(datasetIndex))
            indices_.push_back(datasetIndex);
        if (indices_.size() > node.data.capacity())
            node.data.reserve(indices_.size());
        for (std::uint32_t i : indices_)
            node.data.push_back(resolve(i));
        slots_ += 1 + node.data.size();

        LineScanner childLine = nextField(lineNo, "the line of its children");
        std::string_view word;
        std::size_t children = 0;
        while (childLine.readWord(word))
            ++children;
        if (children != 0 && !node.data.empty())
            refuse(recordLine, "a node with children must hold no leaf points, this one holds " +
                                   std::to_string(node.data.size()));
        return children;
    }

    /** The next line of a node record after its first word (the colon); lineNo is set to its number. */
    LineScanner nextField(std::size_t& lineNo, const char* expected)
    {
        lineNo = in_.lineNumber();
        std::string_view line;
        if (!in_.readLine(line))
            endsInside(std::string("a node record; expected ") + expected);
        LineScanner scanner(line);
        std::string_view colon;
        scanner.readWord(colon);
        return scanner;
    }

    double readRadius(const char* name)
    {
        std::size_t lineNo = 0;
        LineScanner line = nextField(lineNo, name);
        std::string_view token;
        if (!line.readWord(token))
            refuse(lineNo, std::string("expected a number (") + name + ") after \": \", found nothing");
        return number(token, lineNo, name);
    }

    void readRange(std::vector<double>& range, const char* name)
    {
        std::size_t lineNo = 0;
        LineScanner line = nextField(lineNo, name);
        std::string_view token;
        while (line.readWord(token))
            range.push_back(number(token, lineNo, name));
        longestRange_ = std::max(longestRange_, range.size());
    }

    static std::string found(std::string_view text)
    {
        return text.empty() ? std::string("nothing") : "'" + quoteForMessage(text) + "'";
    }

    /** A whole token as a double, or a refusal naming the line and what the token was meant to be. */
    static double number(std::string_view token, std::size_t lineNo, const char* what)
    {
        double value = 0.0;
        switch (parseDouble(token, value)) {
        case NumberToken::number:
            return value;
        case NumberToken::tooLarge:
            refuse(lineNo, "'" + quoteForMessage(token) + "' (" + what + ") is beyond the largest double");
        case NumberToken::notANumber:
            break;
        }
        refuse(lineNo, std::string("expected a number (") + what + "), found '" + quoteForMessage(token) + "'");
    }

    /**
     * Every node the index makes holds `degree` range entries in each of its two range
     * vectors, touched at once. A header may claim a degree far beyond what a file of its
     * size could hold: beyond kUnprovenDegree, a node of the file must show it, or the
     * next rebuild would try to fill gigabytes (and could be killed for it rather than fail).
     */
    void checkDegreeIsUsed() const
    {
        constexpr std::uint32_t kUnprovenDegree = 65536;
        if (header_.counts.degree > kUnprovenDegree && longestRange_ < header_.counts.degree)
            refuse(header_.line(&Counts::degree), "degree " + std::to_string(header_.counts.degree) + " exceeds " +
                                         std::to_string(kUnprovenDegree) + " and no node of the file has that many "
                                         "range entries (the most is " + std::to_string(longestRange_) + ")");
    }

    const PointPtr& resolve(std::uint32_t datasetIndex)
    {
        Entry* found = points_.find(datasetIndex);
        if (found == nullptr)
            throw std::out_of_range("_Map_base::at");
        ++found->slots;
        return found->point;
    }

    void countRemovedMarks()
    {
        for (Removal& removal : removed_) {
            Entry* found = points_.find(removal.datasetIndex);
            if (found == nullptr)
                throw std::out_of_range("_Map_base::at");
            Entry& entry = *found;
            if (entry.removedMarks == entry.slots)
                refuse(removal.line, "dataset index " + std::to_string(removal.datasetIndex) + " is listed as removed " +
                                         (entry.slots == 0 ? std::string("but is not stored in the tree")
                                                           : "more often than the tree stores it"));
            ++entry.removedMarks;
            removal.point = entry.point;
        }
    }

    TextReader in_;
    Header header_;
    PointTable points_;
    std::vector<Removal> removed_;
    std::vector<std::uint32_t> indices_;
    std::uint64_t slots_ = 0;
    std::size_t longestRange_ = 0;
};

void IndexFile::load(Index& index, const std::string& filename)
{
    checkFileName(filename);
    Loader(filename).run(index);
}

}  // namespace zelk
