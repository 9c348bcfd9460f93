/*
 * Fills the _zelk module on import: registerVector first, then registerIndex.
 */
#include "bindings/_zelk/bindings.hpp"

PYBIND11_MODULE(_zelk, m)
{
    registerVector(m);
    registerIndex(m);
}
