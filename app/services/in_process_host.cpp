#include "services/in_process_host.h"

#include <QCoreApplication>
#include <QMetaObject>

InProcessHost &InProcessHost::instance()
{
    // Never deleted: cores and runtimes may still hold it while the process winds down.
    static InProcessHost *host = new InProcessHost;
    return *host;
}

void InProcessHost::toUi(Json message)
{
    if (m_closed)
        return;
    QMetaObject::invokeMethod(
        this, [this, message = std::move(message)]() { Q_EMIT messages(message); }, Qt::QueuedConnection);
}

QCoro::Task<bool> InProcessHost::uiIsInFront()
{
    co_return true;
}

AlarmHost &defaultAlarmHost()
{
    return InProcessHost::instance();
}
