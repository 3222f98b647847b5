#pragma once

// What the harnesses share: the check, one application object, and running the event loop
// and tasks without the test library's sleeps (they would cost most of each execution).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QCoreApplication>
#include <QString>

#include <QCoro/QCoroTask>

#include "platform/diagnostics.h"

// A broken promise: name it and abort, so libFuzzer keeps the input that broke it.
#define FUZZ_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "broken: %s (%s:%d)\n", #cond, __FILE__, __LINE__);               \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

namespace fuzz {

// One application object for the whole run; diagnostics go nowhere (a dropped frame is expected
// here millions of times).
inline void ensureApp()
{
    static int argc = 1;
    static char arg0[] = "fuzz";
    static char *argv[] = {arg0, nullptr};
    static QCoreApplication *app = [] {
        auto *a = new QCoreApplication(argc, argv);
        diag::setSink([](const QString &) {});
        return a;
    }();
    (void)app;
}

inline QByteArray bytes(const uint8_t *data, size_t size)
{
    return QByteArray(reinterpret_cast<const char *>(data), qsizetype(size));
}

// Turns of the event loop until done() holds; false when it still does not after maxRounds.
template <typename Done>
bool pumpUntil(Done done, int maxRounds = 2000)
{
    for (int i = 0; i < maxRounds; ++i) {
        if (done())
            return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return done();
}

// Runs the task to its end from the event loop (no sleeping, unlike QTest::qWaitFor); rethrows
// its failure. A task that never ends is a fault.
template <typename T>
T finish(QCoro::Task<T> task)
{
    struct State {
        bool done = false;
        std::optional<T> result;
        std::exception_ptr error;
    } state;
    auto wrapper = [](QCoro::Task<T> t, State &s) -> QCoro::Task<> {
        try {
            s.result = co_await std::move(t);
        } catch (...) {
            s.error = std::current_exception();
        }
        s.done = true;
    };
    auto running = wrapper(std::move(task), state);
    FUZZ_CHECK(pumpUntil([&] { return state.done; }));
    if (state.error)
        std::rethrow_exception(state.error);
    return std::move(*state.result);
}

inline void finish(QCoro::Task<> task)
{
    struct State {
        bool done = false;
        std::exception_ptr error;
    } state;
    auto wrapper = [](QCoro::Task<> t, State &s) -> QCoro::Task<> {
        try {
            co_await std::move(t);
        } catch (...) {
            s.error = std::current_exception();
        }
        s.done = true;
    };
    auto running = wrapper(std::move(task), state);
    FUZZ_CHECK(pumpUntil([&] { return state.done; }));
    if (state.error)
        std::rethrow_exception(state.error);
}

// Input split at newlines: one frame or message per line.
inline std::vector<QByteArray> lines(const QByteArray &input, size_t maxLines = 64)
{
    std::vector<QByteArray> out;
    for (const QByteArray &line : input.split('\n')) {
        if (out.size() == maxLines)
            break;
        out.push_back(line);
    }
    return out;
}

} // namespace fuzz
