#include "dev_hub.h"

#include <chrono>
#include <cstdio>

#include <QDir>
#include <QHttpServerRequest>
#include <QRandomGenerator>
#include <QHttpServerResponder>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <QWebSocket>

#include "dev_certificates.h"
#include "routing_tcp_server.h"
#include "tls_tcp_server.h"

struct DevHub::HeldResponder {
    QPointer<QTcpSocket> socket;
    std::unique_ptr<QHttpServerResponder> responder;
    ~HeldResponder()
    {
        // A responder whose socket is already gone must not touch it again.
        if (!socket)
            (void)responder.release();
    }
};

namespace {

// Recorded request bodies and binary frames may hold any bytes; never let them throw here.
QByteArray dumpBytes(const ojson &j)
{
    return QByteArray::fromStdString(j.dump(-1, ' ', false, ojson::error_handler_t::replace));
}

ojson message(const std::string &text) { return ojson{{"message", text}}; }

QString methodName(QHttpServerRequest::Method m)
{
    switch (m) {
    case QHttpServerRequest::Method::Get: return QStringLiteral("GET");
    case QHttpServerRequest::Method::Put: return QStringLiteral("PUT");
    case QHttpServerRequest::Method::Delete: return QStringLiteral("DELETE");
    case QHttpServerRequest::Method::Post: return QStringLiteral("POST");
    case QHttpServerRequest::Method::Head: return QStringLiteral("HEAD");
    case QHttpServerRequest::Method::Options: return QStringLiteral("OPTIONS");
    case QHttpServerRequest::Method::Patch: return QStringLiteral("PATCH");
    default: return QStringLiteral("OTHER");
    }
}

QByteArray header(const QHttpServerRequest &request, const QByteArray &name)
{
    for (const auto &[k, v] : request.headers())
        if (k.compare(name, Qt::CaseInsensitive) == 0)
            return v;
    return {};
}

const char *reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

void respond(QHttpServerResponder &responder, int status, const QByteArray &body,
             const QByteArray &contentType, const QByteArray &location)
{
    const auto code = QHttpServerResponder::StatusCode(status);
    if (location.isEmpty())
        responder.write(body, {{"Content-Type", contentType}}, code);
    else
        responder.write(body, {{"Content-Type", contentType}, {"Location", location}}, code);
}

// Form decoding, as a browser or a client building "title=Good+morning" encodes.
std::string formDecode(QString text)
{
    text.replace(QLatin1Char('+'), QLatin1Char(' '));
    return QUrl::fromPercentEncoding(text.toUtf8()).toStdString();
}

std::string trimmed(const std::string &text)
{
    return QString::fromStdString(text).trimmed().toStdString();
}

qint64 wallUs()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

} // namespace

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

void DevHub::scheduleFlap()
{
    if (m_flapRemaining <= 0) {
        log(QStringLiteral("flap finished"));
        return;
    }
    const int span = std::max(0, m_flapMaxMs - m_flapMinMs);
    m_flapTimer->start(m_flapMinMs + int(QRandomGenerator::global()->bounded(quint32(span) + 1)));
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
    // Every path of the trigger port comes here (a QUrl argument matches slashes too), so that
    // each request is recorded and an unknown path gets the same JSON 404 as a deleted token.
    m_triggerHttp.route("/<arg>", [this](const QUrl &, const QHttpServerRequest &request,
                                         QHttpServerResponder &&responder) {
        onTriggerRequest(request, std::move(responder));
    });
}

void DevHub::onDeviceRequest(const QString &route, const QHttpServerRequest &request,
                             QHttpServerResponder &&responder)
{
    const QString method = methodName(request.method());
    ojson headers = ojson::array();
    for (const auto &[k, v] : request.headers())
        headers.push_back({k.toStdString(), v.toStdString()});
    m_requests.push_back({{"method", method.toStdString()},
                          {"path", route.toStdString()},
                          {"query", request.url().query().toStdString()},
                          {"headers", headers},
                          {"body", request.body().toStdString()},
                          {"received_at", HubState::nowMs()}});

    int status = 0;
    QByteArray body;
    QByteArray contentType = "application/json";
    if (route.endsWith(QLatin1String("/pair")) && method == QLatin1String("POST")) {
        auto [s, j] = pair(request.body());
        status = s;
        body = dumpBytes(j);
    } else if (route.endsWith(QLatin1String("/sync")) && method == QLatin1String("GET")) {
        auto [s, j] = sync(header(request, "authorization"));
        status = s;
        body = dumpBytes(j);
    } else {
        status = 405;
        body = dumpBytes(message("Method not allowed."));
    }

    int delayMs = 0;
    bool hang = false;
    QByteArray location;
    for (auto it = m_httpFaults.begin(); it != m_httpFaults.end(); ++it) {
        if (!route.startsWith(QString::fromStdString(it->path)))
            continue;
        if (it->status > 0) {
            status = it->status;
            body = QByteArray::fromStdString(it->body);
            contentType = QByteArray::fromStdString(it->contentType);
            location = QByteArray::fromStdString(it->location);
        }
        delayMs = it->delayMs;
        hang = it->hang;
        if (it->remaining > 0 && --it->remaining == 0)
            m_httpFaults.erase(it);
        break;
    }

    answer(std::move(responder), status, body, contentType, location, delayMs, hang);
}

