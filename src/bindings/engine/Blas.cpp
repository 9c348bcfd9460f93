#include "bindings/engine/Blas.hpp"

#include <atomic>

namespace engine {

namespace {

// Set while no batch runs (under the interpreter lock) and read at a batch's start, so a scan
// uses one pair throughout.
std::atomic<Blas::Sgemm> usedSgemm{nullptr};
std::atomic<Blas::Dgemm> usedDgemm{nullptr};

}  // namespace

Blas Blas::current()
{
    Blas blas;
    blas.sgemm = usedSgemm.load(std::memory_order_acquire);
    blas.dgemm = usedDgemm.load(std::memory_order_acquire);
    return blas;
}

void Blas::use(std::uintptr_t s, std::uintptr_t d)
{
    const bool both = s != 0 && d != 0;
    usedSgemm.store(both ? reinterpret_cast<Sgemm>(s) : nullptr, std::memory_order_release);
    usedDgemm.store(both ? reinterpret_cast<Dgemm>(d) : nullptr, std::memory_order_release);
}

}  // namespace engine
