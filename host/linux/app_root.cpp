#include "app_root.h"

#include <QWidget>

#include "linux_host_window.h"

QCoro::Task<> startAppRoot(LinuxHostWindow &window, QStringList arguments)
{
    Q_UNUSED(arguments); // the application does not read them
    // The application's root goes here: open the store, then window.setContent(new OstrelApp(...)).
    window.setContent(new QWidget);
    co_return;
}