void DevHub::answer(QHttpServerResponder &&responder, int status, const QByteArray &body,
                    const QByteArray &contentType, const QByteArray &location, int delayMs, bool hang)
{
    if (!hang && delayMs <= 0) {
        respond(responder, status, body, contentType, location);
        return;
    }
    auto held = std::make_unique<HeldResponder>();
    held->socket = responder.socket();
    held->responder = std::make_unique<QHttpServerResponder>(std::move(responder));
    HeldResponder *raw = held.get();
    m_held.push_back(std::move(held));
    // A client that gives up: its responder goes while the socket it touches still exists.
    if (raw->socket) {
        connect(raw->socket, &QTcpSocket::disconnected, this, [this, raw] {
            std::erase_if(m_held, [raw](const std::unique_ptr<HeldResponder> &h) { return h.get() == raw; });
        });
    }
    if (hang)
        return; // answered never; the client gives up on its own
    QTimer::singleShot(delayMs, this, [this, raw, status, body, contentType, location] {
        for (auto it = m_held.begin(); it != m_held.end(); ++it) {
            if (it->get() != raw)
                continue;
            if (raw->socket)
                respond(*raw->responder, status, body, contentType, location);
            m_held.erase(it);
            return;
        }
    });
}

std::pair<int, ojson> DevHub::pair(const QByteArray &body)
{
    const ojson req = ojson::parse(body.toStdString(), nullptr, false);
    if (!req.is_object())
        return {400, message("Request body must be a JSON object.")};
    if (!req.contains("code") || !req["code"].is_string() || req["code"].get<std::string>().empty())
        return {400, message("A pairing code is required.")};
    auto code = m_state.takeCode(req["code"].get<std::string>());
    if (!code)
        return {400, message("Invalid or expired pairing code.")};
    std::string name = req.contains("name") && req["name"].is_string() ? req["name"].get<std::string>() : "";
    if (name.empty())
        name = "Unnamed device";
    const std::string platform = req.contains("platform") && req["platform"].is_string()
                                     ? req["platform"].get<std::string>()
                                     : "unknown";
    const HubDevice &d = m_state.addDevice(name, platform, code->presetToken);
    log(QStringLiteral("paired %1 (%2, %3) with code %4")
            .arg(QString::fromStdString(d.id), QString::fromStdString(d.name),
                 QString::fromStdString(d.platform), QString::fromStdString(code->code)));
    return {200, ojson{{"device_token", d.token},
                       {"device_id", d.id},
                       {"device", {{"id", d.id}, {"name", d.name}, {"platform", d.platform}}}}};
}

std::pair<int, ojson> DevHub::sync(const QByteArray &authorization)
{
    const QByteArray prefix = "bearer ";
    if (!authorization.toLower().startsWith(prefix))
        return {401, message("Missing device token.")};
    const std::string token = authorization.mid(prefix.size()).trimmed().toStdString();
    HubDevice *d = m_state.deviceByToken(token);
    if (!d || d->revoked)
        return {401, message("Unknown or revoked device token.")};
    return {200, ojson{{"chimes", m_state.chimes()},
                       {"device", {{"id", d->id}, {"name", d->name}, {"platform", d->platform}}}}};
}

// ---- Trigger URLs ---------------------------------------------------------------------------

