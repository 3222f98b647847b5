/*
 * Keeps the preference bytes in memory. Reads and writes can first yield one event-loop turn, and
 * writes can wait at a gate or fail.
 */
#include "memory_preference_file.h"

#include <QTimer>

#include <QCoro/QCoroTimer>

namespace {
QCoro::Task<> yieldOnce()
{
    // A zero-length single-shot timer resumes the coroutine on the next turn of the event loop.
    QTimer t;
    t.setSingleShot(true);
    t.start(0);
    co_await t;
}
} // namespace

QCoro::Task<std::optional<QByteArray>> MemoryPreferenceFile::read()
{
    if (slow)
        co_await yieldOnce();
    // A copy: QCoro moves from an lvalue handed to co_return.
    co_return std::optional<QByteArray>(bytes);
}

QCoro::Task<> MemoryPreferenceFile::write(QByteArray data)
{
    if (slow)
        co_await yieldOnce();
    co_await writeGate.pass();
    // Checked after the gate: a failed write leaves bytes as they were and is not counted.
    if (failWrites)
        throw PreferenceFileError("disk full");
    bytes = data;
    ++writes;
}

QCoro::Task<> MemoryPreferenceFile::keepAside(QByteArray data)
{
    // Does not change bytes; it only records what was set aside.
    keptAside = data;
    co_return;
}
