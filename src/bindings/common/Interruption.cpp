/*
 * Routes the metrics' per-thread poll and failure hooks to the call the thread works for, held in
 * a thread-local pointer. Constructing an Interruption installs them through its Working member.
 * Polls on the calling thread lead to check, which runs Python's signal handlers; their
 * exceptions, like those claimed by the foreign hook, go to stopFor, which sets the flag that ends
 * the work. raise then hands the stored exception back to Python.
 */
#include "bindings/common/Interruption.hpp"

#include "metrics/Poll.hpp"

namespace {

thread_local Interruption* currentCall = nullptr;

constexpr auto kPollPeriod = std::chrono::milliseconds(50);

void pollCurrent()
{
    if (currentCall != nullptr)
        currentCall->poll();
}

void failCurrentIfStopped()
{
    if (currentCall != nullptr)
        currentCall->failIfStopped();
}

bool onMainThread()
{
    static const unsigned long main =
        py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    return PyThread_get_thread_ident() == main;
}

}  // namespace

/** What zelk/_unraisable.py's hook asks this extension: whether an exception is one of its calls'. */
struct ForeignHook {
    /** Registers the claim and puts the hook in front of sys.unraisablehook, where it is not already. */
    static void ensure()
    {
        // Leaked: they may outlive the module, as sys holds them.
        static PyObject* ensureHook =
            py::object(py::module_::import("zelk._unraisable").attr("ensure")).release().ptr();
        static PyObject* claim = py::cpp_function([](py::handle arguments) {
                                     if (currentCall == nullptr || !currentCall->foreign_)
                                         return false;
                                     py::object error = arguments.attr("exc_value");
                                     // exc_value can be None, and stopFor needs an object to keep,
                                     // so an instance is made from the type.
                                     if (error.is_none())
                                         error = arguments.attr("exc_type")();
                                     currentCall->stopFor(error.ptr());
                                     return true;
                                 }).release().ptr();
        PyObject* done = PyObject_CallOneArg(ensureHook, claim);
        if (done == nullptr)
            throw py::error_already_set();
        Py_DECREF(done);
    }
};

Interruption::Interruption(bool foreign)
    : caller_(std::this_thread::get_id()),
      handlesSignals_(onMainThread()),
      foreign_(foreign),
      began_(std::chrono::steady_clock::now()),
      next_(began_ + kPollPeriod),
      working_(*this)
{
    // If this throws, the already built working_ is still destroyed, which puts the thread's
    // previous hooks back.
    if (foreign)
        ForeignHook::ensure();
}

Interruption::~Interruption() { Py_XDECREF(error_); }

Interruption* Interruption::current() { return currentCall; }

Interruption::Working::Working(Interruption& call)
    : previous_(currentCall),
      previousPoll_(zelk::metrics::threadPollHook),
      previousFailure_(zelk::metrics::threadFailureHook)
{
    currentCall = &call;
    zelk::metrics::threadPollHook = pollCurrent;
    zelk::metrics::threadFailureHook = failCurrentIfStopped;
}

// Restoring the saved values lets calls nest on one thread, provided they end in reverse order.
Interruption::Working::~Working()
{
    currentCall = previous_;
    zelk::metrics::threadPollHook = previousPoll_;
    zelk::metrics::threadFailureHook = previousFailure_;
}

void Interruption::stopFor(PyObject* error)
{
    // The first exception is kept with a reference of its own; later ones are dropped.
    if (error_ == nullptr) {
        Py_INCREF(error);
        error_ = error;
    }
    stop_ = true;
}

void Interruption::check(bool now)
{
    if (!handlesSignals_)
        return;
    const auto at = std::chrono::steady_clock::now();
    if (!now && at < next_)
        return;
    // The period restarts from this check: with a start at 0 ms, a poll at 30 ms returns early,
    // one at 70 ms runs the handlers, and the next is due at 120 ms.
    next_ = at + kPollPeriod;
    auto run = [this] {
        if (PyErr_CheckSignals() == 0)
            return;
        PyObject* error = PyErr_GetRaisedException();
        stopFor(error);
        Py_DECREF(error);
    };
    if (PyGILState_Check()) {
        run();
    } else {
        py::gil_scoped_acquire held;
        run();
    }
    // Tested even when no handler raised, since the flag may have been set elsewhere.
    if (stop_)
        throw Interrupted();
}

void Interruption::checkBeforeKeeping()
{
    failIfStopped();
    // A call of 20 ms has not reached its first periodic check at 50 ms, so this one ignores the
    // period.
    if (std::chrono::steady_clock::now() - began_ >= std::chrono::milliseconds(1))
        check(true);
}

void Interruption::raise()
{
    if (error_ != nullptr) {
        // This takes over the reference, so error_ must become null or the destructor would
        // release it again.
        PyErr_SetRaisedException(error_);
        error_ = nullptr;
    } else {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
    }
    throw py::error_already_set();
}
