#include <QThread>
#include <QtTest>
#include <QWebSocket>

#include "coro_test.h"
#include "devhub_fixture.h"
#include "platform/diagnostics.h"
#include "services/background.h"
#include "services/connection.h"
#include "store_fixture.h"
#include "virtual_clock.h"

using Json = nlohmann::ordered_json;

Q_DECLARE_METATYPE(RingEvent)

namespace {

// Awaits a task nobody else waits for and notes when it ended.
QCoro::Task<> watch(QCoro::Task<> task, bool &done)
{
    try {
        co_await std::move(task);
    } catch (...) {
    }
    done = true;
}

// A JSON text frame of exactly `bytes` bytes that the link ignores.
QString paddedFrame(qsizetype bytes)
{
    const QString head = QStringLiteral(R"({"t":"padding","pad":")");
    const QString tail = QStringLiteral(R"("})");
    return head + QString(bytes - head.size() - tail.size(), QLatin1Char('x')) + tail;
}

// One paired device on the dev hub, its store and its live link on a virtual clock.
struct Device {
    StoreFixture storeFx;
    VirtualClock clock;
    Store store;
    std::unique_ptr<OstrelConnection> link;
    QString token;
    QString deviceId;
    QStringList states; // state names in the order changed() reported them
    std::vector<RingEvent> events;
    QStringList answered;
    qint64 retryScheduledAtMs = 0;

    Device(DevHubFixture &hub, const QString &wantedToken = {}) : store(runTask(Store::open()))
    {
        const Json d = hub.addDevice(QStringLiteral("Desk"), wantedToken);
        token = QString::fromStdString(d["device_token"].get<std::string>());
        deviceId = QString::fromStdString(d["device_id"].get<std::string>());
        runTask(store.setBaseUrl(hub.baseUrl()));
        runTask(store.savePairing(deviceId, QStringLiteral("Desk"), token));
        // Caught up with the hub: each case hears its own rings only. Replaying every earlier
        // case's (1,500 and more) to each new device outlasted the cases' waits on a loaded
        // machine with the sanitisers.
        runTask(store.setCursor(hub.events().value("cursor", qint64(0))));
        link = std::make_unique<OstrelConnection>(store, clock);
        QObject::connect(link.get(), &OstrelConnection::changed, link.get(), [this] {
            if (!link)
                return; // said while being deleted; deletedWhileWaiting counts these
            const QString name = linkStateName(link->state());
            if (states.isEmpty() || states.back() != name)
                states << name;
            if (link->state() == LinkState::retrying && link->retryIn())
                retryScheduledAtMs = clock.nowMs();
        });
        QObject::connect(link.get(), &OstrelConnection::events, link.get(), [this](const RingEvent &e) { events.push_back(e); });
        QObject::connect(link.get(), &OstrelConnection::answered, link.get(), [this](const QString &id) { answered << id; });
    }
    ~Device()
    {
        if (link)
            runTask(link->stop());
    }
    bool waitFor(LinkState s, int ms = 5000)
    {
        return QTest::qWaitFor([&] { return link->state() == s; }, ms);
    }
    // What the core does with a decision: the receipt into the outbox, then out on the link.
    void ack(const QString &id, const QString &outcome, const std::optional<QString> &reason = std::nullopt,
             const std::optional<QDateTime> &at = std::nullopt)
    {
        Receipt receipt{id, outcome, reason};
        if (at)
            receipt.atMs = at->toMSecsSinceEpoch();
        // Into the outbox at once (the file write follows); no event loop is run here, since this
        // is called from the link's own signals.
        runInBackground(store.recordReceipt(receipt), QStringLiteral("receipt: "));
        if (link)
            link->sendReceipts();
    }
    bool heard(const QString &id) const
    {
        return std::any_of(events.begin(), events.end(), [&](const RingEvent &e) { return e.id == id; });
    }
    QStringList outboxIds() const
    {
        QStringList ids;
        for (const Delivery::Queued &q : store.receiptOutbox())
            ids << q.receipt.id;
        return ids;
    }
};

} // namespace

class TestConnection : public QObject {
    Q_OBJECT
    DevHubFixture hub;

private Q_SLOTS:
    void initTestCase() { QVERIFY2(hub.start(), qPrintable(hub.output())); }
    void init() { hub.clearFaults(); }

    void withoutTokenStaysOffline()
    {
        StoreFixture fx;
        VirtualClock clock;
        Store store = runTask(Store::open());
        OstrelConnection link(store, clock);
        link.start();
        QTest::qWait(50);
        QCOMPARE(link.state(), LinkState::offline);
        QCOMPARE(link.error(), QStringLiteral("Not paired yet."));
        QCOMPARE(clock.activeTimers(), 0);
    }

