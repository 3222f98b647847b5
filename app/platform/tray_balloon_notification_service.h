#pragma once

#include <functional>
#include <optional>

#include <QPointer>

#include "platform/notification_service.h"
#include "platform/tray_icon_service.h"

// Notifications as the tray icon's balloon (the notification area on Windows). There is one
// balloon: showing any id replaces whatever is shown. A click on the balloon brings the window
// up; it counts as the person dismissing the notification, as a click on a freedesktop one does,
// except for an alarm still waiting to be acknowledged, which the window is there for. The
// balloon's own closing and time-out are not reported, so they are not heard.
class TrayBalloonNotificationService final : public NotificationService {
    Q_OBJECT
public:
    // Over the program's tray icon, not owned; a balloon shows only while the icon does.
    // `presentWindow` runs on every click of a balloon.
    explicit TrayBalloonNotificationService(TrayIconService *tray, std::function<void()> presentWindow = {},
                                            QObject *parent = nullptr);

    QCoro::Task<> init() override;
    QCoro::Task<> show(int id, NotificationRequest request) override;
    QCoro::Task<> cancel(int id) override;

    std::optional<int> shownId() const { return m_shownId; }

private:
    void _onClicked();

    QPointer<TrayIconService> m_tray;
    std::function<void()> m_presentWindow;
    bool m_ready = false;
    std::optional<int> m_shownId;
    QString m_shownPayload;
    bool m_shownRequiresAck = false;
};
