#pragma once

#include <utility>
#include <vector>

#include <QPointer>

#include "services/alarm_runtime.h"
#include "services/alarm_task_handler.h"

class ClockTimer;

// Runs the service core in this process, on the user interface's event loop.
class InProcessRuntime final : public AlarmRuntime {
    Q_OBJECT
public:
    static constexpr qint64 repeatIntervalMs = 60000;

    explicit InProcessRuntime(AlarmServices services, QObject *parent = nullptr);
    ~InProcessRuntime() override;

    QCoro::Task<> start() override;
    QCoro::Task<> stop() override;
    void toAlarm(Json message) override;
    ListenerId listen(Listener callback) override;
    void unlisten(ListenerId id) override;

    // The running core, for tests; null when stopped.
    AlarmTaskHandler *core() const { return m_core; }

private:
    void _deliver(const Json &message);
    void _onRepeat();

    AlarmServices m_services;
    QPointer<AlarmTaskHandler> m_core;
    QPointer<ClockTimer> m_repeatTimer;
    std::vector<std::pair<ListenerId, Listener>> m_listeners;
    ListenerId m_nextListenerId = 1;
    QMetaObject::Connection m_subscription;
};
