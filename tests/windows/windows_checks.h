#pragma once

// What the Windows test programs share: Qt Test is not part of the Windows Qt, so each is a plain
// program that prints every check and exits non-zero if any failed.
#include <cstdio>
#include <functional>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QString>
#include <QTimer>

#include <QCoro/QCoroTask>

namespace checks {

inline int failures = 0;

inline void check(bool ok, const QString &what)
{
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", qPrintable(what));
    std::fflush(stdout);
    if (!ok)
        ++failures;
}

inline void spin(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

inline bool waitFor(const std::function<bool()> &done, int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > ms)
            return false;
        spin(5);
    }
    return true;
}

template <typename T>
QCoro::Task<> capture(QCoro::Task<T> task, QString *error, bool *done, T *value)
{
    try {
        *value = co_await std::move(task);
    } catch (const std::exception &e) {
        *error = QString::fromStdString(e.what());
    }
    *done = true;
}

inline QCoro::Task<> capture(QCoro::Task<> task, QString *error, bool *done)
{
    try {
        co_await std::move(task);
    } catch (const std::exception &e) {
        *error = QString::fromStdString(e.what());
    }
    *done = true;
}

// Runs one task to its end; its error text, or empty.
inline QString run(QCoro::Task<> task)
{
    QString error;
    bool done = false;
    auto wrapper = capture(std::move(task), &error, &done);
    if (!waitFor([&] { return done; }, 10000))
        return QStringLiteral("task did not finish");
    return error;
}

// The same for a task with a value, which lands in *value.
template <typename T>
QString run(QCoro::Task<T> task, T *value)
{
    QString error;
    bool done = false;
    auto wrapper = capture(std::move(task), &error, &done, value);
    if (!waitFor([&] { return done; }, 10000))
        return QStringLiteral("task did not finish");
    return error;
}

inline int finish()
{
    std::printf("%s\n", failures ? "FAILED" : "all passed");
    return failures ? 1 : 0;
}

} // namespace checks