    void linkAddress_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("expected");
        QTest::newRow("secure") << "https://hub.example.com" << "abc" << "wss://hub.example.com/v1/device/ws?token=abc&since=7";
        QTest::newRow("plain") << "http://10.0.0.2:8080" << "abc" << "ws://10.0.0.2:8080/v1/device/ws?token=abc&since=7";
        QTest::newRow("other scheme kept") << "wss://x" << "abc" << "wss://x/v1/device/ws?token=abc&since=7";
        QTest::newRow("query characters") << "https://h" << "a&b=c+d e/%" << "wss://h/v1/device/ws?token=a%26b%3Dc%2Bd%20e%2F%25&since=7";
        QTest::newRow("secure, upper case") << "HTTPS://Hub.example" << "abc" << "wss://Hub.example/v1/device/ws?token=abc&since=7";
        QTest::newRow("plain, mixed case") << "Http://h:8080" << "abc" << "ws://h:8080/v1/device/ws?token=abc&since=7";
    }
    void linkAddress()
    {
        QFETCH(QString, base);
        QFETCH(QString, token);
        QFETCH(QString, expected);
        StoreFixture fx;
        VirtualClock clock;
        Store store = runTask(Store::open());
        runTask(store.setBaseUrl(base));
        runTask(store.setCursor(7));
        OstrelConnection link(store, clock);
        QCOMPARE(link._linkAddress(token), expected);
    }

    void friendly_data()
    {
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("expected");
        const QString unreachable = QStringLiteral("Cannot reach the server. Check the address and your network.");
        const QString revoked = QStringLiteral("This device has been revoked. Pair it again.");
        QTest::newRow("socket") << "SocketException: Connection refused" << unreachable;
        QTest::newRow("lookup") << "Failed host lookup: 'nowhere'" << unreachable;
        QTest::newRow("socket wins over 401") << "SocketException 401" << unreachable;
        QTest::newRow("401") << "Unhandled http status code: 401" << revoked;
        QTest::newRow("403") << "HTTP 403 Forbidden" << revoked;
        QTest::newRow("timeout") << "TimeoutException after 20s" << "Connection timed out.";
        QTest::newRow("short passes") << "Something odd." << "Something odd.";
        QTest::newRow("120 kept") << QString(120, QLatin1Char('x')) << QString(120, QLatin1Char('x'));
        QTest::newRow("200 cut") << QString(200, QLatin1Char('y')) << QString(120, QLatin1Char('y')) + QChar(0x2026);
    }
    void friendly()
    {
        QFETCH(QString, error);
        QFETCH(QString, expected);
        QCOMPARE(OstrelConnection::_friendly(error), expected);
    }

    void liveLinkCarriesRingsReceiptsAndAnswers()
    {
        Device dev(hub);
        const Json early = hub.ringMany(2, {{"title", "early"}});

        dev.link->start();
        QVERIFY(dev.waitFor(LinkState::live));
        QCOMPARE(dev.states.mid(0, 2), (QStringList{"connecting", "live"}));
        QVERIFY2(QTest::qWaitFor([&] { return dev.events.size() == 2; }, 5000), qPrintable(QString::number(dev.events.size()) + " " + QString::fromStdString(early.dump())));
        QVERIFY(dev.events[0].replay && dev.events[1].replay);
        // The hello names the hub's newest, but the replayed events are not receipted yet: a
        // process killed now must have them replayed again.
        QTest::qWait(100);
        QCOMPARE(dev.store.cursor(), 0);

        const Json live = hub.ring({{"title", "now"}, {"chime", "bell"}, {"chime_version", 3}});
        QVERIFY(QTest::qWaitFor([&] { return dev.events.size() == 3; }, 5000));
        const RingEvent &e = dev.events[2];
        QCOMPARE(e.id, QString::fromStdString(live["id"].get<std::string>()));
        QCOMPARE(e.title, QStringLiteral("now"));
        QCOMPARE(e.chimeVersion, 3);
        QVERIFY(!e.replay);
        // The cursor passes an event only with its receipt, and never an older one still
        // waiting for its own.
        dev.ack(e.id, QStringLiteral("silent"), QStringLiteral("expired"));
        QTest::qWait(100);
        QCOMPARE(dev.store.cursor(), 0);
        dev.ack(dev.events[0].id, QStringLiteral("rang"));
        dev.ack(dev.events[1].id, QStringLiteral("rang"));
        // ...once the hub's pong shows it read them.
        QVERIFY(QTest::qWaitFor([&] { return dev.store.cursor() == live["seq"].get<qint64>(); }, 5000));
        dev.ack(e.id, QStringLiteral("acknowledged"), std::nullopt, QDateTime::fromMSecsSinceEpoch(1234));
        QVERIFY(hub.waitForReceipts(4));
        const QStringList texts = hub.receiptTexts(dev.deviceId);
        const std::string id = e.id.toStdString();
        QCOMPARE(texts.size(), 4);
        QCOMPARE(texts[0], QString::fromStdString(R"({"t":"ack","id":")" + id + R"(","outcome":"silent","reason":"expired"})"));
        QCOMPARE(texts[3], QString::fromStdString(R"({"t":"ack","id":")" + id + R"(","outcome":"acknowledged","at":1234})"));

        // Another device of the account acknowledges: this one hears "answered".
        const Json other = hub.addDevice(QStringLiteral("Phone"));
        QWebSocket phone;
        phone.open(QUrl(hub.linkUrl(QString::fromStdString(other["device_token"].get<std::string>()), 1'000'000)));
        QVERIFY(QTest::qWaitFor([&] { return phone.state() == QAbstractSocket::ConnectedState; }, 5000));
        phone.sendTextMessage(QString::fromStdString(Json{{"t", "ack"}, {"id", id}, {"outcome", "acknowledged"}}.dump()));
        QVERIFY(QTest::qWaitFor([&] { return !dev.answered.isEmpty(); }, 5000));
        QCOMPARE(dev.answered, QStringList{e.id});

        // Dropped by the hub: a reconnect 2 s (plus jitter) later replays what was missed.
        hub.closeLinks();
        QVERIFY(dev.waitFor(LinkState::retrying));
        QCOMPARE(dev.link->error(), QStringLiteral("Hub closed the connection."));
        QCOMPARE(dev.link->retryIn(), 2);
        const Json missed = hub.ring({{"title", "missed"}});
        dev.clock.advance(3000);
        QVERIFY(dev.waitFor(LinkState::live));
        QVERIFY(QTest::qWaitFor([&] { return dev.events.size() == 4; }, 5000));
        QCOMPARE(dev.events[3].id, QString::fromStdString(missed["id"].get<std::string>()));
        QVERIFY(dev.events[3].replay);
        QCOMPARE(hub.openLinks(), 1);
    }

    // A replayed burst is heard event by event, in order, and never from inside the socket's own
    // signal: a listener may even delete the link on hearing an event.
    void replayBurstIsHeardFrameByFrame_data()
    {
        QTest::addColumn<int>("interruptAt"); // 0: keep the link
        QTest::addColumn<bool>("stop");      // else the listener deletes the link
        QTest::newRow("all heard in order") << 0 << false;
        QTest::newRow("listener deletes the link") << 10 << false;
        QTest::newRow("listener stops the link") << 10 << true;
    }
    void replayBurstIsHeardFrameByFrame()
    {
        QFETCH(int, interruptAt);
        QFETCH(bool, stop);
        Device dev(hub);
        const Json burst = hub.ringMany(400, {{"title", "burst"}});
        const qint64 lastSeq = burst.back()["seq"].get<qint64>();
        std::vector<qint64> seqs;
        QObject listener;
        std::optional<QCoro::Task<>> stopping;
        connect(dev.link.get(), &OstrelConnection::events, &listener, [&](const RingEvent &e) {
            seqs.push_back(e.seq);
            dev.ack(e.id, QStringLiteral("rang"));
            if (int(seqs.size()) != interruptAt)
                return;
            if (stop)
                stopping.emplace(dev.link->stop());
            else
                dev.link.reset();
        });
        dev.link->start();
        if (interruptAt > 0) {
            QVERIFY(QTest::qWaitFor([&] { return !dev.link || (stopping && stopping->isReady()); }, 5000));
            QTest::qWait(200);
            // Frames already received but not yet handled are not heard after a stop.
            QCOMPARE(int(seqs.size()), interruptAt);
            return;
        }
        // The hub replays all it holds past the device's cursor.
        QVERIFY(QTest::qWaitFor([&] { return !seqs.empty() && seqs.back() == lastSeq; }, 10000));
        QVERIFY(seqs.size() >= burst.size());
        QVERIFY(std::adjacent_find(seqs.begin(), seqs.end(), std::greater_equal<qint64>()) == seqs.end());
        QVERIFY(QTest::qWaitFor([&] { return dev.store.cursor() == lastSeq; }, 5000));
    }

    // A live ring arriving behind a replay's backlog is handed on before it, and the cursor never
    // passes a replayed event that has not been handed on yet (a kill then would lose it).
    void liveRingOvertakesAReplayBacklog()
    {
        Device dev(hub);
        runTask(dev.store.setCursor(hub.events().value("cursor", qint64(0))));
        const Json burst = hub.ringMany(300, {{"title", "late"}});
        std::vector<RingEvent> heard;
        QStringList passed;
        QObject listener;
        connect(dev.link.get(), &OstrelConnection::events, &listener, [&](const RingEvent &e) {
            if (dev.store.cursor() >= e.seq)
                passed << e.id;
            heard.push_back(e);
            dev.ack(e.id, QStringLiteral("rang"));
            // A slow listener keeps the replay's frames waiting in the inbox.
            if (e.replay)
                QThread::usleep(1000);
        });
        dev.link->start();
        QVERIFY(QTest::qWaitFor([&] { return !heard.empty(); }, 5000));
        const Json live = hub.ring({{"title", "now"}});
        const qint64 liveSeq = live["seq"].get<qint64>();
        QVERIFY(QTest::qWaitFor([&] { return heard.size() >= burst.size() + 1; }, 20000));
        const auto at = std::find_if(heard.begin(), heard.end(), [&](const RingEvent &e) { return e.seq == liveSeq; });
        QVERIFY(at != heard.end());
        QVERIFY(!at->replay);
        QVERIFY2(heard.end() - at > 100, qPrintable(QStringLiteral("heard at %1 of %2").arg(at - heard.begin()).arg(heard.size())));
        QVERIFY2(passed.isEmpty(), qPrintable(passed.join(QLatin1Char(' '))));
        QVERIFY(QTest::qWaitFor([&] { return dev.store.cursor() == liveSeq; }, 5000));
    }

    // Receipts made while offline (dismissals, an acknowledgement) go out in order on the next
    // link, and leave the outbox once the hub's pong shows it read them.
    void offlineReceiptsGoOutOnTheNextLink()
    {
        Device dev(hub);
        runTask(dev.store.markAlertDismissed(QStringLiteral("d1"), QDateTime::fromMSecsSinceEpoch(10), true));
        dev.ack(QStringLiteral("a1"), QStringLiteral("acknowledged"), std::nullopt, QDateTime::fromMSecsSinceEpoch(15));
        runTask(dev.store.markAlertDismissed(QStringLiteral("d2"), QDateTime::fromMSecsSinceEpoch(20), true));
        const int before = hub.receipts().size();
        dev.link->start();
        QVERIFY(dev.waitFor(LinkState::live));
        QVERIFY(hub.waitForReceipts(before + 3));
        QCOMPARE(hub.receiptTexts(dev.deviceId),
                 (QStringList{R"({"t":"ack","id":"d1","outcome":"dismissed","at":10})",
                              R"({"t":"ack","id":"a1","outcome":"acknowledged","at":15})",
                              R"({"t":"ack","id":"d2","outcome":"dismissed","at":20})"}));
        QTRY_VERIFY(dev.store.receiptOutbox().empty());
    }

    // One pong confirms more receipts than are taken in one turn: the rest follow in later turns.
    void pongConfirmingThousandsEmptiesTheOutbox()
    {
        Device dev(hub);
        const int count = 1200;
        for (int i = 0; i < count; ++i)
            dev.ack(QStringLiteral("many%1").arg(i), QStringLiteral("rang"));
        QCOMPARE(int(dev.store.receiptOutbox().size()), count);
        const int before = hub.receipts().size();
        dev.link->start();
        QVERIFY(dev.waitFor(LinkState::live));
        QVERIFY(hub.waitForReceipts(before + count));
        QTRY_VERIFY_WITH_TIMEOUT(dev.store.receiptOutbox().empty(), 10000);
        QCOMPARE(dev.link->state(), LinkState::live);
    }

    // Receipts written into a link that drops before the hub's pong: the next link carries them
    // again; one that got its pong is not sent twice.
    void receiptsIntoADroppingLinkGoAgain()
    {
        Device dev(hub);
        dev.link->start();
        QVERIFY(dev.waitFor(LinkState::live));
        dev.ack(QStringLiteral("early"), QStringLiteral("dismissed"), std::nullopt, QDateTime::fromMSecsSinceEpoch(5));
        QTRY_VERIFY(dev.store.receiptOutbox().empty());
        hub.fault({{"kind", "pings"}, {"answer", false}});
        dev.ack(QStringLiteral("d1"), QStringLiteral("dismissed"), std::nullopt, QDateTime::fromMSecsSinceEpoch(10));
        dev.ack(QStringLiteral("a1"), QStringLiteral("acknowledged"), std::nullopt, QDateTime::fromMSecsSinceEpoch(11));
        QVERIFY(QTest::qWaitFor([&] { return hub.receiptTexts(dev.deviceId).size() == 3; }, 5000));
        hub.closeLinks();
        QVERIFY(dev.waitFor(LinkState::retrying));
        QCOMPARE(dev.outboxIds(), (QStringList{"d1", "a1"}));
        hub.fault({{"kind", "pings"}, {"answer", true}});
        dev.clock.advance(3000);
        QVERIFY(dev.waitFor(LinkState::live));
        QVERIFY(QTest::qWaitFor([&] { return hub.receiptTexts(dev.deviceId).size() == 5; }, 5000));
        QTRY_VERIFY(dev.store.receiptOutbox().empty());
        const QStringList texts = hub.receiptTexts(dev.deviceId);
        QCOMPARE(texts.mid(3), texts.mid(1, 2));
        QCOMPARE(texts.count(R"({"t":"ack","id":"early","outcome":"dismissed","at":5})"), 1);
    }

    // A hub that never answers pings confirms no receipt: after three heartbeats of that the
    // cursor follows the events as they come (said once), and nothing is kept waiting for it.
    void hubThatNeverAnswersPingsStillMovesTheCursor()
    {
        Device dev(hub);
        runTask(dev.store.setCursor(hub.events().value("cursor", qint64(0))));
        QStringList lines;
        diag::setSink([&](const QString &line) { lines << line; });
        const auto sinkGone = qScopeGuard([] { diag::setSink({}); });
        hub.fault({{"kind", "pings"}, {"answer", false}});
        QHash<QString, bool> acked;
        connect(dev.link.get(), &OstrelConnection::events, dev.link.get(), [&](const RingEvent &e) {
            if (!std::exchange(acked[e.id], true))
                dev.ack(e.id, QStringLiteral("rang"));
        });
        dev.link->start();
        QVERIFY(dev.waitFor(LinkState::live));
        const Json burst = hub.ringMany(5, {{"title", "unconfirmed"}});
        const qint64 newest = burst.back()["seq"].get<qint64>();
        QVERIFY(QTest::qWaitFor([&] { return acked.size() >= 5; }, 5000));
        QCOMPARE(dev.link->pendingCount(), size_t(5));
        for (int beat = 0; beat < OstrelConnection::kUnconfirmedBeats; ++beat) {
            QVERIFY(!dev.link->cursorFollowsEvents());
            dev.clock.advance(60000);
            QTest::qWait(50);
        }
        QVERIFY(dev.link->cursorFollowsEvents());
        QTRY_COMPARE(dev.store.cursor(), newest);
        QCOMPARE(dev.link->pendingCount(), size_t(0));
        QCOMPARE(lines.count(QStringLiteral("the hub confirms no receipts; the cursor follows the events as they come")), 1);

        // Dropped for its silence and met again: the receipts go again, the cursor keeps up.
        dev.clock.advance(3000);
        QVERIFY(dev.waitFor(LinkState::live));
        const Json later = hub.ring({{"title", "later"}});
        QTRY_COMPARE(dev.store.cursor(), later["seq"].get<qint64>());
        QCOMPARE(dev.link->pendingCount(), size_t(0));
        QVERIFY(dev.store.receiptOutbox().size() <= Delivery::maxOutbox);

        // The hub answers again: receipts are confirmed, and the cursor waits for them once more.
        // (A pong pairs with the oldest ping in flight, one the hub never answered among them, so
        // confirming what was written after it takes one more heartbeat.)
        hub.fault({{"kind", "pings"}, {"answer", true}});
        for (int beat = 0; beat < 2; ++beat) {
            dev.clock.advance(60000);
            QTest::qWait(200);
        }
        QTRY_VERIFY(dev.store.receiptOutbox().empty());
        QVERIFY(!dev.link->cursorFollowsEvents());
    }

    // A pong the device did not ask for proves nothing: the receipts written before it stay
    // unconfirmed until the pong to the device's own ping.
    void unsolicitedPongConfirmsNothing()
    {
        Device dev(hub);
        dev.link->start();
        QVERIFY(dev.waitFor(LinkState::live));
        QTest::qWait(100);
        hub.fault({{"kind", "pings"}, {"answer", false}});
        QStringList lines;
        diag::setSink([&](const QString &line) { lines << line; });
        const auto sinkGone = qScopeGuard([] { diag::setSink({}); });
        // The hub speaks first: a pong with no ping of the device's in flight. The frame after it
        // shows when the device has read the pong, however slow the hub is to write (not a ring,
        // which would go ahead of the pong).
        hub.sendRaw(QStringLiteral(R"({"t":"pong"})"));
        hub.sendRaw(QStringLiteral(R"({"t":"hello","cursor":"9"})"));
        QVERIFY(QTest::qWaitFor([&] { return lines.filter(QStringLiteral("dropped a malformed frame")).size() == 1; }, 5000));
        dev.ack(QStringLiteral("x1"), QStringLiteral("dismissed"), std::nullopt, QDateTime::fromMSecsSinceEpoch(7));
        QVERIFY(QTest::qWaitFor([&] { return hub.receiptTexts(dev.deviceId).size() == 1; }, 5000));
        QTest::qWait(200);
        QCOMPARE(dev.outboxIds(), QStringList{"x1"});
        // The device's own ping gets its pong: now it counts.
        hub.fault({{"kind", "pings"}, {"answer", true}});
        dev.clock.advance(60000);
        QTRY_VERIFY(dev.store.receiptOutbox().empty());
    }

    void malformedFramesAreDroppedAndTheLinkStays()
    {
        Device dev(hub);
        dev.link->start();
        QVERIFY(dev.waitFor(LinkState::live));
        for (const char *text : {R"({"t":"ring","id":)", R"({"t":"ring","id":"x","seq":"12"})", R"({"t":"hello","cursor":"9"})",
                                 R"([1,2])", R"({"t":"ring"})", R"({"t":"answered","id":""})", R"({"t":"mystery"})"})
            hub.sendRaw(QString::fromUtf8(text));
        hub.sendRaw(QStringLiteral("binary"), true);
        const Json ok = hub.ring({{"title", "after"}});
        const QString okId = QString::fromStdString(ok["id"].get<std::string>());
        // A live ring goes ahead of any replay: heard, wherever it falls.
        QVERIFY(QTest::qWaitFor([&] { return dev.heard(okId); }, 5000));
        // Replays aside, the good ring is the only one.
        QCOMPARE(std::count_if(dev.events.begin(), dev.events.end(), [](const RingEvent &e) { return !e.replay; }), 1);
        QVERIFY(dev.answered.isEmpty());
        QCOMPARE(dev.link->state(), LinkState::live);
    }

    void backoffGrowsToSixtyAndResets()
    {
        Device dev(hub);
        hub.fault({{"kind", "refuse"}, {"status", 503}});
        dev.link->start();
        QList<qint64> delays;
        for (int i = 0; i < 7; ++i) {
            QVERIFY(QTest::qWaitFor([&] { return dev.link->state() == LinkState::retrying && dev.link->retryIn(); }, 5000));
            const qint64 base = *dev.link->retryIn();
            delays << base;
            dev.states.clear();
            // Timers count from when the reconnect was scheduled.
            dev.clock.advance(dev.retryScheduledAtMs + base * 1000 - 1 - dev.clock.nowMs());
            QVERIFY2(dev.states.isEmpty(), qPrintable(dev.states.join(',')));
            dev.clock.advance(1000); // the jitter is under one second
            QVERIFY(QTest::qWaitFor([&] { return dev.states.contains(QStringLiteral("connecting")); }, 2000));
        }
        QCOMPARE(delays, (QList<qint64>{2, 4, 8, 16, 32, 60, 60}));

        // The attempt under way may still be refused (its answer can come after the fault is
        // cleared): only then is there a retry to advance to.
        hub.clearFaults();
        QVERIFY(QTest::qWaitFor([&] { return dev.link->state() == LinkState::retrying || dev.link->state() == LinkState::live; }, 5000));
        if (dev.link->state() == LinkState::retrying)
            dev.clock.advance(61'000);
        QVERIFY(dev.waitFor(LinkState::live));
        QCOMPARE(dev.link->retryIn(), std::nullopt);
        hub.closeLinks();
        QVERIFY(dev.waitFor(LinkState::retrying));
        QCOMPARE(dev.link->retryIn(), 2);

        // restart also starts the count again
        hub.fault({{"kind", "refuse"}, {"status", 503}});
        dev.clock.advance(3000);
        QVERIFY(QTest::qWaitFor([&] { return dev.link->retryIn() == 4; }, 5000));
        runTask(dev.link->restart());
        QVERIFY(QTest::qWaitFor([&] { return dev.link->state() == LinkState::retrying; }, 5000));
        QCOMPARE(dev.link->retryIn(), 2);
    }

    void handshakeThatNeverCompletesTimesOut()
    {
        Device dev(hub);
        hub.fault({{"kind", "hang"}});
        dev.link->start();
        QVERIFY(dev.waitFor(LinkState::connecting));
        QTest::qWait(100);
        dev.clock.advance(19'999);
        QCOMPARE(dev.link->state(), LinkState::connecting);
        dev.clock.advance(1);
        QVERIFY(dev.waitFor(LinkState::retrying, 2000));
        QCOMPARE(dev.link->error(), QStringLiteral("Connection timed out."));
        QCOMPARE(dev.link->retryIn(), 2);
    }

    void silentHubIsDroppedAfterTwoAndAHalfPeriods_data()
    {
        QTest::addColumn<int>("period");
        QTest::addColumn<int>("deadAfter");
        QTest::newRow("default 60 s") << 60 << 180;
        QTest::newRow("15 s") << 15 << 45;
    }
    void silentHubIsDroppedAfterTwoAndAHalfPeriods()
    {
        QFETCH(int, period);
        QFETCH(int, deadAfter);
        Device dev(hub);
        runTask(dev.store.saveSettings(DeviceSettings{}.copyWith({.checkInSeconds = period})));
        hub.fault({{"kind", "pings"}, {"answer", false}});
        dev.link->start();
        QVERIFY(dev.waitFor(LinkState::live));
        dev.clock.advance(qint64(deadAfter) * 1000 - 1);
        QCOMPARE(dev.link->state(), LinkState::live);
        dev.clock.advance(1);
        QCOMPARE(dev.link->state(), LinkState::retrying);
        QCOMPARE(dev.link->error(), QStringLiteral("Heartbeat timed out."));
        // The pings travel on real sockets; the hub may record them a moment later.
        const auto pings = [&] {
            int n = 0;
            for (const auto &f : hub.frames())
                if (f.is_object() && f.value("text", std::string()) == R"({"t":"ping"})")
                    ++n;
            return n;
        };
        QVERIFY(QTest::qWaitFor([&] { return pings() >= 2; }, 3000));
    }

    void receiptLostWithTheLinkIsReplayed()
    {
        Device dev(hub);
        runTask(dev.store.setCursor(hub.events().value("cursor", qint64(0))));
        dev.link->start();
        QVERIFY(dev.waitFor(LinkState::live));
        const qint64 before = dev.store.cursor();
        const Json first = hub.ring({{"title", "first"}});
        const Json second = hub.ring({{"title", "second"}});
        QVERIFY(QTest::qWaitFor([&] { return dev.events.size() == 2; }, 5000));

        // The second's receipt is written, the first's finds the link gone: the cursor stays
        // below the first, so the next connect replays it. The second comes again too unless
        // the hub's pong confirmed its receipt before the link went.
        dev.ack(dev.events[1].id, QStringLiteral("rang"));
        hub.closeLinks();
        QVERIFY(dev.waitFor(LinkState::retrying));
        dev.ack(dev.events[0].id, QStringLiteral("rang"));
        QCOMPARE(dev.store.cursor(), before);
        dev.clock.advance(3000);
        QVERIFY(dev.waitFor(LinkState::live));
        const QString firstId = QString::fromStdString(first["id"].get<std::string>());
        const QString secondId = QString::fromStdString(second["id"].get<std::string>());
        QVERIFY(QTest::qWaitFor([&] { return dev.events.size() >= 3; }, 5000));
        QTest::qWait(200);
        QVERIFY(dev.events.size() <= 4);
        QCOMPARE(dev.events[2].id, firstId);
        for (size_t i = 2; i < dev.events.size(); ++i) {
            QVERIFY(dev.events[i].replay);
            QVERIFY(dev.events[i].id == firstId || dev.events[i].id == secondId);
            // A second copy while it is being handled is not handed on; its receipt lifts the cursor.
            dev.ack(dev.events[i].id, QStringLiteral("rang"));
        }
        QVERIFY(QTest::qWaitFor([&] { return dev.store.cursor() == second["seq"].get<qint64>(); }, 5000));
    }

    // Written is not read: until the hub's pong shows it read a receipt, a drop means the event
    // must come again so that its receipt goes out again.
    void unconfirmedReceiptIsSentAgainAfterADrop()
    {
        Device dev(hub);
        runTask(dev.store.setCursor(hub.events().value("cursor", qint64(0))));
        const qint64 before = dev.store.cursor();
        dev.link->start();
        QVERIFY(dev.waitFor(LinkState::live));
        hub.fault({{"kind", "pings"}, {"answer", false}});
        const Json ring = hub.ring({{"title", "unconfirmed"}});
        const QString id = QString::fromStdString(ring["id"].get<std::string>());
        QVERIFY(QTest::qWaitFor([&] { return dev.events.size() == 1; }, 5000));
        dev.ack(id, QStringLiteral("rang"));
        QVERIFY(QTest::qWaitFor([&] { return hub.receiptTexts(dev.deviceId).size() == 1; }, 5000));
        QTest::qWait(100);
        QCOMPARE(dev.store.cursor(), before);

        hub.closeLinks();
        QVERIFY(dev.waitFor(LinkState::retrying));
        hub.fault({{"kind", "pings"}, {"answer", true}});
        dev.clock.advance(3000);
        QVERIFY(dev.waitFor(LinkState::live));
        QVERIFY(QTest::qWaitFor([&] { return dev.events.size() == 2; }, 5000));
        QCOMPARE(dev.events[1].id, id);
        QVERIFY(dev.events[1].replay);
        dev.ack(id, QStringLiteral("rang"));
        QVERIFY(QTest::qWaitFor([&] { return dev.store.cursor() == ring["seq"].get<qint64>(); }, 5000));
        QCOMPARE(hub.receiptTexts(dev.deviceId).size(), 2);
    }

    void stopDuringPendingReconnectStaysOffline()
    {
        Device dev(hub);
        hub.fault({{"kind", "refuse"}, {"status", 503}});
        dev.link->start();
        QVERIFY(dev.waitFor(LinkState::retrying));
        runTask(dev.link->stop());
        QCOMPARE(dev.link->state(), LinkState::offline);
        QCOMPARE(dev.link->error(), std::nullopt);
        QCOMPARE(dev.clock.activeTimers(), 0);
        dev.clock.advance(120'000);
        QCOMPARE(dev.link->state(), LinkState::offline);
    }

    void revokedDeviceIsToldSo()
    {
        Device dev(hub);
        hub.revoke(dev.deviceId);
        dev.link->start();
        QVERIFY(dev.waitFor(LinkState::retrying));
        QCOMPARE(dev.link->error(), QStringLiteral("This device has been revoked. Pair it again."));
    }

    void upperCaseSchemeConnects()
    {
        Device dev(hub);
        runTask(dev.store.setBaseUrl(hub.baseUrl().replace(QLatin1String("http://"), QLatin1String("HTTP://"))));
        dev.link->start();
        QVERIFY(dev.waitFor(LinkState::live));
    }

    // QWebSocket::open() reports these before it returns, so nothing is left to wait for.
    void failureInsideOpenEndsTheAttempt_data()
    {
        QTest::addColumn<QString>("base");
        QTest::newRow("unsupported scheme") << "ftp://127.0.0.1:9";
        QTest::newRow("no scheme") << "hub.example.com";
        QTest::newRow("invalid address") << "http://[::1";
    }
    void failureInsideOpenEndsTheAttempt()
    {
        QFETCH(QString, base);
        Device dev(hub);
        runTask(dev.store.setBaseUrl(base));
        dev.link->start();
        QVERIFY(dev.waitFor(LinkState::retrying, 2000));
        QCOMPARE(dev.link->error(), QStringLiteral("Cannot reach the server. Check the address and your network."));
        QCOMPARE(dev.link->retryIn(), 2);
        // The reconnect runs and ends the same way.
        dev.clock.advance(3000);
        QVERIFY(QTest::qWaitFor([&] { return dev.link->retryIn() == 4; }, 2000));
        QCOMPARE(dev.link->state(), LinkState::retrying);
    }

    void hubThatAcceptsAndClosesAtOnceStillCounts()
    {
        Device dev(hub);
        // One failed attempt first, so the back-off has something to reset.
        hub.fault({{"kind", "refuse"}, {"status", 503}, {"count", 1}});
        dev.link->start();
        QVERIFY(dev.waitFor(LinkState::retrying));
        QCOMPARE(dev.link->retryIn(), 2);

        const Json missed = hub.ring({{"title", "while away"}});
        hub.fault({{"kind", "accept-close"}, {"count", 1}});
        dev.states.clear();
        dev.clock.advance(3000);
        QVERIFY(QTest::qWaitFor([&] { return dev.states.contains(QStringLiteral("retrying")); }, 5000));
        QCOMPARE(dev.states, (QStringList{"connecting", "live", "retrying"}));
        QCOMPARE(dev.link->error(), QStringLiteral("Hub closed the connection."));
        QCOMPARE(dev.link->retryIn(), 2);
        const QString missedId = QString::fromStdString(missed["id"].get<std::string>());
        QVERIFY(QTest::qWaitFor([&] { return !dev.events.empty() && dev.events.back().id == missedId; }, 5000));
        // Heard but never receipted, so the next link brings it again.
        QVERIFY(dev.store.cursor() < missed["seq"].get<qint64>());

        dev.clock.advance(3000);
        QVERIFY(dev.waitFor(LinkState::live));
        // Its replay is handed on again (the core's ledger knows what it already handled); its
        // receipt, on this link, lifts the cursor.
        QVERIFY(QTest::qWaitFor([&] {
            return std::count_if(dev.events.begin(), dev.events.end(), [&](const RingEvent &e) { return e.id == missedId; }) == 2;
        }, 5000));
        dev.ack(missedId, QStringLiteral("rang"));
        QVERIFY(QTest::qWaitFor([&] { return dev.store.cursor() == missed["seq"].get<qint64>(); }, 5000));
    }

    void oversizedInputDropsTheLink_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<qint64>("frameSize"); // 0: the hub's usual frames
        QTest::addColumn<bool>("dropped");
        const qint64 limit = OstrelConnection::kMaxIncomingBytes;
        QTest::newRow("one frame over the limit") << limit + 1 << 2 * limit << true;
        QTest::newRow("a message over the limit in small frames") << limit + limit / 2 << qint64(0) << true;
        QTest::newRow("exactly the limit") << limit << 2 * limit << false;
    }
    void oversizedInputDropsTheLink()
    {
        QFETCH(qint64, bytes);
        QFETCH(qint64, frameSize);
        QFETCH(bool, dropped);
        QStringList lines;
        diag::install();
        diag::setSink([&](const QString &l) { lines << l; });
        const auto restoreSink = qScopeGuard([] { diag::setSink({}); });
        Device dev(hub);
        dev.link->start();
        QVERIFY(dev.waitFor(LinkState::live));
        QVERIFY(hub.waitForOpenLinks(1));
        hub.sendRaw(paddedFrame(bytes), false, frameSize);
        if (dropped) {
            QVERIFY(dev.waitFor(LinkState::retrying));
            QCOMPARE(lines.count(QStringLiteral("dropped an oversized frame")), 1);
            QCOMPARE(dev.link->retryIn(), 2);
            dev.clock.advance(3000);
            QVERIFY(dev.waitFor(LinkState::live));
        }
        const Json after = hub.ring({{"title", "after"}});
        const QString afterId = QString::fromStdString(after["id"].get<std::string>());
        QVERIFY(QTest::qWaitFor([&] { return dev.heard(afterId); }, 5000));
        QCOMPARE(dev.link->state(), LinkState::live);
        if (!dropped)
            QVERIFY2(!lines.contains(QStringLiteral("dropped an oversized frame")), qPrintable(lines.join('\n')));
    }

    // The link is deleted while one of its steps waits; the step must not touch it afterwards,
    // nor write, announce or send anything.
    void deletedWhileWaiting_data()
    {
        QTest::addColumn<QString>("wait");
        QTest::newRow("handshake") << "handshake";
        QTest::newRow("chime sync") << "chime sync";
        QTest::newRow("cursor write of a confirmed receipt") << "receipt";
    }
    void deletedWhileWaiting()
    {
        QFETCH(QString, wait);
        Device dev(hub);
        MemoryPreferenceFile &file = *dev.storeFx.file;
        const int receiptsBefore = hub.receiptTexts(dev.deviceId).size();
        bool syncDone = false;
        if (wait == QLatin1String("handshake")) {
            hub.fault({{"kind", "hang"}, {"count", 1}});
            dev.link->start();
            QVERIFY(QTest::qWaitFor([&] { return hub.links().value("hung", 0) >= 1; }, 5000));
            QCOMPARE(dev.link->state(), LinkState::connecting);
        } else if (wait == QLatin1String("chime sync")) {
            hub.setChimes(Json::parse(R"([{"slug":"late","version":1,"spec":{}}])"));
            hub.renameDevice(dev.deviceId, QStringLiteral("Renamed on the hub"));
            hub.fault({{"kind", "http"}, {"path", "/v1/device/sync"}, {"delay_ms", 400}, {"count", 1}});
            const int before = hub.requests().size();
            watch(dev.link->syncChimes(), syncDone);
            QVERIFY(QTest::qWaitFor([&] { return int(hub.requests().size()) > before; }, 5000));
        } else {
            const qint64 startCursor = dev.store.cursor();
            hub.ring({{"title", "moves the hub's cursor"}});
            connect(dev.link.get(), &OstrelConnection::events, dev.link.get(),
                    [&](const RingEvent &e) { dev.ack(e.id, QStringLiteral("rang")); });
            // Every store write now waits at the file, so the cursor write after the receipt's pong
            // is still pending when the link goes.
            file.writeGate.closed = true;
            dev.link->start();
            QVERIFY(dev.waitFor(LinkState::live));
            QVERIFY(QTest::qWaitFor([&] { return file.writeGate.waiting > 0; }, 5000));
            // The replay is heard before the link goes, each receipt waiting at the closed file.
            const Json all = hub.events();
            size_t held = 0;
            for (const Json &e : all["events"])
                held += e["seq"].get<qint64>() > startCursor ? 1 : 0;
            QVERIFY(QTest::qWaitFor([&] { return dev.events.size() >= held; }, 30000));
            if (wait == QLatin1String("receipt")) {
                QVERIFY(QTest::qWaitFor([&] { return hub.receiptTexts(dev.deviceId).size() > receiptsBefore; }, 5000));
                QTest::qWait(200); // its pong
            }
        }

        // Anything the link still says while it is being deleted is heard here.
        int lateSignals = 0;
        QObject listener;
        const auto late = [&] { ++lateSignals; };
        connect(dev.link.get(), &OstrelConnection::changed, &listener, late);
        connect(dev.link.get(), &OstrelConnection::events, &listener, late);
        connect(dev.link.get(), &OstrelConnection::answered, &listener, late);
        const int receiptsAtDelete = hub.receiptTexts(dev.deviceId).size();
        dev.link.reset();
        file.writeGate.open();
        // The hub's answer to the sync comes in real time; the client's time limit must not end it first.
        if (wait == QLatin1String("chime sync"))
            QVERIFY(QTest::qWaitFor([&] { return syncDone; }, 5000));
        dev.clock.advance(OstrelConnection::kConnectTimeoutMs);
        QTest::qWait(300);

        QCOMPARE(lateSignals, 0);
        QCOMPARE(dev.clock.activeTimers(), 0);
        QVERIFY(dev.store.chimes().empty());
        QCOMPARE(dev.store.deviceName(), QStringLiteral("Desk"));
        QCOMPARE(hub.receiptTexts(dev.deviceId).size(), wait == QLatin1String("receipt") ? receiptsAtDelete : receiptsBefore);
        QVERIFY(hub.waitForOpenLinks(0));
    }

    void tokenIsEncodedAndNeverLogged()
    {
        QStringList lines;
        diag::install();
        diag::setSink([&](const QString &l) { lines << l; });
        const QString token = QStringLiteral("s3cr&t=to+ken with spaces");
        {
            Device dev(hub, token);
            dev.link->start();
            QVERIFY(dev.waitFor(LinkState::live)); // the hub found the device by the decoded token
            hub.closeLinks(true);
            QVERIFY(dev.waitFor(LinkState::retrying));
            qWarning() << dev.link->_linkAddress(token);
            QVERIFY(!dev.link->error()->contains(token));
        }
        diag::setSink({});
        QVERIFY(!lines.isEmpty());
        const QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(token));
        for (const QString &l : lines)
            QVERIFY2(!l.contains(token) && !l.contains(encoded), qPrintable(l));
    }
};

QTEST_GUILESS_MAIN(TestConnection)
#include "tst_connection.moc"
