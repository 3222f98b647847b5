/*
 * Accepts device link WebSocket connections and carries frames in both directions. A raw upgrade
 * arrives in onUpgrade, which checks the path and applies any injected connect fault, then goes to
 * finishUpgrade, which checks the device token before passing the socket to m_ws. onNewWebSocket
 * then registers each accepted socket as a Link under a rising id, sends hello and replays missed
 * events. Incoming text goes through onText, disconnects through onLinkGone, and outgoing frames
 * through sendToLinks and ring. Handlers capture the link id rather than the Link, so a lookup in
 * m_links after the link is gone finds nothing and returns.
 */
#include "dev_hub.h"

#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <QWebSocket>

#include "dev_hub_util.h"
#include "routing_tcp_server.h"

using namespace devhub;

void DevHub::onUpgrade(QTcpSocket *socket, const QByteArray &target)
{
    // Until the socket is handed to the WebSocket server it deletes itself on disconnect, so every
    // early return below leaves nothing behind.
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    const QUrl url(QString::fromUtf8(target));
    if (url.path() != QLatin1String("/v1/device/ws")) {
        writeRaw(socket, 404, dumpBytes(message("Not found.")));
        return;
    }
    ConnectFault &f = m_connectFault;
    // A negative remaining count keeps the fault armed for every upgrade; a positive one counts
    // down and clears the fault at zero, so 2 affects the next two upgrades.
    if (!f.kind.isEmpty() && f.remaining != 0) {
        // Copied out before f may be reset just below.
        const QString kind = f.kind;
        const int ms = f.ms;
        const int status = f.status;
        if (f.remaining > 0 && --f.remaining == 0)
            f = ConnectFault{};
        if (kind == QLatin1String("hang")) {
            // Hung sockets are held only by weak pointer; ones that have since disconnected and
            // deleted themselves are pruned here so the list does not grow.
            std::erase_if(m_hung, [](const QPointer<QTcpSocket> &s) { return s.isNull(); });
            m_hung.emplace_back(socket);
            log(QStringLiteral("link handshake held open (fault)"));
            return;
        }
        if (kind == QLatin1String("refuse")) {
            log(QStringLiteral("link refused (fault)"));
            // With no status the TCP connection is dropped with no HTTP reply at all.
            if (status > 0)
                writeRaw(socket, status, dumpBytes(message("Refused by fault injection.")));
            else
                socket->abort();
            return;
        }
        if (kind == QLatin1String("delay")) {
            // The socket is the timer's context, so if the client disconnects and the socket is
            // deleted first, the delayed upgrade never runs.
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
        // A refused token drops the accept-close mark, so it cannot match a later connection from
        // the same port.
        m_closeAfterHello.erase(socket->peerPort());
        writeRaw(socket, 401, dumpBytes(message("Unknown or revoked device token.")));
        return;
    }
    // From here the WebSocket server owns the socket, so the self-delete on disconnect is removed.
    disconnect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    m_ws.handleConnection(socket);
    // Queued, so replayBuffered runs on a later pass of the event loop, after handleConnection has
    // returned.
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
        // The token is looked up again on the accepted socket, so a device revoked after its
        // upgrade is closed with a policy-violation code.
        if (!d || d->revoked) {
            ws->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("revoked"));
            ws->deleteLater();
            continue;
        }
        Link link;
        link.id = m_nextLink++;
        link.socket = ws;
        link.deviceId = d->id;
        // A missing or non-numeric since becomes 0, so every event whose seq is above 0 is
        // replayed.
        link.since = query.queryItemValue(QStringLiteral("since")).toLongLong();
        link.openedAtMs = HubState::nowMs();
        const int id = link.id;
        m_links[id] = link;
        ++m_openedTotal;
        connect(ws, &QWebSocket::textMessageReceived, this,
                [this, id](const QString &text) { onText(id, text); });
        connect(ws, &QWebSocket::binaryMessageReceived, this, [this, id](const QByteArray &data) {
            // A frame arriving after its link is gone is still recorded, with an empty device id.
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
        // Hello carries the current cursor and always goes out before any replayed event.
        ws->sendTextMessage(QString::fromStdString(ojson{{"t", "hello"}, {"cursor", m_state.cursor()}}.dump()));
        int replayed = 0;
        for (const auto &ev : m_state.events()) {
            const ojson seq = ev.value("seq", ojson(0));
            // Example: since 5 with events of seq 4, 5, 6 and 7 replays 6 and 7; an event without
            // an integer seq is never replayed.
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
        // Checked after hello and replay, so a client under the accept-close fault sees both
        // before the going-away close.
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
    // Parsing does not throw; a malformed or untyped frame stays recorded in m_frames and is
    // otherwise ignored.
    const ojson frame = ojson::parse(raw, nullptr, false);
    if (!frame.is_object() || !frame.contains("t") || !frame["t"].is_string())
        return;
    const std::string t = frame["t"].get<std::string>();
    if (t == "ping") {
        ++link.pings;
        // The ping is counted whether or not a pong is sent.
        if (m_answerPings && link.socket)
            link.socket->sendTextMessage(QStringLiteral("{\"t\":\"pong\"}"));
        return;
    }
    if (t != "ack")
        return;
    const std::string deviceId = link.deviceId; // the link may go while we send below
    // Every ack becomes a receipt, whatever its outcome.
    m_state.addReceipt({{"device_id", deviceId}, {"link", linkId}, {"received_at", now}, {"text", raw}});
    log(QStringLiteral("receipt from %1: %2").arg(QString::fromStdString(deviceId), text));
    if (frame.value("outcome", ojson()) == "acknowledged" && frame.contains("id")
        && frame["id"].is_string()) {
        const ojson answered = {{"t", "answered"}, {"id", frame["id"]}};
        // Only an acknowledged ack with a string id is echoed, to the links of every other device;
        // the acking device's own links are skipped, and n counts the sockets reached.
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
    // Deferred deletion, as this runs from the socket's own disconnected signal; a second call for
    // the same id finds nothing.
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
        // An empty deviceId means every device; a non-empty exceptDevice leaves that one out.
        if (!deviceId.empty() && link.deviceId != deviceId)
            continue;
        if (!exceptDevice.empty() && link.deviceId == exceptDevice)
            continue;
        targets.push_back(link.socket);
    }
    int n = 0;
    for (const auto &ws : targets) {
        // Sockets deleted or closed during earlier sends are skipped and not counted.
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
        // Restored after each send, so the override applies only to this one message.
        ws->setOutgoingFrameSize(usual);
        ++n;
    }
    return n;
}

ojson DevHub::ring(const ojson &request)
{
    // A count below 1 becomes 1, so at least one event is always added and events.back() below is
    // valid.
    const int count = std::max(1, request.value("count", 1));
    const bool stamp = m_stamp || request.value("stamp", false);
    const std::string deviceId = request.value("device_id", std::string());
    ojson events = ojson::array();
    int delivered = 0;
    qint64 firstSentUs = 0;
    for (int i = 0; i < count; ++i) {
        // Each repetition adds its own event, so count 3 with 2 connected links gives 3 events and
        // delivered 6.
        const ojson ev = m_state.addEvent(request);
        // Targets are copied as weak pointers for the same reason as in sendToLinks.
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
                // Only the first stamped frame sets firstSentUs; later frames keep their own
                // stamps.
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
    // A single ring answers with one event object, several with an array.
    ojson reply = count == 1 ? ojson{{"event", events.front()}} : ojson{{"events", events}};
    reply["delivered"] = delivered;
    if (stamp)
        reply["sent_us"] = firstSentUs; // the first frame's send time, for latency measurements
    return reply;
}
