#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <vector>

#include "metrics/Poll.hpp"
#include "metrics/LevenshteinLanes.hpp"

/**
 * Levenshtein distance (unit-cost insertions, deletions and substitutions) between two strings of
 * code points, by the bit-parallel algorithm: the column of the dynamic-programming table is kept
 * as its vertical differences, one bit per pattern character in 64-bit words, and one text
 * character advances every word in a few machine operations. A pattern of up to 64 characters is
 * one word; a longer one is cut into blocks of 64, each passing its horizontal difference to the
 * next. Time is ceil(m / 64) * n word steps, memory a table of bit masks per distinct character.
 *
 * A character type is any unsigned integer type holding code points (char32_t, or the 1, 2 and
 * 4 byte units of a compact string); the two strings may use different ones.
 */
namespace zelk::metrics {

namespace detail {

/** Code points below this look their masks up directly; the others in a small hash table. */
constexpr std::size_t kDirect = 256;

inline std::size_t hashSlot(char32_t c, std::size_t mask)
{
    return (static_cast<std::size_t>(c) * 0x9E3779B97F4A7C15ull >> 32) & mask;
}

/**
 * The masks of a pattern of at most 64 characters, kept per thread and cleared after each use,
 * so that a distance between two short strings allocates nothing. Zero is never a key of the hash
 * table (those code points are all direct), so a zeroed table is an empty one.
 */
struct WordMasks {
    static constexpr std::size_t kSlots = 128;  // at least twice the distinct characters of 64
    std::uint64_t direct[kDirect];
    char32_t keys[kSlots];
    std::uint64_t other[kSlots];

    template <class CharT>
    void assign(const CharT* s, std::size_t m)
    {
        for (std::size_t i = 0; i < m; ++i) {
            const char32_t c = static_cast<char32_t>(s[i]);
            if (c < kDirect) {
                direct[c] |= std::uint64_t{1} << i;
                continue;
            }
            const std::size_t slot = find(c);
            keys[slot] = c;
            other[slot] |= std::uint64_t{1} << i;
        }
    }

    /** Empties what assign(s, m) filled: the slots are all found first, since emptying one may cut
     *  the probe chain that leads to another. */
    template <class CharT>
    void clear(const CharT* s, std::size_t m)
    {
        unsigned char slots[64];
        std::size_t count = 0;
        for (std::size_t i = 0; i < m; ++i) {
            const char32_t c = static_cast<char32_t>(s[i]);
            if (c < kDirect)
                direct[c] = 0;
            else
                slots[count++] = static_cast<unsigned char>(find(c));
        }
        for (std::size_t k = 0; k < count; ++k) {
            keys[slots[k]] = 0;
            other[slots[k]] = 0;
        }
    }

    /** The slot of c, or the empty slot where it would go. */
    std::size_t find(char32_t c) const
    {
        std::size_t slot = hashSlot(c, kSlots - 1);
        while (keys[slot] != 0 && keys[slot] != c)
            slot = (slot + 1) & (kSlots - 1);
        return slot;
    }

    std::uint64_t word(char32_t c) const
    {
        return c < kDirect ? direct[c] : other[find(c)];
    }
};

inline WordMasks& threadWordMasks()
{
    static thread_local WordMasks masks;  // zero-initialised: an empty table
    return masks;
}

/** The masks of a pattern of any length, one word per block of 64 characters; owns its memory. */
class BlockMasks {
public:
    template <class CharT>
    BlockMasks(const CharT* s, std::size_t m) : words_((m + 63) / 64), direct_(kDirect * words_, 0)
    {
        std::size_t distinct = 0;
        for (std::size_t i = 0; i < m; ++i)
            distinct += static_cast<char32_t>(s[i]) >= kDirect;
        std::size_t slots = 1;
        while (slots < 2 * distinct)
            slots *= 2;
        keys_.assign(slots, 0);
        other_.assign(slots * words_, 0);
        for (std::size_t i = 0; i < m; ++i) {
            const char32_t c = static_cast<char32_t>(s[i]);
            std::uint64_t* masks = c < kDirect ? &direct_[c * words_] : &other_[insert(c) * words_];
            masks[i / 64] |= std::uint64_t{1} << (i % 64);
        }
    }

    std::size_t words() const { return words_; }

    /** The words of c, or null where c is not in the pattern. */
    const std::uint64_t* find(char32_t c) const
    {
        if (c < kDirect)
            return &direct_[c * words_];
        const std::size_t slot = findSlot(c);
        return keys_[slot] == c ? &other_[slot * words_] : nullptr;
    }

private:
    std::size_t findSlot(char32_t c) const
    {
        std::size_t slot = hashSlot(c, keys_.size() - 1);
        while (keys_[slot] != 0 && keys_[slot] != c)
            slot = (slot + 1) & (keys_.size() - 1);
        return slot;
    }

