/*
 * Declares the functions that each add bindings to a module.
 */
#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

void registerKernel(py::module_& m);
void registerLanes(py::module_& m);
void registerRuns(py::module_& m);