void DevHub::onTriggerRequest(const QHttpServerRequest &request, QHttpServerResponder &&responder)
{
    const QString method = methodName(request.method());
    const QString path = request.url().path();
    const QString query = request.url().query(QUrl::FullyEncoded);
    ojson items = ojson::array();
    std::map<std::string, std::string> lastValue; // a repeated parameter keeps its last value
    for (const QString &part : query.split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
        const qsizetype eq = part.indexOf(QLatin1Char('='));
        const std::string name = formDecode(part.left(eq));
        const std::string value = eq < 0 ? std::string() : formDecode(part.mid(eq + 1));
        items.push_back(ojson::array({name, value}));
        lastValue[name] = value;
    }
    ojson headers = ojson::array();
    for (const auto &[k, v] : request.headers())
        headers.push_back({k.toStdString(), v.toStdString()});
    ojson hit = {{"method", method.toStdString()}, {"path", path.toStdString()},
                 {"query", query.toStdString()},   {"query_items", items},
                 {"headers", headers},             {"trigger_id", nullptr},
                 {"status", nullptr},              {"outcome", ""},
                 {"received_at", HubState::nowMs()}};

    const QString prefix = QStringLiteral("/t/");
    const bool triggerPath = path.startsWith(prefix);
    const QString token = triggerPath ? path.mid(prefix.size()) : QString();
    HubTrigger *trigger = token.contains(QLatin1Char('/')) ? nullptr : m_state.triggerByToken(token.toStdString());
    if (trigger)
        hit["trigger_id"] = trigger->id;

    std::optional<TriggerFault> fault;
    for (auto it = m_triggerFaults.begin(); triggerPath && it != m_triggerFaults.end(); ++it) {
        if (!it->triggerId.empty() && (!trigger || trigger->id != it->triggerId))
            continue;
        fault = *it;
        if (it->remaining > 0 && --it->remaining == 0)
            m_triggerFaults.erase(it);
        break;
    }
    if (fault && fault->reply != "delay") {
        // The fault answers in the trigger's place: nothing rings.
        const bool hang = fault->reply == "hang";
        hit["outcome"] = "fault " + fault->reply;
        if (!hang)
            hit["status"] = fault->status;
        m_triggerHits.push_back(hit);
        log(QStringLiteral("trigger request %1: fault %2").arg(path, QString::fromStdString(fault->reply)));
        answer(std::move(responder), fault->status, QByteArray::fromStdString(fault->body),
               QByteArray::fromStdString(fault->contentType), {}, 0, hang);
        return;
    }

    int status = 200;
    ojson reply;
    std::string outcome;
    if (!trigger) {
        status = 404;
        reply = {{"error", "not found"}};
        outcome = "not found";
    } else if (method != QLatin1String("GET")) {
        status = 405;
        reply = {{"error", "method not allowed"}};
        outcome = "method not allowed";
    } else {
        TriggerUse &use = m_triggerUse[trigger->id];
        const qint64 now = m_monotonic.elapsed();
        while (!use.admitted.empty() && use.admitted.front() <= now - 60000)
            use.admitted.pop_front();
        if (trigger->rateLimit > 0 && int(use.admitted.size()) >= trigger->rateLimit) {
            status = 429;
            reply = {{"error", trigger->rateLimitError}};
            outcome = "rate limited";
        } else {
            use.admitted.push_back(now);
            if (trigger->cooldownMs > 0 && use.lastRing >= 0 && now - use.lastRing < trigger->cooldownMs) {
                reply = {{"suppressed", "cooldown"}, {"delivered", 0}};
                outcome = "cooldown";
            } else {
                ojson ringRequest = {{"source", "trigger"}, {"source_name", trigger->name}};
                if (!trigger->chime.empty())
                    ringRequest["chime"] = trigger->chime;
                for (const char *key : {"title", "body"}) {
                    const std::string given = trimmed(lastValue.count(key) ? lastValue[key] : std::string());
                    const std::string fallback = key == std::string("title") ? trigger->title : trigger->body;
                    if (!given.empty())
                        ringRequest[key] = given;
                    else if (!fallback.empty())
                        ringRequest[key] = fallback;
                }
                const ojson rung = ring(ringRequest);
                use.lastRing = now;
                ++use.rings;
                reply = {{"delivered", rung["delivered"]}};
                hit["event_id"] = rung["event"]["id"];
                outcome = "rang";
            }
        }
    }
    hit["status"] = status;
    hit["outcome"] = outcome;
    m_triggerHits.push_back(hit);
    log(QStringLiteral("trigger request %1 %2: %3 %4")
            .arg(method, path, QString::number(status), QString::fromStdString(outcome)));
    answer(std::move(responder), status, dumpBytes(reply), "application/json", {},
           fault ? fault->delayMs : 0, false);
}

std::pair<int, ojson> DevHub::createTrigger(const ojson &req)
{
    HubTrigger t;
    const auto text = [&](const char *key, std::string &into) {
        if (!req.contains(key))
            return true;
        if (!req[key].is_string())
            return false;
        into = req[key].get<std::string>();
        return true;
    };
    const auto count = [&](const char *key, auto &into) {
        if (!req.contains(key))
            return true;
        if (!req[key].is_number_integer() || req[key].get<qint64>() < 0)
            return false;
        into = req[key].get<std::remove_reference_t<decltype(into)>>();
        return true;
    };
    for (const auto &[key, into] : {std::pair<const char *, std::string *>{"name", &t.name},
                                    {"chime", &t.chime}, {"title", &t.title}, {"body", &t.body},
                                    {"rate_limit_error", &t.rateLimitError}})
        if (!text(key, *into))
            return {400, message(std::string("\"") + key + "\" must be text.")};
    if (!count("cooldown_ms", t.cooldownMs))
        return {400, message("\"cooldown_ms\" must be a whole number of milliseconds, 0 or more.")};
    if (!count("rate_limit", t.rateLimit))
        return {400, message("\"rate_limit\" must be a whole number of requests per minute, 0 or more.")};
    const HubTrigger &stored = m_state.addTrigger(t);
    const ojson j = triggerJson(stored);
    log(QStringLiteral("trigger %1: %2")
            .arg(QString::fromStdString(stored.id), QString::fromStdString(j["url"].get<std::string>())));
    return {200, {{"trigger", j}}};
}

