#include "services/in_process_runtime.h"

#include <algorithm>
#include <exception>

#include <QCoro/QCoroSignal>

#include "platform/clock.h"
#include "services/alarm_task_handler.h"
#include "services/in_process_host.h"

InProcessRuntime::InProcessRuntime(AlarmServices services, QObject *parent)
    : AlarmRuntime(parent), m_services(std::move(services))
{
}

InProcessRuntime::~InProcessRuntime()
{
    QObject::disconnect(m_subscription);
    delete m_repeatTimer;
    // A core still running here was never stopped; it goes with us without its shut-down.
    delete m_core;
}

QCoro::Task<> InProcessRuntime::start()
{
    QPointer<InProcessRuntime> self(this);
    const quint64 request = ++m_requests;
    // Listening switched off and on quickly: this start takes effect once the stop is done.
    while (m_stopsRunning > 0) {
        co_await qCoro(this, &InProcessRuntime::_stopFinished);
        if (!self || request != m_requests)
            co_return;
    }
    if (m_core)
        co_return;
    InProcessHost &host = InProcessHost::instance();
    m_core = new AlarmTaskHandler(defaultAlarmHost(), m_services, this);
    QObject::disconnect(m_subscription);
    m_subscription = connect(&host, &InProcessHost::messages, this, &InProcessRuntime::_deliver);
    QPointer<AlarmTaskHandler> core = m_core;
    co_await core->onStart();
    // A stop that ran while the core started up leaves nothing to repeat.
    if (!self || m_core != core || !core)
        co_return;
    delete m_repeatTimer;
    m_repeatTimer = m_services.clock->createTimer(this);
    connect(m_repeatTimer, &ClockTimer::timeout, this, &InProcessRuntime::_onRepeat);
    m_repeatTimer->start(repeatIntervalMs, false);
}

QCoro::Task<> InProcessRuntime::stop()
{
    QPointer<InProcessRuntime> self(this);
    ++m_requests;
    delete m_repeatTimer;
    QObject::disconnect(m_subscription);
    m_subscription = {};
    QPointer<AlarmTaskHandler> core = m_core;
    if (!core)
        co_return;
    // A second stop of the same core waits for the first instead of shutting it down twice.
    if (m_stopsRunning > 0) {
        while (self && m_core == core && m_stopsRunning > 0)
            co_await qCoro(this, &InProcessRuntime::_stopFinished);
        co_return;
    }
    ++m_stopsRunning;
    std::exception_ptr failure;
    try {
        co_await core->onDestroy(false);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (core) {
        // Later, so that any step of the core still on the stack unwinds first.
        core->deleteLater();
    }
    if (m_core == core)
        m_core = nullptr;
    --m_stopsRunning;
    Q_EMIT _stopFinished();
    if (failure)
        std::rethrow_exception(failure);
}

void InProcessRuntime::toAlarm(Json message)
{
    if (m_core)
        m_core->onReceiveData(message);
}

AlarmRuntime::ListenerId InProcessRuntime::listen(Listener callback)
{
    const ListenerId id = m_nextListenerId++;
    m_listeners.emplace_back(id, std::move(callback));
    return id;
}

void InProcessRuntime::unlisten(ListenerId id)
{
    std::erase_if(m_listeners, [id](const auto &entry) { return entry.first == id; });
}

void InProcessRuntime::_deliver(const Json &message)
{
    // A listener added or removed by a listener counts from the next message on.
    const auto snapshot = m_listeners;
    QPointer<InProcessRuntime> self(this);
    for (const auto &[id, callback] : snapshot) {
        callback(message);
        if (!self)
            return;
    }
}

void InProcessRuntime::_onRepeat()
{
    if (m_core)
        m_core->onRepeatEvent();
}
