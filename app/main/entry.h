#pragma once

#include <QCoro/QCoroTask>

#include "main/ostrel_shell.h"
#include "services/store.h"

class Clock;

// Opens the store. Protected storage that cannot be read yet (a keyring still locked right
// after login) is waited for: a visible line, a pause, another try, until giveUpAfterMs have
// passed; then the last failure is thrown. A paired device is never taken for unpaired.
QCoro::Task<Store> openStoreWhenReady(Clock &clock, qint64 giveUpAfterMs = 120000, qint64 retryMs = 2000);

// The services of the running program, made once per process: the wall clock, desktop
// notifications, the sound player, the tray, the wake lock and the sleep and network watchers.
// A service that cannot be set up says so in one line and the others still are.
ShellServices desktopShellServices();
