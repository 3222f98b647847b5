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

Q_SIGNALS:
    void _stopFinished();

private:
    void _deliver(const Json &message);
    void _onRepeat();

    AlarmServices m_services;
    QPointer<AlarmTaskHandler> m_core;
    QPointer<ClockTimer> m_repeatTimer;
    std::vector<std::pair<ListenerId, Listener>> m_listeners;
    ListenerId m_nextListenerId = 1;
    // Every start and stop takes a number; a start waiting for a stop to finish gives way to
    // any later request.
    quint64 m_requests = 0;
    int m_stopsRunning = 0;
    QMetaObject::Connection m_subscription;
};
