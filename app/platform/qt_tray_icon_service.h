#pragma once

#include <memory>

#include "platform/tray_icon_service.h"

class QMenu;
class QSystemTrayIcon;

// The tray over QSystemTrayIcon: StatusNotifierItem or XEmbed on Linux, the notification area
// on Windows. Needs a QApplication. Icons are read from the application's resources
// (":/" + asset path).
class QtTrayIconService final : public TrayIconService {
    Q_OBJECT
public:
    explicit QtTrayIconService(QObject *parent = nullptr);
    ~QtTrayIconService() override;

    QCoro::Task<> listen() override;
    QCoro::Task<> setIcon(QString assetPath) override;
    QCoro::Task<> setToolTip(QString text) override;
    QCoro::Task<> setContextMenu(QList<TrayMenuItem> items) override;
    QCoro::Task<> popUpContextMenu() override;
    QCoro::Task<> destroy() override;
    QString balloonsUnavailable() const override;
    void showBalloon(const TrayBalloon &balloon) override;
    void hideBalloon() override;

    // The real icon and its current menu, for tests that look at what the desktop shows.
    QSystemTrayIcon *trayIcon() const { return _icon.get(); }
    QMenu *menu() const { return _menu; }

private:
    std::unique_ptr<QSystemTrayIcon> _icon;
    // Owned; replaced whole by setContextMenu.
    QMenu *_menu = nullptr;
    bool _listening = false;
};
