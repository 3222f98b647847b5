#pragma once

#include <memory>

#include "platform/network_monitor.h"
#include "platform/sleep_monitor.h"

class SystemEvents;

// Waking from sleep on Windows: the power broadcast's automatic resume.
class Win32SleepMonitor final : public SleepMonitor {
    Q_OBJECT
public:
    explicit Win32SleepMonitor(QObject *parent = nullptr);
    ~Win32SleepMonitor() override;
    bool isWatching() const override;

private:
    std::unique_ptr<SystemEvents> m_events;
};

// The network on Windows: any IP interface change may bring a hub back within reach, so each
// burst of them is reported as "reachable again"; a link that is up ignores it.
class Win32NetworkMonitor final : public NetworkMonitor {
    Q_OBJECT
public:
    explicit Win32NetworkMonitor(QObject *parent = nullptr);
    ~Win32NetworkMonitor() override;
    bool isWatching() const override;

private:
    std::unique_ptr<SystemEvents> m_events;
};
