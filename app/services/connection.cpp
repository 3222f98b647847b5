#include "services/connection.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QUrl>

#include <QCoro/QCoroSignal>

#include "platform/clock.h"
#include "platform/diagnostics.h"
#include "services/api_client.h"
#include "services/background.h"

namespace {

// A QObject a coroutine can wait on until any of several signals calls finish().
class Waiter : public QObject {
    Q_OBJECT
public:
    void finish()
    {
        if (!m_done) {
            m_done = true;
            Q_EMIT finished();
        }
    }
    bool done() const { return m_done; }
Q_SIGNALS:
    void finished();

private:
    bool m_done = false;
};

// Socket failures spelled the way the friendly-text table expects them.
QString describeSocketError(WebSocket *socket, QAbstractSocket::SocketError error)
{
    const QString text = socket->errorString();
    if (error == QAbstractSocket::HostNotFoundError)
        return QStringLiteral("Failed host lookup: ") + text;
    // A refused handshake carries the hub's HTTP status (401, 403), which must stay visible.
    if (text.contains(QLatin1String("status code")) || text.contains(QLatin1String("HTTP"), Qt::CaseInsensitive))
        return text;
    return QStringLiteral("SocketException: ") + text;
}

const auto laterDeleter = [](QObject *o) { o->deleteLater(); };

// QWebSocket's error signal was renamed in Qt 6.5; LinkSocket has both names.
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
constexpr auto socketError = &WebSocket::errorOccurred;
#else
constexpr auto socketError = qOverload<QAbstractSocket::SocketError>(&WebSocket::error);
#endif

// The socket parses everything its read buffer holds in one go, and a replayed day arrives as
// megabytes at once: a small buffer keeps each turn of the event loop short, so that timers and
// the card's animation get theirs. A frame is only parsed once it lies whole in the buffer, so
// when what is left unparsed fills half of it, the buffer doubles, up to the largest frame we
// accept. Qt's socket keeps its transport as a child; without one the buffer holds that frame
// from the start.
void sizeReadsToFrames(WebSocket *socket, qint64 largest)
{
#ifndef VORNELL_OWN_WEBSOCKET
    if (QTcpSocket *transport = socket->findChild<QTcpSocket *>()) {
        socket->setReadBufferSize(std::min<qint64>(64 * 1024, largest));
        QObject::connect(transport, &QIODevice::readyRead, socket, [socket, transport, largest]() {
            const qint64 size = transport->readBufferSize();
            if (size < largest && transport->bytesAvailable() * 2 >= size)
                socket->setReadBufferSize(std::min(size * 2, largest));
        });
        return;
    }
#endif
    socket->setReadBufferSize(largest);
}

} // namespace

OstrelConnection::OstrelConnection(Store store, Clock &clock, QObject *parent)
    : QObject(parent), m_store(std::move(store)), m_clock(clock)
{
}

OstrelConnection::~OstrelConnection()
{
    *m_alive = false;
    m_stopped = true;
    Q_EMIT _abandonAttempts();
    if (m_channel) {
        // A link going away reports nothing more about its channel.
        QObject::disconnect(m_channel, nullptr, this, nullptr);
        m_channel->abort();
    }
}

void OstrelConnection::start()
{
    m_stopped = false;
    runInBackground(_connect(), QStringLiteral("could not connect: "));
}

QString OstrelConnection::_linkAddress(const QString &token) const
{
    QString base = m_store.baseUrl();
    // Schemes are case-insensitive: "HTTPS://hub" is as good as "https://hub".
    if (base.startsWith(QLatin1String("http"), Qt::CaseInsensitive)) {
        base = QStringLiteral("ws") + base.mid(4);
        const qsizetype colon = base.indexOf(QLatin1Char(':'));
        if (colon > 0)
            base = base.left(colon).toLower() + base.mid(colon);
    }
    return base + QStringLiteral("/v1/device/ws?token=") + QString::fromLatin1(QUrl::toPercentEncoding(token))
        + QStringLiteral("&since=") + QString::number(m_store.cursor());
}

