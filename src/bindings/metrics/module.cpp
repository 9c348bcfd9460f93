#include "metrics_bindings/bindings.hpp"

PYBIND11_MODULE(_zelk_metrics, m)
{
    m.doc() = "The compiled metrics of zelk.metrics (private: use zelk.metrics).";
    registerKernel(m);
}
