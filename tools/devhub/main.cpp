/*
 * Command-line entry for the development hub. The first argument "serve" runs the hub in this
 * process; any other arguments go to AdminClient::run. serve parses its options, loads the state,
 * opens the main port and the trigger port, and issues a pairing code. It then prints where
 * everything is and runs the Qt event loop, which on Unix SIGTERM and SIGINT end through a
 * self-pipe.
 */
#include <csignal>
#include <cstdio>

#include <QCoreApplication>
#include <QDir>
#include <QHostAddress>
#include <QSocketNotifier>
#include <QStringList>

#include "admin_client.h"
#include "dev_hub.h"

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace {

void print(const QString &text, FILE *to = stdout)
{
    // Each message ends with a newline and is flushed at once, so a program reading this output
    // through a pipe sees each line when it is printed.
    std::fputs(text.toUtf8().constData(), to);
    std::fputc('\n', to);
    std::fflush(to);
}

#ifdef Q_OS_UNIX
// Self-pipe: the signal handler only writes to the write end, and the read end is watched from the
// event loop.
int quitPipe[2] = {-1, -1};

void onQuitSignal(int)
{
    const char byte = 1;
    // Writing one byte is all the handler does; the result is ignored because a handler has
    // nothing useful to do on failure.
    [[maybe_unused]] const auto n = ::write(quitPipe[1], &byte, 1);
}

// SIGTERM and SIGINT end the event loop, so the temporary certificate directory is removed.
void quitOnSignals()
{
    // If the pipe cannot be made, the handlers are not installed and the signals keep their
    // default action.
    if (::pipe(quitPipe) != 0)
        return;
    auto *notifier = new QSocketNotifier(quitPipe[0], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, &QCoreApplication::quit);
    std::signal(SIGTERM, onQuitSignal);
    std::signal(SIGINT, onQuitSignal);
}
#endif

bool parsePort(const QString &text, quint16 *port)
{
    bool ok = false;
    const uint p = text.toUInt(&ok);
    // Rejects non-numbers and values above 65535. 0 is accepted, and the banner prints hub.port()
    // rather than the number asked for.
    if (!ok || p > 65535)
        return false;
    *port = quint16(p);
    return true;
}

int serve(const QStringList &args)
{
    quint16 port = 0;
    quint16 triggerPort = 0;
    QString tlsDir;
    QString host = QStringLiteral("127.0.0.1");
    QString statePath;
    QString code;
    bool reusable = false;
    // Starts at 1 because args[0] is "serve". Every option but --reusable-code takes the next
    // argument as its value, and a missing value exits with 2.
    for (int i = 1; i < args.size(); ++i) {
        const QString a = args[i];
        if (a == QLatin1String("--reusable-code")) {
            reusable = true;
            continue;
        }
        if (i + 1 >= args.size()) {
            print(QStringLiteral("missing value for %1").arg(a), stderr);
            return 2;
        }
        const QString v = args[++i];
        if (a == QLatin1String("--port") || a == QLatin1String("--trigger-port")) {
            if (!parsePort(v, a == QLatin1String("--port") ? &port : &triggerPort)) {
                print(QStringLiteral("bad port: %1").arg(v), stderr);
                return 2;
            }
        } else if (a == QLatin1String("--tls-dir")) {
            // Made absolute when parsed, so the path does not depend on the working directory at a
            // later time.
            tlsDir = QDir(v).absolutePath();
        } else if (a == QLatin1String("--host")) {
            host = v;
        } else if (a == QLatin1String("--state")) {
            statePath = v;
        } else if (a == QLatin1String("--code")) {
            code = v;
        } else {
            print(QStringLiteral("unknown option %1\n\n%2").arg(a, AdminClient::usage()), stderr);
            return 2;
        }
    }

    // Usage errors exit with 2, and failures to load or to listen exit with 1. Nothing is printed
    // to stdout until both ports are open.
    DevHub hub(statePath);
    QString error;
    if (!hub.loadState(&error)) {
        print(QStringLiteral("cannot load state: %1").arg(error), stderr);
        return 1;
    }
    if (!hub.listen(QHostAddress(host), port)) {
        print(QStringLiteral("cannot listen on %1:%2").arg(host).arg(port), stderr);
        return 1;
    }
    if (!hub.listenTriggers(QHostAddress(host), triggerPort, tlsDir, &error)) {
        print(QStringLiteral("cannot serve trigger URLs: %1").arg(error), stderr);
        return 1;
    }
#ifdef Q_OS_UNIX
    quitOnSignals();
#endif
    print(QStringLiteral("listening on port %1").arg(hub.port()));
    // code is empty unless --code was given; the printed code is the one issueCode returns.
    const std::string issued = hub.issueCode(code.toStdString(), reusable);
    print(QStringLiteral("pairing code: %1").arg(QString::fromStdString(issued)));
    print(QStringLiteral("trigger port: %1").arg(hub.triggerPort()));
    print(QStringLiteral("trigger CA certificate: %1").arg(hub.caCertificatePath()));
    print(QStringLiteral("development hub only, not the production hub: http://%1:%2").arg(host).arg(hub.port()));
    return QCoreApplication::exec();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // mid(1) drops the program name. No arguments prints usage and exits with 2; --help or -h
    // anywhere prints it and exits with 0.
    QStringList args = QCoreApplication::arguments().mid(1);
    if (args.isEmpty() || args.contains(QLatin1String("--help")) || args.contains(QLatin1String("-h"))) {
        print(AdminClient::usage());
        return args.isEmpty() ? 2 : 0;
    }
    if (args.first() == QLatin1String("serve"))
        return serve(args);
    return AdminClient::run(args);
}
