#include "platform/logind_sleep_monitor.h"

namespace {
const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kPath = QStringLiteral("/org/freedesktop/login1");
const QString kInterface = QStringLiteral("org.freedesktop.login1.Manager");
const QString kSignal = QStringLiteral("PrepareForSleep");
} // namespace

LogindSleepMonitor::LogindSleepMonitor(QDBusConnection bus, QObject *parent) : SleepMonitor(parent), m_bus(std::move(bus))
{
    if (!m_bus.isConnected())
        return;
    // Naming the service makes the bus deliver logind's signal only, not a look-alike sent by
    // any other client; logind starting later is still heard.
    m_watching = m_bus.connect(kService, kPath, kInterface, kSignal, this, SLOT(_onPrepareForSleep(bool)));
}

LogindSleepMonitor::~LogindSleepMonitor()
{
    if (m_watching)
        m_bus.disconnect(kService, kPath, kInterface, kSignal, this, SLOT(_onPrepareForSleep(bool)));
}

void LogindSleepMonitor::_onPrepareForSleep(bool sleeping)
{
    if (!sleeping)
        Q_EMIT resumed();
}
