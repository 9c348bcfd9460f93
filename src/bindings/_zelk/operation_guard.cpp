#include <chrono>

#include "bindings/_zelk/bindings.hpp"

void OperationGuard::waitForTurn(BoundIndex& index)
{
    if (index.owner == std::this_thread::get_id())
        throw std::runtime_error(
            "NearestNeighborsGNAT is busy: it was called from its own distance function while one of its "
            "operations was running");

    struct Waiting {
        BoundIndex& index;
        explicit Waiting(BoundIndex& i) : index(i) { ++index.waiting; }
        ~Waiting() { --index.waiting; }
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;
    } waiting(index);

    // Another thread may claim the index between the wake-up and the return of the interpreter
    // lock, so the test is repeated with the lock held.
    while (index.busy.load(std::memory_order_acquire)) {
        {
            py::gil_scoped_release release;
            std::unique_lock<std::mutex> lock(index.turnMutex);
            // Bounded waits let Ctrl-C reach a main thread that waits for a long operation.
            index.turnEnded.wait_for(lock, std::chrono::milliseconds(50),
                                     [&index] { return !index.busy.load(std::memory_order_acquire); });
        }
        if (index.busy.load(std::memory_order_acquire) && PyErr_CheckSignals() != 0)
            throw py::error_already_set();
    }
}
