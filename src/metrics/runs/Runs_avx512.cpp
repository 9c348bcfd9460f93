// The run kernels in registers of 8 doubles; CMake compiles this source for its target alone.
#define ZELK_RUN_TARGET avx512
#include "metrics/runs/RunKernels.hpp"

namespace zelk::metrics::runs {

const RunTable kAvx512 = {"avx512", avx512::euclidean<8>, avx512::manhattan<8>,
                      avx512::angularOfUnits<8>};

}  // namespace zelk::metrics::runs
