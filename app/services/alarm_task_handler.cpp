/*
 * Runs the service core for the user interface. onStart opens the Store, builds a Ringer and an
 * OstrelConnection, wires the connection's ring, answered and status signals plus the optional
 * sleep and network monitors, and starts a timer that pushes status through AlarmHost;
 * onReceiveData dispatches UI messages by their "t" string, and onDestroy takes everything down in
 * order. Every coroutine keeps a QPointer to itself and checks it after each co_await, since the
 * handler can be deleted while suspended. A ring is handled once per id: repeats get their stored
 * receipt again, new ones may sync chimes first, then ring and report to the UI.
 */
#include "services/alarm_task_handler.h"

#include <algorithm>
#include <exception>

#include "platform/clock.h"
#include "platform/diagnostics.h"
#include "platform/network_monitor.h"
#include "platform/sleep_monitor.h"
#include "services/alarm_host.h"
#include "services/background.h"
#include "services/connection.h"
#include "services/link_status.h"
#include "services/ringer.h"

using namespace json_util;

namespace {

QString errorText(const std::exception &e)
{
    return QString::fromUtf8(e.what());
}

Json optionalText(const std::optional<QString> &text)
{
    return text ? Json(toStd(*text)) : Json(nullptr);
}

} // namespace

AlarmTaskHandler::AlarmTaskHandler(AlarmHost &host, AlarmServices services, QObject *parent)
    : QObject(parent), m_host(host), m_services(std::move(services))
{
}

// Only the three stored connections are cut here; the others end with their receiver or context
// object.
AlarmTaskHandler::~AlarmTaskHandler()
{
    QObject::disconnect(m_ringSubscription);
    QObject::disconnect(m_answeredSubscription);
    QObject::disconnect(m_statusListener);
}

Ringer *AlarmTaskHandler::ringer() const
{
    return m_ringer;
}

OstrelConnection *AlarmTaskHandler::connection() const
{
    return m_connection;
}

// m_store is set before the Ringer exists, so UI messages that need the store work from here on; a
// failed ringer init is logged and start goes on with that ringer.
QCoro::Task<> AlarmTaskHandler::onStart()
{
    QPointer<AlarmTaskHandler> self(this);
    Store store = co_await Store::open();
    if (!self)
        co_return;
    m_store = store;

    Ringer *ringer = new Ringer(store, m_services, this);
    m_ringer = ringer;
    diag::mark("ringer-starting");
    try {
        co_await ringer->init();
    } catch (const std::exception &e) {
        diag::line(QStringLiteral("ringer init failed in service isolate: ") + errorText(e));
    }
    // The ringer is checked again, not just the handler, because it can be gone after the await.
    if (!self || !m_ringer)
        co_return;
    diag::mark("ringer-started");
    co_await m_ringer->clearLinkStopped();
    if (!self || !m_ringer)
        co_return;
    // Not awaited: reconciling notifications runs beside the rest of start.
    runInBackground(m_ringer->reconcileNotifications(), QStringLiteral("notification reconcile failed: "));

    // Needs m_services.clock to be non-null; it is dereferenced here and for the status timer.
    m_connection = new OstrelConnection(store, *m_services.clock, this);
    m_ringSubscription = connect(m_connection, &OstrelConnection::events, this, [this](const RingEvent &event) {
        runInBackground(_onRing(event), QStringLiteral("ring ") + event.id + QStringLiteral(" failed: "));
    });
    m_answeredSubscription = connect(m_connection, &OstrelConnection::answered, this, [this](const QString &id) {
        runInBackground(_onAnsweredElsewhere(id), QStringLiteral("answered ") + id + QStringLiteral(" failed: "));
    });
    m_statusListener = connect(m_connection, &OstrelConnection::changed, this, &AlarmTaskHandler::_pushStatus);
    // Each receipt the Ringer queues is pushed to the hub at once instead of waiting for the next
    // send.
    connect(m_ringer, &Ringer::receiptQueued, m_connection, &OstrelConnection::sendReceipts);
    // The link is the receiver's context: the subscriptions end with it.
    if (m_services.sleep)
        connect(m_services.sleep, &SleepMonitor::resumed, m_connection, [this] { _onResumed(); });
    if (m_services.network)
        connect(m_services.network, &NetworkMonitor::reachableAgain, m_connection, [this] { _onNetworkBack(); });
    m_connection->start();
    runInBackground(m_connection->syncChimes(), QStringLiteral("initial chime sync failed: "));

    m_statusTimer = m_services.clock->createTimer(this);
    connect(m_statusTimer, &ClockTimer::timeout, this, &AlarmTaskHandler::_pushStatus);
    m_statusTimer->start(statusIntervalMs, false);
    // One status goes out now so the UI need not wait a whole interval.
    _pushStatus();
}

