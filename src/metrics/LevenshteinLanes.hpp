#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

/**
 * The bit-parallel edit distance run on several strings at once, one per lane of a vector
 * register: a lane as wide as the pattern needs (8, 16, 32 or 64 bits for patterns of up to 8,
 * 16, 32 or 64 characters), so that a 256-bit register advances 32 short words by one character
 * in the few operations one word costs. The caller lays out the match masks of each step, one
 * per lane; the lanes may be different texts against one pattern, or different patterns against
 * one text. Each lane's result is exactly the one-word kernel's.
 *
 * The vector width is chosen at run time by the processor: AVX-512 (BW), AVX2, else SSE2, which
 * every x86-64 has. Other machines run the 16-byte form the compiler makes of the same code.
 */
namespace zelk::metrics::lanes {

/** The widest vector any level uses, in bytes: the caller's buffers hold this many per step. */
constexpr std::size_t kMaxBytes = 64;

/**
 * One block of lanes of type Lane. Step j's masks are `rows[j]`, one Lane per lane (a match of
 * the text's j-th character with pattern position i sets bit i); lane k's text has `lengths[k]`
 * characters (steps past it leave its score alone), its pattern's last position is `last[k]`
 * (a single bit) and its score starts at `start[k]`, the pattern's length. Scores are written
 * to `out`. Lanes that carry nothing may hold anything; their results are ignored. Without
 * `lengths` (null), every lane's text has `steps` characters: one text against many patterns.
 */
template <class Lane>
struct Block {
    const Lane* const* rows;
    std::size_t steps;
    const Lane* last;
    const Lane* lengths;
    const Lane* start;
    Lane* out;
};

namespace detail {

template <class Lane, std::size_t Bytes>
struct Vec {
    typedef Lane type __attribute__((vector_size(Bytes), aligned(1), may_alias));
};

/**
 * The kernel itself, inlined into one function per level so that the generic vector operations
 * become that level's instructions. Score updates are masked by whether a lane's text still has
 * characters; the state past its end no longer matters.
 */
template <class Lane, std::size_t Bytes, bool Masked>
[[gnu::always_inline]] inline void runLanes(const Block<Lane>& block, std::size_t lanes)
{
    using V = typename Vec<Lane, Bytes>::type;
    constexpr std::size_t width = Bytes / sizeof(Lane);
    for (std::size_t first = 0; first < lanes; first += width) {
        const V last = *reinterpret_cast<const V*>(block.last + first);
        const V lengths = Masked ? *reinterpret_cast<const V*>(block.lengths + first) : V{};
        V score = *reinterpret_cast<const V*>(block.start + first);
        V vp = ~V{};
        V vn = V{};
        [[maybe_unused]] V position = V{};  // the step, in every lane
        const V one = V{} + 1;
        for (std::size_t j = 0; j < block.steps; ++j) {
            const V eq = *reinterpret_cast<const V*>(block.rows[j] + first);
            const V xv = eq | vn;
            const V xh = (((eq & vp) + vp) ^ vp) | eq;
            V hp = vn | ~(xh | vp);
            V hn = vp & xh;
            V up = reinterpret_cast<V>((hp & last) != 0) & one;
            V down = reinterpret_cast<V>((hn & last) != 0) & one;
            if constexpr (Masked) {
                const V active = reinterpret_cast<V>(position < lengths);
                up &= active;
                down &= active;
                position += one;
            }
            score += up - down;
            // The first row of the table is 0, 1, 2, ...: a +1 enters at the top of every column.
            hp = (hp + hp) | one;
            hn = hn + hn;
            vp = hn | ~(xv | hp);
            vn = hp & xv;
        }
        *reinterpret_cast<V*>(block.out + first) = score;
    }
}

template <class Lane, std::size_t Bytes>
[[gnu::always_inline]] inline void run(const Block<Lane>& block, std::size_t lanes)
{
    if (block.lengths != nullptr)
        runLanes<Lane, Bytes, true>(block, lanes);
    else
        runLanes<Lane, Bytes, false>(block, lanes);
}

#if defined(__x86_64__) && defined(__GNUC__)
#define ZELK_LANES_X86 1
template <class Lane>
__attribute__((target("avx512bw"), noinline)) inline void runAvx512(const Block<Lane>& block, std::size_t lanes)
{
    run<Lane, 64>(block, lanes);
}

template <class Lane>
__attribute__((target("avx2"), noinline)) inline void runAvx2(const Block<Lane>& block, std::size_t lanes)
{
    run<Lane, 32>(block, lanes);
}
#endif

template <class Lane>
[[gnu::noinline]] inline void runSse2(const Block<Lane>& block, std::size_t lanes)
{
    run<Lane, 16>(block, lanes);
}

}  // namespace detail

/** The vector levels, widest last. */
enum class Level { Sse2 = 16, Avx2 = 32, Avx512 = 64 };

/** The widest level this processor runs. */
inline Level bestLevel()
{
#ifdef ZELK_LANES_X86
    static const Level best = __builtin_cpu_supports("avx512bw")   ? Level::Avx512
                              : __builtin_cpu_supports("avx2") ? Level::Avx2
                                                                : Level::Sse2;
    return best;
#else
    return Level::Sse2;
#endif
}

/** The level the kernels run at: the best, unless a test narrows it to compare every level the machine has. */
inline std::atomic<Level>& chosenLevel()
{
    static std::atomic<Level> level{bestLevel()};
    return level;
}

/** Lanes per block at a level: a block's buffers hold a multiple of this many Lanes per step. */
template <class Lane>
inline std::size_t lanesAt(Level level)
{
    return static_cast<std::size_t>(level) / sizeof(Lane);
}

/**
 * Runs a block of `lanes` lanes (a multiple of lanesAt(level), at most kMaxBytes / sizeof(Lane)
 * times the vectors the buffers hold) at `level`, which the processor must run.
 */
template <class Lane>
inline void run(const Block<Lane>& block, std::size_t lanes, Level level)
{
    switch (level) {
#ifdef ZELK_LANES_X86
    case Level::Avx512: detail::runAvx512(block, lanes); return;
    case Level::Avx2: detail::runAvx2(block, lanes); return;
#endif
    default: detail::runSse2(block, lanes); return;
    }
}

}  // namespace zelk::metrics::lanes