QCoro::Task<> OstrelConnection::_connect()
{
    if (m_stopped || m_channel)
        co_return;
    const std::optional<QString> token = m_store.deviceToken();
    if (!token || token->isEmpty()) {
        _set(LinkState::offline, QStringLiteral("Not paired yet."));
        co_return;
    }
    // A newer attempt makes any older one still waiting irrelevant.
    Q_EMIT _abandonAttempts();
    const quint64 serial = ++m_attemptSerial;
    _set(LinkState::connecting, std::nullopt);

    std::unique_ptr<WebSocket, decltype(laterDeleter)> socket(new WebSocket(), laterDeleter);
    std::unique_ptr<ClockTimer, decltype(laterDeleter)> timer(m_clock.createTimer(nullptr), laterDeleter);
    std::unique_ptr<Waiter, decltype(laterDeleter)> waiter(new Waiter, laterDeleter);
    QString failure;
    bool established = false;
    WebSocket *raw = socket.get();
    Waiter *w = waiter.get();
    // The hub is trusted with the link, not with unbounded memory.
    raw->setMaxAllowedIncomingFrameSize(kMaxIncomingBytes);
    raw->setMaxAllowedIncomingMessageSize(kMaxIncomingBytes);
    connect(raw, &WebSocket::connected, w, [w, &established]() {
        if (!w->done())
            established = true;
        w->finish();
    });
    connect(raw, socketError, w, [raw, w, &failure](QAbstractSocket::SocketError e) {
        if (!w->done())
            failure = describeSocketError(raw, e);
        w->finish();
    });
    connect(timer.get(), &ClockTimer::timeout, w, [w, &failure]() {
        if (!w->done())
            failure = QStringLiteral("TimeoutException: the hub did not complete the connection within 20 seconds");
        w->finish();
    });
    connect(this, &OstrelConnection::_abandonAttempts, w, &Waiter::finish);
    // The hub's first frames can arrive with the handshake, before this coroutine resumes
    // (QCoro resumes from a queued call): hold them until the frame handler is attached.
    QStringList early;
    connect(raw, &WebSocket::textMessageReceived, w, [&early](const QString &text) { early << text; });
    timer->start(kConnectTimeoutMs, true);
    // Taken before the wait: the link may be deleted while it waits.
    const std::shared_ptr<bool> alive = m_alive;
    diag::mark("link-opening");
    raw->open(QUrl(_linkAddress(*token)));
    sizeReadsToFrames(raw, kMaxIncomingBytes + 64 * 1024);
    // open() reports some failures (unsupported scheme, invalid address, no TLS) before it
    // returns; waiting for another signal then would wait forever.
    if (!w->done())
        co_await qCoro(w, &Waiter::finished);
    timer->stop();
    QObject::disconnect(raw, nullptr, w, nullptr);

    if (!*alive || m_stopped || serial != m_attemptSerial || m_channel) {
        // Abandoned: a late connection is closed and changes nothing.
        raw->abort();
        co_return;
    }
    if (!established) {
        raw->abort();
        _dropped(_friendly(failure.isEmpty() ? QStringLiteral("SocketException: connection lost") : failure));
        co_return;
    }

    m_channel = socket.release();
    m_channel->setParent(this);
    m_attempt = 0;
    m_retryIn.reset();
    m_lastPongMs = m_clock.nowMs();
    diag::mark("link-live");
    _set(LinkState::live, std::nullopt);
    WebSocket *channel = m_channel;
    connect(channel, &WebSocket::textMessageReceived, this, &OstrelConnection::_onFrame);
    connect(channel, socketError, this, [this, channel](QAbstractSocket::SocketError) {
        _onChannelLost(channel, diag::redact(channel->errorString()));
    });
    connect(channel, &WebSocket::disconnected, this,
            [this, channel]() { _onChannelLost(channel, QStringLiteral("Hub closed the connection.")); });
    // A hub that accepted and closed at once still went live: its frames count, and the queue
    // waits for a link that stays open.
    const bool open = channel->state() == QAbstractSocket::ConnectedState;
    if (open) {
        _startHeartbeat();
        // Whatever the hub has not confirmed goes again, on this link.
        sendReceipts();
    }
    for (const QString &text : std::as_const(early))
        _onFrame(text);
    if (!open)
        _onChannelLost(channel, QStringLiteral("Hub closed the connection."));
}

void OstrelConnection::_onChannelLost(WebSocket *socket, const QString &reason)
{
    if (socket != m_channel)
        return;
    // The socket closes the link itself, with this code, when a frame or message is over the limit.
    if (socket->closeCode() == WebSocketProtocol::CloseCodeTooMuchData) {
        diag::line(QStringLiteral("dropped an oversized frame"));
        const QString why = socket->closeReason();
        _dropped(why.isEmpty() ? reason : why);
        return;
    }
    _dropped(reason);
}

