#pragma once

#include <coroutine>
#include <deque>
#include <utility>

// A mutex for coroutines on one event loop: lock() is awaited, waiters are served in order, and
// a released waiter resumes from the event loop rather than inside the releaser's stack.
class AsyncMutex {
public:
    class Guard {
    public:
        explicit Guard(AsyncMutex *m) : m_mutex(m) {}
        Guard(Guard &&o) noexcept : m_mutex(o.m_mutex) { o.m_mutex = nullptr; }
        Guard(const Guard &) = delete;
        Guard &operator=(const Guard &) = delete;
        ~Guard() { release(); }
        // Unlocks before the end of the scope.
        void release()
        {
            if (m_mutex)
                std::exchange(m_mutex, nullptr)->unlock();
        }

    private:
        AsyncMutex *m_mutex;
    };

    struct Awaiter {
        AsyncMutex &mutex;
        bool await_ready() noexcept
        {
            if (mutex.m_locked)
                return false;
            mutex.m_locked = true;
            return true;
        }
        void await_suspend(std::coroutine_handle<> h) { mutex.m_waiters.push_back(h); }
        Guard await_resume() noexcept { return Guard(&mutex); }
    };

    // co_await mutex.lock() gives a Guard that unlocks when it goes out of scope.
    Awaiter lock() { return Awaiter{*this}; }
    bool isLocked() const { return m_locked; }

private:
    void unlock();

    bool m_locked = false;
    std::deque<std::coroutine_handle<>> m_waiters;
};
