#pragma once

#include <optional>

#include <QPointer>

#include "platform/notification_service.h"

class QSystemTrayIcon;

// Notifications as the tray icon's balloon (the notification area on Windows). There is one
// balloon: showing any id replaces whatever is shown. A click on the balloon counts as the
// person dismissing it, as a click on a freedesktop notification does. The balloon's own
// closing and time-out are not reported by Qt, so they are not heard.
class TrayBalloonNotificationService final : public NotificationService {
    Q_OBJECT
public:
    // Over the program's tray icon, not owned; a balloon shows only while the icon does.
    explicit TrayBalloonNotificationService(QSystemTrayIcon *icon, QObject *parent = nullptr);

    QCoro::Task<> init() override;
    QCoro::Task<> show(int id, NotificationRequest request) override;
    QCoro::Task<> cancel(int id) override;

    std::optional<int> shownId() const { return m_shownId; }

private:
    void _onClicked();

    QPointer<QSystemTrayIcon> m_icon;
    bool m_ready = false;
    std::optional<int> m_shownId;
    QString m_shownPayload;
};