void OstrelConnection::_dropped(const QString &reason)
{
    _releaseChannel();
    if (m_stopped)
        return;
    _set(LinkState::retrying, diag::redact(reason));
    _scheduleReconnect();
}

void OstrelConnection::_releaseChannel()
{
    if (m_heartbeat) {
        m_heartbeat->stop();
        m_heartbeat->deleteLater();
        m_heartbeat = nullptr;
    }
    _receiptsInFlightLost();
    if (WebSocket *channel = m_channel) {
        m_channel = nullptr;
        QObject::disconnect(channel, nullptr, this, nullptr);
        // A socket the hub already cut has nothing left to close politely.
        if (channel->state() == QAbstractSocket::ConnectedState)
            channel->close();
        else
            channel->abort();
        channel->deleteLater();
    }
}

void OstrelConnection::_cancelReconnect()
{
    if (m_reconnect) {
        m_reconnect->stop();
        m_reconnect->deleteLater();
        m_reconnect = nullptr;
    }
}

void OstrelConnection::reconnectNow()
{
    if (m_stopped)
        return;
    _cancelReconnect();
    _releaseChannel();
    m_attempt = 0;
    m_retryIn.reset();
    // Says "connecting" before it returns; an attempt still waiting on the old network gives way.
    runInBackground(_connect(), QStringLiteral("could not connect: "));
}

void OstrelConnection::retryNow()
{
    if (m_stopped || !m_reconnect || m_state != LinkState::retrying)
        return;
    _cancelReconnect();
    runInBackground(_connect(), QStringLiteral("could not connect: "));
}

void OstrelConnection::_scheduleReconnect()
{
    _cancelReconnect();
    const int n = ++m_attempt;
    const qint64 base = std::min<qint64>(qint64(1) << std::min(n, 6), 60);
    m_retryIn = base;
    Q_EMIT changed();
    const qint64 jitter = QRandomGenerator::global()->bounded(1000);
    m_reconnect = m_clock.createTimer(this);
    connect(m_reconnect, &ClockTimer::timeout, this, [this]() {
        m_reconnect->deleteLater();
        m_reconnect = nullptr;
        runInBackground(_connect(), QStringLiteral("could not connect: "));
    });
    m_reconnect->start(base * 1000 + jitter, true);
}

void OstrelConnection::_startHeartbeat()
{
    if (m_heartbeat) {
        m_heartbeat->stop();
        m_heartbeat->deleteLater();
    }
    const qint64 period = std::clamp<qint64>(m_store.settings().checkInSeconds, 15, 3600);
    m_heartbeat = m_clock.createTimer(this);
    connect(m_heartbeat, &ClockTimer::timeout, this, &OstrelConnection::_onHeartbeat);
    m_heartbeatPeriodMs = period * 1000;
    m_heartbeat->start(period * 1000, false);
}

void OstrelConnection::_onHeartbeat()
{
    if (!m_channel || !m_heartbeat)
        return;
    const qint64 periodMs = m_heartbeatPeriodMs;
    const qint64 now = m_clock.nowMs();
    const qint64 since = now - m_lastPongMs.value_or(now);
    // Receipts written a heartbeat ago still unconfirmed: counted over links, since a hub that
    // never answers is dropped and met again.
    if (_awaitingConfirmation() && ++m_unconfirmedBeats >= kUnconfirmedBeats && !m_cursorFollowsEvents)
        _followEvents();
    if (since * 2 > periodMs * 5) {
        _dropped(QStringLiteral("Heartbeat timed out."));
        return;
    }
    QString failure;
    if (!_sendPing(&failure))
        _dropped(_friendly(failure));
}

bool OstrelConnection::_sendPing(QString *failure)
{
    if (!_send(QStringLiteral(R"({"t":"ping"})"), failure))
        return false;
    m_pingsInFlight.push_back(m_sendSerial);
    return true;
}

void OstrelConnection::_onPong()
{
    m_lastPongMs = m_clock.nowMs();
    // Not an answer to a ping of ours: proof of nothing.
    if (m_pingsInFlight.empty())
        return;
    m_confirmedUpTo = std::max(m_confirmedUpTo, m_pingsInFlight.front());
    m_pingsInFlight.pop_front();
    // Receipts written after the pings still in flight get one of their own.
    QString failure;
    if (_awaitingConfirmation() && m_pingsInFlight.empty())
        _sendPing(&failure); // a failure is the socket's to report; what waits goes out again then
    if (!m_confirmScheduled)
        _takeConfirmed();
}

