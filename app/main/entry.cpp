/*
 * Opens the store with retries and builds the desktop services the shell runs on, with Windows or
 * other implementations chosen at compile time. openStoreWhenReady loops on Store::open, doubling
 * its pause up to a cap, and reports the first failure and each later flip between missing and
 * not-ready storage through StoreWaitHooks. desktopStoreWaitHooks fills those hooks with a tray
 * notice and a notification under one fixed id, which the ready hook withdraws. The notification
 * service, the monitors and the wake lock are function-level statics, made on the first call and
 * shared by every later one.
 */
#include "main/entry.h"

#include <algorithm>
#include <exception>
#include <optional>

#include "platform/clock.h"
#include "platform/diagnostics.h"
#ifndef Q_OS_WIN
#include "platform/qt_network_monitor.h"
#endif
#include "platform/secret_store.h"
#include "platform/wake_lock.h"
#include "services/background.h"
#include "services/desktop_tray.h"

#ifdef Q_OS_WIN
#include "platform/tray_balloon_notification_service.h"
#include "platform/wave_out_audio_player.h"
#include "platform/win32_monitors.h"
#include "services/desktop_window.h"
#else
#include "platform/dbus_notification_service.h"
#include "platform/logind_sleep_monitor.h"
#include "platform/qt_audio_player.h"
#endif

QCoro::Task<Store> openStoreWhenReady(Clock &clock, StoreWaitHooks hooks, qint64 firstRetryMs, qint64 maxRetryMs)
{
    // With the defaults of 2000 and 60000 the pauses run 2, 4, 8, 16 and 32 s, then 60 s each
    // after that.
    qint64 pause = firstRetryMs;
    // Empty until the first failure, then the missing state last reported: ready fires only after
    // a wait was announced, and waiting fires only when that state changes.
    std::optional<bool> toldMissing;
    for (;;) {
        QString text;
        try {
            Store store = co_await Store::open();
            if (toldMissing) {
                diag::line(QStringLiteral("store ready"));
                if (hooks.ready)
                    hooks.ready();
            }
            co_return store;
        } catch (const std::exception &e) {
            // Kept outside the handler because co_await is not allowed inside a catch block; the
            // text goes to the log line and to the waiting hook.
            text = QString::fromUtf8(e.what());
        }
        bool exists = true;
        // Without this hook storage counts as present, so the wait is always reported as not ready
        // rather than missing.
        if (hooks.storageExists)
            exists = co_await hooks.storageExists();
        const bool missing = !exists;
        diag::line(QStringLiteral("store not ready, trying again in %1 s: %2").arg(pause / 1000.0).arg(text));
        // Failures reading not-missing, not-missing, then missing call waiting twice: once for the
        // first failure and once for the flip.
        if (!toldMissing || *toldMissing != missing) {
            toldMissing = missing;
            if (hooks.waiting)
                hooks.waiting(StoreWait{missing, text});
        }
        co_await clock.sleep(pause);
        // Once the pause reaches maxRetryMs, doubling it and taking the minimum keeps it there.
        pause = std::min(pause * 2, maxRetryMs);
    }
}

#ifdef Q_OS_WIN
namespace {

QCoro::Task<> presentFromBalloon()
{
    co_await DesktopWindow::present();
}

} // namespace
#endif

// The static is initialised once, on the first call, and every later caller gets the same service.
NotificationService *desktopNotifications()
{
#ifdef Q_OS_WIN
    // The balloon belongs to the program's own tray icon; a click on it brings the window up.
    // Process-wide and never destroyed: every Ringer of every runtime start shares it.
    static auto *notifications = new TrayBalloonNotificationService(&DesktopTray::instance().service(), [] {
        // The click callback cannot await, so the window presentation runs as a background task
        // instead.
        runInBackground(presentFromBalloon(), QStringLiteral("window present failed: "));
    });
#else
    static auto *notifications = new DBusNotificationService();
#endif
    return notifications;
}

namespace {

// The notice that no alarm can arrive while the store waits; beside the link-stopped (1001) and
// missed-alert (1002) notices.
constexpr int kStoreWaitNotificationId = 1003;

#ifdef Q_OS_WIN
const QString kStorage = QStringLiteral("the Windows Credential Manager");
#else
const QString kStorage = QStringLiteral("the keyring");
#endif

// The wording depends on whether storage is missing or merely locked. The notice is critical,
// silent and never expires, so it stays until withdrawStoreWait cancels the same id.
QCoro::Task<> postStoreWait(StoreWait wait)
{
    NotificationService *notifications = desktopNotifications();
    NotificationRequest request;
    if (wait.missing) {
        request.title = QStringLiteral("Vornell needs a keyring");
        request.body = QStringLiteral("This desktop has no keyring service (such as GNOME Keyring or KWallet) to keep "
                                      "this device's pairing in. No alarms are received until one runs.");
    } else {
        request.title = QStringLiteral("Vornell is waiting for %1").arg(kStorage);
        request.body = QStringLiteral("No alarms are received until %1 is unlocked. Vornell keeps trying.").arg(kStorage);
    }
    request.urgency = NotificationUrgency::critical;
    request.expiry = NotificationExpiry::never;
    request.silent = true;
    // init is awaited before every show, because this path can run before the shell has used the
    // service.
    co_await notifications->init();
    co_await notifications->show(kStoreWaitNotificationId, request);
}

QCoro::Task<> withdrawStoreWait()
{
    co_await desktopNotifications()->cancel(kStoreWaitNotificationId);
}

} // namespace

