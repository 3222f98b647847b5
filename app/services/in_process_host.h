#pragma once

#include "services/alarm_host.h"

// The host when the core runs in the user interface's own process and event loop.
class InProcessHost final : public AlarmHost {
    Q_OBJECT
public:
    // The process-wide host, made on first use.
    static InProcessHost &instance();

    // Queued on the event loop: messages arrive in the order sent, after the caller's turn.
    void toUi(Json message) override;
    // In the same process the user interface is always there.
    QCoro::Task<bool> uiIsInFront() override;

    // After this, toUi drops every message.
    void close() { m_closed = true; }
    bool isClosed() const { return m_closed; }

Q_SIGNALS:
    // The message stream; any number of receivers.
    void messages(const Json &message);

private:
    InProcessHost() = default;
    bool m_closed = false;
};

// The host every core is made with: the in-process one.
AlarmHost &defaultAlarmHost();
