// The run kernels in registers of 2 doubles; CMake compiles this source for its target alone.
#define ZELK_RUN_TARGET sse2
#include "metrics/runs/RunKernels.hpp"

namespace zelk::metrics::runs {

const RunTable kSse2 = {"sse2", sse2::euclidean<2>, sse2::manhattan<2>,
                      sse2::angularOfUnits<2>};

}  // namespace zelk::metrics::runs
