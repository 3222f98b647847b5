#include "platform/tray_balloon_notification_service.h"

#include <stdexcept>

#include <QCoreApplication>
#include <QSystemTrayIcon>

namespace {

std::runtime_error failure(const char *text)
{
    return std::runtime_error(text);
}

QSystemTrayIcon::MessageIcon iconFor(NotificationUrgency urgency)
{
    return urgency == NotificationUrgency::critical ? QSystemTrayIcon::Warning : QSystemTrayIcon::Information;
}

} // namespace

TrayBalloonNotificationService::TrayBalloonNotificationService(QSystemTrayIcon *icon, QObject *parent)
    : NotificationService(parent), m_icon(icon)
{
    if (m_icon)
        connect(m_icon, &QSystemTrayIcon::messageClicked, this, &TrayBalloonNotificationService::_onClicked);
}

QCoro::Task<> TrayBalloonNotificationService::init()
{
    if (!m_icon)
        throw failure("no tray icon to show notifications on");
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        throw failure("no system tray on this desktop");
    if (!QSystemTrayIcon::supportsMessages())
        throw failure("the system tray shows no messages");
    m_ready = true;
    co_return;
}

QCoro::Task<> TrayBalloonNotificationService::show(int id, NotificationRequest request)
{
    if (!m_ready)
        throw failure("notification service not initialised");
    if (!m_icon)
        throw failure("the tray icon is gone");
    // Qt drops a message for a hidden icon without a word.
    if (!m_icon->isVisible())
        throw failure("the tray icon is not shown, so it has no balloon");
    // An empty title and text would take the balloon away instead.
    const QString title = request.title.isEmpty() && request.body.isEmpty() ? QCoreApplication::applicationName()
                                                                           : request.title;
    m_shownId = id;
    m_shownPayload = request.payload;
    m_icon->showMessage(title, request.body, iconFor(request.urgency), request.timeoutMs());
    co_return;
}

QCoro::Task<> TrayBalloonNotificationService::cancel(int id)
{
    if (!m_ready)
        throw failure("notification service not initialised");
    if (m_shownId != id)
        co_return;
    m_shownId.reset();
    m_shownPayload.clear();
    // An empty message is how both the notification area and Qt's own balloon take one down.
    if (m_icon)
        m_icon->showMessage(QString(), QString(), QSystemTrayIcon::NoIcon, 0);
    co_return;
}

void TrayBalloonNotificationService::_onClicked()
{
    if (!m_shownId)
        return;
    const int id = *m_shownId;
    const QString payload = m_shownPayload;
    m_shownId.reset();
    m_shownPayload.clear();
    Q_EMIT dismissedByUser(id, payload);
}
