/*
 * Exposes Engine to Python and lets its instances take part in cyclic garbage collection.
 * registerEngine puts traverse and clear into the type's slots while pybind11 sets the type up,
 * and both reach the C++ object through constructed. Python can build an engine through the
 * constructor or through the static compiled.
 */
#include <pybind11/stl.h>

#include "bindings/engine/Blas.hpp"
#include "bindings/engine/Engine.hpp"

namespace engine {

namespace {

// The engine holds the user's objects and metric, which may hold the index in turn (a metric that is
// a method of an object keeping the index): the cycle collector must see those references.
/** The engine of a Python object, or null before its constructor has run. */
Engine* constructed(PyObject* self)
{
    // The collector can visit an instance that is allocated but whose __init__ has not finished,
    // so the holder flag is tested before the value pointer is used.
    py::detail::value_and_holder held = reinterpret_cast<py::detail::instance*>(self)->get_value_and_holder();
    return held.holder_constructed() ? held.value_ptr<Engine>() : nullptr;
}

int traverse(PyObject* self, visitproc visit, void* arg)
{
    // An instance of a heap type holds a reference to its type, which the collector must count
    // like the others.
    Py_VISIT(Py_TYPE(self));
    // A non-zero result means that visit asked to stop, so it is passed on unchanged.
    if (const Engine* engine = constructed(self))
        return engine->traverse(visit, arg);
    return 0;
}

int clear(PyObject* self)
{
    // An instance that is not yet constructed has no engine whose references could be dropped.
    if (Engine* engine = constructed(self))
        engine->clearReferences();
    return 0;
}

}  // namespace

void registerEngine(py::module_& m)
{
    m.def("use_blas", &Blas::use, py::arg("sgemm"), py::arg("dgemm"),
          "The addresses of a BLAS's cblas_sgemm and cblas_dgemm (32-bit integers) for batches' scans; 0 stops using any.");
    py::class_<Engine>(m, "Engine", py::custom_type_setup([](PyHeapTypeObject* heapType) {
                           PyTypeObject* type = &heapType->ht_type;
                           // Without this flag the collector would not track the instances. The
                           // flag requires tp_traverse, and tp_clear is what lets the collector
                           // break a cycle that it has found.
                           type->tp_flags |= Py_TPFLAGS_HAVE_GC;
                           type->tp_traverse = traverse;
                           type->tp_clear = clear;
                       }))
        .def(py::init<py::object, std::string, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                      std::uint32_t, bool, py::object>(),
             py::arg("metric"), py::arg("name"), py::arg("degree"), py::arg("min_degree"), py::arg("max_degree"),
             py::arg("leaf_size"), py::arg("removed_cache_size"), py::arg("rebalancing"), py::arg("seed"))
        .def_static("compiled", &Engine::compiled, py::arg("owner"), py::arg("name"), py::arg("p"), py::arg("address"),
                    py::arg("degree"), py::arg("min_degree"), py::arg("max_degree"), py::arg("leaf_size"),
                    py::arg("removed_cache_size"), py::arg("rebalancing"), py::arg("seed"), py::arg("kind") = "vector",
                    py::arg("weights") = py::dict())
        .def("is_compiled", &Engine::isCompiled)
        .def("add", &Engine::add)
        .def("add_many", &Engine::addMany)
        .def("remove", &Engine::remove)
        .def("size", &Engine::size)
        .def("contains", &Engine::contains)
        .def("get", &Engine::get)
        .def("get_many", &Engine::getMany)
        .def("ids", &Engine::ids)
        .def("next_id", &Engine::nextId)
        .def("query", &Engine::query)
        .def("query_many", &Engine::queryMany, py::arg("points"), py::arg("k"), py::arg("workers") = 1)
        .def("query_radius_many", &Engine::queryRadiusMany, py::arg("points"), py::arg("radius"), py::arg("workers") = 1)
        .def("query_radius", &Engine::queryRadius)
        .def("use_metric", &Engine::useMetric)
        .def("state", &Engine::state)
        .def("restore", &Engine::restore)
        .def("rebuild_from", &Engine::rebuildFrom);
}

}  // namespace engine
