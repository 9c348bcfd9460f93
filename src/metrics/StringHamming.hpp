#pragma once

#include <cstddef>

namespace zelk::metrics {

/**
 * The number of positions at which two strings of n code points differ.
 * \note Both strings have n characters: the callers refuse strings of different lengths.
 */
template <class CharA, class CharB>
inline double stringHamming(const CharA* a, const CharB* b, std::size_t n) noexcept
{
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i)
        count += static_cast<char32_t>(a[i]) != static_cast<char32_t>(b[i]);
    return static_cast<double>(count);
}

}  // namespace zelk::metrics