ojson DevHub::triggerJson(const HubTrigger &trigger) const
{
    ojson j = HubState::triggerJson(trigger);
    ojson out = ojson::object();
    for (const auto &[k, v] : j.items()) {
        out[k] = v;
        if (k == "token")
            out["url"] = QStringLiteral("https://%1:%2/t/")
                             .arg(m_triggerHost)
                             .arg(triggerPort())
                             .toStdString()
                         + trigger.token;
    }
    const auto use = m_triggerUse.find(trigger.id);
    out["rings"] = use == m_triggerUse.end() ? 0 : use->second.rings;
    return out;
}

std::pair<int, ojson> DevHub::triggerFault(const ojson &req, int count)
{
    TriggerFault f;
    f.reply = req.value("reply", std::string());
    if (f.reply == "not-json") {
        f.status = 200;
        f.body = "Rang, thanks!";
        f.contentType = "text/plain";
    } else if (f.reply == "empty") {
        f.status = 500;
    } else if (f.reply == "status" || f.reply == "hang" || f.reply == "delay") {
        f.status = 200;
        f.contentType = "application/json";
    } else {
        return {400, message("Unknown trigger fault reply; use not-json, empty, status, hang or delay.")};
    }
    f.status = req.value("status", f.status);
    f.body = req.value("body", f.body);
    f.contentType = req.value("content_type", f.contentType);
    f.triggerId = req.value("trigger_id", std::string());
    f.delayMs = req.value("delay_ms", 0);
    if (f.reply == "delay" && f.delayMs <= 0)
        return {400, message("A delay fault needs \"delay_ms\" above 0.")};
    if (f.status < 100 || f.status > 999)
        return {400, message("\"status\" must be an HTTP status code.")};
    f.remaining = count;
    m_triggerFaults.push_back(f);
    return {200, {}};
}

// ---- Live link ------------------------------------------------------------------------------

void DevHub::onUpgrade(QTcpSocket *socket, const QByteArray &target)
{
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    const QUrl url(QString::fromUtf8(target));
    if (url.path() != QLatin1String("/v1/device/ws")) {
        writeRaw(socket, 404, dumpBytes(message("Not found.")));
        return;
    }
    ConnectFault &f = m_connectFault;
    if (!f.kind.isEmpty() && f.remaining != 0) {
        const QString kind = f.kind;
        const int ms = f.ms;
        const int status = f.status;
        if (f.remaining > 0 && --f.remaining == 0)
            f = ConnectFault{};
        if (kind == QLatin1String("hang")) {
            std::erase_if(m_hung, [](const QPointer<QTcpSocket> &s) { return s.isNull(); });
            m_hung.emplace_back(socket);
            log(QStringLiteral("link handshake held open (fault)"));
            return;
        }
        if (kind == QLatin1String("refuse")) {
            log(QStringLiteral("link refused (fault)"));
            if (status > 0)
                writeRaw(socket, status, dumpBytes(message("Refused by fault injection.")));
            else
                socket->abort();
            return;
        }
        if (kind == QLatin1String("delay")) {
            QTimer::singleShot(ms, socket, [this, socket, target] { finishUpgrade(socket, target); });
            return;
        }
        if (kind == QLatin1String("accept-close"))
            m_closeAfterHello.insert(socket->peerPort());
    }
    finishUpgrade(socket, target);
}

void DevHub::finishUpgrade(QTcpSocket *socket, const QByteArray &target)
{
    const QUrlQuery query(QUrl(QString::fromUtf8(target)));
    const std::string token = query.queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded).toStdString();
    HubDevice *d = m_state.deviceByToken(token);
    if (!d || d->revoked) {
        log(QStringLiteral("link refused: unknown or revoked token"));
        m_closeAfterHello.erase(socket->peerPort());
        writeRaw(socket, 401, dumpBytes(message("Unknown or revoked device token.")));
        return;
    }
    disconnect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    m_ws.handleConnection(socket);
    QMetaObject::invokeMethod(socket, [socket] { RoutingTcpServer::replayBuffered(socket); },
                              Qt::QueuedConnection);
}

