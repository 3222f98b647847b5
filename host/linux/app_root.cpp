#include "app_root.h"

#include <QPointer>

#include "linux_host_window.h"
#include "main/entry.h"
#include "main/ostrel_app.h"
#include "platform/clock.h"
#include "platform/diagnostics.h"

QCoro::Task<> startAppRoot(LinuxHostWindow &window, QStringList arguments)
{
    Q_UNUSED(arguments); // the application does not read them
    QPointer<LinuxHostWindow> host(&window);
    diag::mark("tray-starting");
    startDesktopTray();
    diag::mark("store-opening");
    Store store = co_await openStoreWhenReady(Clock::system(), desktopStoreWaitHooks());
    if (!host)
        co_return;
    diag::mark("store-open");
    host->setContent(new OstrelApp(store, desktopShellServices()));
    diag::mark("content-set");
}