bool OstrelConnection::_awaitingConfirmation() const
{
    return !m_sentOrder.empty() && m_sentOrder.back().serial > m_confirmedUpTo;
}

void OstrelConnection::_takeConfirmed()
{
    // A pong after a burst confirms thousands: taken a slice per event-loop turn, so that a
    // ring arriving meanwhile is not held up behind them.
    constexpr std::size_t slice = 500;
    m_confirmScheduled = false;
    std::vector<std::pair<QString, quint64>> confirmed;
    while (!m_sentOrder.empty() && m_sentOrder.front().serial <= m_confirmedUpTo && confirmed.size() < slice) {
        Sent sent = std::move(m_sentOrder.front());
        m_sentOrder.pop_front();
        if (const auto pending = m_pending.find(sent.id); pending != m_pending.end()) {
            m_pendingSeqs.erase(m_pendingSeqs.find(pending->second));
            m_pending.erase(pending);
        }
        confirmed.emplace_back(std::move(sent.id), sent.revision);
    }
    if (!m_sentOrder.empty() && m_sentOrder.front().serial <= m_confirmedUpTo) {
        m_confirmScheduled = true;
        QMetaObject::invokeMethod(this, &OstrelConnection::_takeConfirmed, Qt::QueuedConnection);
    }
    if (confirmed.empty())
        return;
    m_unconfirmedBeats = 0;
    if (m_cursorFollowsEvents) {
        m_cursorFollowsEvents = false;
        diag::line(QStringLiteral("the hub confirms receipts again; the cursor waits for them"));
    }
    runInBackground(m_store.confirmReceipts(std::move(confirmed)), QStringLiteral("could not store the receipts' confirmation: "));
    runInBackground(m_store.setCursor(_receiptedUpTo()), QStringLiteral("could not store the cursor: "));
}

void OstrelConnection::_followEvents()
{
    m_cursorFollowsEvents = true;
    diag::line(QStringLiteral("the hub confirms no receipts; the cursor follows the events as they come"));
    m_pending.clear();
    m_pendingSeqs.clear();
    runInBackground(m_store.setCursor(m_newestSeq), QStringLiteral("could not store the cursor: "));
}

void OstrelConnection::_receiptsInFlightLost()
{
    // Frames still queued from this link are from a link that is gone.
    ++m_link;
    // Never confirmed: they stay in the outbox and go again on the next link.
    m_sentOrder.clear();
    m_pingsInFlight.clear();
    m_sentUpTo = 0;
}

bool OstrelConnection::_send(const QString &text, QString *failure)
{
    if (!m_channel || m_channel->state() != QAbstractSocket::ConnectedState) {
        *failure = QStringLiteral("SocketException: the link is not open");
        return false;
    }
    if (m_channel->sendTextMessage(text) < text.toUtf8().size()) {
        *failure = QStringLiteral("SocketException: ") + m_channel->errorString();
        return false;
    }
    return true;
}

namespace {

// Cheap and only a hint: a frame it misses waits its turn, one it takes for live goes first.
bool looksLikeLiveRing(const QString &text)
{
    return text.contains(QLatin1String("\"t\":\"ring\"")) && !text.contains(QLatin1String("\"replay\":true"));
}

} // namespace

void OstrelConnection::_onFrame(const QString &text)
{
    if (m_inbox.size() > m_overtakersQueued && !m_cursorFollowsEvents && looksLikeLiveRing(text)) {
        m_inbox.insert(m_inbox.begin() + qsizetype(m_overtakersQueued), Inbound{m_link, text, true});
        ++m_overtakersQueued;
    } else {
        m_inbox.push_back(Inbound{m_link, text});
    }
    _scheduleDrain();
}

void OstrelConnection::_scheduleDrain()
{
    if (m_drainScheduled)
        return;
    m_drainScheduled = true;
    QMetaObject::invokeMethod(this, &OstrelConnection::_drainInbox, Qt::QueuedConnection);
}

