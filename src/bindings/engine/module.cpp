/*
 * Defines the _engine extension module and fills it through registerEngine.
 */
#include "bindings/engine/Engine.hpp"

PYBIND11_MODULE(_engine, m)
{
    m.doc() = "zelk's private index engine: the core's tree over the user's objects. Not a public API.";
    engine::registerEngine(m);
}