void DevHub::onNewWebSocket()
{
    while (m_ws.hasPendingConnections()) {
        QWebSocket *ws = m_ws.nextPendingConnection();
        const QUrlQuery query(ws->requestUrl());
        const std::string token = query.queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded).toStdString();
        HubDevice *d = m_state.deviceByToken(token);
        if (!d || d->revoked) {
            ws->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("revoked"));
            ws->deleteLater();
            continue;
        }
        Link link;
        link.id = m_nextLink++;
        link.socket = ws;
        link.deviceId = d->id;
        link.since = query.queryItemValue(QStringLiteral("since")).toLongLong();
        link.openedAtMs = HubState::nowMs();
        const int id = link.id;
        m_links[id] = link;
        ++m_openedTotal;
        connect(ws, &QWebSocket::textMessageReceived, this,
                [this, id](const QString &text) { onText(id, text); });
        connect(ws, &QWebSocket::binaryMessageReceived, this, [this, id](const QByteArray &data) {
            auto it = m_links.find(id);
            m_frames.push_back({{"link", id},
                                {"device_id", it == m_links.end() ? "" : it->second.deviceId},
                                {"received_at", HubState::nowMs()},
                                {"binary", true},
                                {"text", data.toStdString()}});
        });
        connect(ws, &QWebSocket::disconnected, this, [this, id] { onLinkGone(id); });

        log(QStringLiteral("link %1 opened for %2 since %3")
                .arg(id)
                .arg(QString::fromStdString(d->id))
                .arg(link.since));
        ws->sendTextMessage(QString::fromStdString(ojson{{"t", "hello"}, {"cursor", m_state.cursor()}}.dump()));
        int replayed = 0;
        for (const auto &ev : m_state.events()) {
            const ojson seq = ev.value("seq", ojson(0));
            if (!seq.is_number_integer() || seq.get<qint64>() <= link.since)
                continue;
            ojson frame = ev;
            frame["replay"] = true;
            if (m_stamp)
                frame["sent_us"] = wallUs();
            ws->sendTextMessage(QString::fromStdString(frame.dump()));
            ++replayed;
        }
        if (replayed > 0)
            log(QStringLiteral("link %1 replayed %2 event(s)").arg(id).arg(replayed));
        if (m_closeAfterHello.erase(ws->peerPort()) > 0) {
            log(QStringLiteral("link %1 closed after hello (fault)").arg(id));
            ws->close(QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("accept-close fault"));
        }
    }
}

void DevHub::onText(int linkId, const QString &text)
{
    auto it = m_links.find(linkId);
    if (it == m_links.end())
        return;
    Link &link = it->second;
    const qint64 now = HubState::nowMs();
    const std::string raw = text.toStdString();
    m_frames.push_back({{"link", linkId}, {"device_id", link.deviceId}, {"received_at", now}, {"text", raw}});
    const ojson frame = ojson::parse(raw, nullptr, false);
    if (!frame.is_object() || !frame.contains("t") || !frame["t"].is_string())
        return;
    const std::string t = frame["t"].get<std::string>();
    if (t == "ping") {
        ++link.pings;
        if (m_answerPings && link.socket)
            link.socket->sendTextMessage(QStringLiteral("{\"t\":\"pong\"}"));
        return;
    }
    if (t != "ack")
        return;
    const std::string deviceId = link.deviceId; // the link may go while we send below
    m_state.addReceipt({{"device_id", deviceId}, {"link", linkId}, {"received_at", now}, {"text", raw}});
    log(QStringLiteral("receipt from %1: %2").arg(QString::fromStdString(deviceId), text));
    if (frame.value("outcome", ojson()) == "acknowledged" && frame.contains("id")
        && frame["id"].is_string()) {
        const ojson answered = {{"t", "answered"}, {"id", frame["id"]}};
        const int n = sendToLinks(QString::fromStdString(answered.dump()), false, {}, deviceId);
        log(QStringLiteral("answered %1 sent to %2 other link(s)")
                .arg(QString::fromStdString(frame["id"].get<std::string>()))
                .arg(n));
    }
}

void DevHub::onLinkGone(int linkId)
{
    auto it = m_links.find(linkId);
    if (it == m_links.end())
        return;
    if (it->second.socket)
        it->second.socket->deleteLater();
    log(QStringLiteral("link %1 closed").arg(linkId));
    m_links.erase(it);
}

int DevHub::sendToLinks(const QString &text, bool binary, const std::string &deviceId,
                        const std::string &exceptDevice, int frameSize)
{
    // Copy the sockets first: sending can run nested close handling that edits m_links.
    std::vector<QPointer<QWebSocket>> targets;
    for (const auto &[id, link] : m_links) {
        if (!deviceId.empty() && link.deviceId != deviceId)
            continue;
        if (!exceptDevice.empty() && link.deviceId == exceptDevice)
            continue;
        targets.push_back(link.socket);
    }
    int n = 0;
    for (const auto &ws : targets) {
        if (!ws || ws->state() != QAbstractSocket::ConnectedState)
            continue;
        // A chosen frame size sends one big message as a single big frame.
        const quint64 usual = ws->outgoingFrameSize();
        if (frameSize > 0)
            ws->setOutgoingFrameSize(quint64(frameSize));
        if (binary)
            ws->sendBinaryMessage(text.toUtf8());
        else
            ws->sendTextMessage(text);
        ws->setOutgoingFrameSize(usual);
        ++n;
    }
    return n;
}

