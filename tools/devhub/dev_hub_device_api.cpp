#include "dev_hub.h"

#include <QTcpSocket>
#include <QTimer>

#include "dev_hub_util.h"

using namespace devhub;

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
