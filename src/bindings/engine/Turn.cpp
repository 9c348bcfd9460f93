/*
 * Implements a shared or exclusive lock whose waiters give up the interpreter lock, plus a
 * per-thread list of the engines the thread is inside. Held goes through acquire and later the
 * matching release. The counters and writer_ are touched only under state_, and changed_ wakes the
 * waiters when a holder leaves.
 */
#include "bindings/engine/Turn.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include <pybind11/pybind11.h>

#include "bindings/common/Interruption.hpp"

namespace py = pybind11;

namespace engine {

namespace {

thread_local std::vector<const void*> enginesEntered;

}  // namespace

Turn::Inside::Inside(const void* engine) : engine_(engine)
{
    if (engine == nullptr)
        return;
    if (std::find(enginesEntered.begin(), enginesEntered.end(), engine) != enginesEntered.end())
        throw std::runtime_error(
            "zelk.Index was called from inside its own metric; the operation that called the metric must finish first");
    enginesEntered.push_back(engine);
}

Turn::Inside::~Inside()
{
    // Popping the last entry relies on the Inside objects of a thread ending in the reverse order
    // of their creation.
    if (engine_ != nullptr)
        enginesEntered.pop_back();
}

Turn::Held::Held(Turn& turn, bool exclusive) : exclusive_(exclusive)
{
    turn.acquire(exclusive);
    turn_ = &turn;
}

void Turn::Held::release() noexcept
{
    if (turn_ == nullptr)
        return;
    if (exclusive_)
        turn_->releaseExclusive();
    else
        turn_->releaseShared();
    turn_ = nullptr;
}

void Turn::acquire(bool exclusive)
{
    std::unique_lock<std::mutex> lock(state_);
    // A shared caller also gives way to waiting writers: with readers_ 2 and waitingWriters_ 1, a
    // new reader waits.
    auto free = [&] { return exclusive ? !writer_ && readers_ == 0 : !writer_ && waitingWriters_ == 0; };
    auto take = [&] {
        if (exclusive)
            writer_ = true;
        else
            ++readers_;
    };
    if (free()) {
        take();
        return;
    }
    if (exclusive)
        ++waitingWriters_;
    Interruption call;
    bool interrupted = false;
    {
        // Nobody waits for the interpreter lock while holding state_.
        lock.unlock();
        py::gil_scoped_release unlocked;
        lock.lock();
        while (!free()) {
            // The wait is bounded so that the thread polls for an interrupt even when nobody
            // notifies it.
            changed_.wait_for(lock, std::chrono::milliseconds(50));
            if (free())
                break;
            lock.unlock();
            try {
                call.poll();
            } catch (const Interrupted&) {
                interrupted = true;
            }
            lock.lock();
            if (interrupted)
                break;
        }
        if (exclusive)
            --waitingWriters_;
        if (!interrupted)
            take();
        else if (exclusive)
            changed_.notify_all();  // the readers it held back may go
        // Unlocked before the block ends, because the end of the block takes the interpreter lock
        // back.
        lock.unlock();
    }
    if (interrupted)
        call.raise();
}

void Turn::releaseShared() noexcept
{
    std::lock_guard<std::mutex> lock(state_);
    if (--readers_ == 0)
        changed_.notify_all();
}

void Turn::releaseExclusive() noexcept
{
    std::lock_guard<std::mutex> lock(state_);
    writer_ = false;
    changed_.notify_all();
}

}  // namespace engine
