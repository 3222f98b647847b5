/*
 * Turns a devhub subcommand and its --options into a single HTTP call on a running hub's /admin/
 * interface, then prints the reply. run parses the arguments into a JSON object of options, and
 * optionValue decides for each key whether a value stays text or becomes JSON. run then maps the
 * command to a method, path and body. It sends that with a QNetworkAccessManager, waits up to 15 s
 * in a local event loop, and prints either one field of the reply or the whole reply. The exit
 * code is 0 for an HTTP status below 400, 1 for no answer or an error status, and 2 for bad
 * arguments.
 */
#include "admin_client.h"

#include <cstdio>
#include <set>

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <nlohmann/json.hpp>

using ojson = nlohmann::ordered_json;

namespace {

// Writes the text as UTF-8 followed by a newline, to stdout unless another stream is given.
void out(const QString &text, FILE *to = stdout)
{
    std::fputs(text.toUtf8().constData(), to);
    std::fputc('\n', to);
}

// Option values become JSON when they read as JSON (numbers, booleans, objects), except for the
// members that are always text.
ojson optionValue(const std::string &key, const QString &value)
{
    // Keys are matched after run has turned dashes into underscores, so --source-name is looked up
    // as source_name.
    static const std::set<std::string> textKeys = {
        "id", "chime", "title", "body", "source", "source_name", "text", "path", "name",
        "slug", "code", "token", "device_id", "reason", "content_type", "platform", "location",
        "rate_limit_error", "reply", "trigger_id"};
    if (textKeys.count(key))
        return value.toStdString();
    // Parsing without exceptions yields a discarded value on failure. So --ttl 30 becomes the
    // number 30, --reusable true a boolean, and --title hello stays the string "hello". --id 42
    // stays "42" because id is a text key.
    ojson parsed = ojson::parse(value.toStdString(), nullptr, false);
    return parsed.is_discarded() ? ojson(value.toStdString()) : parsed;
}

// One request: the HTTP verb, the path on the hub, and a JSON body, where a null body sends no
// bytes.
struct Call {
    QByteArray method;
    QString path;
    ojson body;
};

} // namespace

QString AdminClient::usage()
{
    return QStringLiteral(
        "vornell-devhub: a DEVELOPMENT hub for Vornell devices. It serves the device API and the\n"
        "live link on loopback for tests and demos. It is not the production hub: no accounts,\n"
        "plain state in memory (optionally a JSON file), and TLS only on the trigger port (trigger\n"
        "URLs, and the device API and link again), under a certificate authority of its own.\n"
        "\n"
        "  vornell-devhub serve [--port N] [--host 127.0.0.1] [--state FILE] [--code ABCD-1234]\n"
        "                       [--reusable-code] [--trigger-port N] [--tls-dir DIR]\n"
        "      Listens (port 0 = any free port), prints \"listening on port N\", the pairing code,\n"
        "      \"trigger port: N\" (HTTPS) and \"trigger CA certificate: PATH\". --tls-dir keeps the\n"
        "      CA (and its key) in DIR across restarts instead of a private temporary directory.\n"
        "\n"
        "Admin subcommands (talk to a running hub; all take --port N [--host H]):\n"
        "  ring [--chime SLUG] [--chime-version V] [--title T] [--body B] [--var K=V ...] [--ttl S]\n"
        "       [--at MS] [--source S] [--source-name N] [--id ID] [--count N] [--device-id D]\n"
        "  code [--code ABCD-1234] [--reusable true] [--token T]   issue a pairing code\n"
        "  codes | devices | links | receipts | events | frames | requests | chimes | faults\n"
        "  triggers | trigger-hits\n"
        "  trigger [--name N] [--title T] [--body B] [--chime SLUG] [--cooldown-ms MS]\n"
        "       [--rate-limit PER_MINUTE] [--rate-limit-error TEXT]   prints the new trigger URL\n"
        "  device [--name N] [--token T]            add a paired device directly\n"
        "  chime --slug S [--name N] [--version V] [--spec JSON]   set one chime\n"
        "  revoke (--device-id D | --token T)\n"
        "  send --text TEXT [--binary true] [--frame-size N]   raw frame to every link\n"
        "  fault KIND [--OPTION VALUE ...]          KIND: close [--abort true] [--code C],\n"
        "       flap --times N [--min-ms A] [--max-ms B] [--abort true],\n"
        "       pings --answer false|true, hang [--count N], delay --ms N [--count N],\n"
        "       refuse [--status S] [--count N], accept-close [--count N], revoke,\n"
        "       malformed [--text T], http --path P [--status S] [--body B] [--location URL]\n"
        "       [--delay-ms N] [--hang true] [--endless true] [--count N],\n"
        "       trigger --reply not-json|empty|status|hang|delay|endless [--status S] [--body B]\n"
        "       [--delay-ms N] [--trigger-id ID] [--count N], clear\n"
        "  admin METHOD PATH [JSON]                 any /admin/ call, e.g. admin GET /admin/state\n");
}

