#include "platform/qt_tray_icon_service.h"

#include <QAction>
#include <QCursor>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

#include "platform/diagnostics.h"
#include "platform/icon_file.h"

QtTrayIconService::QtTrayIconService(QObject *parent)
    : TrayIconService(parent), _icon(std::make_unique<QSystemTrayIcon>())
{
    connect(_icon.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (!_listening)
            return;
        // Qt reports presses only; a double or middle click means nothing to the tray.
        if (reason == QSystemTrayIcon::Trigger)
            Q_EMIT mouseEvent(TrayMouseEvent::leftDown);
        else if (reason == QSystemTrayIcon::Context)
            Q_EMIT mouseEvent(TrayMouseEvent::rightDown);
    });
}

QtTrayIconService::~QtTrayIconService()
{
    _icon->hide();
    delete _menu;
}

QCoro::Task<> QtTrayIconService::listen()
{
    // Started at login, the program often comes before the panel: the icon is shown all the
    // same and docks when a tray appears (Qt watches for one), so it can still be stopped or quit.
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        diag::line(QStringLiteral("tray: no system tray yet; the icon docks when one appears"));
    _listening = true;
    co_return;
}

QCoro::Task<> QtTrayIconService::setIcon(QString assetPath)
{
    QIcon icon;
    if (addIconFile(icon, QStringLiteral(":/") + assetPath) == 0)
        throw std::runtime_error(QStringLiteral("no icon at %1").arg(assetPath).toStdString());
    _icon->setIcon(icon);
    if (!_icon->isVisible())
        _icon->show();
    co_return;
}

QCoro::Task<> QtTrayIconService::setToolTip(QString text)
{
    _icon->setToolTip(text);
    co_return;
}

QCoro::Task<> QtTrayIconService::setContextMenu(QList<TrayMenuItem> items)
{
    auto *menu = new QMenu;
    int id = 0;
    for (TrayMenuItem item : items) {
        item.id = ++id;
        QAction *action = item.type == TrayMenuItem::Type::separator ? menu->addSeparator() : menu->addAction(item.label);
        action->setEnabled(!item.disabled);
        if (item.type == TrayMenuItem::Type::separator)
            continue;
        connect(action, &QAction::triggered, this, [this, item] {
            if (_listening)
                Q_EMIT menuItemChosen(item);
        });
    }
    _icon->setContextMenu(menu);
    // The old menu may be the one whose item is being handled right now.
    if (_menu)
        _menu->deleteLater();
    _menu = menu;
    co_return;
}

QCoro::Task<> QtTrayIconService::popUpContextMenu()
{
    // Where the tray shows the menu itself on the press (XEmbed), it is already open.
    if (_menu && !_menu->isVisible()) {
        const QRect at = _icon->geometry();
        _menu->popup(at.isValid() ? at.bottomLeft() : QCursor::pos());
    }
    co_return;
}

QCoro::Task<> QtTrayIconService::destroy()
{
    _icon->hide();
    co_return;
}
