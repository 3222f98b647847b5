#pragma once

#include <functional>

#include <QString>

#include <QCoro/QCoroTask>

#include "main/ostrel_shell.h"
#include "services/store.h"

class Clock;
class NotificationService;

// What the person is told while the store cannot be opened.
struct StoreWait {
    // No protected storage service at all, rather than one that is not ready yet.
    bool missing = false;
    // The last failure, as the log has it.
    QString detail;
};

// How openStoreWhenReady tells of a wait; each may be left empty.
struct StoreWaitHooks {
    // Whether protected storage is there at all; asked after each failure.
    std::function<QCoro::Task<bool>()> storageExists;
    // The first failure, and every change between missing and not ready since.
    std::function<void(const StoreWait &)> waiting;
    // The store opened after a wait.
    std::function<void()> ready;
};

// Opens the store. Protected storage that cannot be read yet (a keyring still locked right after
// login, or not started yet) is waited for as long as it takes: a log line, a pause growing from
// firstRetryMs to maxRetryMs, another try. A paired device is never taken for unpaired, and the
// person is told meanwhile through the hooks.
QCoro::Task<Store> openStoreWhenReady(Clock &clock, StoreWaitHooks hooks = {}, qint64 firstRetryMs = 2000,
                                      qint64 maxRetryMs = 60000);

// The running program's hooks: the tray icon with a tooltip, and a notification, saying that no
// alarm is received until the keyring can be read.
StoreWaitHooks desktopStoreWaitHooks();

// The tray icon, before the store opens: the keyring's answer takes longer than the icon does,
// and the icon is how the person sees that the program started. The shell takes it over.
void startDesktopTray();

// The program's notification service, made once per process.
NotificationService *desktopNotifications();

// The services of the running program, made once per process: the wall clock, desktop
// notifications, the sound player, the tray, the wake lock and the sleep and network watchers.
// A service that cannot be set up says so in one line and the others still are.
ShellServices desktopShellServices();
// Development settings change what the program trusts and where it keeps its pairing: one line
// for each in effect, said once at start where a log can show it.
void sayDevelopmentSettings();
