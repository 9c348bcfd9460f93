#pragma once

#include <cstddef>

/**
 * Euclidean distances from one row to a run of short rows (at most eight coordinates), exact, as
 * a tree's build measures every point against each new centre. The run kernels hold one row's
 * eight lanes in a register; a row this short fills one register or part of it, and most of the
 * work is the final combination of the lanes. Here four rows are combined at once, across
 * registers, in Vector.hpp's grouping (t_j = lane_j + lane_(j+4), then (t_0 + t_1) + (t_2 + t_3)),
 * so every value is the pairwise kernel's to the bit.
 */
namespace zelk::metrics {

/** out[i] = euclidean(c, rows[i], n) for i < count, with 1 <= n <= kShortRow. */
using ColumnKernel = void (*)(const double* c, const double* const* rows, std::size_t count, std::size_t n,
                              double* out);

/** The longest row the column kernel takes. */
constexpr std::size_t kShortRow = 8;

/** The machine's column kernel for rows of n coordinates, or null where the pairwise kernel in a loop is as good. */
ColumnKernel euclideanColumn(std::size_t n);

namespace runs {

// Compiled for AVX2 alone, and chosen only where the processor has it.
void euclideanColumnAvx2(const double* c, const double* const* rows, std::size_t count, std::size_t n,
                         double* out);

}  // namespace runs

}  // namespace zelk::metrics