void OstrelConnection::_drainInbox()
{
    // Long enough to hear a burst quickly, short enough that timers and the card's animation
    // still get their turn between slices.
    constexpr qint64 sliceNs = 1'000'000;
    m_drainScheduled = false;
    QPointer<OstrelConnection> self(this);
    QElapsedTimer slice;
    slice.start();
    while (!m_inbox.empty()) {
        const Inbound frame = std::move(m_inbox.front());
        m_inbox.pop_front();
        if (frame.overtook)
            --m_overtakersQueued;
        // Listeners run inside; one of them may delete the link.
        _handleFrame(frame.link, frame.text, frame.overtook);
        if (!self)
            return;
        if (!m_inbox.empty() && slice.nsecsElapsed() > sliceNs) {
            _scheduleDrain();
            return;
        }
    }
    // Everything the overtaking rings passed has been handed on.
    m_newestSeq = std::max(m_newestSeq, m_overtakersNewestSeq);
    m_overtakersNewestSeq = 0;
}

void OstrelConnection::_handleFrame(quint64 link, const QString &text, bool overtook)
{
    const Json frame = Json::parse(text.toStdString(), nullptr, false);
    if (!frame.is_object())
        return;
    const auto t = frame.find("t");
    if (t == frame.end() || !t->is_string())
        return;
    const std::string kind = t->get<std::string>();
    try {
        if (kind == "hello") {
            runInBackground(_onHello(json_util::strictInt(frame, "cursor", 0)),
                            QStringLiteral("could not store the cursor: "));
        } else if (kind == "ring") {
            std::optional<RingEvent> event = RingEvent::tryParse(frame, m_clock);
            if (!event)
                return;
            if (overtook)
                m_overtakersNewestSeq = std::max(m_overtakersNewestSeq, event->seq);
            else
                m_newestSeq = std::max(m_newestSeq, event->seq);
            // Every ring is handed on, a known one too: the core answers it from its ledger.
            // The stored cursor waits for the receipt's confirmation, so a process killed before
            // the hub read it gets the event replayed.
            if (m_cursorFollowsEvents) {
                if (!overtook)
                    runInBackground(m_store.setCursor(event->seq), QStringLiteral("could not store the cursor: "));
            } else if (!m_pending.contains(event->id)) {
                m_pending.emplace(event->id, event->seq);
                m_pendingSeqs.insert(event->seq);
                if (m_pending.size() > kMaxPending)
                    _followEvents();
            }
            diag::mark("link-ring");
            Q_EMIT events(*event);
        } else if (kind == "answered") {
            const auto id = frame.find("id");
            if (id == frame.end() || !id->is_string() || id->get<std::string>().empty())
                return;
            Q_EMIT answered(QString::fromStdString(id->get<std::string>()));
        } else if (kind == "pong") {
            if (link == m_link)
                _onPong();
        }
    } catch (const std::exception &e) {
        // A malformed frame is dropped; the link stays up.
        diag::line(QStringLiteral("dropped a malformed frame: ") + QString::fromUtf8(e.what()));
    }
}

qint64 OstrelConnection::_receiptedUpTo() const
{
    if (m_pendingSeqs.empty())
        return m_newestSeq;
    // A hub's seq may be any integer: the one below the lowest must not wrap.
    const qint64 lowest = *m_pendingSeqs.begin();
    return std::min(m_newestSeq, lowest == std::numeric_limits<qint64>::min() ? lowest : lowest - 1);
}

QCoro::Task<> OstrelConnection::_onHello(qint64 cursor)
{
    const std::shared_ptr<bool> alive = m_alive;
    Store store = m_store;
    // The hub's newest is not ours yet: it replays what lies between right after, and a process
    // killed or a link dropped before those receipts are confirmed must have them replayed again.
    if (!m_cursorFollowsEvents)
        cursor = std::min(cursor, _receiptedUpTo());
    co_await store.setCursor(cursor);
    if (!*alive)
        co_return;
    Q_EMIT changed();
}

void OstrelConnection::sendReceipts()
{
    if (!m_channel || m_channel->state() != QAbstractSocket::ConnectedState)
        return;
    bool wrote = false;
    for (const Delivery::Queued &queued : m_store.receiptOutbox(m_sentUpTo)) {
        QString failure;
        if (!_send(queued.receipt.frame(), &failure)) {
            // It stays in the outbox; the socket reports the drop, and the next link sends it.
            diag::line(QStringLiteral("could not send receipt for ") + queued.receipt.id + QStringLiteral(": ") + failure);
            break;
        }
        m_sentUpTo = queued.revision;
        m_sentOrder.push_back(Sent{++m_sendSerial, queued.receipt.id, queued.revision});
        wrote = true;
    }
    QString failure;
    if (wrote && m_pingsInFlight.empty())
        _sendPing(&failure);
}

