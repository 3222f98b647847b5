#include <cstdio>

#include <QCoreApplication>
#include <QHostAddress>
#include <QStringList>

#include "admin_client.h"
#include "dev_hub.h"

namespace {

void print(const QString &text, FILE *to = stdout)
{
    std::fputs(text.toUtf8().constData(), to);
    std::fputc('\n', to);
    std::fflush(to);
}

int serve(const QStringList &args)
{
    quint16 port = 0;
    QString host = QStringLiteral("127.0.0.1");
    QString statePath;
    QString code;
    bool reusable = false;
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
        if (a == QLatin1String("--port")) {
            bool ok = false;
            const uint p = v.toUInt(&ok);
            if (!ok || p > 65535) {
                print(QStringLiteral("bad port: %1").arg(v), stderr);
                return 2;
            }
            port = quint16(p);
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
    print(QStringLiteral("listening on port %1").arg(hub.port()));
    const std::string issued = hub.issueCode(code.toStdString(), reusable);
    print(QStringLiteral("pairing code: %1").arg(QString::fromStdString(issued)));
    print(QStringLiteral("development hub only, not the production hub: http://%1:%2").arg(host).arg(hub.port()));
    return QCoreApplication::exec();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStringList args = QCoreApplication::arguments().mid(1);
    if (args.isEmpty() || args.contains(QLatin1String("--help")) || args.contains(QLatin1String("-h"))) {
        print(AdminClient::usage());
        return args.isEmpty() ? 2 : 0;
    }
    if (args.first() == QLatin1String("serve"))
        return serve(args);
    return AdminClient::run(args);
}
