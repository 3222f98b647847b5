#pragma once

#include <functional>

#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>

#include "platform/tray_icon_service.h"

// The application's mark in the notification area: its picture, menu and tooltip follow
// whether the device receives alarms and the live link's state; clicks open the window, switch
// listening and quit. No call fails towards its caller: tray failures are logged.
class DesktopTray : public QObject {
    Q_OBJECT
public:
    // The shell's switch: starts or stops the runtime (and then calls setListening itself).
    using ListeningChanged = std::function<QCoro::Task<>(bool on)>;
    // Stops the runtime; completes when it has stopped.
    using Quit = std::function<QCoro::Task<>()>;
    // Ends the process with this status; never returns in the product.
    using ExitProcess = std::function<void(int status)>;

    // Over the given service, which must outlive the tray.
    explicit DesktopTray(TrayIconService &service, QObject *parent = nullptr);
    ~DesktopTray() override;

    // The process's tray, made on first use over the real tray icon (needs a QApplication).
    static DesktopTray &instance();
    // Puts this tray (not owned) in the place of the process's one, or with null lets the next
    // instance() make the real one again: tests hand the shell a tray over a fake service.
    static void setInstance(DesktopTray *tray);

    // "assets/tray/mark.ico" while listening, "assets/tray/mark-muted.ico" while not.
    static QString markAsset(bool listening);

    // Registers for clicks and shows the icon, menu and tooltip; once. On failure the tray stays
    // unstarted and the application runs on without it.
    QCoro::Task<> start();
    // Shows listening on or off; before start only remembers it.
    QCoro::Task<> setListening(bool on);
    // The live link's state word, shown in the tooltip while listening.
    void setStatus(QString state);
    // A notice that overrides the tooltip until cleared with an empty one (no alarm can arrive
    // while the store cannot be opened).
    void setNotice(QString notice);
    QCoro::Task<> onTrayMenuItemClick(TrayMenuItem item);

    ListeningChanged onListeningChanged;
    Quit onQuit;
    // std::_Exit after flushing the standard streams; tests put their own here.
    ExitProcess exitProcess;

    // The icon service it runs over, for what else shows through the same icon.
    TrayIconService &service() const { return _service; }
    bool isStarted() const { return _started; }
    bool isListening() const { return _listening; }
    QString status() const { return _status; }
    bool tooltipsSupported() const { return _tooltipsSupported; }

private:
    void _onMouseEvent(TrayMouseEvent event);
    QCoro::Task<> _applyIcon();
    QCoro::Task<> _applyMenu();
    QCoro::Task<> _tooltip(QString text);
    QString _tooltipText() const;
    QCoro::Task<> _toggleListening();
    QCoro::Task<> _quit();

    TrayIconService &_service;
    bool _started = false;
    bool _starting = false;
    bool _listening = true;
    QString _status;
    QString _notice;
    bool _tooltipsSupported = true;
};
