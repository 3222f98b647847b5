#include "dev_hub.h"

#include <cstdio>

#include <QDir>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include "dev_certificates.h"
#include "dev_hub_util.h"
#include "routing_tcp_server.h"
#include "tls_tcp_server.h"

using namespace devhub;

DevHub::DevHub(QString statePath, QObject *parent)
    : QObject(parent),
      m_state(std::move(statePath)),
      m_ws(QStringLiteral("vornell-devhub"), QWebSocketServer::NonSecureMode)
{
    m_tcp = new RoutingTcpServer(this);
    connect(m_tcp, &RoutingTcpServer::upgradeRequested, this, &DevHub::onUpgrade);
    connect(&m_ws, &QWebSocketServer::newConnection, this, &DevHub::onNewWebSocket);
    m_flapTimer = new QTimer(this);
    m_flapTimer->setSingleShot(true);
    connect(m_flapTimer, &QTimer::timeout, this, [this] {
        if (m_flapRemaining <= 0)
            return;
        // Only a drop that hit a link counts; with none open, try again a little later.
        if (!m_links.empty() && closeLinks({{"abort", m_flapAbort}}).value("closed", 0) > 0)
            --m_flapRemaining;
        scheduleFlap();
    });
    m_monotonic.start();
    setupRoutes();
}

DevHub::~DevHub()
{
    for (auto &[id, link] : m_links)
        if (link.socket)
            link.socket->disconnect(this);
    // The sockets outlive m_held, and one still open says "disconnected" as it goes, which would
    // look for its held answer in the freed list.
    for (const auto &held : m_held)
        if (held->socket)
            held->socket->disconnect(this);
}

bool DevHub::listen(const QHostAddress &address, quint16 port)
{
    if (!m_tcp->listen(address, port))
        return false;
    m_http.bind(m_tcp);
    return true;
}

quint16 DevHub::port() const { return m_tcp->serverPort(); }

bool DevHub::listenTriggers(const QHostAddress &address, quint16 port, const QString &tlsDir,
                            QString *error)
{
    QString dir = tlsDir;
    if (dir.isEmpty()) {
        // QTemporaryDir makes it readable by this user only.
        m_tlsTemp = std::make_unique<QTemporaryDir>();
        if (!m_tlsTemp->isValid()) {
            *error = QStringLiteral("cannot make a temporary directory: %1").arg(m_tlsTemp->errorString());
            return false;
        }
        dir = m_tlsTemp->path();
    } else if (!QDir().mkpath(dir)) {
        *error = QStringLiteral("cannot make %1").arg(dir);
        return false;
    }
    const bool anyAddress = address == QHostAddress::Any || address == QHostAddress::AnyIPv4
                            || address == QHostAddress::AnyIPv6;
    const bool usual = anyAddress || address == QHostAddress::LocalHost || address == QHostAddress::LocalHostIPv6;
    QSslConfiguration config;
    if (!DevCertificates::create(dir, !tlsDir.isEmpty(), usual ? QString() : address.toString(), &config,
                                 &m_caPath, error))
        return false;
    m_tls = new TlsTcpServer(config, this);
    // The link over TLS as well, for clients that must prove they check the certificate.
    connect(m_tls, &RoutingTcpServer::upgradeRequested, this, &DevHub::onUpgrade);
    connect(m_tls, &TlsTcpServer::handshakeFailed, this, [this](const QString &why) {
        log(QStringLiteral("trigger TLS handshake failed: %1").arg(why));
    });
    if (!m_tls->listen(address, port)) {
        *error = QStringLiteral("cannot listen on %1:%2: %3")
                     .arg(address.toString())
                     .arg(port)
                     .arg(m_tls->errorString());
        return false;
    }
    m_triggerHttp.bind(m_tls);
    if (anyAddress)
        m_triggerHost = QStringLiteral("127.0.0.1");
    else if (address.protocol() == QAbstractSocket::IPv6Protocol)
        m_triggerHost = QLatin1Char('[') + address.toString() + QLatin1Char(']');
    else
        m_triggerHost = address.toString();
    return true;
}

quint16 DevHub::triggerPort() const { return m_tls ? m_tls->serverPort() : 0; }

std::string DevHub::issueCode(const std::string &code, bool reusable)
{
    return m_state.issueCode(code, reusable, {}).code;
}

void DevHub::log(const QString &line)
{
    std::fputs(line.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void DevHub::writeRaw(QTcpSocket *socket, int status, const QByteArray &body,
                      const QByteArray &contentType)
{
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason(status) + "\r\n";
    out += "Content-Type: " + contentType + "\r\n";
    out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    out += body;
    socket->write(out);
    socket->disconnectFromHost();
}

// ---- HTTP routes --------------------------------------------------------------------------

void DevHub::setupRoutes()
{
    m_http.route("/v1/device/pair", [this](const QHttpServerRequest &request,
                                           QHttpServerResponder &&responder) {
        onDeviceRequest(QStringLiteral("/v1/device/pair"), request, std::move(responder));
    });
    m_http.route("/v1/device/sync", [this](const QHttpServerRequest &request,
                                           QHttpServerResponder &&responder) {
        onDeviceRequest(QStringLiteral("/v1/device/sync"), request, std::move(responder));
    });
    m_http.route("/admin/<arg>", [this](const QString &name, const QHttpServerRequest &request,
                                        QHttpServerResponder &&responder) {
        const auto [status, reply] = admin(methodName(request.method()), name, request.query(),
                                           request.body());
        responder.write(dumpBytes(reply), {{"Content-Type", "application/json"}},
                        QHttpServerResponder::StatusCode(status));
    });
    // The device API over TLS too, so that a client can be shown to pair, sync and link (wss)
    // only with a hub whose certificate it trusts. Routes match in order: these come first.
    for (const char *path : {"/v1/device/pair", "/v1/device/sync"}) {
        const QString name = QString::fromLatin1(path);
        m_triggerHttp.route(path, [this, name](const QHttpServerRequest &request, QHttpServerResponder &&responder) {
            onDeviceRequest(name, request, std::move(responder));
        });
    }
    // Every other path of the trigger port comes here (a QUrl argument matches slashes too), so that
    // each request is recorded and an unknown path gets the same JSON 404 as a deleted token.
    m_triggerHttp.route("/<arg>", [this](const QUrl &, const QHttpServerRequest &request,
                                         QHttpServerResponder &&responder) {
        onTriggerRequest(request, std::move(responder));
    });
}
