/*
 * Exposes the engine to Python as a class whose methods forward directly to the C++ ones, with
 * pybind11 converting arguments and results and turning C++ exceptions into Python ones.
 */
#include <pybind11/stl.h>

#include "engine/Engine.hpp"

namespace engine {

void registerEngine(py::module_& m)
{
    // The constructor's arguments can be passed by keyword but have no defaults, so seed must be
    // given even when it is None. The methods name no arguments and take them by position.
    py::class_<Engine>(m, "Engine")
        .def(py::init<py::object, std::string, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                      std::uint32_t, bool, py::object>(),
             py::arg("metric"), py::arg("name"), py::arg("degree"), py::arg("min_degree"), py::arg("max_degree"),
             py::arg("leaf_size"), py::arg("removed_cache_size"), py::arg("rebalancing"), py::arg("seed"))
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
        .def("query_many", &Engine::queryMany)
        .def("query_radius", &Engine::queryRadius)
        .def("use_metric", &Engine::useMetric)
        .def("state", &Engine::state)
        .def("restore", &Engine::restore)
        .def("rebuild_from", &Engine::rebuildFrom);
}

}  // namespace engine
