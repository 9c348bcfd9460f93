/*
 * Defines the _metrics extension module by running three registration functions.
 */
#include "bindings/metrics/bindings.hpp"

PYBIND11_MODULE(_metrics, m)
{
    m.doc() = "The compiled metrics of zelk.metrics (private: use zelk.metrics).";
    registerKernel(m);
    registerLanes(m);
    registerRuns(m);
}