ojson DevHub::ring(const ojson &request)
{
    const int count = std::max(1, request.value("count", 1));
    const bool stamp = m_stamp || request.value("stamp", false);
    const std::string deviceId = request.value("device_id", std::string());
    ojson events = ojson::array();
    int delivered = 0;
    qint64 firstSentUs = 0;
    for (int i = 0; i < count; ++i) {
        const ojson ev = m_state.addEvent(request);
        std::vector<QPointer<QWebSocket>> targets;
        for (const auto &[id, link] : m_links)
            if (deviceId.empty() || link.deviceId == deviceId)
                targets.push_back(link.socket);
        for (const auto &ws : targets) {
            if (!ws || ws->state() != QAbstractSocket::ConnectedState)
                continue;
            ojson frame = ev;
            if (stamp) {
                frame["sent_us"] = wallUs();
                if (!firstSentUs)
                    firstSentUs = frame["sent_us"].get<qint64>();
            }
            ws->sendTextMessage(QString::fromStdString(frame.dump()));
            ++delivered;
        }
        events.push_back(ev);
    }
    log(QStringLiteral("ring %1 seq %2: %3 frame(s) sent")
            .arg(QString::fromStdString(events.back()["id"].dump()))
            .arg(m_state.cursor())
            .arg(delivered));
    ojson reply = count == 1 ? ojson{{"event", events.front()}} : ojson{{"events", events}};
    reply["delivered"] = delivered;
    if (stamp)
        reply["sent_us"] = firstSentUs; // the first frame's send time, for latency measurements
    return reply;
}

ojson DevHub::closeLinks(const ojson &request)
{
    const std::string deviceId = request.value("device_id", std::string());
    const bool abort = request.value("abort", false);
    const int code = request.value("code", int(QWebSocketProtocol::CloseCodeGoingAway));
    const QString why = QString::fromStdString(request.value("reason", std::string("closed by devhub")));
    std::vector<QPointer<QWebSocket>> targets;
    for (const auto &[id, link] : m_links)
        if (deviceId.empty() || link.deviceId == deviceId)
            targets.push_back(link.socket);
    int n = 0;
    for (const auto &ws : targets) {
        if (!ws)
            continue;
        if (abort)
            ws->abort();
        else
            ws->close(QWebSocketProtocol::CloseCode(code), why);
        ++n;
    }
    log(QStringLiteral("closed %1 link(s)%2").arg(n).arg(abort ? " (abort)" : ""));
    return {{"closed", n}};
}

ojson DevHub::revoke(const ojson &request)
{
    ojson ids = ojson::array();
    const std::string id = request.value("device_id", std::string());
    const std::string token = request.value("token", std::string());
    for (const auto &d : m_state.devices()) {
        if ((!id.empty() && d.id == id) || (!token.empty() && d.token == token)) {
            m_state.deviceById(d.id)->revoked = true;
            ids.push_back(d.id);
        }
    }
    m_state.save();
    if (request.value("close", true))
        for (const auto &d : ids)
            closeLinks({{"device_id", d}, {"code", int(QWebSocketProtocol::CloseCodePolicyViolated)},
                        {"reason", "revoked"}});
    log(QStringLiteral("revoked %1").arg(QString::fromStdString(ids.dump())));
    return {{"revoked", ids}};
}

std::pair<int, ojson> DevHub::fault(const ojson &req)
{
    const std::string kind = req.value("kind", std::string());
    const int count = req.contains("count") && req["count"].is_number_integer() ? req["count"].get<int>() : -1;
    if (kind == "close")
        return {200, closeLinks(req)};
    if (kind == "pings") {
        m_answerPings = req.value("answer", false);
    } else if (kind == "hang" || kind == "delay" || kind == "refuse" || kind == "accept-close") {
        m_connectFault = {QString::fromStdString(kind), req.value("ms", 0), req.value("status", 0), count};
    } else if (kind == "revoke") {
        return {200, revoke(req)};
    } else if (kind == "malformed" || kind == "send") {
        const std::string text = req.value("text", std::string(kind == "malformed" ? "{\"t\":\"ring\",\"id\":" : ""));
        const int n = sendToLinks(QString::fromStdString(text), req.value("binary", false),
                                  req.value("device_id", std::string()), {}, req.value("frame_size", 0));
        return {200, {{"sent", n}}};
    } else if (kind == "http") {
        HttpFault f;
        f.path = req.value("path", std::string());
        f.status = req.value("status", 0);
        f.body = req.value("body", std::string());
        f.contentType = req.value("content_type", std::string("application/json"));
        f.location = req.value("location", std::string());
        f.delayMs = req.value("delay_ms", 0);
        f.hang = req.value("hang", false);
        f.remaining = count;
        m_httpFaults.push_back(f);
    } else if (kind == "trigger") {
        const auto [status, error] = triggerFault(req, count);
        if (status != 200)
            return {status, error};
    } else if (kind == "flap") {
        m_flapRemaining = req.value("times", 1);
        m_flapMinMs = std::max(0, req.value("min_ms", 50));
        m_flapMaxMs = std::max(m_flapMinMs, req.value("max_ms", 500));
        m_flapAbort = req.value("abort", false);
        scheduleFlap();
    } else if (kind == "clear") {
        m_flapRemaining = 0;
        m_flapTimer->stop();
        m_answerPings = true;
        m_connectFault = {};
        m_closeAfterHello.clear();
        m_httpFaults.clear();
        m_triggerFaults.clear();
    } else {
        return {400, message("Unknown fault kind; use close, flap, pings, hang, delay, refuse, "
                             "accept-close, revoke, malformed, send, http, trigger or clear.")};
    }
    log(QStringLiteral("fault %1").arg(QString::fromStdString(req.dump())));
    return {200, faultsJson()};
}

