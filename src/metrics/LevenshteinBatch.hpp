#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <utility>
#include <vector>

#include "metrics/Levenshtein.hpp"
#include "metrics/LevenshteinLanes.hpp"

/**
 * Many queries against many texts: the queries of up to 64 characters are packed into the lanes
 * of a vector register, one query per lane, and each text advances all of them at once. A text's
 * character selects one row of masks for the whole block of queries, so the work per pair is a
 * fraction of one step per character. Longer queries run one at a time as prepared patterns.
 */
namespace zelk::metrics {

namespace detail {

/**
 * The masks of a block of queries, one Lane per query and character: a row of `width` Lanes per
 * code point below kDirect, and rows for the block's other characters found through a small hash
 * table. A character no query holds has the zero row.
 */
template <class Lane>
class LaneTable {
public:
    static constexpr std::size_t kWidth = lanes::kMaxBytes / sizeof(Lane);

    LaneTable() : direct_(kDirect * kWidth), zero_(kWidth, 0) {}

    /** Fills the table from queries[k] (pointer, length), k < count <= kWidth. */
    template <class Pointer>
    void assign(const std::pair<Pointer, std::size_t>* queries, std::size_t count)
    {
        std::fill(direct_.begin(), direct_.end(), Lane{0});
        keys_.clear();
        other_.clear();
        std::size_t distinct = 0;
        for (std::size_t k = 0; k < count; ++k)
            for (std::size_t i = 0; i < queries[k].second; ++i)
                distinct += static_cast<char32_t>(queries[k].first[i]) >= kDirect;
        std::size_t slots = 1;
        while (slots < 2 * distinct)
            slots *= 2;
        keys_.assign(distinct > 0 ? slots : 0, 0);
        rowOf_.assign(keys_.size(), 0);
        for (std::size_t k = 0; k < count; ++k)
            for (std::size_t i = 0; i < queries[k].second; ++i) {
                const char32_t c = static_cast<char32_t>(queries[k].first[i]);
                Lane* row = c < kDirect ? &direct_[c * kWidth] : otherRow(c);
                row[k] |= static_cast<Lane>(Lane{1} << i);
            }
    }

    const Lane* row(char32_t c) const
    {
        if (c < kDirect)
            return &direct_[c * kWidth];
        if (keys_.empty())
            return zero_.data();
        const std::size_t slot = find(c);
        return keys_[slot] == c ? &other_[rowOf_[slot] * kWidth] : zero_.data();
    }

private:
    std::size_t find(char32_t c) const
    {
        std::size_t slot = hashSlot(c, keys_.size() - 1);
        while (keys_[slot] != 0 && keys_[slot] != c)
            slot = (slot + 1) & (keys_.size() - 1);
        return slot;
    }

    Lane* otherRow(char32_t c)
    {
        const std::size_t slot = find(c);
        if (keys_[slot] != c) {
            keys_[slot] = c;
            rowOf_[slot] = other_.size() / kWidth;
            other_.resize(other_.size() + kWidth, 0);
        }
        return &other_[rowOf_[slot] * kWidth];
    }

