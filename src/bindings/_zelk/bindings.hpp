#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <pybind11/pybind11.h>

#include "core/NearestNeighborsGNAT.hpp"
#include "core/Point.hpp"

namespace py = pybind11;

/**
 * The index as Python holds it: the core index plus what the binding layer needs to
 * serve Python safely (a guard against re-entry and a view of the installed callable
 * for the cycle collector).
 */
class BoundIndex : public zelk::NearestNeighborsGNAT<PointPtr> {
public:
    using zelk::NearestNeighborsGNAT<PointPtr>::NearestNeighborsGNAT;

    /** True while one of this index's operations runs (possibly waiting in the metric). */
    std::atomic<bool> busy{false};
    /** The thread whose operation runs while busy; read and written with the interpreter lock held. */
    std::thread::id owner;
    /** Threads waiting for their turn; read and written with the interpreter lock held. */
    int waiting = 0;
    std::mutex turnMutex;
    std::condition_variable turnEnded;
    /** The callable that the installed distance function shares; no reference of its own. */
    std::shared_ptr<py::function> metric;
};

/**
 * Gives one Python call the index to itself. A call from another thread waits for the running
 * operation to end, with the interpreter lock released; a call from the running operation's own
 * thread (its distance function) can never get its turn and is refused with a RuntimeError.
 */
class OperationGuard {
public:
    explicit OperationGuard(BoundIndex& index) : index_(index)
    {
        // The interpreter lock makes this test and the claim below one step for Python threads.
        if (index_.busy.load(std::memory_order_relaxed))
            waitForTurn(index_);
        index_.busy.store(true, std::memory_order_relaxed);
        index_.owner = std::this_thread::get_id();
    }
    ~OperationGuard()
    {
        index_.busy.store(false, std::memory_order_release);
        if (index_.waiting > 0) {
            // Taking the mutex orders this wake-up after a waiter's last look at busy.
            std::lock_guard<std::mutex> lock(index_.turnMutex);
            index_.turnEnded.notify_all();
        }
    }
    OperationGuard(const OperationGuard&) = delete;
    OperationGuard& operator=(const OperationGuard&) = delete;

private:
    static void waitForTurn(BoundIndex& index);

    BoundIndex& index_;
};

PointPtr pointFromPython(const py::handle& value);
std::vector<PointPtr> pointsFromPython(const py::handle& value);

py::object pointToArray(const Point& point);
py::tuple nearestResult(const BoundIndex& index, const PointPtr& point);
py::tuple neighborsResult(const BoundIndex& index, const std::vector<PointPtr>& points);
py::list listResult(const std::vector<PointPtr>& points);

DistanceFunction makePythonDistance(const std::shared_ptr<py::function>& callable);

void registerVector(py::module_& m);
void registerIndex(py::module_& m);
