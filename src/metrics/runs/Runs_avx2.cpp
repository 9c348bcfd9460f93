// The run kernels in registers of 4 doubles; CMake compiles this source for its target alone.
#define ZELK_RUN_TARGET avx2
#include "metrics/runs/RunKernels.hpp"

namespace zelk::metrics::runs {

const RunTable kAvx2 = {"avx2", avx2::euclidean<4>, avx2::manhattan<4>,
                      avx2::angularOfUnits<4>};

}  // namespace zelk::metrics::runs
