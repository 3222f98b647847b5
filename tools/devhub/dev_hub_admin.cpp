/*
 * Admin interface of the hub: admin() parses an optional JSON body, picks a handler by resource
 * name and HTTP method, and returns a status with a JSON reply, reading or changing HubState and
 * the in-memory records of frames, requests and trigger hits. fault() either acts at once (close,
 * revoke, send) or stores settings that other hub code consults (connect fault, HTTP faults,
 * trigger faults, ping answering, flap); "clear" resets those settings. closeLinks and revoke are
 * shared by admin routes, faults and the flap timer. scheduleFlap arms the single-shot timer,
 * whose handler in the constructor drops links and calls scheduleFlap again until the count
 * reaches zero.
 */
#include "dev_hub.h"

#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>
#include <QWebSocket>

#include "dev_hub_util.h"
#include "tls_tcp_server.h"

using namespace devhub;

// Closes every link, or only the links of device_id. With abort the socket is dropped without a
// close frame; otherwise a close frame is sent with code (default going away) and reason. The flap
// timer counts a drop only when the returned "closed" is above zero.
ojson DevHub::closeLinks(const ojson &request)
{
    const std::string deviceId = request.value("device_id", std::string());
    const bool abort = request.value("abort", false);
    const int code = request.value("code", int(QWebSocketProtocol::CloseCodeGoingAway));
    const QString why = QString::fromStdString(request.value("reason", std::string("closed by devhub")));
    // Sockets are gathered first and acted on in a second loop, so the walk over m_links ends
    // before any close or abort runs; the QPointer check below skips a socket already destroyed.
    std::vector<QPointer<QWebSocket>> targets;
    for (const auto &[id, link] : m_links)
        if (deviceId.empty() || link.deviceId == deviceId)
            targets.push_back(link.socket);
    // Counts sockets that were asked to close, not links confirmed gone.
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

// Marks every device that matches device_id or token as revoked; an empty field matches nothing,
// so a body with neither revokes no one. The returned array lists the ids that were changed.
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
    // Saves even when nothing matched.
    m_state.save();
    // Unless "close" is false, each revoked device's links get a policy-violation close with
    // reason "revoked".
    if (request.value("close", true))
        for (const auto &d : ids)
            closeLinks({{"device_id", d}, {"code", int(QWebSocketProtocol::CloseCodePolicyViolated)},
                        {"reason", "revoked"}});
    log(QStringLiteral("revoked %1").arg(QString::fromStdString(ids.dump())));
    return {{"revoked", ids}};
}

// count is used only when it is an integer; anything else gives -1, which the fault structs treat
// as lasting until cleared. close, revoke and send/malformed return their own result; the other
// kinds log the request and return the fault summary.
std::pair<int, ojson> DevHub::fault(const ojson &req)
{
    const std::string kind = req.value("kind", std::string());
    const int count = req.contains("count") && req["count"].is_number_integer() ? req["count"].get<int>() : -1;
    if (kind == "close")
        return {200, closeLinks(req)};
    if (kind == "pings") {
        // "answer" defaults to false, so a bare {"kind":"pings"} stops ping answers; only "clear"
        // or an explicit true turns them back on.
        m_answerPings = req.value("answer", false);
    } else if (kind == "hang" || kind == "delay" || kind == "refuse" || kind == "accept-close") {
        // There is a single connect fault; a new one replaces the old one, including its remaining
        // count.
        m_connectFault = {QString::fromStdString(kind), req.value("ms", 0), req.value("status", 0), count};
    } else if (kind == "revoke") {
        return {200, revoke(req)};
    } else if (kind == "malformed" || kind == "send") {
        // malformed defaults to a cut-off ring frame that no JSON parser accepts; send defaults to
        // an empty text. Both go to the links of device_id, or to all links when it is empty.
        const std::string text = req.value("text", std::string(kind == "malformed" ? "{\"t\":\"ring\",\"id\":" : ""));
        const int n = sendToLinks(QString::fromStdString(text), req.value("binary", false),
                                  req.value("device_id", std::string()), {}, req.value("frame_size", 0));
        return {200, {{"sent", n}}};
    } else if (kind == "http") {
        // HTTP faults accumulate; each new one is appended beside the earlier ones rather than
        // replacing them.
        HttpFault f;
        f.path = req.value("path", std::string());
        f.status = req.value("status", 0);
        f.body = req.value("body", std::string());
        f.contentType = req.value("content_type", std::string("application/json"));
        f.location = req.value("location", std::string());
        f.delayMs = req.value("delay_ms", 0);
        f.hang = req.value("hang", false);
        f.endless = req.value("endless", false);
        f.remaining = count;
        m_httpFaults.push_back(f);
    } else if (kind == "trigger") {
        // triggerFault checks the request itself; on an error its status and message are returned
        // and nothing is logged.
        const auto [status, error] = triggerFault(req, count);
        if (status != 200)
            return {status, error};
    } else if (kind == "flap") {
        // Delays are clamped so that 0 <= min <= max; e.g. min_ms -10 and max_ms 5 give 0 and 5. A
        // new flap overwrites the running count and rearms the timer.
        m_flapRemaining = req.value("times", 1);
        m_flapMinMs = std::max(0, req.value("min_ms", 50));
        m_flapMaxMs = std::max(m_flapMinMs, req.value("max_ms", 500));
        m_flapAbort = req.value("abort", false);
        scheduleFlap();
    } else if (kind == "clear") {
        // Stops the flap and restores every setting to its default; hung sockets, recorded frames,
        // requests and hits are left alone.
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

// Summary of the active faults; connect is null when no connect fault is set. Bodies and content
// types of HTTP and trigger faults are not included.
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
                        {"delay_ms", f.delayMs}, {"hang", f.hang}, {"endless", f.endless},
                        {"remaining", f.remaining}});
    ojson trigger = ojson::array();
    for (const auto &f : m_triggerFaults)
        trigger.push_back({{"reply", f.reply}, {"status", f.status}, {"trigger_id", f.triggerId},
                           {"delay_ms", f.delayMs}, {"remaining", f.remaining}});
    return {{"answer_pings", m_answerPings}, {"connect", connect}, {"http", http},
            {"trigger", trigger}, {"flap_remaining", m_flapRemaining}};
}

