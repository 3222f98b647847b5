#pragma once

#include <QtTest>

#include <QCoro/QCoroTask>

// Runs a task to completion from a test function, with a watchdog so a hang fails the test.
template <typename T>
T runTask(QCoro::Task<T> task, int timeoutMs = 20000)
{
    bool done = false;
    std::optional<T> result;
    std::exception_ptr error;
    auto wrapper = [](QCoro::Task<T> t, bool &d, std::optional<T> &r, std::exception_ptr &e) -> QCoro::Task<> {
        try {
            r = co_await std::move(t);
        } catch (...) {
            e = std::current_exception();
        }
        d = true;
    };
    auto w = wrapper(std::move(task), done, result, error);
    if (!QTest::qWaitFor([&] { return done; }, timeoutMs))
        qFatal("task did not finish within %d ms", timeoutMs);
    if (error)
        std::rethrow_exception(error);
    return std::move(*result);
}

inline void runTask(QCoro::Task<> task, int timeoutMs = 20000)
{
    bool done = false;
    std::exception_ptr error;
    auto wrapper = [](QCoro::Task<> t, bool &d, std::exception_ptr &e) -> QCoro::Task<> {
        try {
            co_await std::move(t);
        } catch (...) {
            e = std::current_exception();
        }
        d = true;
    };
    auto w = wrapper(std::move(task), done, error);
    if (!QTest::qWaitFor([&] { return done; }, timeoutMs))
        qFatal("task did not finish within %d ms", timeoutMs);
    if (error)
        std::rethrow_exception(error);
}

// Runs a task without waiting for it and says when it has finished; a task that throws never
// says so, and the test's wait fails.
inline QCoro::Task<> tracked(QCoro::Task<> task, bool &done)
{
    co_await std::move(task);
    done = true;
}