    std::size_t insert(char32_t c)
    {
        const std::size_t slot = findSlot(c);
        keys_[slot] = c;
        return slot;
    }

    std::size_t words_;
    std::vector<std::uint64_t> direct_;
    std::vector<char32_t> keys_;
    std::vector<std::uint64_t> other_;
};

/**
 * The masks of a pattern of at most 64 characters below kDirect, in a table on the stack that is
 * never cleared: only the entries of the pattern's and the text's own characters are written,
 * and only those are read. Filling it costs one store per character of the two strings.
 */
class LatinMasks {
public:
    /** Whether every character of both strings is below kDirect; if so, the masks are filled. */
    template <class CharA, class CharB>
    bool assign(const CharA* s, std::size_t m, const CharB* t, std::size_t n)
    {
        for (std::size_t j = 0; j < n; ++j) {
            if (static_cast<char32_t>(t[j]) >= kDirect)
                return false;
            direct_[t[j]] = 0;
        }
        for (std::size_t i = 0; i < m; ++i) {
            if (static_cast<char32_t>(s[i]) >= kDirect)
                return false;
            direct_[s[i]] = 0;
        }
        for (std::size_t i = 0; i < m; ++i)
            direct_[s[i]] |= std::uint64_t{1} << i;
        return true;
    }

    std::uint64_t word(char32_t c) const { return direct_[c]; }

private:
    std::uint64_t direct_[kDirect];
};

/** No bound: the distance, however large. */
constexpr std::size_t kUnbounded = static_cast<std::size_t>(-1);

/**
 * Whether a distance is known to exceed bound after j of n text characters, with `score` the last
 * row's value there: each further character lowers it by one at most.
 */
inline bool beyond(std::size_t score, std::size_t j, std::size_t n, std::size_t bound)
{
    const std::size_t remaining = n - j;
    return score > remaining && score - remaining > bound;
}

/**
 * The distance of a pattern of 1..64 characters (masks given) to text t of n characters, or
 * bound + 1 as soon as it is known to exceed bound.
 */
template <class Masks, class CharT>
inline std::size_t oneWordDistance(const Masks& masks, std::size_t m, const CharT* t, std::size_t n,
                                   std::size_t bound = kUnbounded)
{
    std::uint64_t vp = ~std::uint64_t{0};
    std::uint64_t vn = 0;
    const std::uint64_t last = std::uint64_t{1} << (m - 1);
    std::size_t score = m;
    for (std::size_t j = 0; j < n; ++j) {
        const std::uint64_t eq = masks.word(static_cast<char32_t>(t[j]));
        const std::uint64_t xv = eq | vn;
        const std::uint64_t xh = (((eq & vp) + vp) ^ vp) | eq;
        std::uint64_t hp = vn | ~(xh | vp);
        std::uint64_t hn = vp & xh;
        score += (hp & last) != 0;
        score -= (hn & last) != 0;
        // The first row of the table is 0, 1, 2, ...: a +1 enters at the top of every column.
        hp = (hp << 1) | 1;
        hn <<= 1;
        vp = hn | ~(xv | hp);
        vn = hp & xv;
        if (beyond(score, j + 1, n, bound))
            return bound + 1;
    }
    return score;
}

// About a tenth of a millisecond of blocks: long strings take seconds, and an interrupt must not wait.
constexpr std::size_t kBlocksPerPoll = 1 << 16;

/** The same for a pattern of m > 0 characters in blocks; it polls (Poll.hpp) as it goes. */
template <class CharT>
inline std::size_t blockDistance(const BlockMasks& masks, std::size_t m, const CharT* t, std::size_t n,
                                 std::size_t bound = kUnbounded)
{
    const std::size_t words = masks.words();
    std::vector<std::uint64_t> vp(words, ~std::uint64_t{0});
    std::vector<std::uint64_t> vn(words, 0);
    const std::uint64_t last = std::uint64_t{1} << ((m - 1) % 64);
    std::size_t score = m;
    std::size_t steps = 0;  // blocks since the last poll
    for (std::size_t j = 0; j < n; ++j) {
        if ((steps += words) >= kBlocksPerPoll) {
            steps = 0;
            poll();
        }
        const std::uint64_t* eqs = masks.find(static_cast<char32_t>(t[j]));
        int carry = 1;  // the horizontal difference entering the block from above: -1, 0 or +1
        for (std::size_t w = 0; w < words; ++w) {
            std::uint64_t eq = eqs ? eqs[w] : 0;
            const std::uint64_t pv = vp[w];
            const std::uint64_t mv = vn[w];
            const std::uint64_t xv = eq | mv;
            if (carry < 0)
                eq |= 1;  // a falling difference above acts as a match in the first row
            const std::uint64_t xh = (((eq & pv) + pv) ^ pv) | eq;
            std::uint64_t hp = mv | ~(xh | pv);
            std::uint64_t hn = pv & xh;
            const std::uint64_t top = w + 1 == words ? last : std::uint64_t{1} << 63;
            const int out = (hp & top) != 0 ? 1 : (hn & top) != 0 ? -1 : 0;
            hp <<= 1;
            hn <<= 1;
            if (carry < 0)
                hn |= 1;
            else if (carry > 0)
                hp |= 1;
            vp[w] = hn | ~(xv | hp);
            vn[w] = hp & xv;
            carry = out;
        }
        if (carry > 0)
            ++score;
        else if (carry < 0)
            --score;
        if (beyond(score, j + 1, n, bound))
            return bound + 1;
    }
    return score;
}

}  // namespace detail

/**
 * A pattern prepared once and compared with many texts: what a query or a batch needs. It owns its
 * masks; comparing allocates nothing for patterns of up to 64 characters.
 */
class LevenshteinPattern {
public:
    template <class CharT>
    LevenshteinPattern(const CharT* s, std::size_t m) : m_(m), masks_(s, m)
    {
    }

