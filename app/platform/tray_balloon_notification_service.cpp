/*
 * Shows notifications as balloons on the tray icon. init() must succeed before show() or cancel()
 * will work. One balloon is tracked at a time: show() records its id, payload and acknowledgement
 * flag, and cancel() or a click clears them.
 */
#include "platform/tray_balloon_notification_service.h"

#include <stdexcept>

#include <QCoreApplication>

namespace {

std::runtime_error failure(const QString &text)
{
    return std::runtime_error(text.toStdString());
}

} // namespace

TrayBalloonNotificationService::TrayBalloonNotificationService(TrayIconService *tray,
                                                               std::function<void()> presentWindow, QObject *parent)
    : NotificationService(parent), m_tray(tray), m_presentWindow(std::move(presentWindow))
{
    // Without a tray nothing is connected, and init() then throws.
    if (m_tray)
        connect(m_tray, &TrayIconService::balloonClicked, this, &TrayBalloonNotificationService::_onClicked);
}

QCoro::Task<> TrayBalloonNotificationService::init()
{
    if (!m_tray)
        throw failure(QStringLiteral("no tray icon to show notifications on"));
    // An empty reason means the tray can show balloons.
    const QString why = m_tray->balloonsUnavailable();
    if (!why.isEmpty())
        throw failure(why);
    m_ready = true;
    co_return;
}

QCoro::Task<> TrayBalloonNotificationService::show(int id, NotificationRequest request)
{
    if (!m_ready)
        throw failure(QStringLiteral("notification service not initialised"));
    if (!m_tray)
        throw failure(QStringLiteral("the tray icon is gone"));
    TrayBalloon balloon;
    // An empty title and text would take the balloon away instead.
    balloon.title = request.title.isEmpty() && request.body.isEmpty() ? QCoreApplication::applicationName()
                                                                      : request.title;
    balloon.body = request.body;
    balloon.warning = request.urgency == NotificationUrgency::critical;
    balloon.timeoutMs = request.timeoutMs();
    m_tray->showBalloon(balloon);
    // A newer show() replaces the tracked balloon, so cancel() with the older id no longer does
    // anything.
    m_shownId = id;
    m_shownPayload = request.payload;
    m_shownRequiresAck = request.requireAck;
    co_return;
}

QCoro::Task<> TrayBalloonNotificationService::cancel(int id)
{
    if (!m_ready)
        throw failure(QStringLiteral("notification service not initialised"));
    // An id that is not the tracked one leaves the current balloon in place.
    if (m_shownId != id)
        co_return;
    m_shownId.reset();
    m_shownPayload.clear();
    m_shownRequiresAck = false;
    if (m_tray)
        m_tray->hideBalloon();
    co_return;
}

void TrayBalloonNotificationService::_onClicked()
{
    // The window is brought forward on every click, even when no balloon is tracked.
    if (m_presentWindow)
        m_presentWindow();
    if (!m_shownId)
        return;
    // The state is copied and cleared before the signal is emitted. A slot that shows a new
    // balloon therefore keeps its own state.
    const int id = *m_shownId;
    const QString payload = m_shownPayload;
    const bool requiresAck = std::exchange(m_shownRequiresAck, false);
    m_shownId.reset();
    m_shownPayload.clear();
    // A balloon that needs acknowledgement is not treated as dismissed by a click.
    if (!requiresAck)
        Q_EMIT dismissedByUser(id, payload);
}
