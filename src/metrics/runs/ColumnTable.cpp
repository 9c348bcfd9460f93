// The choice of the column kernel; compiled for the baseline.
#include "metrics/Columns.hpp"

namespace zelk::metrics {

ColumnKernel euclideanColumn(std::size_t n)
{
#ifdef ZELK_RUNS_X86
    // The compiler's check includes the operating system's: it must save the wide registers.
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2 && n >= 1 && n <= kShortRow)
        return runs::euclideanColumnAvx2;
#else
    (void)n;
#endif
    return nullptr;
}

}  // namespace zelk::metrics