    std::size_t size() const { return m_; }

    /** The distance to t (n characters) if it is at most bound, else bound + 1, found early. */
    template <class CharT>
    std::size_t distance(const CharT* t, std::size_t n, std::size_t bound = detail::kUnbounded) const
    {
        if ((m_ > n ? m_ - n : n - m_) > bound)
            return bound + 1;
        if (m_ == 0)
            return n;
        if (n == 0)
            return m_;
        if (m_ <= 64)
            return detail::oneWordDistance(OneWord{masks_}, m_, t, n, bound);
        return detail::blockDistance(masks_, m_, t, n, bound);
    }

    /**
     * The distances to `count` texts, text(i) giving the pointer and length of the i-th, into out.
     * A pattern of one word runs the texts in blocks, one text per lane of a vector register
     * (LevenshteinLanes.hpp); texts too long for a lane's counter run one at a time.
     */
    template <class Texts>
    void distances(std::size_t count, Texts text, double* out) const
    {
        distances(count, text, detail::kUnbounded, out);
    }

    /** The same with a bound: each text's distance if at most bound, else bound + 1. */
    template <class Texts>
    void distances(std::size_t count, Texts text, std::size_t bound, double* out) const
    {
        if (m_ == 0 || m_ > 64) {
            for (std::size_t i = 0; i < count; ++i) {
                const auto [t, n] = text(i);
                out[i] = static_cast<double>(distance(t, n, bound));
            }
            return;
        }
        if (m_ <= 8)
            laneDistances<std::uint8_t>(count, text, bound, out);
        else if (m_ <= 16)
            laneDistances<std::uint16_t>(count, text, bound, out);
        else if (m_ <= 32)
            laneDistances<std::uint32_t>(count, text, bound, out);
        else
            laneDistances<std::uint64_t>(count, text, bound, out);
    }

private:
    /** The longest text a lane takes: an 8-bit lane counts to 255, and the block's buffer stays small. */
    static constexpr std::size_t kLaneSteps = 255;

    /** A block's masks, step by step, per thread: set once, so that a leaf's scan starts at once. */
    template <class Lane>
    struct LaneBuffer {
        static constexpr std::size_t kWidth = lanes::kMaxBytes / sizeof(Lane);
        alignas(64) Lane masks[kLaneSteps * kWidth] = {};
        const Lane* rows[kLaneSteps];

        LaneBuffer()
        {
            for (std::size_t j = 0; j < kLaneSteps; ++j)
                rows[j] = masks + j * kWidth;
        }

        static LaneBuffer& ofThread()
        {
            static thread_local LaneBuffer buffer;
            return buffer;
        }
    };

