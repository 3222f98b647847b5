#include "services/in_process_runtime.h"

#include <algorithm>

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
    if (m_core)
        co_return;
    QPointer<InProcessRuntime> self(this);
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
    delete m_repeatTimer;
    QObject::disconnect(m_subscription);
    m_subscription = {};
    QPointer<AlarmTaskHandler> core = m_core;
    if (core)
        co_await core->onDestroy(false);
    if (!self)
        co_return;
    if (core) {
        // Later, so that any step of the core still on the stack unwinds first.
        core->deleteLater();
    }
    if (m_core == core)
        m_core = nullptr;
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