ojson DevHub::faultsJson() const
{
    ojson connect = nullptr;
    if (!m_connectFault.kind.isEmpty())
        connect = {{"kind", m_connectFault.kind.toStdString()},
                   {"ms", m_connectFault.ms},
                   {"status", m_connectFault.status},
                   {"remaining", m_connectFault.remaining}};
    ojson http = ojson::array();
    for (const auto &f : m_httpFaults)
        http.push_back({{"path", f.path}, {"status", f.status}, {"location", f.location},
                        {"delay_ms", f.delayMs}, {"hang", f.hang}, {"remaining", f.remaining}});
    ojson trigger = ojson::array();
    for (const auto &f : m_triggerFaults)
        trigger.push_back({{"reply", f.reply}, {"status", f.status}, {"trigger_id", f.triggerId},
                           {"delay_ms", f.delayMs}, {"remaining", f.remaining}});
    return {{"answer_pings", m_answerPings}, {"connect", connect}, {"http", http},
            {"trigger", trigger}, {"flap_remaining", m_flapRemaining}};
}

ojson DevHub::linksJson() const
{
    ojson links = ojson::array();
    for (const auto &[id, link] : m_links)
        links.push_back({{"link", id},
                         {"device_id", link.deviceId},
                         {"since", link.since},
                         {"opened_at", link.openedAtMs},
                         {"pings", link.pings}});
    int hung = 0;
    for (const auto &s : m_hung)
        if (s && s->state() == QAbstractSocket::ConnectedState)
            ++hung;
    return {{"links", links}, {"open", m_links.size()}, {"opened_total", m_openedTotal}, {"hung", hung}};
}

// ---- Admin ------------------------------------------------------------------------------

