#pragma once

#include <memory>

#include <QPointer>

#include "platform/tray_icon_service.h"

class NotifyIcon;
class QMenu;

// The tray on Windows, over our own notification-area icon (NotifyIcon) rather than Qt's, so
// that its balloons are silent and carry the program's icon. The menu is a QMenu.
class Win32TrayIconService final : public TrayIconService {
    Q_OBJECT
public:
    explicit Win32TrayIconService(QObject *parent = nullptr);
    ~Win32TrayIconService() override;

    QCoro::Task<> listen() override;
    QCoro::Task<> setIcon(QString assetPath) override;
    QCoro::Task<> setToolTip(QString text) override;
    QCoro::Task<> setContextMenu(QList<TrayMenuItem> items) override;
    QCoro::Task<> popUpContextMenu() override;
    QCoro::Task<> destroy() override;
    QString balloonsUnavailable() const override;
    void showBalloon(const TrayBalloon &balloon) override;
    void hideBalloon() override;

private:
    struct Icons;

    std::unique_ptr<NotifyIcon> _notifyIcon;
    std::unique_ptr<Icons> _icons;
    QPointer<QMenu> _menu;
    bool _listening = false;
};
