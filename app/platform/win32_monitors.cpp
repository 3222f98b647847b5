/*
 * Adapts SystemEvents to the sleep and network monitors. Each monitor owns its own SystemEvents
 * and fills in just the one callback it needs, which re-emits the monitor's signal. isWatching()
 * reports whether that event can be heard.
 */
#include "platform/win32_monitors.h"

#include "platform/win32_system_events.h"

Win32SleepMonitor::Win32SleepMonitor(QObject *parent) : SleepMonitor(parent)
{
    SystemEvents::Events events;
    events.resumed = [this] { Q_EMIT resumed(); };
    m_events = std::make_unique<SystemEvents>(std::move(events));
}

Win32SleepMonitor::~Win32SleepMonitor() = default;

bool Win32SleepMonitor::isWatching() const
{
    return m_events->hearsResume();
}

Win32NetworkMonitor::Win32NetworkMonitor(QObject *parent) : NetworkMonitor(parent)
{
    SystemEvents::Events events;
    events.interfacesChanged = [this] { Q_EMIT reachableAgain(); };
    m_events = std::make_unique<SystemEvents>(std::move(events));
}

Win32NetworkMonitor::~Win32NetworkMonitor() = default;

bool Win32NetworkMonitor::isWatching() const
{
    return m_events->hearsInterfaces();
}
