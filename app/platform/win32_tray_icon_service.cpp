/*
 * Adapts NotifyIcon to the TrayIconService interface: the constructor turns NotifyIcon's select,
 * context-menu and balloon-click events into Qt signals, and setIcon, setToolTip and the balloon
 * calls turn Qt icons and strings into HICONs and wide strings for it. Mouse and menu signals are
 * dropped until listen() succeeds, which needs the hidden window. HICONs the service makes live in
 * Icons, and the QMenu from buildTrayMenu is replaced on each setContextMenu and popped up at the
 * cursor.
 */
#include "platform/win32_tray_icon_service.h"

#include <stdexcept>

#include <QApplication>
#include <QCursor>
#include <QIcon>
#include <QImage>
#include <QMenu>

#include "platform/diagnostics.h"
#include "platform/icon_file.h"
#include "platform/tray_menu.h"
#include "platform/win32_notify_icon.h"

namespace {

// An HICON the service made, destroyed with it.
struct OwnedIcon {
    HICON handle = nullptr;

    OwnedIcon() = default;
    explicit OwnedIcon(HICON h) : handle(h) {}
    OwnedIcon(const OwnedIcon &) = delete;
    OwnedIcon &operator=(const OwnedIcon &) = delete;
    // Move assignment swaps, so the icon held before leaves with the other object and is destroyed
    // when that one ends.
    OwnedIcon &operator=(OwnedIcon &&other) noexcept
    {
        std::swap(handle, other.handle);
        return *this;
    }
    ~OwnedIcon()
    {
        if (handle)
            DestroyIcon(handle);
    }
};

// Renders the QIcon at pixels by pixels with device ratio 1.0 and converts the image; a null icon,
// a size of zero or less, or an empty render gives null.
HICON iconHandle(const QIcon &icon, int pixels)
{
    if (icon.isNull() || pixels <= 0)
        return nullptr;
    const QImage image = icon.pixmap(QSize(pixels, pixels), 1.0).toImage();
    return image.isNull() ? nullptr : image.toHICON();
}

std::wstring wide(const QString &text)
{
    return text.toStdWString();
}

} // namespace

struct Win32TrayIconService::Icons {
    OwnedIcon tray;
    OwnedIcon balloon;
};

Win32TrayIconService::Win32TrayIconService(QObject *parent) : TrayIconService(parent), _icons(std::make_unique<Icons>())
{
    NotifyIcon::Events events;
    // Events that arrive before listen() are dropped; one select becomes a left press followed by
    // a left release.
    events.select = [this] {
        if (!_listening)
            return;
        Q_EMIT mouseEvent(TrayMouseEvent::leftDown);
        Q_EMIT mouseEvent(TrayMouseEvent::leftUp);
    };
    events.contextMenu = [this] {
        if (!_listening)
            return;
        Q_EMIT mouseEvent(TrayMouseEvent::rightDown);
        Q_EMIT mouseEvent(TrayMouseEvent::rightUp);
    };
    // Balloon clicks are not held back by _listening.
    events.balloonClick = [this] { Q_EMIT balloonClicked(); };
    _notifyIcon = std::make_unique<NotifyIcon>(std::move(events));
}

// Members are destroyed in reverse order, so _icons would go before _notifyIcon; the explicit
// reset keeps each HICON alive while the icon can still be shown.
Win32TrayIconService::~Win32TrayIconService()
{
    // The icon leaves the notification area before its picture is destroyed.
    _notifyIcon.reset();
    delete _menu.data();
}

QCoro::Task<> Win32TrayIconService::listen()
{
    if (!_notifyIcon->window())
        throw std::runtime_error("no window for the notification-area icon");
    _listening = true;
    co_return;
}

QCoro::Task<> Win32TrayIconService::setIcon(QString assetPath)
{
    QIcon icon;
    if (addIconFile(icon, QStringLiteral(":/") + assetPath) == 0)
        throw std::runtime_error(QStringLiteral("no icon at %1").arg(assetPath).toStdString());
    OwnedIcon handle(iconHandle(icon, GetSystemMetrics(SM_CXSMICON)));
    if (!handle.handle)
        throw std::runtime_error(QStringLiteral("could not make an icon of %1").arg(assetPath).toStdString());
    // Started at login, the program often comes before the taskbar: the icon is kept and shown
    // when the notification area appears.
    if (!_notifyIcon->setIcon(handle.handle))
        diag::line(QStringLiteral("tray: no notification area yet; the icon is shown when one appears"));
    // The swap hands the previous tray HICON to handle, which destroys it at scope end, only after
    // NotifyIcon was given the new one.
    _icons->tray = std::move(handle);
    co_return;
}

QCoro::Task<> Win32TrayIconService::setToolTip(QString text)
{
    if (!_notifyIcon->setToolTip(wide(text)))
        throw std::runtime_error("the notification area refused the tooltip");
    co_return;
}

QCoro::Task<> Win32TrayIconService::setContextMenu(QList<TrayMenuItem> items)
{
    QMenu *menu = buildTrayMenu(std::move(items), [this](const TrayMenuItem &item) {
        if (_listening)
            Q_EMIT menuItemChosen(item);
    });
    // The old menu may be the one whose item is being handled right now.
    if (_menu)
        _menu->deleteLater();
    _menu = menu;
    co_return;
}

QCoro::Task<> Win32TrayIconService::popUpContextMenu()
{
    if (!_menu || _menu->isVisible())
        co_return;
    // A menu from the notification area closes on a click elsewhere only if the program is in
    // the foreground when it opens.
    SetForegroundWindow(_notifyIcon->window());
    _menu->popup(QCursor::pos());
    _menu->activateWindow();
    co_return;
}

QCoro::Task<> Win32TrayIconService::destroy()
{
    _notifyIcon->remove();
    co_return;
}

QString Win32TrayIconService::balloonsUnavailable() const
{
    if (!_notifyIcon->window())
        return QStringLiteral("no window for the notification-area icon");
    return {};
}

void Win32TrayIconService::showBalloon(const TrayBalloon &balloon)
{
    if (!_notifyIcon->shown())
        throw std::runtime_error("the tray icon is not shown, so it has no balloon");
    // The balloon icon is made once, at the large icon size from the application's window icon,
    // and reused for every later balloon; when that fails it stays null and NotifyIcon falls back
    // to the tray icon.
    if (!_icons->balloon.handle)
        _icons->balloon = OwnedIcon(iconHandle(QApplication::windowIcon(), GetSystemMetrics(SM_CXICON)));
    const auto kind = balloon.warning ? NotifyIcon::BalloonKind::warning : NotifyIcon::BalloonKind::information;
    if (!_notifyIcon->showBalloon(wide(balloon.title), wide(balloon.body), kind, _icons->balloon.handle))
        throw std::runtime_error("the notification area refused the balloon");
}

void Win32TrayIconService::hideBalloon()
{
    _notifyIcon->hideBalloon();
}
