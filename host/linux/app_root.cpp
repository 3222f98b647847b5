#include "app_root.h"

#include <QPointer>
#include <QSslSocket>
#include <QThreadPool>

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
    // The link's socket loads the TLS backend and its libraries when the first one is made,
    // after the store has opened; another thread loads them while the store waits instead.
    QThreadPool::globalInstance()->start([] { QSslSocket::supportsSsl(); });
    Store store = co_await openStoreWhenReady(Clock::system(), desktopStoreWaitHooks());
    if (!host)
        co_return;
    diag::mark("store-open");
    host->setContent(new OstrelApp(store, desktopShellServices()));
    diag::mark("content-set");
}
