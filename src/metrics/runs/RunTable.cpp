// The choice of the machine's target, and the baseline's fallback; compiled for the baseline.
#include "metrics/Runs.hpp"

#include "metrics/Vector.hpp"

namespace zelk::metrics {

namespace runs {

double euclideanExact(const double* a, const double* b, std::size_t n) { return zelk::metrics::euclidean(a, b, n); }

}  // namespace runs

const std::vector<const RunTable*>& runTargets()
{
    static const std::vector<const RunTable*> targets = [] {
        std::vector<const RunTable*> found{&runs::kSse2};
#ifdef ZELK_RUNS_X86
        // The compiler's checks include the operating system's: it must save the wide registers.
        if (__builtin_cpu_supports("avx2"))
            found.push_back(&runs::kAvx2);
        if (__builtin_cpu_supports("avx512f"))
            found.push_back(&runs::kAvx512);
#endif
        return found;
    }();
    return targets;
}

const RunTable& runTable(std::size_t n)
{
    const std::vector<const RunTable*>& targets = runTargets();
    if (n < 64 && targets.size() > 2)
        return *targets[1];
    return *targets.back();
}

}  // namespace zelk::metrics