void startDesktopTray()
{
    runInBackground(DesktopTray::instance().start(), QStringLiteral("tray: start failed: "));
}

StoreWaitHooks desktopStoreWaitHooks()
{
    StoreWaitHooks hooks;
#ifndef Q_OS_WIN
    // No check is hooked on Windows, so a wait there is never reported as missing.
    hooks.storageExists = [] { return KeychainSecretStore::serviceExists(); };
#endif
    hooks.waiting = [](const StoreWait &wait) {
        // The tray comes up early so that the person sees why nothing rings, and can quit.
        DesktopTray &tray = DesktopTray::instance();
        runInBackground(tray.start(), QStringLiteral("tray: start failed: "));
        // The tooltip uses the same two wordings as postStoreWait.
        tray.setNotice(wait.missing ? QStringLiteral("no keyring service. No alarms are received.")
                                    : QStringLiteral("waiting for %1. No alarms are received.").arg(kStorage));
        runInBackground(postStoreWait(wait), QStringLiteral("store wait notice failed: "));
    };
    // The empty string clears the tray notice; this runs only after waiting has reported a wait.
    hooks.ready = [] {
        DesktopTray::instance().setNotice(QString());
        runInBackground(withdrawStoreWait(), QStringLiteral("store wait notice failed: "));
    };
    return hooks;
}

// Logs one line for each development variable that is set and non-empty; the keyring variable is
// read only off Windows.
void sayDevelopmentSettings()
{
    const QString ca = qEnvironmentVariable("VORNELL_DEV_TRIGGER_CA");
    if (!ca.isEmpty())
        diag::line(QStringLiteral("development setting: trigger URLs also trust the authority in %1 (VORNELL_DEV_TRIGGER_CA)").arg(ca));
#ifndef Q_OS_WIN
    const QString service = qEnvironmentVariable("VORNELL_DEV_KEYRING_SERVICE");
    if (!service.isEmpty())
        diag::line(QStringLiteral("development setting: secrets are kept under the keyring service %1 (VORNELL_DEV_KEYRING_SERVICE)").arg(service));
#endif
}

ShellServices desktopShellServices()
{
    sayDevelopmentSettings();
    ShellServices services;
    services.alarm.clock = &Clock::system();
    services.alarm.notifications = desktopNotifications();
#ifdef Q_OS_WIN
    // Each call makes a new player, which the caller owns through the unique_ptr.
    services.alarm.makePlayer = [] { return std::unique_ptr<AudioPlayer>(new WaveOutAudioPlayer()); };
    // Made once per process, but isWatching is checked on every call, so the log line repeats with
    // each call.
    static auto *sleep = new Win32SleepMonitor();
    services.alarm.sleep = sleep;
    if (!sleep->isWatching())
        diag::line(QStringLiteral("no window for power messages; waking from sleep is not watched"));
#else
    services.alarm.makePlayer = [] { return std::unique_ptr<AudioPlayer>(new QtAudioPlayer()); };
    // Process-wide like the notifications; either one may hear nothing (no system bus, no
    // logind, no network backend), and the link then keeps to its own timers.
    static auto *sleep = new LogindSleepMonitor();
    services.alarm.sleep = sleep;
    if (!sleep->isWatching())
        diag::line(QStringLiteral("no system bus; waking from sleep is not watched"));
#endif
#ifdef Q_OS_WIN
    static auto *network = new Win32NetworkMonitor();
#else
    static auto *network = new QtNetworkMonitor();
#endif
    services.alarm.network = network;
    // The same holds here: one monitor, checked and logged on every call.
    if (!network->isWatching()) {
#ifdef Q_OS_WIN
        diag::line(QStringLiteral("IP interface changes are not reported here; network changes are not watched"));
#else
        diag::line(QStringLiteral("no network information backend; network changes are not watched"));
#endif
    }
    services.tray = &DesktopTray::instance();
    static DesktopWakeLock wakeLock;
    services.wakeLock = &wakeLock;
    // Does nothing on the desktop; the shell calls it when an alarm that owned the screen ends.
    services.popScreen = [] {};
    return services;
}
