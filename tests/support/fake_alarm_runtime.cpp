/*
 * Records messages handed to the alarm runtime, counts starts and stops, and lets a test deliver
 * messages to registered listeners. Starts and stops wait at their gates before changing running.
 */
#include "fake_alarm_runtime.h"

#include <QStringList>

QCoro::Task<> FakeAlarmRuntime::start()
{
    ++starts;
    co_await startGate.pass();
    running = true;
}

QCoro::Task<> FakeAlarmRuntime::stop()
{
    ++stops;
    co_await stopGate.pass();
    running = false;
}

AlarmRuntime::ListenerId FakeAlarmRuntime::listen(Listener callback)
{
    // Ids start at 1 and only grow, so an id is never handed out twice.
    const ListenerId id = m_nextId++;
    m_listeners.emplace_back(id, std::move(callback));
    return id;
}

void FakeAlarmRuntime::unlisten(ListenerId id)
{
    // An id that is not registered removes nothing.
    std::erase_if(m_listeners, [id](const auto &entry) { return entry.first == id; });
}

void FakeAlarmRuntime::fromAlarm(const Json &message)
{
    // A listener may unlisten while it runs.
    const auto listeners = m_listeners;
    // Iterating a copy means that a listener removed by an earlier one during this delivery still
    // receives this message.
    for (const auto &[id, callback] : listeners)
        callback(message);
}

QStringList FakeAlarmRuntime::sentTypes() const
{
    QStringList types;
    for (const Json &message : sent) {
        const Json *t = json_util::member(message, "t");
        // A message without a string "t" gives a null string, so positions still match sent.
        types << (t && t->is_string() ? json_util::toQString(t->get<std::string>()) : QString());
    }
    return types;
}