// Only an offline link is restarted here; a link that is connecting or retrying is left to its own
// schedule.
void AlarmTaskHandler::onRepeatEvent()
{
    if (m_connection && m_connection->state() == LinkState::offline)
        runInBackground(m_connection->restart(), QStringLiteral("link restart failed: "));
    _pushStatus();
}

// Anything but an object with a string "t" is ignored, as are unknown kinds; "settings" and
// "resync" also need the store or link to exist.
void AlarmTaskHandler::onReceiveData(const Json &message)
{
    if (!message.is_object())
        return;
    const Json *t = member(message, "t");
    if (!t || !t->is_string())
        return;
    const std::string &kind = t->get_ref<const std::string &>();
    if (kind == "settings") {
        if (m_store)
            runInBackground(_reloadSettings(), QStringLiteral("settings reload failed: "));
    } else if (kind == "stop") {
        _onStop(trueOnly(message, "byUser"));
    } else if (kind == "ack") {
        _onAck(message);
    } else if (kind == "resync") {
        if (m_connection)
            _quietSync();
    } else if (kind == "status") {
        _pushStatus();
    } else if (kind == "active") {
        _onActive();
    }
}

// Order matters: the ringer reports the stopped link while it still exists, the timer and signal
// links are cut so no new ring or status starts, then the link stops and finally the ringer,
// without counting it as stopped by the user.
QCoro::Task<> AlarmTaskHandler::onDestroy(bool systemEnded)
{
    QPointer<AlarmTaskHandler> self(this);
    if (systemEnded && m_ringer) {
        co_await m_ringer->notifyLinkStopped();
        if (!self)
            co_return;
    }
    delete m_statusTimer;
    QObject::disconnect(m_ringSubscription);
    QObject::disconnect(m_answeredSubscription);
    QObject::disconnect(m_statusListener);
    if (QPointer<OstrelConnection> connection = m_connection) {
        co_await connection->stop();
        if (!self)
            co_return;
    }
    if (QPointer<Ringer> ringer = m_ringer)
        co_await ringer->stop(false);
}

// Dereferences m_connection, so callers check it first; with cursor 40 and newest handled seq 42
// the message says 42, and retry_in is null when no retry is pending.
Json AlarmTaskHandler::_statusMessage() const
{
    Json m = Json::object();
    m["t"] = "status";
    m["state"] = toStd(linkStateName(m_connection->state()));
    m["error"] = optionalText(m_connection->error());
    // "Events seen": the newest event this device handled, which the confirmed cursor trails.
    m["cursor"] = std::max(m_connection->cursor(), m_store ? m_store->newestHandledSeq() : 0);
    const auto retryIn = m_connection->retryIn();
    m["retry_in"] = retryIn ? Json(*retryIn) : Json(nullptr);
    return m;
}

// Missing optional texts become JSON null and the time goes as milliseconds; app_was_open is
// passed in rather than asked again.
Json AlarmTaskHandler::_ringMessage(const RingEvent &event, bool appWasOpen)
{
    Json vars = Json::object();
    for (const auto &[key, value] : event.vars)
        vars[toStd(key)] = toStd(value);
    Json m = Json::object();
    m["t"] = "ring";
    m["id"] = toStd(event.id);
    m["chime"] = toStd(event.chime);
    m["chime_version"] = event.chimeVersion;
    m["title"] = optionalText(event.title);
    m["body"] = optionalText(event.body);
    m["vars"] = std::move(vars);
    m["at"] = dateToMs(event.at);
    m["ttl"] = event.ttl;
    m["source"] = toStd(event.source);
    m["source_name"] = optionalText(event.sourceName);
    m["seq"] = event.seq;
    m["replay"] = event.replay;
    m["app_was_open"] = appWasOpen;
    return m;
}

