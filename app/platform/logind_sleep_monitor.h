#pragma once

#include <QDBusConnection>

#include "platform/sleep_monitor.h"

// Hears logind's PrepareForSleep on the system bus; its ending (false) is the wake-up.
// Without a system bus, or without logind on it, it stays silent.
class LogindSleepMonitor final : public SleepMonitor {
    Q_OBJECT
public:
    explicit LogindSleepMonitor(QDBusConnection bus = QDBusConnection::systemBus(), QObject *parent = nullptr);
    ~LogindSleepMonitor() override;

    bool isWatching() const override { return m_watching; }

private Q_SLOTS:
    void _onPrepareForSleep(bool sleeping);

private:
    QDBusConnection m_bus;
    bool m_watching = false;
};
