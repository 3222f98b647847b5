/*
 * Runs the development hub as a child process and drives its /admin/ HTTP interface with JSON
 * bodies. start() launches it on port 0 and waits until readOutput has parsed the port, pairing
 * code, trigger port and CA path from its standard output; every URL helper and admin call depends
 * on those values, so start() must succeed first. admin() sends one request and waits in a nested
 * event loop, and the named helpers pick one member out of its body through field(), falling back
 * to null or an empty array when the call failed.
 */
#include "child_process.h"
#include "devhub_fixture.h"

#include <QCoreApplication>

#ifdef Q_OS_LINUX
#include <csignal>
#include <sys/prctl.h>
#endif

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include <QCoro/QCoroNetworkReply>

namespace {

// A member of a reply body, or the fallback when the body is not an object (a failed call).
DevHubFixture::Json field(const DevHubFixture::Json &body, const char *key, DevHubFixture::Json fallback)
{
    // Handles the null body readReply leaves for a timeout or a non-JSON answer as well as an
    // object lacking the key.
    if (body.is_object() && body.contains(key))
        return body[key];
    return fallback;
}

DevHubFixture::Reply readReply(QNetworkReply *reply)
{
    DevHubFixture::Reply r;
    // Status stays 0 when no HTTP answer came, since the attribute is then invalid.
    r.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    r.raw = reply->readAll();
    r.error = reply->errorString();
    // Parsing with exceptions off yields a discarded value on bad JSON, leaving body null while
    // raw keeps the text.
    const auto j = DevHubFixture::Json::parse(r.raw.toStdString(), nullptr, false);
    if (!j.is_discarded())
        r.body = j;
    return r;
}

} // namespace

DevHubFixture::DevHubFixture(QObject *parent)
    : QObject(parent), m_nam(new QNetworkAccessManager(this))
{
    // The hub's stderr goes straight to the test's stderr; only stdout is captured and parsed.
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    connect(&m_process, &QProcess::readyReadStandardOutput, this, &DevHubFixture::readOutput);
#ifdef Q_OS_LINUX
    // A test that crashes must not leave its hub behind.
    m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
#endif
}

DevHubFixture::~DevHubFixture() { stop(); }

// Chosen in order: the environment variable, then a path fixed at build time relative to this
// program's folder, then the bare program name.
QString DevHubFixture::executablePath()
{
    const QByteArray env = qgetenv("VORNELL_DEVHUB");
    if (!env.isEmpty())
        return QString::fromLocal8Bit(env);
#ifdef VORNELL_DEVHUB_PATH
    // Relative to the build's top folder, which holds the folder of every test program: the
    // same text in every clone, so the file comes from the compiler cache.
    return QCoreApplication::applicationDirPath() + QStringLiteral("/../" VORNELL_DEVHUB_PATH);
#else
    return QStringLiteral("vornell-devhub");
#endif
}

bool DevHubFixture::start(const QStringList &extraArgs, int timeoutMs)
{
    // Any earlier hub is stopped and every parsed value cleared, so the readiness check waits for
    // this run's own output.
    stop();
    m_output.clear();
    m_port = 0;
    m_code.clear();
    m_triggerPort = 0;
    m_caPath.clear();
    const qsizetype hostAt = extraArgs.indexOf(QStringLiteral("--host"));
    // The host is the argument after "--host"; value() gives an empty string when "--host" is the
    // last argument.
    m_host = hostAt >= 0 ? extraArgs.value(hostAt + 1) : QStringLiteral("127.0.0.1");
    dieWithTest(m_process);
    // Port 0 lets the hub pick a free port, known only once it prints it.
    m_process.start(executablePath(), QStringList{"serve", "--port", "0"} + extraArgs);
    if (!m_process.waitForStarted(timeoutMs))
        return false;
    const auto ready = [this] {
        return m_port != 0 && !m_code.isEmpty() && m_triggerPort != 0 && !m_caPath.isEmpty();
    };
    (void)QTest::qWaitFor([&] { return ready() || !isRunning(); }, timeoutMs);
    return ready();
}