// Dedupes by id in m_handling, which _ringOnce clears again; an event already in the ledger, or
// only in the history, gets a receipt built from the recorded outcome and this event's seq,
// recorded and sent without ringing.
QCoro::Task<> AlarmTaskHandler::_onRing(RingEvent event)
{
    QPointer<AlarmTaskHandler> self(this);
    if (!m_store || !m_connection)
        co_return;
    // A second arrival while the first is still being decided: its receipt covers both.
    if (m_handling.contains(event.id)) {
        diag::line(QStringLiteral("ring ") + event.id + QStringLiteral(": already being handled"));
        co_return;
    }
    // An event this device already handled (a replay whose receipt the hub never confirmed, or
    // a hub that sends it again): never rung twice, never left without a receipt. Its latest
    // state goes again, from the ledger, or from the history for one the cursor has passed.
    std::optional<Receipt> known = m_store->handledEvent(event.id);
    if (!known) {
        if (const std::optional<AlertRecord> record = m_store->findAlert(event.id))
            known = Receipt{event.id, record->outcome, ringOutcomeReason(record->outcome), std::nullopt, event.seq};
    }
    if (known) {
        diag::line(QStringLiteral("already handled ") + event.id + QStringLiteral("; receipt sent again")
                   + (event.replay ? QString() : QStringLiteral(" (rung live again by the hub)")));
        co_await m_store->recordReceipt(*known);
        if (self && m_connection)
            m_connection->sendReceipts();
        co_return;
    }
    // Inserted before the first await of _ringOnce so a second arrival during that await sees it.
    m_handling.insert(event.id);
    co_await _ringOnce(std::move(event));
}

// The id is copied before the event moves, and any failure is held until the id leaves m_handling;
// without that a failed ring would block its id for good.
QCoro::Task<> AlarmTaskHandler::_ringOnce(RingEvent event)
{
    QPointer<AlarmTaskHandler> self(this);
    const QString id = event.id;
    std::exception_ptr failure;
    try {
        co_await _ring(std::move(event));
    } catch (...) {
        failure = std::current_exception();
    }
    if (self)
        m_handling.remove(id);
    if (failure)
        std::rethrow_exception(failure);
}

// Asks the host whether the UI is in front before anything else and keeps the answer in
// m_appWasOpen, which _onActive reuses for later replays.
QCoro::Task<> AlarmTaskHandler::_ring(RingEvent event)
{
    QPointer<AlarmTaskHandler> self(this);
    const bool inFront = co_await m_host.uiIsInFront();
    if (!self)
        co_return;
    m_appWasOpen = inFront;
    diag::mark("ring-in-front-asked");
    diag::line(QStringLiteral("ring ") + event.id + QStringLiteral(": appWasOpen=")
               + (inFront ? QStringLiteral("true") : QStringLiteral("false")));

    if (!m_store || !m_ringer || !m_connection)
        co_return;
    const auto lookUp = [this, &event]() -> std::optional<CachedChime> {
        const auto chimes = m_store->chimes();
        const auto found = chimes.find(event.chime);
        if (found == chimes.end())
            return std::nullopt;
        return found->second;
    };
    std::optional<CachedChime> cached = lookUp();
    // Syncs only when the chime is unknown or older than the event needs: cached version 2 and
    // event version 3 sync, 3 and 3 do not. A failed sync is logged and the ring still goes ahead.
    if (!cached || cached->version < event.chimeVersion) {
        bool synced = false;
        try {
            co_await m_connection->syncChimes();
            synced = true;
        } catch (const std::exception &e) {
            diag::line(QStringLiteral("sync before ring failed: ") + errorText(e));
        }
        if (!self || !m_store || !m_ringer || !m_connection)
            co_return;
        if (synced)
            cached = lookUp();
    }
    // A chime still unknown after the sync rings with the default spec.
    const ChimeSpec spec = cached ? cached->spec : ChimeSpec::defaults();

    // The Ringer records the outcome, the ledger and the receipt in one write.
    co_await m_ringer->ring(event, spec);
    if (!self)
        co_return;
    if (m_connection)
        m_connection->sendReceipts();
    diag::mark("ring-recorded");
    // The UI hears of the ring only after the Ringer recorded it and the receipts were sent.
    m_host.toUi(_ringMessage(event, m_appWasOpen));
}

QCoro::Task<> AlarmTaskHandler::_onAnsweredElsewhere(QString id)
{
    QPointer<AlarmTaskHandler> self(this);
    // Stops the sound only when the ring active now is this id; the history is still marked for
    // any id.
    if (m_ringer && m_ringer->active() && m_ringer->active()->event.id == id) {
        co_await m_ringer->stop(false);
        if (!self)
            co_return;
    }
    if (m_store) {
        // The card must close even when the history cannot be written.
        std::optional<QString> failure;
        try {
            co_await m_store->markAlertAcknowledged(id, m_services.clock->now());
        } catch (const std::exception &e) {
            failure = errorText(e);
        }
        if (failure)
            diag::line(QStringLiteral("could not mark ") + id + QStringLiteral(" acknowledged: ") + *failure);
        if (!self)
            co_return;
    }
    Json m = Json::object();
    m["t"] = "answered";
    m["id"] = toStd(id);
    m_host.toUi(std::move(m));
}

