#pragma once

namespace zelk::metrics {

/**
 * Hooks that whoever runs a kernel sets on its thread, to stop the work by throwing. Null, the
 * default, asks nothing.
 *
 * threadPollHook: what a kernel that can run for seconds on one pair (the edit distance of long
 * strings) calls every few thousand steps (an interrupt, say).
 * threadFailureHook: what is asked after every call of a user's compiled function, before its
 * answer is read: whether the function failed in a way its answer cannot tell (a callback into an
 * interpreter that raised, where the answer is undefined).
 */
using Hook = void (*)();

inline thread_local Hook threadPollHook = nullptr;
inline thread_local Hook threadFailureHook = nullptr;

inline void poll()
{
    if (threadPollHook != nullptr)
        threadPollHook();
}

inline void checkForeignCall()
{
    if (threadFailureHook != nullptr)
        threadFailureHook();
}

}  // namespace zelk::metrics