    std::vector<Lane> direct_;
    std::vector<Lane> zero_;
    std::vector<char32_t> keys_;
    std::vector<std::size_t> rowOf_;
    std::vector<Lane> other_;
};

/** One block of queries, all of at most 8 * sizeof(Lane) characters, against every text. */
template <class Lane, class Pointer, class Texts>
void queryBlock(const std::pair<Pointer, std::size_t>* queries, const std::size_t* rowsOut, std::size_t count,
                std::size_t queryCount, std::size_t textCount, Texts text, double* out, bool byText)
{
    // Query i's distance to text t: row i of the table, or with byText row t of its transpose.
    auto cell = [&](std::size_t i, std::size_t t) -> double& {
        return byText ? out[t * queryCount + i] : out[i * textCount + t];
    };
    constexpr std::size_t width = LaneTable<Lane>::kWidth;
    // An 8-bit lane counts to 255: a longer text runs query by query.
    constexpr std::size_t steps = 255;
    LaneTable<Lane> table;
    table.assign(queries, count);
    const lanes::Level level = lanes::chosenLevel();
    const std::size_t per = lanes::lanesAt<Lane>(level);
    const std::size_t used = (count + per - 1) / per * per;
    alignas(64) Lane last[width], start[width], scores[width];
    for (std::size_t k = 0; k < width; ++k) {
        const std::size_t m = k < count ? queries[k].second : 1;
        last[k] = static_cast<Lane>(Lane{1} << (m - 1));
        start[k] = static_cast<Lane>(m);
    }
    std::vector<const Lane*> rows(steps);
    for (std::size_t t = 0; t < textCount; ++t) {
        const auto [chars, n] = text(t);
        if (n == 0 || n > steps) {
            for (std::size_t k = 0; k < count; ++k)
                cell(rowsOut[k], t) = static_cast<double>(levenshtein(queries[k].first, queries[k].second, chars, n));
            continue;
        }
        for (std::size_t j = 0; j < n; ++j)
            rows[j] = table.row(static_cast<char32_t>(chars[j]));
        lanes::run(lanes::Block<Lane>{rows.data(), n, last, nullptr, start, scores}, used, level);
        for (std::size_t k = 0; k < count; ++k)
            cell(rowsOut[k], t) = static_cast<double>(scores[k]);
    }
}

}  // namespace detail

/**
 * The distances from each of `queryCount` queries to each of `textCount` texts, into out (row i
 * for query i; with byText, row j for text j). query(i) and text(j) give pointer and length; every
 * answer is levenshtein's.
 */
template <class Queries, class Texts>
void levenshteinPairwise(std::size_t queryCount, Queries query, std::size_t textCount, Texts text, double* out,
                         bool byText = false)
{
    auto run = [&](std::size_t i, const LevenshteinPattern& pattern) {
        if (!byText) {
            pattern.distances(textCount, text, out + i * textCount);
            return;
        }
        std::vector<double> row(textCount);
        pattern.distances(textCount, text, row.data());
        for (std::size_t t = 0; t < textCount; ++t)
            out[t * queryCount + i] = row[t];
    };
    using Pointer = decltype(query(std::size_t{0}).first);
    // Queries in order of length, so that each block takes the narrowest lanes its longest needs.
    std::vector<std::size_t> order(queryCount);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return query(a).second < query(b).second; });
    std::size_t i = 0;
    for (; i < queryCount && query(order[i]).second == 0; ++i) {
        run(order[i], LevenshteinPattern(query(order[i]).first, 0));
    }
    std::vector<std::pair<Pointer, std::size_t>> block;
    std::vector<std::size_t> rowsOut;
    while (i < queryCount && query(order[i]).second <= 64) {
        const std::size_t m = query(order[i]).second;
        const std::size_t bits = m <= 8 ? 8 : m <= 16 ? 16 : m <= 32 ? 32 : 64;
        const std::size_t width = lanes::kMaxBytes * 8 / bits;
        block.clear();
        rowsOut.clear();
        for (; i < queryCount && block.size() < width && query(order[i]).second <= bits; ++i) {
            block.push_back(query(order[i]));
            rowsOut.push_back(order[i]);
        }
        switch (bits) {
        case 8: detail::queryBlock<std::uint8_t>(block.data(), rowsOut.data(), block.size(), queryCount, textCount, text, out,
                                                 byText); break;
        case 16: detail::queryBlock<std::uint16_t>(block.data(), rowsOut.data(), block.size(), queryCount, textCount, text, out,
                                                 byText); break;
        case 32: detail::queryBlock<std::uint32_t>(block.data(), rowsOut.data(), block.size(), queryCount, textCount, text, out,
                                                 byText); break;
        default: detail::queryBlock<std::uint64_t>(block.data(), rowsOut.data(), block.size(), queryCount, textCount, text, out,
                                                 byText); break;
        }
    }
    for (; i < queryCount; ++i) {
        const auto [q, m] = query(order[i]);
        run(order[i], LevenshteinPattern(q, m));
    }
}

}  // namespace zelk::metrics