// The link restarts after the store reloads so it runs on the new settings; status follows the
// restart.
QCoro::Task<> AlarmTaskHandler::_reloadSettings()
{
    QPointer<AlarmTaskHandler> self(this);
    co_await m_store->reload();
    if (!self || !m_connection)
        co_return;
    co_await m_connection->restart();
    if (!self)
        co_return;
    _pushStatus();
}

// The caller checks m_connection; every error is dropped.
QCoro::Task<> AlarmTaskHandler::_quietSync()
{
    // A refresh the person did not ask for; the next one tries again.
    try {
        co_await m_connection->syncChimes();
    } catch (...) {
    }
}

void AlarmTaskHandler::_pushStatus()
{
    if (!m_connection)
        return;
    m_host.toUi(_statusMessage());
}

void AlarmTaskHandler::_onStop(bool byUser)
{
    if (!m_ringer)
        return;
    std::optional<QString> id;
    // The id is taken before stop runs, because the active ring may be gone once it has; only a
    // stop by the user acknowledges it.
    if (byUser && m_ringer->active())
        id = m_ringer->active()->event.id;
    runInBackground(m_ringer->stop(byUser), QStringLiteral("stop failed: "));
    if (!id || !m_store)
        return;
    runInBackground(_acknowledged(*id, m_services.clock->now()),
                    QStringLiteral("could not mark ") + *id + QStringLiteral(" acknowledged: "));
}

// Works on a local copy of the Store so the await does not reach m_store after the handler could
// be gone.
QCoro::Task<> AlarmTaskHandler::_acknowledged(QString id, QDateTime at)
{
    QPointer<AlarmTaskHandler> self(this);
    Store store = *m_store;
    // Offline or not, the receipt waits in the outbox until the hub confirms it.
    co_await store.markAlertAcknowledged(id, at, true);
    if (self && m_connection)
        m_connection->sendReceipts();
}

// Needs a non-empty string id; "at" counts only as an integer, turned to a date and back to
// milliseconds, and a DecodeError leaves the receipt without a time.
void AlarmTaskHandler::_onAck(const Json &message)
{
    if (!m_store)
        return;
    const Json *id = member(message, "id");
    if (!id || !id->is_string() || id->get_ref<const std::string &>().empty())
        return;
    // The screen marked its history already; the receipt goes with the time it was made.
    Receipt receipt{toQString(id->get_ref<const std::string &>()), QStringLiteral("acknowledged")};
    if (const Json *v = member(message, "at"); v && v->is_number_integer()) {
        try {
            receipt.atMs = dateToMs(dateFromMs(cutToInt(*v)));
        } catch (const DecodeError &) {
            // Not a date any clock can show: the receipt goes without a time.
        }
    }
    runInBackground(_queueReceipt(std::move(receipt)), QStringLiteral("could not queue a receipt: "));
}

QCoro::Task<> AlarmTaskHandler::_queueReceipt(Receipt receipt)
{
    QPointer<AlarmTaskHandler> self(this);
    Store store = *m_store;
    co_await store.recordReceipt(std::move(receipt));
    if (self && m_connection)
        m_connection->sendReceipts();
}

// Shows the active ring again to a UI that just came forward, unless it has expired, with the
// in-front answer from when it rang.
void AlarmTaskHandler::_onActive()
{
    if (!m_ringer || !m_ringer->active())
        return;
    const RingEvent event = m_ringer->active()->event;
    if (event.isExpired(*m_services.clock))
        return;
    diag::line(QStringLiteral("active replay ") + event.id + QStringLiteral(": appWasOpen=")
               + (m_appWasOpen ? QStringLiteral("true") : QStringLiteral("false")));
    m_host.toUi(_ringMessage(event, m_appWasOpen));
}

// An offline link is left alone; in any other state a wake-up reconnects at once instead of
// waiting.
void AlarmTaskHandler::_onResumed()
{
    if (!m_connection || m_connection->state() == LinkState::offline)
        return;
    diag::line(QStringLiteral("woke from sleep; reconnecting now"));
    m_connection->reconnectNow();
}

void AlarmTaskHandler::_onNetworkBack()
{
    // Only a link waiting to retry is cut short; other states already connect or are stopped.
    if (!m_connection || m_connection->state() != LinkState::retrying)
        return;
    diag::line(QStringLiteral("network is back; reconnecting now"));
    m_connection->retryNow();
}
