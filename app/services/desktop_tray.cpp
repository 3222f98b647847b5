/*
 * Drives the desktop tray icon through one process-wide DesktopTray that wraps a platform tray
 * service. start() has the service listen, then sets the icon, the menu and the tooltip. After
 * that, setListening, setStatus and setNotice keep all three in step with the listening flag and
 * the texts. Clicks and menu choices from the service run as background coroutines that open the
 * window, toggle listening through onListeningChanged, or quit. Coroutines that touch members
 * after an await hold a QPointer and stop if the tray was destroyed meanwhile. Quitting ends the
 * process without returning to the event loop.
 */
#include "services/desktop_tray.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include <QCoreApplication>

#include "platform/diagnostics.h"
#ifdef Q_OS_WIN
#include "platform/win32_tray_icon_service.h"
#else
#include "platform/qt_tray_icon_service.h"
#endif
#include "services/background.h"
#include "services/desktop_window.h"

namespace {

const QString kTitle = QStringLiteral("Vornell");
const QString kDash = QStringLiteral(" \u2014 ");

QString errorText(const std::exception &e)
{
    return QString::fromUtf8(e.what());
}

void exitAtOnce(int status)
{
    // The event loop is not run to its end, so nothing else would flush these.
    std::fflush(stdout);
    std::fflush(stderr);
    // std::_Exit runs no static destructors or atexit handlers, so the exit cannot hang on
    // teardown.
    std::_Exit(status);
}

QCoro::Task<> presentWindow()
{
    co_await DesktopWindow::present();
}

// The static is built on first use, and the QPointer clears itself when the tray is deleted, so
// instance() then builds a new tray.
QPointer<DesktopTray> &installedTray()
{
    static QPointer<DesktopTray> tray;
    return tray;
}

} // namespace

DesktopTray::DesktopTray(TrayIconService &service, QObject *parent)
    : QObject(parent), exitProcess(exitAtOnce), _service(service)
{
    // The service reports nothing before listen(), which start() calls first.
    connect(&service, &TrayIconService::mouseEvent, this, &DesktopTray::_onMouseEvent);
    connect(&service, &TrayIconService::menuItemChosen, this, [this](const TrayMenuItem &item) {
        runInBackground(onTrayMenuItemClick(item), QStringLiteral("tray menu item failed: "));
    });
}

DesktopTray::~DesktopTray() = default;

DesktopTray &DesktopTray::instance()
{
    QPointer<DesktopTray> &tray = installedTray();
    if (!tray) {
#ifdef Q_OS_WIN
        auto *service = new Win32TrayIconService;
#else
        auto *service = new QtTrayIconService;
#endif
        tray = new DesktopTray(*service, QCoreApplication::instance());
        // The tray goes first when the application does, then the icon it used.
        service->setParent(tray);
    }
    return *tray;
}

// Replaces what instance() returns; passing null makes the next instance() build a fresh platform
// tray.
void DesktopTray::setInstance(DesktopTray *tray)
{
    installedTray() = tray;
}

QString DesktopTray::markAsset(bool listening)
{
    // For example, listening gives "assets/tray/mark.ico" and not listening gives
    // "assets/tray/mark-muted.ico".
    return QStringLiteral("assets/tray/") + (listening ? QStringLiteral("mark") : QStringLiteral("mark-muted"))
           + QStringLiteral(".ico");
}

QCoro::Task<> DesktopTray::start()
{
    // A start that is still awaiting, or one that already succeeded, makes a second call do
    // nothing.
    if (_started || _starting)
        co_return;
    _starting = true;
    QPointer<DesktopTray> self(this);
    QString error;
    try {
        co_await _service.listen();
        if (!self)
            co_return;
        co_await _applyIcon();
        if (!self)
            co_return;
        co_await _applyMenu();
    } catch (const std::exception &e) {
        error = errorText(e);
    } catch (...) {
        error = QStringLiteral("unknown error");
    }
    if (!self)
        co_return;
    if (!error.isNull()) {
        // A failed start clears _starting but leaves _started false, so start() may be tried again
        // and setListening meanwhile only records the flag.
        _starting = false;
        diag::line(QStringLiteral("tray unavailable: ") + error);
        co_return;
    }
    // Before any status the title alone; a notice set meanwhile shows at once.
    const QString first = _notice.isEmpty() ? kTitle : _tooltipText();
    co_await _tooltip(first);
    if (!self)
        co_return;
    _starting = false;
    _started = true;
}

QCoro::Task<> DesktopTray::setListening(bool on)
{
    // The flag is stored even before start, so start's icon and menu already reflect it.
    _listening = on;
    if (!_started)
        co_return;
    QPointer<DesktopTray> self(this);
    // Icon and menu failures are caught separately, so a failed icon swap still rebuilds the menu
    // and tooltip.
    try {
        co_await _applyIcon();
    } catch (const std::exception &e) {
        if (self)
            diag::line(QStringLiteral("tray icon swap failed: ") + errorText(e));
    }
    if (!self)
        co_return;
    try {
        co_await _applyMenu();
    } catch (const std::exception &e) {
        if (self)
            diag::line(QStringLiteral("tray menu rebuild failed: ") + errorText(e));
    }
    if (!self)
        co_return;
    // Named first: g++ 12 frees a class-type temporary inside a co_await operand twice.
    const QString tooltip = _tooltipText();
    co_await _tooltip(tooltip);
}

