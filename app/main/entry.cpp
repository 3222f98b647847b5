#include "main/entry.h"

#include <exception>

#include "platform/clock.h"
#include "platform/diagnostics.h"
#include "platform/qt_network_monitor.h"
#include "platform/wake_lock.h"
#include "services/desktop_tray.h"

#ifdef Q_OS_WIN
#include "platform/qt_tray_icon_service.h"
#include "platform/sleep_monitor.h"
#include "platform/tray_balloon_notification_service.h"
#include "platform/wave_out_audio_player.h"
#else
#include "platform/dbus_notification_service.h"
#include "platform/logind_sleep_monitor.h"
#include "platform/qt_audio_player.h"
#endif

QCoro::Task<Store> openStoreWhenReady(Clock &clock, qint64 giveUpAfterMs, qint64 retryMs)
{
    const qint64 deadline = clock.nowMs() + giveUpAfterMs;
    for (;;) {
        std::exception_ptr failure;
        QString text;
        try {
            co_return co_await Store::open();
        } catch (const std::exception &e) {
            failure = std::current_exception();
            text = QString::fromUtf8(e.what());
        }
        if (clock.nowMs() + retryMs > deadline) {
            diag::line(QStringLiteral("store unavailable, giving up: ") + text);
            std::rethrow_exception(failure);
        }
        diag::line(QStringLiteral("store not ready, trying again in %1 s: %2").arg(retryMs / 1000.0).arg(text));
        co_await clock.sleep(retryMs);
    }
}

ShellServices desktopShellServices()
{
    ShellServices services;
    services.alarm.clock = &Clock::system();
#ifdef Q_OS_WIN
    // The balloon belongs to the program's own tray icon.
    auto *trayIcons = qobject_cast<QtTrayIconService *>(&DesktopTray::instance().service());
    // Process-wide and never destroyed: every Ringer of every runtime start shares it.
    static auto *notifications = new TrayBalloonNotificationService(trayIcons ? trayIcons->trayIcon() : nullptr);
    services.alarm.notifications = notifications;
    services.alarm.makePlayer = [] { return std::unique_ptr<AudioPlayer>(new WaveOutAudioPlayer()); };
    static auto *sleep = new NoSleepMonitor();
    services.alarm.sleep = sleep;
    diag::line(QStringLiteral("waking from sleep is not watched on this platform"));
#else
    // Process-wide and never destroyed: every Ringer of every runtime start shares it.
    static auto *notifications = new DBusNotificationService();
    services.alarm.notifications = notifications;
    services.alarm.makePlayer = [] { return std::unique_ptr<AudioPlayer>(new QtAudioPlayer()); };
    // Process-wide like the notifications; either one may hear nothing (no system bus, no
    // logind, no network backend), and the link then keeps to its own timers.
    static auto *sleep = new LogindSleepMonitor();
    services.alarm.sleep = sleep;
    if (!sleep->isWatching())
        diag::line(QStringLiteral("no system bus; waking from sleep is not watched"));
#endif
    static auto *network = new QtNetworkMonitor();
    services.alarm.network = network;
    if (!network->isWatching())
        diag::line(QStringLiteral("no network information backend; network changes are not watched"));
    services.tray = &DesktopTray::instance();
    static DesktopWakeLock wakeLock;
    services.wakeLock = &wakeLock;
    services.popScreen = [] {};
    return services;
}
