#pragma once

#include <vector>

#include "gate.h"
#include "services/alarm_runtime.h"

// A runtime with no core: records what the user interface sends and lets a test speak as the
// core to the listeners.
class FakeAlarmRuntime final : public AlarmRuntime {
    Q_OBJECT
public:
    using AlarmRuntime::AlarmRuntime;

    std::vector<Json> sent;
    int starts = 0;
    int stops = 0;
    // Whether the last start or stop to finish was a start.
    bool running = false;
    // While closed, starts and stops wait there (a slow runtime).
    Gate startGate;
    Gate stopGate;

    QCoro::Task<> start() override;
    QCoro::Task<> stop() override;
    void toAlarm(Json message) override { sent.push_back(std::move(message)); }
    ListenerId listen(Listener callback) override;
    void unlisten(ListenerId id) override;

    // Delivers message to every listener, as the core would.
    void fromAlarm(const Json &message);
    // The "t" member of every message sent, in order.
    QStringList sentTypes() const;

private:
    std::vector<std::pair<ListenerId, Listener>> m_listeners;
    ListenerId m_nextId = 1;
};
