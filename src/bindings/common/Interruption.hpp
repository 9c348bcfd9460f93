#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <thread>

#include <pybind11/pybind11.h>

namespace py = pybind11;

/** Thrown inside a call's work to stop it; the Python exception that stopped it waits in its Interruption. */
struct Interrupted : std::exception {
    const char* what() const noexcept override { return "the call was interrupted"; }
};

/**
 * What stops a call that runs without the interpreter lock: a signal handler's exception
 * (KeyboardInterrupt), noticed within about a tenth of a second, or an exception that a user's
 * compiled function raised and could not return.
 *
 * The calling thread, when it is the main one (the only one that runs handlers), takes the lock
 * every 50 ms of work to run them; the call's other threads stop at a flag. A ctypes callback or a
 * numba function that raises hands its exception to sys.unraisablehook and returns an undefined
 * answer; while a call watches for that (`foreign`), a hook of ours in front of the user's claims
 * such an exception raised on one of the call's threads, and the call stops after the function
 * returns, before its answer is read. Either way the work stops by throwing Interrupted, which
 * undoes it as any other exception does, and `raise()` turns it into the Python exception.
 *
 * Made, raised and destroyed with the interpreter lock held; while alive, it is the current call
 * of the thread that made it, and of the threads its work is spread to (Working).
 */
class Interruption {
public:
    explicit Interruption(bool foreign = false);
    ~Interruption();
    Interruption(const Interruption&) = delete;
    Interruption& operator=(const Interruption&) = delete;

    /** From any thread of the call, with or without the interpreter lock: throws Interrupted once the call is to stop. */
    void poll()
    {
        if (stop_.load(std::memory_order_relaxed))
            throw Interrupted();
        if (std::this_thread::get_id() == caller_)
            check(false);
    }
    /** poll() without the clock: whether another thread, or a foreign exception, stopped the call. */
    void failIfStopped() const
    {
        if (stop_.load(std::memory_order_relaxed))
            throw Interrupted();
    }
    /** poll() for a loop's every step: asks the clock only every few hundred. */
    void tick()
    {
        if (--countdown_ == 0) {
            countdown_ = kTicksPerPoll;
            poll();
        }
    }
    /**
     * On the calling thread, just before the call's work is kept: runs the handlers at once (whether
     * it holds the interpreter lock or not) if the call has run for long enough to have missed one;
     * a short call is as unlikely to be hit in this step as after it.
     */
    void checkBeforeKeeping();
    /** With the interpreter lock held, once Interrupted was caught: the exception that stopped the call becomes the Python error. */
    [[noreturn]] void raise();

    /** The call that the thread is working for, or null. */
    static Interruption* current();

    /** Makes `call` the thread's current one while alive (a helper thread of the call, or the caller itself). */
    class Working {
    public:
        explicit Working(Interruption& call);
        ~Working();
        Working(const Working&) = delete;
        Working& operator=(const Working&) = delete;

    private:
        Interruption* previous_;
        void (*previousPoll_)();
        void (*previousFailure_)();
    };

private:
    friend struct ForeignHook;
    static constexpr unsigned kTicksPerPoll = 256;

    void check(bool now);
    /** With the interpreter lock held: stops the call for this exception, the first one to come. */
    void stopFor(PyObject* error);

    std::atomic<bool> stop_{false};
    std::thread::id caller_;
    bool handlesSignals_;
    bool foreign_;
    unsigned countdown_ = kTicksPerPoll;
    std::chrono::steady_clock::time_point began_;
    std::chrono::steady_clock::time_point next_;
    PyObject* error_ = nullptr;
    Working working_;
};

/**
 * work(call) under an Interruption of its own: the exception that stopped it is raised as the
 * Python one. Call with the interpreter lock held.
 */
template <class Work>
decltype(auto) interruptible(bool foreign, Work&& work)
{
    Interruption call(foreign);
    try {
        return work(call);
    } catch (const Interrupted&) {
        call.raise();
    }
}
