#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include "platform/tray_icon_service.h"

// Keeps what the tray would show; a test plays the person's clicks and makes calls fail.
class FakeTrayIconService final : public TrayIconService {
    Q_OBJECT
public:
    using TrayIconService::TrayIconService;

    QCoro::Task<> listen() override;
    QCoro::Task<> setIcon(QString assetPath) override;
    QCoro::Task<> setToolTip(QString text) override;
    QCoro::Task<> setContextMenu(QList<TrayMenuItem> items) override;
    QCoro::Task<> popUpContextMenu() override;
    QCoro::Task<> destroy() override;

    // Emits the event as the icon would (only once listened to, like the real one).
    void press(TrayMouseEvent event);
    // Chooses the menu item with that key; false when the shown menu has none.
    bool choose(const QString &key);
    // The label of the item with that key in the shown menu, or a null string.
    QString label(const QString &key) const;

    // What is shown now (changed only by calls that succeeded).
    bool listening = false;
    QString icon;
    QString toolTip;
    QList<TrayMenuItem> menu;
    int popUps = 0;
    bool destroyed = false;

    // Non-empty: the next calls of that kind throw this text.
    QString listenError;
    QString iconError;
    QString toolTipError;
    QString menuError;
    QString destroyError;
    // Tooltip calls throw TrayNotImplemented, as on a platform without tooltips.
    bool toolTipsNotImplemented = false;

    // Every call as "method argument", failed ones included.
    QStringList calls;
};
