#include "dev_hub.h"

#include <QTcpSocket>
#include <QTimer>

#include "dev_hub_util.h"

using namespace devhub;

namespace {

// Spaces are JSON whitespace: a client cannot tell the body is bad before its cap stops it.
constexpr qint64 endlessChunk = 64 * 1024;
// Refilled as the socket drains, so one endless body never holds more than 1 MiB here: room
// for the last chunk written, and for the head and TLS framing on top.
constexpr qint64 endlessHeld = 1024 * 1024 - 2 * endlessChunk;

void streamEndless(QTcpSocket *socket, int status, const QByteArray &start,
                   const QByteArray &contentType, const QByteArray &location)
{
    // Neither a length nor chunks: the body ends only when the connection does.
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason(status) + "\r\n";
    head += "Content-Type: " + contentType + "\r\n";
    if (!location.isEmpty())
        head += "Location: " + location + "\r\n";
    head += "Connection: close\r\n\r\n";
    socket->write(head + start);
    const auto refill = [socket] {
        static const QByteArray spaces(endlessChunk, ' ');
        // A closing socket takes no more: it would wait for its buffer to drain forever.
        while (socket->state() == QAbstractSocket::ConnectedState && unsent(socket) < endlessHeld)
            if (socket->write(spaces) < 0)
                return;
    };
    // Over TLS bytesWritten comes when data is encrypted, before it reaches the buffer unsent()
    // counts: a refill then would hold twice the bound.
    if (auto *tls = qobject_cast<QSslSocket *>(socket))
        QObject::connect(tls, &QSslSocket::encryptedBytesWritten, socket, refill);
    else
        QObject::connect(socket, &QTcpSocket::bytesWritten, socket, refill);
    refill();
}

} // namespace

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
    bool endless = false;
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
        endless = it->endless;
        if (it->remaining > 0 && --it->remaining == 0)
            m_httpFaults.erase(it);
        break;
    }

    answer(std::move(responder), status, body, contentType, location, delayMs, hang, endless);
}

void DevHub::answer(QHttpServerResponder &&responder, int status, const QByteArray &body,
                    const QByteArray &contentType, const QByteArray &location, int delayMs, bool hang,
                    bool endless)
{
    if (!hang && !endless && delayMs <= 0) {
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
    const auto send = [this, raw, status, body, contentType, location, endless] {
        for (auto it = m_held.begin(); it != m_held.end(); ++it) {
            if (it->get() != raw)
                continue;
            if (raw->socket && endless) {
                // Held on until the client hangs up, like a hung answer.
                raw->endless = true;
                streamEndless(raw->socket, status, body, contentType, location);
                return;
            }
            if (raw->socket)
                respond(*raw->responder, status, body, contentType, location);
            m_held.erase(it);
            return;
        }
    };
    if (delayMs > 0)
        QTimer::singleShot(delayMs, this, send);
    else
        send();
}

ojson DevHub::endlessJson() const
{
    int open = 0;
    qint64 held = 0;
    for (const auto &h : m_held) {
        if (!h->endless)
            continue;
        ++open; // counted with its socket gone too: that one should have been let go
        if (h->socket)
            held += unsent(h->socket);
    }
    return {{"open", open}, {"unsent", held}};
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