bool DevHubFixture::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return false;
    // SIGTERM first; after 3 s without exit the hub is killed and the call reports false.
    m_process.terminate();
    if (!m_process.waitForFinished(3000)) {
        m_process.kill();
        m_process.waitForFinished(3000);
        return false;
    }
    return m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
}

bool DevHubFixture::isRunning() const { return m_process.state() == QProcess::Running; }

void DevHubFixture::readOutput()
{
    // Output is kept whole and the full text rescanned on every read; each value is taken from its
    // first match and kept until start() clears it.
    m_output += m_process.readAllStandardOutput();
    static const QRegularExpression portLine(QStringLiteral("^listening on port (\\d+)$"),
                                             QRegularExpression::MultilineOption);
    static const QRegularExpression codeLine(QStringLiteral("^pairing code: (\\S+)$"),
                                             QRegularExpression::MultilineOption);
    static const QRegularExpression triggerPortLine(QStringLiteral("^trigger port: (\\d+)$"),
                                                    QRegularExpression::MultilineOption);
    static const QRegularExpression caLine(QStringLiteral("^trigger CA certificate: (.+)$"),
                                           QRegularExpression::MultilineOption);
    const QString text = QString::fromUtf8(m_output);
    if (m_triggerPort == 0) {
        const auto m = triggerPortLine.match(text);
        if (m.hasMatch())
            m_triggerPort = quint16(m.captured(1).toUInt());
    }
    if (m_caPath.isEmpty()) {
        const auto m = caLine.match(text);
        if (m.hasMatch())
            m_caPath = m.captured(1);
    }
    if (m_port == 0) {
        const auto m = portLine.match(text);
        if (m.hasMatch())
            m_port = quint16(m.captured(1).toUInt());
    }
    if (m_code.isEmpty()) {
        const auto m = codeLine.match(text);
        if (m.hasMatch())
            m_code = m.captured(1);
    }
}

// Before start() has parsed a port this gives port 0.
QString DevHubFixture::baseUrl() const { return QStringLiteral("http://%1:%2").arg(m_host).arg(m_port); }

QSslConfiguration DevHubFixture::trustingSslConfiguration() const
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.addCaCertificates(QSslCertificate::fromPath(m_caPath));
    return config;
}

QString DevHubFixture::wsBaseUrl() const { return QStringLiteral("ws://%1:%2").arg(m_host).arg(m_port); }

QString DevHubFixture::linkUrl(const QString &token, qint64 since) const
{
    // The token is percent-encoded so characters such as & or = cannot break the query.
    return wsBaseUrl() + QStringLiteral("/v1/device/ws?token=")
           + QString::fromUtf8(QUrl::toPercentEncoding(token)) + QStringLiteral("&since=")
           + QString::number(since);
}

QNetworkReply *DevHubFixture::adminRequest(const QByteArray &method, const QString &path,
                                           const Json &body)
{
    QNetworkRequest request(QUrl(baseUrl() + path));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    // Every call is labelled JSON with a 10 s transfer timeout; the caller owns the reply and must
    // delete it, as admin() and adminAsync() do.
    request.setTransferTimeout(10000);
    // A null body sends no data; any other JSON value, arrays included, is serialized.
    const QByteArray data = body.is_null() ? QByteArray() : QByteArray::fromStdString(body.dump());
    return m_nam->sendCustomRequest(request, method, data);
}

QCoro::Task<DevHubFixture::Reply> DevHubFixture::adminAsync(QByteArray method, QString path, Json body)
{
    // Parameters are taken by value because the coroutine may resume after the caller's arguments
    // are gone.
    QNetworkReply *reply = adminRequest(method, path, body);
    co_await reply;
    Reply r = readReply(reply);
    reply->deleteLater();
    co_return r;
}

