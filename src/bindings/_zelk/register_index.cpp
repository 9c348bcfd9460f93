/*
 * Publishes the index to Python as NearestNeighborsGNAT and lets the cycle collector follow its
 * metric. Each method bound by a lambda holds an OperationGuard while it works on the index, so
 * its operations do not overlap. Points and queries are converted before the guard is taken,
 * because conversion can run Python code that calls the same index. Results are built before the
 * guard ends, so they match the state that was searched.
 */
#include <memory>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "bindings/_zelk/bindings.hpp"

namespace {

/** The index inside a Python object, or null while its constructor has not run. */
BoundIndex* constructedIndex(PyObject* self)
{
    auto* instance = reinterpret_cast<py::detail::instance*>(self);
    // The null type asks for the first value the instance holds, and false asks for an empty
    // holder instead of an exception if there is none.
    py::detail::value_and_holder holder = instance->get_value_and_holder(nullptr, false);
    // The collector can visit an object between its allocation and the end of its constructor,
    // when there is no index to look at yet.
    if (!holder || !holder.holder_constructed())
        return nullptr;
    return holder.value_ptr<BoundIndex>();
}

// Lets the cycle collector see the callable that the index holds, so that an index
// whose metric refers back to it (a closure over the index) can be collected.
void enableCycleCollection(PyHeapTypeObject* heapType)
{
    PyTypeObject* type = &heapType->ht_type;
    // Without this flag the collector would not track the instances, and the two slots below would
    // go unused.
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) -> int {
        // An instance of a heap type owns a reference to its type, so that reference is reported
        // as well.
        Py_VISIT(Py_TYPE(self));
        BoundIndex* index = constructedIndex(self);
        // The installed distance function shares this same py::function object, so there is one
        // Python reference behind both and it is visited once. Reporting it twice would upset the
        // collector's count.
        if (index != nullptr && index->metric && *index->metric)
            Py_VISIT(index->metric->ptr());
        return 0;
    };
    type->tp_clear = [](PyObject* self) -> int {
        BoundIndex* index = constructedIndex(self);
        if (index != nullptr && index->metric && *index->metric)
            *index->metric = py::function();
        return 0;
    };
}

}  // namespace

void registerIndex(py::module_& m)
{
    // The setup callback runs before the type is made ready, which is when its flag and slots must
    // be in place.
    py::class_<BoundIndex>(m, "NearestNeighborsGNAT", py::custom_type_setup(enableCycleCollection))
        .def(py::init<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, bool>(),
             py::arg("degree") = 8, py::arg("min_degree") = 4, py::arg("max_degree") = 12,
             py::arg("max_num_pts_per_leaf") = 50, py::arg("removed_cache_size") = 500,
             py::arg("rebalancing") = false)
        .def("set_distance_function",
             [](BoundIndex& self, py::function callable) {
                 OperationGuard guard(self);
                 auto shared = std::make_shared<py::function>(std::move(callable));
                 // Kept aside so that the old callable survives until the new one has been
                 // accepted, and can be put back if it is not.
                 std::shared_ptr<py::function> previous = std::move(self.metric);
                 self.metric = shared;
                 try {
                     self.setDistanceFunction(makePythonDistance(shared));
                 } catch (...) {
                     // The index keeps its old metric: so does the cycle collector's view.
                     self.metric = std::move(previous);
                     throw;
                 }
             })
        .def("set_seed",
             [](BoundIndex& self, std::uint32_t seed) {
                 OperationGuard guard(self);
                 self.setSeed(seed);
             })
        .def(
            "add",
            [](BoundIndex& self, const py::object& data) {
                // An item's __float__ may call this index, which would be refused if the guard
                // were already held. A failed conversion also leaves the index untouched.
                PointPtr point = pointFromPython(data);
                OperationGuard guard(self);
                self.add(point);
                // Python gets the shared pointer itself, as the handle that remove expects.
                return point;
            },
            py::arg("data"))
        .def(
            "add_list",
            [](BoundIndex& self, const py::object& dataList) {
                // The whole batch is converted first, so a bad row raises before any point is
                // added.
                std::vector<PointPtr> batch = pointsFromPython(dataList);
                OperationGuard guard(self);
                self.addList(batch);
                return batch;
            },
            py::arg("data_list"))
        .def(
            "remove",
            [](BoundIndex& self, const PointPtr& point) {
                // pybind11 has already turned the argument into a PointPtr, so no conversion has
                // to come before the guard.
                OperationGuard guard(self);
                return self.remove(point);
            },
            py::arg("point_ptr"), "Remove a point using its pointer/handle.")
        .def("clear",
             [](BoundIndex& self) {
                 OperationGuard guard(self);
                 self.clear();
             })
        .def("size",
             [](BoundIndex& self) {
                 // Even this plain read takes its turn: called from the metric during an add, it
                 // is refused instead of looking at a half-changed index.
                 OperationGuard guard(self);
                 return self.size();
             })
        .def(
            "nearest",
            [](BoundIndex& self, const py::object& data) {
                PointPtr query = pointFromPython(data);
                OperationGuard guard(self);
                return nearestResult(self, self.nearest(query));
            },
            py::arg("data"))
        .def(
            "nearest_k",
            [](BoundIndex& self, const py::object& data, std::uint32_t k) {
                PointPtr query = pointFromPython(data);
                OperationGuard guard(self);
                std::vector<PointPtr> found;
                self.nearestK(query, k, found);
                // The guard still holds here, so no other call can change the index between the
                // search and the building of its result.
                return neighborsResult(self, found);
            },
            py::arg("data"), py::arg("k"))
        .def(
            "nearest_r",
            [](BoundIndex& self, const py::object& data, double radius) {
                PointPtr query = pointFromPython(data);
                OperationGuard guard(self);
                std::vector<PointPtr> found;
                self.nearestR(query, radius, found);
                return neighborsResult(self, found);
            },
            py::arg("data"), py::arg("radius"))
        .def(
            "save",
            [](BoundIndex& self, const std::string& filename) {
                // If save throws, the guard's destructor still frees the index for the next call.
                OperationGuard guard(self);
                self.save(filename);
            },
            py::arg("filename"))
        .def(
            "load",
            [](BoundIndex& self, const std::string& filename) {
                OperationGuard guard(self);
                self.load(filename);
            },
            py::arg("filename"))
        .def("list", [](BoundIndex& self) {
            OperationGuard guard(self);
            // The local vector shares ownership of the points, so they stay alive while the Python
            // list is built.
            std::vector<PointPtr> points;
            self.list(points);
            return listResult(points);
        });
}
