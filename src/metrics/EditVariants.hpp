#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "metrics/Levenshtein.hpp"

/**
 * The edit distances beside Levenshtein's that are metrics too: indel (insertions and deletions
 * only), the unrestricted Damerau-Levenshtein distance (a transposition of two adjacent characters
 * is one edit, and the transposed characters may be edited again), and Levenshtein's with a weight
 * for insertions and deletions and one for substitutions. Strings are code points of any unsigned
 * type, as in Levenshtein.hpp.
 *
 * The optimal-string-alignment distance, which forbids editing a transposed pair again, is not
 * among them: it breaks the triangle inequality ("ca" to "ac" is 1, "ac" to "abc" is 1, "ca" to
 * "abc" is 3), so a tree under it would miss answers.
 */
namespace zelk::metrics {

/**
 * The number of insertions and deletions that turn a (m characters) into b (n): m + n minus twice
 * their longest common subsequence, which the bit-parallel rows find a word of 64 characters of
 * the shorter string at a time.
 */
template <class CharA, class CharB>
inline std::size_t indel(const CharA* a, std::size_t m, const CharB* b, std::size_t n)
{
    if (m > n)
        return indel(b, n, a, m);
    if (m == 0)
        return n;
    const detail::BlockMasks masks(a, m);
    const std::size_t words = masks.words();
    // A zero bit of s marks a pattern position matched in the longest common subsequence so far.
    std::vector<std::uint64_t> s(words, ~std::uint64_t{0});
    for (std::size_t j = 0; j < n; ++j) {
        const std::uint64_t* eq = masks.find(static_cast<char32_t>(b[j]));
        if (eq == nullptr)
            continue;
        std::uint64_t carry = 0;
        for (std::size_t w = 0; w < words; ++w) {
            const std::uint64_t u = s[w] & eq[w];
            const std::uint64_t sum = s[w] + u;
            const std::uint64_t next = sum + carry;
            carry = (sum < s[w]) | (next < sum);
            s[w] = next | (s[w] - u);
        }
    }
    std::size_t common = 0;
    for (std::size_t w = 0; w < words; ++w) {
        const std::size_t bits = w + 1 < words ? 64 : m - 64 * w;
        const std::uint64_t used = bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
        common += static_cast<std::size_t>(__builtin_popcountll(~s[w] & used));
    }
    return m + n - 2 * common;
}

/**
 * The unrestricted Damerau-Levenshtein distance: the fewest insertions, deletions, substitutions
 * and transpositions of adjacent characters, by the table that remembers, for each character, the
 * last row where it was seen. Time m * n, memory (m + 2) * (n + 2) counts.
 */
template <class CharA, class CharB>
inline std::size_t damerauLevenshtein(const CharA* a, std::size_t m, const CharB* b, std::size_t n)
{
    if (m == 0 || n == 0)
        return m + n;
    const std::size_t far = m + n;
    const std::size_t width = n + 2;
    std::vector<std::size_t> table((m + 2) * width);
    auto at = [&](std::size_t i, std::size_t j) -> std::size_t& { return table[i * width + j]; };
    at(0, 0) = far;
    for (std::size_t i = 0; i <= m; ++i) {
        at(i + 1, 0) = far;
        at(i + 1, 1) = i;
    }
    for (std::size_t j = 0; j <= n; ++j) {
        at(0, j + 1) = far;
        at(1, j + 1) = j;
    }
    std::unordered_map<char32_t, std::size_t> lastRow;  // of each character of a, 1-based; 0: not seen
    for (std::size_t i = 1; i <= m; ++i) {
        std::size_t lastMatch = 0;  // the last column of this row where a[i] matched, 1-based
        const char32_t x = static_cast<char32_t>(a[i - 1]);
        for (std::size_t j = 1; j <= n; ++j) {
            const char32_t y = static_cast<char32_t>(b[j - 1]);
            const auto seen = lastRow.find(y);
            const std::size_t i1 = seen == lastRow.end() ? 0 : seen->second;
            const std::size_t j1 = lastMatch;
            std::size_t cost = 1;
            if (x == y) {
                cost = 0;
                lastMatch = j;
            }
            at(i + 1, j + 1) = std::min({at(i, j) + cost, at(i + 1, j) + 1, at(i, j + 1) + 1,
                                         at(i1, j1) + (i - i1 - 1) + 1 + (j - j1 - 1)});
        }
        lastRow[x] = i;
    }
    return at(m + 1, n + 1);
}

/**
 * Levenshtein's distance with insertions and deletions of weight `indel` and substitutions of
 * weight `substitution`, by the plain table in doubles, one row at a time: every cell is the least
 * of three sums of one addition each, so the value is the same whichever string comes first.
 * \note A metric for any positive finite weights, since insertion and deletion weigh the same.
 */
template <class CharA, class CharB>
inline double weightedLevenshtein(const CharA* a, std::size_t m, const CharB* b, std::size_t n, double indel,
                                  double substitution)
{
    std::vector<double> row(n + 1);
    row[0] = 0.0;
    for (std::size_t j = 1; j <= n; ++j)
        row[j] = row[j - 1] + indel;
    for (std::size_t i = 1; i <= m; ++i) {
        double diagonal = row[0];
        row[0] = row[0] + indel;
        const char32_t x = static_cast<char32_t>(a[i - 1]);
        for (std::size_t j = 1; j <= n; ++j) {
            const double above = row[j];
            const double replaced = x == static_cast<char32_t>(b[j - 1]) ? diagonal : diagonal + substitution;
            row[j] = std::min(std::min(above + indel, row[j - 1] + indel), replaced);
            diagonal = above;
        }
    }
    return row[n];
}

}  // namespace zelk::metrics