int AdminClient::run(const QStringList &args)
{
    const QString command = args.value(0);
    QString host = QStringLiteral("127.0.0.1");
    int port = 0;
    ojson opts = ojson::object();
    ojson vars = ojson::object();
    QStringList positional;
    // Anything not starting with -- is positional. Every -- option takes the next argument as its
    // value, so even yes/no flags need one, as in --reusable true.
    for (int i = 1; i < args.size(); ++i) {
        const QString a = args[i];
        if (!a.startsWith(QLatin1String("--"))) {
            positional << a;
            continue;
        }
        if (i + 1 >= args.size()) {
            out(QStringLiteral("missing value for %1").arg(a), stderr);
            return 2;
        }
        const QString value = args[++i];
        // --chime-version becomes chime_version; a repeated option keeps its last value.
        const std::string key = a.mid(2).replace(QLatin1Char('-'), QLatin1Char('_')).toStdString();
        // port and host address the hub and never enter the request body. A port that is not a
        // number reads as 0 and is refused below.
        if (key == "port")
            port = value.toInt();
        else if (key == "host")
            host = value;
        else if (key == "var") {
            // --var K=V collects into the vars object. Without an '=', indexOf gives -1, left(-1)
            // keeps the whole text as the key, and the value is empty.
            const qsizetype eq = value.indexOf(QLatin1Char('='));
            vars[value.left(eq).toStdString()] = eq < 0 ? std::string() : value.mid(eq + 1).toStdString();
        } else
            opts[key] = optionValue(key, value);
    }
    if (port <= 0) {
        out(QStringLiteral("--port N is required (the port the hub printed)"), stderr);
        return 2;
    }
    if (!vars.empty())
        opts["vars"] = vars;

    Call call;
    if (command == QLatin1String("ring")) {
        call = {"POST", "/admin/ring", opts};
    } else if (command == QLatin1String("code")) {
        call = {"POST", "/admin/codes", opts};
    } else if (command == QLatin1String("trigger")) {
        call = {"POST", "/admin/triggers", opts};
    } else if (command == QLatin1String("device")) {
        call = {"POST", "/admin/devices", opts};
    } else if (command == QLatin1String("chime")) {
        // Only slug, name, version and spec go into the chime body; any other option is dropped,
        // and spec defaults to an empty object.
        ojson chime = {{"slug", opts.value("slug", std::string())}};
        if (opts.contains("name")) chime["name"] = opts["name"];
        if (opts.contains("version")) chime["version"] = opts["version"];
        chime["spec"] = opts.value("spec", ojson::object());
        call = {"POST", "/admin/chimes", chime};
    } else if (command == QLatin1String("revoke")) {
        call = {"POST", "/admin/revoke", opts};
    } else if (command == QLatin1String("send")) {
        call = {"POST", "/admin/send", opts};
    } else if (command == QLatin1String("fault")) {
        // The kind is the first positional argument. update adds every option beside it, and a
        // --kind option would overwrite it.
        ojson body = {{"kind", positional.value(0).toStdString()}};
        body.update(opts);
        call = {"POST", "/admin/fault", body};
    } else if (command == QLatin1String("admin")) {
        // For admin METHOD PATH [JSON] the method is upper-cased. Without a third argument the
        // body stays null, so nothing is sent.
        ojson body = nullptr;
        if (positional.size() > 2) {
            body = ojson::parse(positional[2].toStdString(), nullptr, false);
            if (body.is_discarded()) {
                out(QStringLiteral("the body is not JSON"), stderr);
                return 2;
            }
        }
        call = {positional.value(0).toUpper().toUtf8(), positional.value(1), body};
    } else if (QStringList{"codes", "devices", "links", "receipts", "events", "frames", "requests",
                           "chimes", "faults", "state", "triggers", "trigger-hits"}.contains(command)) {
        // Read-only listings, where the command names the path: trigger-hits becomes GET
        // /admin/trigger-hits.
        call = {"GET", QStringLiteral("/admin/") + command, nullptr};
    } else {
        out(usage(), stderr);
        return 2;
    }

    QNetworkAccessManager nam;
    QNetworkRequest request(QUrl(QStringLiteral("http://%1:%2%3").arg(host).arg(port).arg(call.path)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    const QByteArray body = call.body.is_null() ? QByteArray() : QByteArray::fromStdString(call.body.dump());
    QNetworkReply *reply = nam.sendCustomRequest(request, call.method, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // The loop ends on whichever comes first, the reply or 15 s; isFinished below tells the two
    // apart.
    QTimer::singleShot(15000, &loop, &QEventLoop::quit);
    loop.exec();
    if (!reply->isFinished()) {
        out(QStringLiteral("no answer from the hub within 15 s"), stderr);
        return 1;
    }
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray data = reply->readAll();
    // Status 0 means no HTTP answer arrived at all, as with a refused connection, as opposed to an
    // error status from the hub.
    if (status == 0) {
        out(QStringLiteral("cannot reach the hub: %1").arg(reply->errorString()), stderr);
        return 1;
    }
    const ojson j = ojson::parse(data.toStdString(), nullptr, false);
    // JSON replies are reprinted with two-space indents; anything else is printed as received.
    const QString text = j.is_discarded() ? QString::fromUtf8(data) : QString::fromStdString(j.dump(2));
    // On success, code prints only the pairing code and trigger only the new trigger URL, each as
    // a single line.
    if (command == QLatin1String("code") && status == 200 && j.contains("code"))
        out(QString::fromStdString(j["code"].get<std::string>()));
    else if (command == QLatin1String("trigger") && status == 200 && j.contains("trigger"))
        out(QString::fromStdString(j["trigger"].value("url", std::string())));
    else
        out(text, status < 400 ? stdout : stderr);
    return status < 400 ? 0 : 1;
}
