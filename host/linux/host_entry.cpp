/*
 * Runs the Linux program: help and version are answered, and the display and the single-instance
 * socket's place are checked before Qt starts; then the application is built and its event loop
 * runs. Start-up is a coroutine queued into the loop: it claims the single instance, ends a second
 * copy with status 0, creates the host window, points the window channel at it and starts the
 * application root inside it.
 */
#include "host_entry.h"

#include <cstdio>
#include <exception>
#include <memory>

#include <QApplication>
#include <QIcon>
#include <QPointer>
#include <QTimer>

#include <xcb/xcb.h>

#include "app_root.h"
#include "host_command_line.h"
#include "linux_host_window.h"
#include "platform/preference_file.h"
#include "platform/diagnostics.h"
#include "platform/icon_file.h"
#include "services/background.h"
#include "services/desktop_window.h"
#include "single_instance.h"

namespace {

void print(FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

// Qt aborts when it cannot open its display; find out first and end with the status of a window
// that cannot be created. Empty when the display is reachable.
QString displayProblem()
{
    const QString platform = qEnvironmentVariable("QT_QPA_PLATFORM");
    const bool wayland = !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
    const bool x11 = !qEnvironmentVariableIsEmpty("DISPLAY");
    if (!platform.isEmpty() && !platform.contains(QLatin1String("xcb")) && !platform.contains(QLatin1String("wayland")))
        return {}; // offscreen and the like need no display
    if (!x11 && !wayland)
        return QStringLiteral("no display to open the window on (DISPLAY and WAYLAND_DISPLAY are unset)");
    // With no platform set, X11 comes first only when there is no Wayland display; otherwise it
    // comes first when the platform list starts with xcb. Only an X11 first attempt is probed, and
    // Wayland never is.
    const bool xcbFirst = platform.isEmpty() ? !wayland : platform.startsWith(QLatin1String("xcb"));
    if (xcbFirst && x11) {
        // A null display name makes xcb_connect use DISPLAY; the connection is closed at once,
        // whether or not it failed.
        xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
        const bool failed = xcb_connection_has_error(connection) != 0;
        xcb_disconnect(connection);
        if (failed)
            return QStringLiteral("cannot open the display %1").arg(qEnvironmentVariable("DISPLAY"));
    }
    return {};
}

QIcon applicationIcon()
{
    QIcon icon;
    // Each size's PNG from the resources goes into one icon, so the desktop can choose the closest
    // size.
    for (int size : {16, 24, 32, 48, 64, 128, 256})
        addIconFile(icon, QStringLiteral(":/assets/icons/vornell-%1.png").arg(size));
    return icon;
}

struct Host {
    // Holds what start-up needs for as long as the event loop runs; it lives on the entry
    // function's stack, which outlives exec().
    explicit Host(QString instanceName) : instance(std::move(instanceName)) {}
    HostCommandLine commandLine;
    SingleInstance instance;
    std::unique_ptr<LinuxHostWindow> window;
};

QCoro::Task<> startUp(Host &host)
{
    diag::mark("instance-claiming");
    // Awaited into a local: GCC 12 miscompiles a co_await inside an if condition.
    const SingleInstance::Role role = co_await host.instance.claim();
    diag::mark("instance-claimed");
    if (role == SingleInstance::Role::second) {
        QCoreApplication::exit(0);
        co_return;
    }

    host.window = std::make_unique<LinuxHostWindow>();
    // Guarded, because the window can be gone once the co_await on the application root returns.
    QPointer<LinuxHostWindow> window = host.window.get();
    if (!window->createWindow()) {
        QCoreApplication::exit(1);
        co_return;
    }
    diag::mark("window-created");
    QObject::connect(&host.instance, &SingleInstance::presentRequested, window, [window] { window->present(); });
    DesktopWindow::setChannel(&window->channel());

    QString failure;
    try {
        co_await startAppRoot(*window, host.commandLine.arguments);
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    } catch (...) {
        failure = QStringLiteral("unknown error");
    }
    // A null failure means the root started; any exception is logged and ends the loop with status
    // 1, with the window never shown.
    if (!failure.isNull()) {
        diag::line(QStringLiteral("application start failed: ") + failure);
        QCoreApplication::exit(1);
        co_return;
    }
    // Shown only at the end, after the content is set, and not at all with --hidden.
    if (window && !host.commandLine.hidden)
        window->show();
}

} // namespace

int runVornell(int argc, char **argv)
{
    const HostCommandLine commandLine = HostCommandLine::parse(argc, argv);
    if (commandLine.help) {
        print(stdout, HostCommandLine::helpText());
        return 0;
    }
    if (commandLine.version) {
        print(stdout, HostCommandLine::versionText());
        return 0;
    }
    if (const QString problem = displayProblem(); !problem.isEmpty()) {
        print(stderr, QStringLiteral("vornell: ") + problem + QLatin1Char('\n'));
        return 1;
    }

    QString instanceProblem;
    // An empty name means there is no private directory for the socket; instanceProblem then says
    // why.
    const QString instanceName = SingleInstance::defaultServerName(&instanceProblem);
    if (instanceName.isEmpty()) {
        print(stderr, QStringLiteral("vornell: ") + instanceProblem + QLatin1Char('\n'));
        return 1;
    }

    diag::mark("main");
    QApplication application(argc, argv);
    diag::mark("application");
    QApplication::setApplicationDisplayName(QStringLiteral("Vornell"));
    QApplication::setDesktopFileName(QStringLiteral("com.kestrine.vornell"));
    QApplication::setWindowIcon(applicationIcon());
    // The window only hides when closed; the program lives in the tray until its Quit.
    QApplication::setQuitOnLastWindowClosed(false);
    diag::install();

    Host host(instanceName);
    host.commandLine = commandLine;
    // From inside the event loop, so that exit() from start-up is not lost.
    QTimer::singleShot(0, &application, [&host] {
        runInBackground(startUp(host), QStringLiteral("application start failed: "));
    });
    const int status = QApplication::exec();
    // The channel is detached after the loop and before Host and its window are destroyed when
    // this function returns.
    DesktopWindow::setChannel(nullptr);
    JsonPreferenceFile::finishWrites();
    return status;
}