QCoro::Task<> OstrelConnection::syncChimes()
{
    const std::optional<QString> token = m_store.deviceToken();
    if (!token)
        co_return;
    // Taken before the waits: a link deleted meanwhile writes and announces nothing more.
    const std::shared_ptr<bool> alive = m_alive;
    Store store = m_store;
    ApiClient client(store.baseUrl(), token, m_clock);
    try {
        const Json reply = co_await client.sync();
        const auto chimes = reply.find("chimes");
        if (*alive && chimes != reply.end() && chimes->is_array())
            co_await store.saveChimes(*chimes);
        const auto device = reply.find("device");
        if (*alive && device != reply.end() && device->is_object()) {
            if (const auto name = device->find("name"); name != device->end() && name->is_string())
                co_await store.adoptDeviceName(QString::fromStdString(name->get<std::string>()));
        }
    } catch (...) {
        client.close();
        throw;
    }
    client.close();
    if (!*alive)
        co_return;
    Q_EMIT changed();
}

QCoro::Task<> OstrelConnection::stop()
{
    const std::shared_ptr<bool> alive = m_alive;
    m_stopped = true;
    // Frames received but not yet handled go with the link, as if the socket had been cut first:
    // a stopped link emits nothing. What an overtaking ring passed was not handed on: the cursor
    // stays below it, and the hub replays it (the ledger knows the ring itself).
    m_inbox.clear();
    m_overtakersQueued = 0;
    m_overtakersNewestSeq = 0;
    for (ClockTimer **t : {&m_reconnect, &m_heartbeat}) {
        if (*t) {
            (*t)->stop();
            (*t)->deleteLater();
            *t = nullptr;
        }
    }
    Q_EMIT _abandonAttempts();
    _receiptsInFlightLost();
    QPointer<WebSocket> channel = m_channel;
    m_channel = nullptr;
    if (channel) {
        QObject::disconnect(channel, nullptr, this, nullptr);
        if (channel->state() != QAbstractSocket::UnconnectedState) {
            std::unique_ptr<ClockTimer, decltype(laterDeleter)> timer(m_clock.createTimer(nullptr), laterDeleter);
            std::unique_ptr<Waiter, decltype(laterDeleter)> waiter(new Waiter, laterDeleter);
            connect(channel, &WebSocket::disconnected, waiter.get(), &Waiter::finish);
            connect(timer.get(), &ClockTimer::timeout, waiter.get(), &Waiter::finish);
            timer->start(kCloseWaitMs, true);
            channel->close(WebSocketProtocol::CloseCodeNormal);
            if (channel && channel->state() != QAbstractSocket::UnconnectedState)
                co_await qCoro(waiter.get(), &Waiter::finished);
        }
        if (channel) {
            channel->abort();
            channel->deleteLater();
        }
    }
    if (!*alive)
        co_return;
    _set(LinkState::offline, std::nullopt);
}

QCoro::Task<> OstrelConnection::restart()
{
    const std::shared_ptr<bool> alive = m_alive;
    co_await stop();
    if (!*alive)
        co_return;
    m_attempt = 0;
    start();
}

void OstrelConnection::_set(LinkState state, std::optional<QString> error)
{
    if (state == m_state && error == m_error)
        return;
    m_state = state;
    m_error = std::move(error);
    Q_EMIT changed();
}

QString OstrelConnection::_friendly(const QString &error)
{
    static const QString unreachable = QStringLiteral("Cannot reach the server. Check the address and your network.");
    static const QString revoked = QStringLiteral("This device has been revoked. Pair it again.");
    const QString text = diag::redact(error);
    if (text.contains(QLatin1String("SocketException")) || text.contains(QLatin1String("Failed host lookup")))
        return unreachable;
    if (text.contains(QLatin1String("401")) || text.contains(QLatin1String("403")))
        return revoked;
    if (text.contains(QLatin1String("TimeoutException")))
        return QStringLiteral("Connection timed out.");
    if (text.size() <= 120)
        return text;
    return text.left(120) + QChar(0x2026);
}

#include "connection.moc"