QString DesktopTray::_tooltipText() const
{
    // A notice wins over everything, then the stopped text, then the status; notice "update ready"
    // gives "Vornell — update ready".
    if (!_notice.isEmpty())
        return kTitle + kDash + _notice;
    if (!_listening)
        return kTitle + kDash + QStringLiteral("stopped. No alarms will arrive.");
    return kTitle + kDash + (_status.isEmpty() ? QStringLiteral("listening") : _status);
}

void DesktopTray::setStatus(QString state)
{
    _status = state;
    // The tooltip is rewritten only when the status would show; otherwise the status is kept for
    // later.
    if (_listening && _notice.isEmpty())
        runInBackground(_tooltip(_tooltipText()), QStringLiteral("tray tooltip failed: "));
}

void DesktopTray::setNotice(QString notice)
{
    // An equal notice writes nothing; an empty one brings the status text back.
    if (notice == _notice)
        return;
    _notice = notice;
    runInBackground(_tooltip(_tooltipText()), QStringLiteral("tray tooltip failed: "));
}

QCoro::Task<> DesktopTray::onTrayMenuItemClick(TrayMenuItem item)
{
    // Keys other than these three do nothing.
    if (item.key == QLatin1String("open"))
        co_await DesktopWindow::present();
    else if (item.key == QLatin1String("listen"))
        co_await _toggleListening();
    else if (item.key == QLatin1String("quit"))
        co_await _quit();
}

void DesktopTray::_onMouseEvent(TrayMouseEvent event)
{
    switch (event) {
    case TrayMouseEvent::leftDown:
        runInBackground(presentWindow(), QStringLiteral("window present failed: "));
        break;
    case TrayMouseEvent::rightDown:
        runInBackground(_service.popUpContextMenu(), QStringLiteral("tray menu pop-up failed: "));
        break;
    // Only presses act; releases are ignored so one click does not act twice.
    case TrayMouseEvent::leftUp:
    case TrayMouseEvent::rightUp:
        break;
    }
}

QCoro::Task<> DesktopTray::_applyIcon()
{
    co_await _service.setIcon(markAsset(_listening));
}

QCoro::Task<> DesktopTray::_applyMenu()
{
    const QString listen = _listening ? QStringLiteral("Stop receiving alarms") : QStringLiteral("Start receiving alarms");
    QList<TrayMenuItem> items;
    items << TrayMenuItem::item(QStringLiteral("open"), QStringLiteral("Open Vornell")) << TrayMenuItem::separator()
          << TrayMenuItem::item(QStringLiteral("listen"), listen) << TrayMenuItem::separator()
          << TrayMenuItem::item(QStringLiteral("quit"), QStringLiteral("Quit Vornell"));
    co_await _service.setContextMenu(items);
}

QCoro::Task<> DesktopTray::_tooltip(QString text)
{
    // Once the service has thrown TrayNotImplemented, later tooltip writes return at once.
    if (!_tooltipsSupported)
        co_return;
    QPointer<DesktopTray> self(this);
    try {
        co_await _service.setToolTip(text);
    } catch (const TrayNotImplemented &) {
        // Two tooltips in flight may both hear it; say it once.
        if (self && _tooltipsSupported) {
            _tooltipsSupported = false;
            diag::line(QStringLiteral("tray tooltips unsupported on this platform; icon only"));
        }
    } catch (const std::exception &e) {
        diag::line(QStringLiteral("tray tooltip failed: ") + errorText(e));
    }
}

QCoro::Task<> DesktopTray::_toggleListening()
{
    // The tray shows the new state before the callback runs; if the callback throws, the tray goes
    // back to the previous state.
    const bool next = !_listening;
    QPointer<DesktopTray> self(this);
    co_await setListening(next);
    if (!self || !onListeningChanged)
        co_return;
    // Copied so the call does not read a member of a tray destroyed while it is running.
    const ListeningChanged changed = onListeningChanged;
    QString error;
    try {
        co_await changed(next);
        co_return;
    } catch (const std::exception &e) {
        error = errorText(e);
    } catch (...) {
        error = QStringLiteral("unknown error");
    }
    diag::line(QStringLiteral("tray listen toggle failed: ") + error);
    if (self)
        co_await setListening(!next);
}

QCoro::Task<> DesktopTray::_quit()
{
    diag::line(QStringLiteral("tray: quit chosen; stopping"));
    QPointer<DesktopTray> self(this);
    // Copied for the same reason; the service is destroyed only if the tray still exists.
    const Quit quit = onQuit;
    QString error;
    try {
        if (quit)
            co_await quit();
        if (self)
            co_await _service.destroy();
    } catch (const std::exception &e) {
        error = errorText(e);
    } catch (...) {
        error = QStringLiteral("unknown error");
    }
    // Failures during cleanup are only logged; the process still exits with status 0.
    if (!error.isNull())
        diag::line(QStringLiteral("tray quit cleanup failed: ") + error);
    // When the tray is gone or exitProcess is empty, exitAtOnce is used.
    const ExitProcess exit = self && self->exitProcess ? self->exitProcess : ExitProcess(exitAtOnce);
    exit(0);
}