std::pair<int, ojson> DevHub::admin(const QString &method, const QString &name,
                                    const QUrlQuery &query, const QByteArray &body)
{
    ojson req = ojson::object();
    if (!body.trimmed().isEmpty()) {
        req = ojson::parse(body.toStdString(), nullptr, false);
        if (req.is_discarded())
            return {400, message("Body is not JSON.")};
    }
    const bool get = method == QLatin1String("GET");
    const bool post = method == QLatin1String("POST");
    const bool del = method == QLatin1String("DELETE");
    const bool put = method == QLatin1String("PUT");
    const auto needObject = [&]() { return req.is_object(); };

    try {
        if (name == QLatin1String("state") && get) {
            ojson codes = ojson::array();
            for (const auto &c : m_state.codes())
                codes.push_back(c.code);
            ojson devices = ojson::array();
            for (const auto &d : m_state.devices())
                devices.push_back(HubState::deviceJson(d, false));
            return {200, {{"cursor", m_state.cursor()}, {"codes", codes}, {"devices", devices},
                          {"chimes", m_state.chimes().size()}, {"events", m_state.events().size()},
                          {"receipts", m_state.receipts().size()}, {"links", linksJson()},
                          {"triggers", m_state.triggers().size()}, {"trigger_port", triggerPort()},
                          {"failed_handshakes", m_tls ? m_tls->failedHandshakes() : 0},
                          {"faults", faultsJson()}}};
        }
        if (name == QLatin1String("codes")) {
            if (get) {
                ojson codes = ojson::array();
                for (const auto &c : m_state.codes())
                    codes.push_back({{"code", c.code}, {"reusable", c.reusable}});
                return {200, {{"codes", codes}}};
            }
            if (post && needObject()) {
                const auto &c = m_state.issueCode(req.value("code", std::string()), req.value("reusable", false),
                                                  req.value("token", std::string()));
                log(QStringLiteral("pairing code: %1").arg(QString::fromStdString(c.code)));
                return {200, {{"code", c.code}, {"reusable", c.reusable}}};
            }
        }
        if (name == QLatin1String("devices")) {
            if (get) {
                ojson devices = ojson::array();
                for (const auto &d : m_state.devices())
                    devices.push_back(HubState::deviceJson(d, true));
                return {200, {{"devices", devices}}};
            }
            if (post && needObject()) {
                if (req.contains("device_id")) {
                    HubDevice *d = m_state.deviceById(req.value("device_id", std::string()));
                    if (!d)
                        return {404, message("No such device.")};
                    d->name = req.value("name", d->name);
                    d->platform = req.value("platform", d->platform);
                    if (req.contains("revoked"))
                        d->revoked = req.value("revoked", d->revoked);
                    m_state.save();
                    return {200, HubState::deviceJson(*d, true)};
                }
                const std::string token = req.value("token", std::string());
                if (!token.empty() && m_state.deviceByToken(token))
                    return {400, message("That token is already in use.")};
                const HubDevice &d = m_state.addDevice(req.value("name", std::string("Test device")),
                                                       req.value("platform", std::string("linux")), token);
                return {200, HubState::deviceJson(d, true)};
            }
        }
        if (name == QLatin1String("revoke") && post && needObject())
            return {200, revoke(req)};
        if (name == QLatin1String("chimes")) {
            if (get)
                return {200, {{"chimes", m_state.chimes()}}};
            if (put) {
                ojson array = req.is_object() && req.contains("chimes") ? req["chimes"] : req;
                if (!array.is_array())
                    return {400, message("Expected an array of chimes (or {\"chimes\": [...]}).")};
                m_state.setChimes(array);
                return {200, {{"chimes", m_state.chimes()}}};
            }
            if (post && needObject()) {
                if (!req.contains("slug") || !req["slug"].is_string())
                    return {400, message("A chime needs a string \"slug\".")};
                return {200, {{"chime", m_state.upsertChime(req)}}};
            }
            if (del) {
                const QString slug = query.queryItemValue(QStringLiteral("slug"));
                return {200, {{"removed", m_state.removeChime(slug.toStdString())}}};
            }
        }
        if (name == QLatin1String("ring") && post && needObject())
            return {200, ring(req)};
        if (name == QLatin1String("events")) {
            if (get)
                return {200, {{"cursor", m_state.cursor()}, {"events", m_state.events()}}};
            if (del) {
                m_state.clearEvents();
                return {200, {{"cursor", m_state.cursor()}}};
            }
        }
        if (name == QLatin1String("receipts")) {
            if (get) {
                const std::string device = query.queryItemValue(QStringLiteral("device_id")).toStdString();
                ojson out = ojson::array();
                for (const auto &r : m_state.receipts())
                    if (device.empty() || r.value("device_id", std::string()) == device)
                        out.push_back(r);
                return {200, {{"receipts", out}}};
            }
            if (del) {
                m_state.clearReceipts();
                return {200, {{"receipts", ojson::array()}}};
            }
        }
        if (name == QLatin1String("frames")) {
            if (get)
                return {200, {{"frames", m_frames}}};
            if (del) {
                m_frames.clear();
                return {200, {{"frames", ojson::array()}}};
            }
        }
        if (name == QLatin1String("requests")) {
            if (get)
                return {200, {{"requests", m_requests}}};
            if (del) {
                m_requests.clear();
                return {200, {{"requests", ojson::array()}}};
            }
        }
        if (name == QLatin1String("triggers")) {
            if (get) {
                ojson triggers = ojson::array();
                for (const auto &t : m_state.triggers())
                    triggers.push_back(triggerJson(t));
                return {200, {{"triggers", triggers}}};
            }
            if (post && needObject())
                return createTrigger(req);
            if (del) {
                const std::string id = query.queryItemValue(QStringLiteral("id")).toStdString();
                if (!m_state.removeTrigger(id))
                    return {404, message("No such trigger.")};
                m_triggerUse.erase(id);
                log(QStringLiteral("trigger %1 deleted").arg(QString::fromStdString(id)));
                return {200, {{"removed", id}}};
            }
        }
        if (name == QLatin1String("trigger-hits")) {
            if (get)
                return {200, {{"hits", m_triggerHits}}};
            if (del) {
                m_triggerHits.clear();
                return {200, {{"hits", ojson::array()}}};
            }
        }
        if (name == QLatin1String("links") && get)
            return {200, linksJson()};
        if (name == QLatin1String("send") && post && needObject())
            return fault({{"kind", "send"}, {"text", req.value("text", std::string())},
                          {"binary", req.value("binary", false)},
                          {"device_id", req.value("device_id", std::string())},
                          {"frame_size", req.value("frame_size", 0)}});
        if (name == QLatin1String("fault") && post && needObject())
            return fault(req);
        if (name == QLatin1String("faults")) {
            if (get)
                return {200, faultsJson()};
            if (del)
                return fault({{"kind", "clear"}});
        }
        if (name == QLatin1String("options")) {
            if (post && needObject())
                m_stamp = req.value("stamp", m_stamp);
            if (post || get)
                return {200, {{"stamp", m_stamp}}};
        }
    } catch (const std::exception &e) {
        // A member of the wrong type in an admin body: say which, never crash.
        return {400, message(std::string("Bad request: ") + e.what())};
    }
    return {404, message("No admin route " + method.toStdString() + " /admin/" + name.toStdString()
                         + " (or the body is not a JSON object).")};
}