DevHubFixture::Reply DevHubFixture::admin(const QByteArray &method, const QString &path,
                                          const Json &body, int timeoutMs)
{
    QNetworkReply *reply = adminRequest(method, path, body);
    // An already finished reply skips the loop; otherwise the loop ends on finished or after
    // timeoutMs, whichever comes first.
    if (!reply->isFinished()) {
        QEventLoop loop;
        connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
    // Still unfinished means the timer fired: the reply is aborted and a status-0 reply with a
    // null body and the path in error is returned.
    if (!reply->isFinished()) {
        reply->abort();
        reply->deleteLater();
        return Reply{0, nullptr, {}, QStringLiteral("admin call timed out: ") + path};
    }
    Reply r = readReply(reply);
    reply->deleteLater();
    // Non-200 answers are logged with their raw body but still returned.
    if (r.status != 200)
        qWarning("devhub admin %s %s -> %d %s", method.constData(), qPrintable(path), r.status,
                 r.raw.constData());
    return r;
}

DevHubFixture::Json DevHubFixture::ring(const Json &fields)
{
    return field(admin("POST", QStringLiteral("/admin/ring"), fields).body, "event", Json());
}

DevHubFixture::Json DevHubFixture::ringMany(int count, const Json &fields)
{
    Json req = fields;
    req["count"] = count;
    const Json body = admin("POST", QStringLiteral("/admin/ring"), req).body;
    // For count 1 the member read is "event", wrapped into a one-element array so callers get an
    // array either way.
    if (count == 1)
        return Json::array({field(body, "event", Json())});
    return field(body, "events", Json());
}

QString DevHubFixture::issueCode(bool reusable, const QString &token)
{
    Json req = {{"reusable", reusable}};
    if (!token.isEmpty())
        req["token"] = token.toStdString();
    const Json body = admin("POST", QStringLiteral("/admin/codes"), req).body;
    // The empty-string fallback and the string check together turn a failed call or a non-string
    // code into an empty QString.
    const Json code = field(body, "code", "");
    return code.is_string() ? QString::fromStdString(code.get<std::string>()) : QString();
}

DevHubFixture::Json DevHubFixture::addDevice(const QString &name, const QString &token)
{
    Json req = {{"name", name.toStdString()}};
    if (!token.isEmpty())
        req["token"] = token.toStdString();
    return admin("POST", QStringLiteral("/admin/devices"), req).body;
}

DevHubFixture::Json DevHubFixture::renameDevice(const QString &deviceId, const QString &name)
{
    // Posts to the same endpoint as addDevice, sending device_id beside the name.
    return admin("POST", QStringLiteral("/admin/devices"),
                 {{"device_id", deviceId.toStdString()}, {"name", name.toStdString()}})
        .body;
}

DevHubFixture::Json DevHubFixture::setChime(const Json &chime)
{
    return field(admin("POST", QStringLiteral("/admin/chimes"), chime).body, "chime", Json());
}

DevHubFixture::Json DevHubFixture::setChimes(const Json &array)
{
    return field(admin("PUT", QStringLiteral("/admin/chimes"), array).body, "chimes", Json());
}

DevHubFixture::Json DevHubFixture::chimes()
{
    return field(admin("GET", QStringLiteral("/admin/chimes")).body, "chimes", Json());
}

DevHubFixture::Json DevHubFixture::events() { return admin("GET", QStringLiteral("/admin/events")).body; }

DevHubFixture::Json DevHubFixture::receipts(const QString &deviceId)
{
    QString path = QStringLiteral("/admin/receipts");
    // Without a device id the path carries no query; a given id is percent-encoded.
    if (!deviceId.isEmpty())
        path += QStringLiteral("?device_id=") + QString::fromUtf8(QUrl::toPercentEncoding(deviceId));
    // The empty-array fallback lets callers iterate and count even when the call failed.
    return field(admin("GET", path).body, "receipts", Json::array());
}

QStringList DevHubFixture::receiptTexts(const QString &deviceId)
{
    QStringList out;
    // Entries that are not objects are skipped; an object without "text" adds an empty string.
    for (const auto &r : receipts(deviceId))
        if (r.is_object())
            out << QString::fromStdString(r.value("text", std::string()));
    return out;
}

DevHubFixture::Json DevHubFixture::frames()
{
    return field(admin("GET", QStringLiteral("/admin/frames")).body, "frames", Json::array());
}

DevHubFixture::Json DevHubFixture::requests()
{
    return field(admin("GET", QStringLiteral("/admin/requests")).body, "requests", Json::array());
}

DevHubFixture::Json DevHubFixture::links() { return admin("GET", QStringLiteral("/admin/links")).body; }

// Gives -1 when links() failed or its body lacks "open".
int DevHubFixture::openLinks() { return field(links(), "open", -1).get<int>(); }

DevHubFixture::Json DevHubFixture::fault(const Json &request)
{
    return admin("POST", QStringLiteral("/admin/fault"), request).body;
}

DevHubFixture::Json DevHubFixture::clearFaults() { return fault({{"kind", "clear"}}); }

DevHubFixture::Json DevHubFixture::closeLinks(bool abort)
{
    // Both this and clearFaults go through fault() with a "kind" member; abort is passed along as
    // given.
    return fault({{"kind", "close"}, {"abort", abort}});
}

DevHubFixture::Json DevHubFixture::revoke(const QString &deviceId)
{
    return admin("POST", QStringLiteral("/admin/revoke"), {{"device_id", deviceId.toStdString()}}).body;
}

DevHubFixture::Json DevHubFixture::sendRaw(const QString &text, bool binary, qint64 frameSize)
{
    Json request = {{"text", text.toStdString()}, {"binary", binary}};
    // frame_size is sent only when positive; otherwise the member is left out.
    if (frameSize > 0)
        request["frame_size"] = frameSize;
    return admin("POST", QStringLiteral("/admin/send"), request).body;
}

DevHubFixture::Json DevHubFixture::createTrigger(const Json &fields)
{
    return field(admin("POST", QStringLiteral("/admin/triggers"), fields).body, "trigger", Json());
}

DevHubFixture::Json DevHubFixture::deleteTrigger(const QString &id)
{
    return admin("DELETE", QStringLiteral("/admin/triggers?id=") + QString::fromUtf8(QUrl::toPercentEncoding(id)))
        .body;
}

DevHubFixture::Json DevHubFixture::triggers()
{
    return field(admin("GET", QStringLiteral("/admin/triggers")).body, "triggers", Json::array());
}

DevHubFixture::Json DevHubFixture::triggerHits()
{
    return field(admin("GET", QStringLiteral("/admin/trigger-hits")).body, "hits", Json::array());
}

DevHubFixture::Json DevHubFixture::clearTriggerHits()
{
    return admin("DELETE", QStringLiteral("/admin/trigger-hits")).body;
}

bool DevHubFixture::waitForOpenLinks(int count, int timeoutMs)
{
    // Each poll makes a synchronous admin call, so one slow poll can run up to admin()'s own 10 s
    // beyond timeoutMs.
    return QTest::qWaitFor([&] { return openLinks() == count; }, timeoutMs);
}

bool DevHubFixture::waitForOpenedTotal(int count, int timeoutMs)
{
    // opened_total falls back to 0, so failed calls keep the wait going; >= lets a total above
    // count pass.
    return QTest::qWaitFor([&] { return field(links(), "opened_total", 0).get<int>() >= count; }, timeoutMs);
}

bool DevHubFixture::waitForReceipts(int count, int timeoutMs)
{
    // A failed call gives an empty array, counted as 0.
    return QTest::qWaitFor([&] { return int(receipts().size()) >= count; }, timeoutMs);
}
