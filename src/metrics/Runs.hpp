#pragma once

#include <cstddef>
#include <string>
#include <vector>

/**
 * Vector kernels over runs of rows: one query row against `count` rows, as a search measures a
 * leaf, compiled once per instruction set and chosen once for the machine. Every target gives
 * the bits of the pairwise kernels in Vector.hpp: the same eight lanes, added in the same order,
 * only held in wider registers.
 */
namespace zelk::metrics {

/**
 * out[i] = the distance from q to rows[i] (n coordinates each) if that is at most bound, else
 * some value above bound: the pairwise kernel's `...Within` value, bit for bit.
 */
using RunKernel = void (*)(const double* q, const double* const* rows, std::size_t count, std::size_t n,
                           double bound, double* out);

/** One target's kernels. */
struct RunTable {
    const char* target;
    RunKernel euclidean;
    RunKernel manhattan;
    /** angularOfUnits over unit vectors (Vector.hpp), exact whatever the bound. */
    RunKernel angularOfUnits;
};

/** The targets this machine can run, baseline (sse2) first, widest last. */
const std::vector<const RunTable*>& runTargets();

/**
 * The target for rows of n coordinates, among those this machine runs: the widest for long rows;
 * below 64 coordinates AVX2 where there is a choice, as measured (a row of one or two AVX-512
 * registers gains nothing from their width, and a short sum's extra step to combine them costs).
 */
const RunTable& runTable(std::size_t n);

namespace runs {

// The targets' tables, each defined in its own source, compiled for its instruction set (the
// wide ones on x86-64 only).
extern const RunTable kSse2;
extern const RunTable kAvx2;
extern const RunTable kAvx512;

/**
 * The pairwise kernels themselves, compiled for the baseline: the wide targets fall back on them
 * for a sum outside the range where the lanes' value is the answer (it is then recomputed
 * scaled), so that no inline function of the headers is compiled for a wider target.
 */
double euclideanExact(const double* a, const double* b, std::size_t n);

}  // namespace runs

}  // namespace zelk::metrics