// Open links with their device, timestamps and ping count; "hung" counts only held sockets that
// are still connected, so ones the client closed drop out.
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

// An empty or whitespace-only body becomes an empty object; a body that does not parse gives 400.
// A JSON body that is not an object is accepted only by PUT chimes; every other route that needs a
// body falls through to the 404 at the end.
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
    // Guards routes that read members from req, since value() on a non-object would throw.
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
                          {"endless", endlessJson()}, {"faults", faultsJson()}}};
        }
        if (name == QLatin1String("codes")) {
            if (get) {
                ojson codes = ojson::array();
                for (const auto &c : m_state.codes())
                    codes.push_back({{"code", c.code}, {"reusable", c.reusable}});
                return {200, {{"codes", codes}}};
            }
            // An empty code asks HubState for a random one; the optional token is passed through
            // with it.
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
                // With device_id an existing device is edited: name and platform keep their values
                // when absent, and revoked changes only when present. Unlike revoke, this does not
                // close the device's links.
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
                // Only a non-empty token is checked for collisions.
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
                // Takes either a bare array or an object holding "chimes"; the whole list is
                // replaced.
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
                // A missing slug query item gives an empty slug.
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
                // Rate-limit history of the deleted trigger goes with it, so a new trigger reusing
                // the id starts fresh.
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
        // The send body is rebuilt as a send fault with only these fields, so the caller cannot
        // pick another kind.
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
            // POST sets stamp when given and falls through to report it; GET only reports it.
            if (post && needObject())
                m_stamp = req.value("stamp", m_stamp);
            if (post || get)
                return {200, {{"stamp", m_stamp}}};
        }
    } catch (const std::exception &e) {
        // A member of the wrong type in an admin body: say which, never crash.
        return {400, message(std::string("Bad request: ") + e.what())};
    }
    // Reached for unknown names, for a known name with an unhandled method, and for a body that is
    // not an object.
    return {404, message("No admin route " + method.toStdString() + " /admin/" + name.toStdString()
                         + " (or the body is not a JSON object).")};
}

// Arms the flap timer for the next drop, or logs the end when no drops are left.
void DevHub::scheduleFlap()
{
    if (m_flapRemaining <= 0) {
        log(QStringLiteral("flap finished"));
        return;
    }
    const int span = std::max(0, m_flapMaxMs - m_flapMinMs);
    // bounded(span + 1) yields 0..span, so the delay covers min..max inclusive; e.g. min 50, max
    // 500 gives span 450 and a delay from 50 to 500 ms.
    m_flapTimer->start(m_flapMinMs + int(QRandomGenerator::global()->bounded(quint32(span) + 1)));
}
