#include "platform/qt_tray_icon_service.h"

#include <stdexcept>

#include <QCursor>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

#include "platform/diagnostics.h"
#include "platform/icon_file.h"
#include "platform/tray_menu.h"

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
    connect(_icon.get(), &QSystemTrayIcon::messageClicked, this, &TrayIconService::balloonClicked);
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
    QMenu *menu = buildTrayMenu(std::move(items), [this](const TrayMenuItem &item) {
        if (_listening)
            Q_EMIT menuItemChosen(item);
    });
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

QString QtTrayIconService::balloonsUnavailable() const
{
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return QStringLiteral("no system tray on this desktop");
    if (!QSystemTrayIcon::supportsMessages())
        return QStringLiteral("the system tray shows no messages");
    return {};
}

void QtTrayIconService::showBalloon(const TrayBalloon &balloon)
{
    // Qt drops a message for a hidden icon without a word.
    if (!_icon->isVisible())
        throw std::runtime_error("the tray icon is not shown, so it has no balloon");
    _icon->showMessage(balloon.title, balloon.body,
                       balloon.warning ? QSystemTrayIcon::Warning : QSystemTrayIcon::Information, balloon.timeoutMs);
}

void QtTrayIconService::hideBalloon()
{
    // An empty message is how both the notification area and Qt's own balloon take one down.
    _icon->showMessage(QString(), QString(), QSystemTrayIcon::NoIcon, 0);
}

QCoro::Task<> QtTrayIconService::destroy()
{
    _icon->hide();
    co_return;
}
