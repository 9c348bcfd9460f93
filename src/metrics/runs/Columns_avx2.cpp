// The column kernel in registers of 4 doubles; CMake compiles this source for AVX2 alone. It
// includes nothing of Vector.hpp, whose inline functions must not be compiled for a wider target;
// the rare sum outside the range where the lanes' value is the answer goes to the baseline's
// exact kernel (runs::euclideanExact), which recomputes it scaled.
#include <cfloat>
#include <cstddef>

#include <immintrin.h>

#include "metrics/Columns.hpp"
#include "metrics/Runs.hpp"

namespace zelk::metrics::runs {

namespace {

/** Vector.hpp's kSafeLow: below it a sum of squares may have lost digits to underflow. */
constexpr double kSafeLow = 0x1p-900;

/** The first `count` (<= 4) doubles at p, zeros after them; nothing past them is read. */
__m256d loadFirst(const double* p, std::size_t count)
{
    if (count == 4)
        return _mm256_loadu_pd(p);
    const __m256i first = _mm256_cmpgt_epi64(_mm256_set1_epi64x(static_cast<long long>(count)),
                                             _mm256_setr_epi64x(0, 1, 2, 3));
    return _mm256_maskload_pd(p, first);
}

/**
 * A row's four pair sums t_j = lane_j + lane_(j+4): the lanes hold the squared differences of
 * positions j and j + 4 (zeros padding a short row add +0, which changes no lane).
 */
template <bool kLong>
__m256d pairSums(const double* row, std::size_t n, __m256d low, __m256d high)
{
    const __m256d a = _mm256_sub_pd(loadFirst(row, n < 4 ? n : 4), low);
    __m256d t = _mm256_mul_pd(a, a);
    if constexpr (kLong) {
        const __m256d b = _mm256_sub_pd(loadFirst(row + 4, n - 4), high);
        t = _mm256_add_pd(t, _mm256_mul_pd(b, b));
    }
    return t;
}

template <bool kLong>
void columns(const double* c, const double* const* rows, std::size_t count, std::size_t n, double* out)
{
    const __m256d low = loadFirst(c, n < 4 ? n : 4);
    const __m256d high = kLong ? loadFirst(c + 4, n - 4) : _mm256_setzero_pd();
    const __m256d safeLow = _mm256_set1_pd(kSafeLow);
    const __m256d safeHigh = _mm256_set1_pd(DBL_MAX);
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m256d ta = pairSums<kLong>(rows[i], n, low, high);
        const __m256d tb = pairSums<kLong>(rows[i + 1], n, low, high);
        const __m256d tc = pairSums<kLong>(rows[i + 2], n, low, high);
        const __m256d td = pairSums<kLong>(rows[i + 3], n, low, high);
        // (a0 + a1, b0 + b1, a2 + a3, b2 + b3) and the same of c and d; then every row's
        // (t_0 + t_1) + (t_2 + t_3) in the lane of its own.
        const __m256d ab = _mm256_hadd_pd(ta, tb);
        const __m256d cd = _mm256_hadd_pd(tc, td);
        const __m256d s = _mm256_add_pd(_mm256_permute2f128_pd(ab, cd, 0x20), _mm256_permute2f128_pd(ab, cd, 0x31));
        _mm256_storeu_pd(out + i, _mm256_sqrt_pd(s));
        const __m256d safe = _mm256_and_pd(_mm256_cmp_pd(s, safeLow, _CMP_GE_OQ), _mm256_cmp_pd(s, safeHigh, _CMP_LE_OQ));
        const int unsafe = ~_mm256_movemask_pd(safe) & 0xF;
        if (unsafe != 0)
            for (std::size_t r = 0; r < 4; ++r)
                if ((unsafe >> r) & 1)
                    out[i + r] = euclideanExact(c, rows[i + r], n);
    }
    for (; i < count; ++i)
        out[i] = euclideanExact(c, rows[i], n);
}

}  // namespace

void euclideanColumnAvx2(const double* c, const double* const* rows, std::size_t count, std::size_t n, double* out)
{
    if (n > 4)
        columns<true>(c, rows, count, n, out);
    else
        columns<false>(c, rows, count, n, out);
}

}  // namespace zelk::metrics::runs
