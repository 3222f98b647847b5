#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <unordered_map>
#include <set>
#include <memory>
#include <optional>

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>

#include "models/ring_event.h"
#include "platform/web_socket.h"
#include "services/link_status.h"
#include "services/store.h"

class Clock;
class ClockTimer;

// The live link to the hub: one WebSocket that resumes from the stored cursor, proves itself
// with pings, and reconnects with growing delays. changed() fires whenever the public state does.
class OstrelConnection : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kConnectTimeoutMs = 20000;
    static constexpr qint64 kCloseWaitMs = 3000;
    // Largest frame or message the hub may send; anything bigger drops the link.
    static constexpr qint64 kMaxIncomingBytes = 1024 * 1024;

    OstrelConnection(Store store, Clock &clock, QObject *parent = nullptr);
    ~OstrelConnection() override;

    void start();
    QCoro::Task<> stop();
    QCoro::Task<> restart();
    // After a wake from sleep the open socket may be dead without knowing it: drop it without
    // waiting for a polite close and connect afresh, the back-off starting over. A stopped
    // link stays stopped.
    void reconnectNow();
    // The network is back: a reconnect that is waiting runs now. The attempt count stays, so
    // a hub that is still out of reach keeps the back-off it had.
    void retryNow();

    qint64 cursor() const { return m_store.cursor(); }
    LinkState state() const { return m_state; }
    std::optional<QString> error() const { return m_error; }
    std::optional<qint64> retryIn() const { return m_retryIn; } // seconds

    // Writes the receipts of the store's outbox that this link has not carried yet; the hub's
    // pong to a ping sent after them confirms them, and only then do they leave the outbox and
    // let the cursor pass their events. Without a link they wait for the next one.
    void sendReceipts();
    QCoro::Task<> syncChimes();

    // Heartbeats that found receipts written and still unconfirmed, over any number of links,
    // before the cursor follows the events as they come (a hub that never answers pings).
    static constexpr int kUnconfirmedBeats = 3;
    // Events handed on and not yet confirmed that the cursor waits for, at most.
    static constexpr std::size_t kMaxPending = 10000;
    bool cursorFollowsEvents() const { return m_cursorFollowsEvents; }
    std::size_t pendingCount() const { return m_pending.size(); }

    static QString _friendly(const QString &error);
    QString _linkAddress(const QString &token) const;
    // Where the socket's text frames enter; public so a harness can feed frames without a hub.
    void _onFrame(const QString &text);

Q_SIGNALS:
    void changed();
    void events(const RingEvent &event);
    void answered(const QString &eventId);
    // Tells a pending connect attempt that it no longer counts.
    void _abandonAttempts();

private:
    QCoro::Task<> _connect();
    void _scheduleDrain();
    void _drainInbox();
    void _handleFrame(quint64 link, const QString &text, bool overtook);
    QCoro::Task<> _onHello(qint64 cursor);
    void _onChannelLost(WebSocket *socket, const QString &reason);
    void _dropped(const QString &reason);
    void _releaseChannel();
    void _cancelReconnect();
    void _startHeartbeat();
    void _onHeartbeat();
    bool _sendPing(QString *failure);
    void _onPong();
    void _takeConfirmed();
    bool _awaitingConfirmation() const;
    void _receiptsInFlightLost();
    void _followEvents();
    void _scheduleReconnect();
    void _set(LinkState state, std::optional<QString> error);
    bool _send(const QString &text, QString *failure);
    // The cursor may only pass an event once the hub has read its receipt.
    qint64 _receiptedUpTo() const;

    Store m_store;
    Clock &m_clock;
    QPointer<WebSocket> m_channel;
    ClockTimer *m_heartbeat = nullptr;
    qint64 m_heartbeatPeriodMs = 60000;
    ClockTimer *m_reconnect = nullptr;
    std::optional<qint64> m_lastPongMs;
    int m_attempt = 0;
    quint64 m_attemptSerial = 0;
    bool m_stopped = true;
    LinkState m_state = LinkState::offline;
    std::optional<QString> m_error;
    std::optional<qint64> m_retryIn;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    // Frames in arrival order, handled from the event loop rather than inside the socket's
    // signal: the first of a burst is heard before the socket has delivered the last.
    // Each frame carries the link it came on: a pong from a link since dropped proves nothing.
    // A live ring goes ahead of a replay's backlog (behind live rings already there): an alarm
    // happening now must not wait for a thousand that are late anyway. The cursor never passes
    // the frames it overtook: its seq counts only once the inbox has drained.
    struct Inbound {
        quint64 link;
        QString text;
        bool overtook = false;
    };
    std::deque<Inbound> m_inbox;
    std::size_t m_overtakersQueued = 0;
    qint64 m_overtakersNewestSeq = 0;
    quint64 m_link = 0;
    bool m_drainScheduled = false;
    // Ring events handed on whose receipt the hub has not confirmed, by id, with their seqs
    // lowest first: the cursor stops below the lowest (a burst's receipts stay O(log n) each).
    std::unordered_map<QString, qint64> m_pending;
    std::multiset<qint64> m_pendingSeqs;
    qint64 m_newestSeq = 0;
    // Receipts written on the current link, oldest first, until a pong confirms them.
    struct Sent {
        quint64 serial;
        QString id;
        quint64 revision;
    };
    std::deque<Sent> m_sentOrder;
    quint64 m_sendSerial = 0;
    // The outbox's revisions up to here went out on the current link.
    quint64 m_sentUpTo = 0;
    // Per ping in flight, the last receipt written before it: the hub answers in order, so its
    // pong confirms every receipt up to there. A pong with no ping in flight confirms nothing.
    std::deque<quint64> m_pingsInFlight;
    // Receipts written up to here are confirmed; those still in m_sentOrder wait their slice.
    quint64 m_confirmedUpTo = 0;
    bool m_confirmScheduled = false;
    int m_unconfirmedBeats = 0;
    // The hub confirms nothing: the cursor follows ring seqs and hello, and the ledger alone
    // keeps a replayed event from ringing again.
    bool m_cursorFollowsEvents = false;
};
