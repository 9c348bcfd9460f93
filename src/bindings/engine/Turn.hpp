#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace engine {

/**
 * The turn of an engine under a compiled metric, whose calls run without the interpreter lock:
 * queries and reads share it, changes hold it alone. A change that waits goes before every
 * query that comes after it, so a stream of queries cannot starve it: it waits only for those
 * already running. Waiting releases the interpreter lock and is interruptible (KeyboardInterrupt).
 *
 * It also knows which threads are inside which engine (the caller of a call and the threads it
 * spreads work to), and refuses a thread that comes back into an engine it is inside, through a
 * point's methods, a compiled function's callback or a signal handler: waiting there would never
 * end.
 */
class Turn {
public:
    /** Marks this thread inside `engine` while alive (null: nothing); RuntimeError if it already is. */
    class Inside {
    public:
        explicit Inside(const void* engine);
        ~Inside();
        Inside(const Inside&) = delete;
        Inside& operator=(const Inside&) = delete;

    private:
        const void* engine_;
    };

    /** Holds the turn shared (`exclusive` false) or alone while alive. Call with the interpreter lock held. */
    class Held {
    public:
        Held() = default;
        Held(Turn& turn, bool exclusive);
        ~Held() { release(); }
        Held(Held&& other) noexcept : turn_(other.turn_), exclusive_(other.exclusive_) { other.turn_ = nullptr; }
        Held& operator=(Held&& other) noexcept
        {
            if (this != &other) {
                release();
                turn_ = other.turn_;
                exclusive_ = other.exclusive_;
                other.turn_ = nullptr;
            }
            return *this;
        }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        void release() noexcept;

    private:
        Turn* turn_ = nullptr;
        bool exclusive_ = false;
    };

private:
    void acquire(bool exclusive);
    void releaseShared() noexcept;
    void releaseExclusive() noexcept;

    std::mutex state_;
    std::condition_variable changed_;
    std::size_t readers_ = 0;
    std::size_t waitingWriters_ = 0;
    bool writer_ = false;
};

}  // namespace engine