    template <class Lane, class Texts>
    void laneDistances(std::size_t count, Texts text, std::size_t bound, double* out) const
    {
        using Pointer = decltype(text(std::size_t{0}).first);
        constexpr std::size_t width = lanes::kMaxBytes / sizeof(Lane);
        const OneWord masks{masks_};
        const lanes::Level level = lanes::chosenLevel();
        LaneBuffer<Lane>& scratch = LaneBuffer<Lane>::ofThread();
        Lane* const buffer = scratch.masks;
        const Lane* const* rows = scratch.rows;
        alignas(64) Lane last[width], lengths[width], start[width], scores[width];
        for (std::size_t k = 0; k < width; ++k) {
            last[k] = static_cast<Lane>(std::uint64_t{1} << (m_ - 1));
            start[k] = static_cast<Lane>(m_);
        }
        std::size_t slots[width];
        Pointer texts[width];
        std::size_t used = 0;
        auto flush = [&] {
            std::size_t steps = 0;
            for (std::size_t k = 0; k < used; ++k)
                steps = lengths[k] > steps ? lengths[k] : steps;
            // Lanes past `used` keep an earlier block's masks: their results are not read.
            for (std::size_t k = 0; k < used; ++k)
                fillLane<width>(buffer + k, texts[k], lengths[k], steps, masks);
            for (std::size_t k = used; k < width; ++k)
                lengths[k] = 0;
            const lanes::Block<Lane> block{rows, steps, last, lengths, start, scores};
            lanes::run(block, (used + lanes::lanesAt<Lane>(level) - 1) / lanes::lanesAt<Lane>(level) *
                                  lanes::lanesAt<Lane>(level),
                       level);
            for (std::size_t k = 0; k < used; ++k) {
                const std::size_t d = scores[k];
                out[slots[k]] = static_cast<double>(d > bound ? bound + 1 : d);
            }
            used = 0;
        };
        for (std::size_t i = 0; i < count; ++i) {
            const auto [t, n] = text(i);
            if ((m_ > n ? m_ - n : n - m_) > bound) {
                out[i] = static_cast<double>(bound + 1);
                continue;
            }
            if (n == 0 || n > kLaneSteps) {
                out[i] = static_cast<double>(distance(t, n, bound));
                continue;
            }
            slots[used] = i;
            texts[used] = t;
            lengths[used] = static_cast<Lane>(n);
            if (++used == width)
                flush();
        }
        if (used > 0)
            flush();
    }

    /**
     * Lane k's column of a block's buffer: its text's masks, then zeros to the block's last step.
     * Every lane runs the block's steps, whatever its own length, so that the loop's end is
     * predicted: words of varying length would otherwise cost a mispredicted branch each.
     */
    template <std::size_t Width, class Lane, class CharT, class Masks>
    static void fillLane(Lane* __restrict column, const CharT* __restrict t, std::size_t n, std::size_t steps,
                         const Masks& masks)
    {
        if (n == 0) {
            for (std::size_t j = 0; j < steps; ++j)
                column[j * Width] = 0;
            return;
        }
        const std::uint64_t* __restrict direct = masks.direct;
        for (std::size_t j = 0; j < steps; ++j) {
            const char32_t c = static_cast<char32_t>(t[j < n ? j : n - 1]);
            const std::uint64_t word = c < detail::kDirect ? direct[c] : masks.word(c);
            column[j * Width] = j < n ? static_cast<Lane>(word) : Lane{0};
        }
    }

    /** The masks of a one-word pattern, with the direct table's address at hand. */
    struct OneWord {
        explicit OneWord(const detail::BlockMasks& m) : masks(m), direct(m.find(0)) {}
        std::uint64_t word(char32_t c) const
        {
            if (c < detail::kDirect)
                return direct[c];
            const std::uint64_t* w = masks.find(c);
            return w ? *w : 0;
        }
        const detail::BlockMasks& masks;
        const std::uint64_t* direct;
    };

    std::size_t m_;
    detail::BlockMasks masks_;
};

/**
 * The Levenshtein distance between a (m characters) and b (n characters) if it is at most bound,
 * else bound + 1, given as soon as that is known (a search with a current worst answer needs no
 * more). Strips the common prefix and suffix, then runs the shorter string as the pattern;
 * allocates nothing when it has at most 64 characters. Strings of characters below 256 use a
 * table on the stack, others one per thread.
 */
template <class CharA, class CharB>
inline std::size_t levenshtein(const CharA* a, std::size_t m, const CharB* b, std::size_t n,
                               std::size_t bound = detail::kUnbounded)
{
    if ((m > n ? m - n : n - m) > bound)
        return bound + 1;
    while (m > 0 && n > 0 && static_cast<char32_t>(*a) == static_cast<char32_t>(*b)) {
        ++a;
        ++b;
        --m;
        --n;
    }
    while (m > 0 && n > 0 && static_cast<char32_t>(a[m - 1]) == static_cast<char32_t>(b[n - 1])) {
        --m;
        --n;
    }
    if (m > n)
        return levenshtein(b, n, a, m, bound);
    if (m == 0)
        return n;
    // One edit leaves at most one character on each side once the common prefix and suffix are
    // gone, and then m = 1, the two first characters differing.
    if (bound <= 1)
        return n == 1 ? 1 : bound + 1;
    if (m <= 64) {
        detail::LatinMasks latin;
        if (latin.assign(a, m, b, n))
            return detail::oneWordDistance(latin, m, b, n, bound);
        detail::WordMasks& masks = detail::threadWordMasks();
        masks.assign(a, m);
        const std::size_t d = detail::oneWordDistance(masks, m, b, n, bound);
        masks.clear(a, m);
        return d;
    }
    return detail::blockDistance(detail::BlockMasks(a, m), m, b, n, bound);
}

}  // namespace zelk::metrics
