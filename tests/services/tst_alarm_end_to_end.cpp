/*
 * Runs the alarm side end to end against a local dev hub. Each test builds a fresh Device that
 * pairs with the hub, stores the pairing and creates an InProcessRuntime whose clock,
 * notifications and audio player are fakes. Tests seed the hub's chimes, go live and ring events
 * through the hub, then read what the runtime sent its listener, the receipts the hub recorded,
 * the store's history and the fakes' records. Timed behaviour moves only when a test advances the
 * virtual clock, while QTest waits give the event loop real time for network traffic. The hub
 * lives across tests, so init clears its faults and chimes before each one.
 */
#include <QtTest>
#include <QWebSocket>

#include "coro_test.h"
#include "devhub_fixture.h"
#include "fake_audio_player.h"
#include "fake_notification_service.h"
#include "platform/diagnostics.h"
#include "services/alarm_task_handler.h"
#include "services/connection.h"
#include "services/in_process_runtime.h"
#include "services/ringer.h"
#include "store_fixture.h"
#include "virtual_clock.h"

using Json = nlohmann::ordered_json;

namespace {

// Builds a chime definition as the hub holds it, with the slug reused as its name.
Json chime(const char *slug, qint64 version, Json spec)
{
    return Json{{"slug", slug}, {"name", slug}, {"version", version}, {"spec", std::move(spec)}};
}

// True if the hub's recorded requests include a device sync; goLive clears that record so callers
// see only later syncs.
bool hasSync(const Json &requests)
{
    for (const Json &r : requests)
        if (r.value("path", std::string()) == "/v1/device/sync")
            return true;
    return false;
}

// One paired device running the whole alarm side (runtime, core, real link, Ringer) against the
// dev hub, with fake notifications and sound on a virtual clock that starts at the real time.
struct Device {
    DevHubFixture &hub;
    // Declared before store, so this fixture is constructed before store is initialized from
    // Store::open(); tests use its file's gates and failWrites to hold or fail store writes.
    StoreFixture storeFx;
    // Starts at the real time so events stamped by the hub are current; after that it moves only
    // through advance().
    VirtualClock clock{QDateTime::currentMSecsSinceEpoch()};
    FakeNotificationService notifications;
    // Set by the runtime's player factory each time it builds a player, so it points at the latest
    // one; it stays null until the first is built.
    FakeAudioPlayer *player = nullptr;
    Store store;
    QString deviceId;
    std::unique_ptr<InProcessRuntime> runtime;
    // Every message the runtime sent its listener, in order. message() returns pointers into this
    // vector, and a push or clear invalidates them.
    std::vector<Json> messages;
    QStringList logLines;

    explicit Device(DevHubFixture &h) : hub(h), store(runTask(Store::open()))
    {
        // The sink captures this, which is why the destructor resets it to empty.
        diag::setSink([this](const QString &l) { logLines << l; });
        // Registers a fresh device at the hub and saves its id, token and the hub URL, so the
        // runtime starts already paired.
        const Json d = hub.addDevice(QStringLiteral("Desk"));
        deviceId = QString::fromStdString(d["device_id"].get<std::string>());
        runTask(store.setBaseUrl(hub.baseUrl()));
        runTask(store.savePairing(deviceId, QStringLiteral("Desk"), QString::fromStdString(d["device_token"].get<std::string>())));
        // Earlier tests' events would come back as replays.
        runTask(store.setCursor(hub.events().value("cursor", qint64(0))));
        // Each call makes a new FakeAudioPlayer and records a raw pointer to it; the unique_ptr
        // goes to the runtime.
        runtime = std::make_unique<InProcessRuntime>(AlarmServices{&clock, &notifications, [this] {
            auto p = std::make_unique<FakeAudioPlayer>();
            player = p.get();
            return p;
        }});
        runtime->listen([this](const Json &m) { messages.push_back(m); });
    }
    ~Device()
    {
        // Stops the runtime first, then drains the events queued during the stop before the
        // members are destroyed.
        runTask(runtime->stop());
        QCoreApplication::processEvents();
        diag::setSink({});
    }

    // Starts and waits for the link and the first chime sync.
    bool goLive()
    {
        // Clearing the request log first lets hasSync see only the sync from this start.
        hub.admin("DELETE", QStringLiteral("/admin/requests"));
        runTask(runtime->start());
        // Live alone is not enough: the first chime sync must also have reached the hub, within 5
        // s.
        const bool ok = QTest::qWaitFor([&] { return link()->state() == LinkState::live && hasSync(hub.requests()); }, 5000);
        QTest::qWait(100); // the synced chimes are saved
        // Cleared again so later hasSync checks see only syncs the test itself caused.
        hub.admin("DELETE", QStringLiteral("/admin/requests"));
        return ok;
    }
    // link() and ringer() go through the current core, so they are usable only while the runtime
    // is started.
    OstrelConnection *link() const { return runtime->core()->connection(); }
    Ringer *ringer() const { return runtime->core()->ringer(); }
    // Empty when nothing is ringing.
    QString activeId() const { return ringer()->active() ? ringer()->active()->event.id : QString(); }

    // Stamps the event with the virtual now when no time is given, so it is not treated as late.
    // Returns the hub's reply, whose seq some tests read.
    Json ring(Json fields)
    {
        if (!fields.contains("at"))
            fields["at"] = clock.nowMs();
        return hub.ring(fields);
    }
    // Returns the first message with this type and id, or null.
    const Json *message(const char *t, const QString &id) const
    {
        for (const Json &m : messages)
            if (m["t"] == t && m.value("id", std::string()) == id.toStdString())
                return &m;
        return nullptr;
    }
    bool waitMessage(const char *t, const QString &id, int ms = 5000)
    {
        return QTest::qWaitFor([&] { return message(t, id) != nullptr; }, ms);
    }
    // Asks the hub anew on each call for the receipt texts it holds for this device.
    QStringList receipts() { return hub.receiptTexts(deviceId); }
    bool waitReceipts(int n)
    {
        return QTest::qWaitFor([&] { return receipts().size() >= n; }, 5000);
    }
    std::optional<AlertRecord> history(const QString &id) const
    {
        for (const AlertRecord &r : store.recentAlerts())
            if (r.id == id)
                return r;
        return std::nullopt;
    }
};

} // namespace

class TestAlarmEndToEnd : public QObject {
    Q_OBJECT
    DevHubFixture hub;

private Q_SLOTS:
    // The hub is started once for the whole class; if it fails, its output becomes the message.
    void initTestCase() { QVERIFY2(hub.start(), qPrintable(hub.output())); }
    void init()
    {
        hub.clearFaults();
        hub.setChimes(Json::array());
    }

    // Which definition a ring uses, and whether it syncs first.
    void chimeResolution_data()
    {
        QTest::addColumn<int>("cached");    // version the device has at start; 0: none
        QTest::addColumn<int>("hubLater");  // version the hub holds at ring time; 0: none
        QTest::addColumn<int>("eventVersion");
        QTest::addColumn<bool>("syncFails");
        QTest::addColumn<bool>("syncs");
        QTest::addColumn<double>("volume"); // volume v: 0.1 * v; default chime 0.8

        // The volume tells which version rang. A cached version at or above the event's rings
        // without a sync, and an older or missing one syncs first. When that sync fails, the older
        // cached version is used, or else the default chime.
        QTest::newRow("cached at the event's version") << 2 << 3 << 2 << false << false << 0.2;
        QTest::newRow("cached newer than the event") << 3 << 3 << 2 << false << false << 0.3;
        QTest::newRow("older cached, hub has the new one") << 2 << 3 << 3 << false << true << 0.3;
        QTest::newRow("older cached, sync fails") << 2 << 3 << 3 << true << true << 0.2;
        QTest::newRow("missing, hub has it") << 0 << 3 << 3 << false << true << 0.3;
        QTest::newRow("missing, hub does not know it") << 0 << 0 << 1 << false << true << 0.8;
        QTest::newRow("missing, sync fails") << 0 << 3 << 3 << true << true << 0.8;
    }
    void chimeResolution()
    {
        QFETCH(int, cached);
        QFETCH(int, hubLater);
        QFETCH(int, eventVersion);
        QFETCH(bool, syncFails);
        QFETCH(bool, syncs);
        QFETCH(double, volume);
        const auto bell = [](int v) { return chime("bell", v, Json{{"audio", {{"volume", 0.1 * v}}}}); };

        // The start-up sync gives the device the cached version. The hub switches to hubLater, and
        // the fault is added, only after going live, so just the ring-time sync sees them.
        hub.setChimes(cached ? Json::array({bell(cached)}) : Json::array());
        Device dev(hub);
        QVERIFY(dev.goLive());
        hub.setChimes(hubLater ? Json::array({bell(hubLater)}) : Json::array());
        if (syncFails)
            hub.fault({{"kind", "http"}, {"path", "/v1/device/sync"}, {"status", 500}});

        // The data tag keeps each row's event id distinct on the shared hub.
        const QString id = QStringLiteral("res-%1").arg(QTest::currentDataTag());
        dev.ring({{"id", id.toStdString()}, {"chime", "bell"}, {"chime_version", eventVersion}});
        QVERIFY(dev.waitMessage("ring", id));

        QCOMPARE(dev.activeId(), id);
        QCOMPARE(dev.ringer()->active()->spec.audio.volume, volume);
        QCOMPARE(hasSync(hub.requests()), syncs);
        const bool logged = std::any_of(dev.logLines.begin(), dev.logLines.end(), [](const QString &l) {
            return l.startsWith("sync before ring failed: ");
        });
        QCOMPARE(logged, syncFails);
        // With a listener attached, the device reports rang and logs appWasOpen=true.
        QVERIFY(dev.waitReceipts(1));
        QCOMPARE(dev.receipts().first(), QStringLiteral(R"({"t":"ack","id":"%1","outcome":"rang"})").arg(id));
        QVERIFY(dev.logLines.contains("ring " + id + ": appWasOpen=true"));
    }

    void muted_data()
    {
        QTest::addColumn<QString>("priority");
        QTest::addColumn<QString>("receipt");
        QTest::addColumn<bool>("rings");
        QTest::newRow("normal is suppressed") << "normal" << R"("outcome":"suppressed","reason":"muted"})" << false;
        QTest::newRow("critical rings through") << "critical" << R"("outcome":"rang"})" << true;
    }
    void muted()
    {
        QFETCH(QString, priority);
        QFETCH(QString, receipt);
        QFETCH(bool, rings);
        hub.setChimes(Json::array({chime("c", 1, Json{{"priority", priority.toStdString()}})}));
        Device dev(hub);
        DeviceSettings settings = dev.store.settings();
        // Muted for an hour of virtual time, saved before the link starts.
        settings.mutedUntilMs = dev.clock.nowMs() + 3600000;
        runTask(dev.store.saveSettings(settings));
        QVERIFY(dev.goLive());

        dev.ring({{"id", "m1"}, {"chime", "c"}, {"chime_version", 1}});
        QVERIFY(dev.waitMessage("ring", "m1"));
        QVERIFY(dev.waitReceipts(1));
        // A normal event is suppressed with reason muted and never becomes active, while a
        // critical one rings through. The ring message still reaches the listener with
        // app_was_open in both cases.
        QCOMPARE(dev.receipts().first(), R"({"t":"ack","id":"m1",)" + receipt);
        QCOMPARE(dev.activeId(), rings ? QStringLiteral("m1") : QString());
        QCOMPARE(dev.message("ring", "m1")->value("app_was_open", false), true);
    }

    // Late events leave the ringing alarm alone and end in one notice: the event's own for one,
    // the summary for several, 3 s after the last of the burst.
    void expiredBurst_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("summary");
        QTest::newRow("one") << 1 << false;
        QTest::newRow("three") << 3 << true;
    }
    void expiredBurst()
    {
        QFETCH(int, count);
        QFETCH(bool, summary);
        Device dev(hub);
        QVERIFY(dev.goLive());
        // The "now" event rings first, so the late events must leave it active.
        dev.ring({{"id", "now"}});
        QVERIFY(dev.waitMessage("ring", "now"));

        for (int i = 0; i < count; ++i) {
            const QString id = QStringLiteral("late%1").arg(i);
            // Stamped 400 s in the past with a 300 s ttl, so each event has already expired on
            // arrival and is answered as silent and expired.
            dev.ring({{"id", id.toStdString()}, {"at", dev.clock.nowMs() - 400000}, {"ttl", 300}});
            QVERIFY(dev.waitMessage("ring", id));
        }
        QVERIFY(dev.waitReceipts(1 + count));
        QCOMPARE(dev.receipts().last(),
                 QStringLiteral(R"({"t":"ack","id":"late%1","outcome":"silent","reason":"expired"})").arg(count - 1));
        QCOMPARE(dev.activeId(), QStringLiteral("now"));

        const qsizetype before = dev.notifications.shows.size();
        // The notice is due 3000 ms after the last late event: none at 2999, exactly one at 3000,
        // and still only one 50 ms later.
        dev.clock.advance(2999);
        QTest::qWait(20);
        QCOMPARE(dev.notifications.shows.size(), before);
        dev.clock.advance(1);
        QTRY_COMPARE(dev.notifications.shows.size(), before + 1);
        QTest::qWait(50);
        QCOMPARE(dev.notifications.shows.size(), before + 1);
        const int id = dev.notifications.shows.last().id;
        // A single late event keeps its own notification id; three are folded into the summary's
        // id.
        QCOMPARE(id, summary ? Ringer::missedSummaryNotificationId : Ringer::notificationIdFor("late0"));
    }

    void stop_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("acknowledges");
        QTest::newRow("by user") << R"({"t":"stop","byUser":true})" << true;
        QTest::newRow("not by user") << R"({"t":"stop","byUser":false})" << false;
        // Only byUser true acknowledges; false or a missing flag ends the ring without a receipt.
        QTest::newRow("byUser absent") << R"({"t":"stop"})" << false;
    }
    void stop()
    {
        QFETCH(QString, message);
        QFETCH(bool, acknowledges);
        hub.setChimes(Json::array({chime("ack", 1, Json{{"notify", {{"requireAck", true}}}})}));
        Device dev(hub);
        QVERIFY(dev.goLive());
        dev.ring({{"id", "s1"}, {"chime", "ack"}, {"chime_version", 1}});
        QVERIFY(dev.waitMessage("ring", "s1"));
        QVERIFY(dev.waitReceipts(1));
        // Moving time on lets the receipt's at be matched to the stop time rather than the ring
        // time.
        dev.clock.advance(1500);

        dev.runtime->toAlarm(Json::parse(message.toStdString()));
        QTRY_COMPARE(dev.activeId(), QString());
        if (acknowledges) {
            QVERIFY(dev.waitReceipts(2));
            // The receipt carries the virtual time of the stop, and the history records the same
            // instant.
            QCOMPARE(dev.receipts().last(),
                     QStringLiteral(R"({"t":"ack","id":"s1","outcome":"acknowledged","at":%1})").arg(dev.clock.nowMs()));
            QTRY_VERIFY(dev.history("s1")->acknowledgedAt.has_value());
            QCOMPARE(dev.history("s1")->acknowledgedAt->toMSecsSinceEpoch(), dev.clock.nowMs());
        } else {
            // Waits, then checks that no second receipt arrived and the history holds no
            // acknowledgement.
            QTest::qWait(200);
            QCOMPARE(dev.receipts().size(), 1);
            QVERIFY(!dev.history("s1")->acknowledgedAt);
        }
    }

    void answeredOnAnotherDevice()
    {
        hub.setChimes(Json::array({chime("ack", 1, Json{{"notify", {{"requireAck", true}}}})}));
        Device dev(hub);
        QVERIFY(dev.goLive());
        dev.ring({{"id", "a1"}, {"chime", "ack"}, {"chime_version", 1}});
        QVERIFY(dev.waitMessage("ring", "a1"));

        // A second device connects with its own token and the hub's current cursor, then
        // acknowledges a1 over a raw socket.
        const Json other = hub.addDevice(QStringLiteral("Phone"));
        QWebSocket socket;
        socket.open(QUrl(hub.linkUrl(QString::fromStdString(other["device_token"].get<std::string>()),
                                     hub.events().value("cursor", qint64(0)))));
        QTRY_COMPARE(socket.state(), QAbstractSocket::ConnectedState);
        socket.sendTextMessage(R"({"t":"ack","id":"a1","outcome":"acknowledged","at":1})");

        // The hub relays this as answered, which ends the ring here and marks a1 acknowledged in
        // this device's history.
        QVERIFY(dev.waitMessage("answered", "a1"));
        QCOMPARE(QString::fromStdString(dev.message("answered", "a1")->dump()), R"({"t":"answered","id":"a1"})");
        QCOMPARE(dev.activeId(), QString());
        QVERIFY(dev.history("a1")->acknowledgedAt.has_value());
        socket.close();
    }

    void secondRingStopsTheFirst()
    {
        Device dev(hub);
        QVERIFY(dev.goLive());
        dev.ring({{"id", "first"}});
        QVERIFY(dev.waitMessage("ring", "first"));
        dev.ring({{"id", "second"}});
        QVERIFY(dev.waitMessage("ring", "second"));
        QCOMPARE(dev.activeId(), QStringLiteral("second"));
        // The default chime's notification goes with a non-user stop.
        QVERIFY(dev.notifications.cancels.contains(Ringer::notificationIdFor("first")));
        QVERIFY(dev.notifications.isShown(Ringer::notificationIdFor("second")));
    }

    void ringTimer_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<int>("durationMs");
        QTest::addColumn<bool>("requireAck");
        QTest::addColumn<int>("endsAfterMs"); // -1: rings until stopped
        // The ring ends exactly at endsAfterMs of virtual time, and one that needs acknowledgement
        // is still going at 30 s.
        QTest::newRow("4000 ms visual") << "flash" << 4000 << false << 4400;
        QTest::newRow("no visual") << "none" << 4000 << false << 6400;
        QTest::newRow("zero duration") << "flash" << 0 << false << 6400;
        QTest::newRow("needs acknowledgement") << "flash" << 4000 << true << -1;
    }
    void ringTimer()
    {
        QFETCH(QString, mode);
        QFETCH(int, durationMs);
        QFETCH(bool, requireAck);
        QFETCH(int, endsAfterMs);
        hub.setChimes(Json::array({chime("t", 1, Json{{"visual", {{"mode", mode.toStdString()}, {"durationMs", durationMs}}},
                                                    {"notify", {{"requireAck", requireAck}}}})}));
        Device dev(hub);
        QVERIFY(dev.goLive());
        dev.ring({{"id", "r1"}, {"chime", "t"}, {"chime_version", 1}});
        QVERIFY(dev.waitMessage("ring", "r1"));

        const int checkAt = endsAfterMs < 0 ? 30000 : endsAfterMs;
        // The ring is still going one millisecond before the end and gone at the end.
        dev.clock.advance(checkAt - 1);
        QTest::qWait(20);
        QCOMPARE(dev.activeId(), QStringLiteral("r1"));
        dev.clock.advance(1);
        QTest::qWait(20);
        QCOMPARE(dev.activeId(), endsAfterMs < 0 ? QStringLiteral("r1") : QString());
    }

    // The "ring" message in full (variables in the frame's order), its replay on "active" (not once the event has expired), and a
    // receipt for an acknowledgement made in the history.
    void ringMessageActiveAndAck()
    {
        hub.setChimes(Json::array({chime("ack", 1, Json{{"notify", {{"requireAck", true}}}})}));
        Device dev(hub);
        QVERIFY(dev.goLive());
        const qint64 at = dev.clock.nowMs();
        // Every field the hub can carry, including a null body; ordered_json keeps insertion
        // order, so the dump below must match byte for byte.
        const Json sent = dev.ring({{"id", "x1"}, {"chime", "ack"}, {"chime_version", 1}, {"title", "Door"}, {"body", nullptr},
                                    {"vars", {{"zone", "north"}, {"room", "hall"}}}, {"at", at}, {"ttl", 60}, {"source", "sender"},
                                    {"source_name", "Ana"}});
        QVERIFY(dev.waitMessage("ring", "x1"));
        // seq comes from the hub's reply, and replay is false for a live ring.
        const QString expected = QStringLiteral(R"({"t":"ring","id":"x1","chime":"ack","chime_version":1,"title":"Door",)"
                                                R"("body":null,"vars":{"zone":"north","room":"hall"},"at":%1,"ttl":60,"source":"sender",)"
                                                R"("source_name":"Ana","seq":%2,"replay":false,"app_was_open":true})")
                                     .arg(at)
                                     .arg(sent.value("seq", qint64(-1)));
        QCOMPARE(QString::fromStdString(dev.message("ring", "x1")->dump()), expected);

        dev.messages.clear();
        // An app asking what is active gets the same ring message again.
        dev.runtime->toAlarm({{"t", "active"}});
        QVERIFY(dev.waitMessage("ring", "x1"));
        QCOMPARE(QString::fromStdString(dev.message("ring", "x1")->dump()), expected);
        QVERIFY(dev.logLines.contains("active replay x1: appWasOpen=true"));

        // 61 s later the 60 s ttl has passed: the ring stays active because it needs
        // acknowledgement, but "active" no longer replays it.
        dev.clock.advance(61000);
        dev.messages.clear();
        dev.runtime->toAlarm({{"t", "active"}});
        QTest::qWait(50);
        QCOMPARE(dev.activeId(), QStringLiteral("x1"));
        QVERIFY(!dev.message("ring", "x1"));

        // Acknowledgements from the app. A numeric at is passed on in the receipt and a
        // non-numeric one is left out; x2 never rang here yet still gets a receipt.
        dev.runtime->toAlarm({{"t", "ack"}, {"id", "x1"}, {"at", 1234}});
        dev.runtime->toAlarm({{"t", "ack"}, {"id", "x2"}, {"at", "soon"}});
        QVERIFY(dev.waitReceipts(3));
        // mid(1) skips the rang receipt from the ring itself.
        QCOMPARE(dev.receipts().mid(1), (QStringList{R"({"t":"ack","id":"x1","outcome":"acknowledged","at":1234})",
                                                     R"({"t":"ack","id":"x2","outcome":"acknowledged"})"}));
    }

    // Rung live again by the hub for an event this device already handled: its receipt goes
    // again, and nothing rings or is notified a second time.
    void liveRingOfAKnownEventGetsItsReceiptOnly()
    {
        Device dev(hub);
        QVERIFY(dev.goLive());
        dev.ring({{"id", "k1"}});
        QVERIFY(dev.waitMessage("ring", "k1"));
        QVERIFY(dev.waitReceipts(1));
        // Counted before the repeat, so any second show or play would show up.
        const int shows = dev.notifications.shows.size();
        const int plays = dev.player->plays.size();
        // 8 s of virtual time lets the default chime's ring end.
        dev.clock.advance(8000);
        QTRY_COMPARE(dev.activeId(), QString());
        dev.messages.clear();

        // The same id is rung again live by the hub.
        dev.ring({{"id", "k1"}});
        QVERIFY(dev.waitReceipts(2));
        QCOMPARE(dev.receipts(), (QStringList{R"({"t":"ack","id":"k1","outcome":"rang"})", R"({"t":"ack","id":"k1","outcome":"rang"})"}));
        QTest::qWait(100);
        QCOMPARE(dev.notifications.shows.size(), shows);
        QCOMPARE(dev.player->plays.size(), plays);
        QVERIFY(!dev.message("ring", "k1"));
        QVERIFY(dev.logLines.contains("already handled k1; receipt sent again (rung live again by the hub)"));
    }

    // Acknowledged while the link is down: the receipt reaches the hub on the next link, and a
    // replay of the event afterwards answers "acknowledged" again, never "rang".
    void acknowledgedOfflineReachesTheHub()
    {
        hub.setChimes(Json::array({chime("ack", 1, Json{{"notify", {{"requireAck", true}}}})}));
        Device dev(hub);
        QVERIFY(dev.goLive());
        // With pings unanswered, the hub never confirms the rang receipt, so it replays o1 on the
        // next link.
        hub.fault({{"kind", "pings"}, {"answer", false}});
        dev.ring({{"id", "o1"}, {"chime", "ack"}, {"chime_version", 1}});
        QVERIFY(dev.waitMessage("ring", "o1"));
        QVERIFY(dev.waitReceipts(1));
        // The link goes; the person acknowledges meanwhile.
        hub.fault({{"kind", "refuse"}, {"status", 503}, {"count", 1}});
        hub.closeLinks();
        QTRY_COMPARE(dev.link()->state(), LinkState::retrying);
        dev.runtime->toAlarm({{"t", "stop"}, {"byUser", true}});
        QTRY_COMPARE(dev.activeId(), QString());
        QTest::qWait(100);
        // No receipt leaves while the link is down.
        QCOMPARE(dev.receipts().size(), 1);
        hub.fault({{"kind", "pings"}, {"answer", true}});
        // Back: the hub replays o1 (its "rang" was never confirmed), and hears "acknowledged".
        for (int i = 0; i < 3 && dev.link()->state() != LinkState::live; ++i) {
            // Advances the virtual clock in 5 s steps, at most three times, to let the retries
            // fire.
            dev.clock.advance(5000);
            QTest::qWait(300);
        }
        QTRY_COMPARE(dev.link()->state(), LinkState::live);
        // The outbox empties once the hub has taken the queued receipt.
        QTRY_VERIFY(dev.store.receiptOutbox().empty());
        QTest::qWait(200);
        const QStringList receipts = dev.receipts();
        const QString acknowledged = QStringLiteral(R"({"t":"ack","id":"o1","outcome":"acknowledged","at":)");
        // Every receipt after the first rang is acknowledged, including any sent for the replay.
        QVERIFY2(receipts.size() >= 2 && receipts[1].startsWith(acknowledged), qPrintable(receipts.join('\n')));
        for (const QString &r : receipts.mid(1))
            QVERIFY2(r.startsWith(acknowledged), qPrintable(receipts.join('\n')));
        // The replay did not play the chime a second time.
        QCOMPARE(dev.player->plays.size(), 1);
    }

    // A hub that never answers pings: each reconnect replays every event since the stored cursor,
    // yet each rings and is notified once; the cursor still reaches the newest through the
    // fallback, and nothing waits for it in memory.
    void hubThatConfirmsNothingRingsEachEventOnce()
    {
        Device dev(hub);
        QVERIFY(dev.goLive());
        hub.fault({{"kind", "pings"}, {"answer", false}});
        // Four events in one burst; the last one's seq is the newest cursor the device should end
        // up storing.
        const Json burst = hub.ringMany(4, {{"title", "unconfirmed"}, {"at", dev.clock.nowMs()}});
        const qint64 newest = burst.back()["seq"].get<qint64>();
        QVERIFY(dev.waitReceipts(4));
        const int shows = dev.notifications.shows.size();
        // Three heartbeats unanswered: dropped, met again, replayed.
        for (int reconnect = 0; reconnect < 3; ++reconnect) {
            // Each round has three unanswered 60 s heartbeats, which drop the link; 5 s later it
            // reconnects and the events are replayed.
            for (int beat = 0; beat < 3; ++beat) {
                dev.clock.advance(60000);
                QTest::qWait(50);
            }
            dev.clock.advance(5000);
            QTRY_COMPARE(dev.link()->state(), LinkState::live);
            QTest::qWait(200);
        }
        QCOMPARE(dev.notifications.shows.size(), shows);
        // With no confirmations, the cursor follows received events: it reaches the newest seq
        // with nothing left pending.
        QVERIFY(dev.link()->cursorFollowsEvents());
        QCOMPARE(dev.store.cursor(), newest);
        QCOMPARE(dev.link()->pendingCount(), size_t(0));
        QVERIFY(dev.logLines.contains("the hub confirms no receipts; the cursor follows the events as they come"));
        // Each event's receipt states at the hub are all the same one.
        QHash<QString, QSet<QString>> states;
        // Grouped by event id, each event must show one distinct outcome however often it was
        // replayed.
        for (const QString &r : dev.receipts()) {
            const Json j = Json::parse(r.toStdString());
            states[QString::fromStdString(j["id"].get<std::string>())].insert(QString::fromStdString(j["outcome"].get<std::string>()));
        }
        QCOMPARE(states.size(), 4);
        for (const auto &outcomes : states)
            QCOMPARE(outcomes.size(), 1);
    }

    void settingsReconnectTheLink()
    {
        Device dev(hub);
        QVERIFY(dev.goLive());
        dev.messages.clear();
        // A settings message restarts the link; consecutive repeats are collapsed, and the states
        // must run offline, connecting, live.
        dev.runtime->toAlarm({{"t", "settings"}});
        QVERIFY(QTest::qWaitFor([&] { return !dev.messages.empty() && dev.messages.back()["state"] == "live"; }, 5000));
        QStringList states;
        for (const Json &m : dev.messages) {
            QCOMPARE(m["t"], "status");
            const QString s = QString::fromStdString(m["state"].get<std::string>());
            if (states.isEmpty() || states.last() != s)
                states << s;
        }
        QCOMPARE(states, (QStringList{"offline", "connecting", "live"}));
        // Exactly one link is open at the hub, so the old one was closed.
        QVERIFY(QTest::qWaitFor([&] { return hub.openLinks() == 1; }, 3000));
    }

    // Listening switched off at any wait of the alarm side: nothing touches what was deleted,
    // and nothing the stopped side was waiting for has an effect afterwards (no chimes written,
    // no receipt, no message, no queued dismissal lost).
    void stopAtEveryWait_data()
    {
        QTest::addColumn<QString>("wait");
        for (const char *w : {"notification init", "handshake", "start-up chime sync", "sync before a ring",
                              "resync", "hello's cursor write", "dismissal flush"})
            QTest::newRow(w) << QString::fromLatin1(w);
    }
    void stopAtEveryWait()
    {
        QFETCH(QString, wait);
        // Version 2 exists only at the hub, and only once syncDelay runs; the device holds version
        // 1, so a sync completing after the stop would show as a version change.
        const Json bell = chime("bell", 2, Json::object());
        hub.setChimes(Json::array({chime("bell", 1, Json::object())}));
        Device dev(hub);
        const auto syncDelay = [&] {
            hub.setChimes(Json::array({bell}));
            // Delays the sync by 400 ms so the stop lands while it is in flight.
            hub.fault({{"kind", "http"}, {"path", "/v1/device/sync"}, {"delay_ms", 400}});
        };
        const auto syncsAtHub = [&] {
            int n = 0;
            for (const Json &r : hub.requests())
                n += r.value("path", std::string()) == "/v1/device/sync";
            return n;
        };

        // Each branch parks the alarm side at one wait (a closed gate on notification init, a
        // hanging handshake, a delayed sync or a closed store-write gate) and waits until that
        // point is reached.
        if (wait == "notification init") {
            dev.notifications.initGate.closed = true;
            dev.runtime->start();
            QVERIFY(QTest::qWaitFor([&] { return dev.notifications.initGate.waiting == 1; }, 5000));
        } else if (wait == "handshake") {
            hub.fault({{"kind", "hang"}});
            dev.runtime->start();
            QVERIFY(QTest::qWaitFor([&] { return hub.links().value("hung", 0) >= 1; }, 5000));
        } else if (wait == "start-up chime sync") {
            syncDelay();
            hub.admin("DELETE", QStringLiteral("/admin/requests"));
            dev.runtime->start();
            QVERIFY(QTest::qWaitFor([&] { return syncsAtHub() == 1; }, 5000));
        } else if (wait == "hello's cursor write" || wait == "dismissal flush") {
            // Gives the flush something to send: a dismissal of d1 held in the store.
            if (wait == "dismissal flush")
                runTask(dev.store.markAlertDismissed(QStringLiteral("d1"), dev.clock.now(), true));
            else
                hub.ring({{"id", "while-off"}}); // hello then carries a cursor above the stored one
            dev.storeFx.file->writeGate.closed = true;
            dev.runtime->start();
            QVERIFY(QTest::qWaitFor([&] { return dev.storeFx.file->writeGate.waiting >= 1; }, 5000));
            QVERIFY(QTest::qWaitFor([&] { return hub.openLinks() == 1; }, 5000));
            QTest::qWait(50);
        } else {
            QVERIFY(dev.goLive());
            syncDelay();
            if (wait == "resync")
                dev.runtime->toAlarm({{"t", "resync"}});
            else
                dev.ring({{"id", "pending"}, {"chime", "bell"}, {"chime_version", 2}});
            QVERIFY(QTest::qWaitFor([&] { return syncsAtHub() == 1; }, 5000));
        }

        // Stopped mid-wait, the core is gone; what the hub, listener and store hold now is the
        // baseline.
        runTask(dev.runtime->stop());
        QVERIFY(!dev.runtime->core());
        const QStringList receipts = dev.receipts();
        const size_t messages = dev.messages.size();
        const auto chimes = dev.store.chimes();

        // Let everything that waited finish.
        hub.clearFaults();
        dev.notifications.initGate.open();
        dev.storeFx.file->writeGate.open();
        // Releases every gate and fault, then runs two minutes of virtual time in 30 s steps so
        // any stray timer fires.
        QTest::qWait(700);
        for (int i = 0; i < 4; ++i) {
            dev.clock.advance(30000);
            QTest::qWait(50);
        }

        // Nothing may change: no new receipts or messages, and the chime table keeps its size and
        // version.
        QCOMPARE(dev.receipts(), receipts);
        QCOMPARE(dev.messages.size(), messages);
        QCOMPARE(dev.store.chimes().size(), chimes.size());
        if (!chimes.empty())
            QCOMPARE(dev.store.chimes().at("bell").version, chimes.at("bell").version);
        // The stopped side leaves no link open.
        QVERIFY(QTest::qWaitFor([&] { return hub.openLinks() == 0; }, 3000));
        if (wait == "dismissal flush") {
            // Either the hub confirmed it, or it is still in the outbox for the next link.
            const bool queued = dev.store.receiptOutbox().size() == 1 && dev.store.receiptOutbox().front().receipt.id == "d1";
            QVERIFY(queued || std::any_of(receipts.begin(), receipts.end(), [](const QString &r) { return r.contains("\"d1\""); }));
        }
    }

    // Off and on again before the stop finished: the device ends up listening.
    void startDuringAnUnfinishedStop()
    {
        Device dev(hub);
        QVERIFY(dev.goLive());
        // Holds the ringer while it shows the notification for busy.
        dev.notifications.showGate.closed = true;
        dev.ring({{"id", "busy"}});
        QVERIFY(QTest::qWaitFor([&] { return dev.notifications.showGate.waiting == 1; }, 5000));
        // The stop waits for the Ringer, which waits for the notification server.
        dev.notifications.cancelGate.closed = true;
        QCoro::Task<> stopping = dev.runtime->stop();
        QCoro::Task<> starting = dev.runtime->start();
        QCOMPARE(dev.runtime->core() != nullptr, true); // the old core, still stopping
        dev.notifications.showGate.open();
        dev.notifications.cancelGate.open();
        // Both tasks finish once the gates open, leaving a new core that goes live on a single
        // link.
        runTask(std::move(stopping));
        runTask(std::move(starting));
        QVERIFY(dev.runtime->core());
        QVERIFY(QTest::qWaitFor([&] { return dev.link()->state() == LinkState::live; }, 5000));
        QVERIFY(QTest::qWaitFor([&] { return hub.openLinks() == 1; }, 3000));

        // Off, on, off: the last word counts.
        QCoro::Task<> a = dev.runtime->stop();
        QCoro::Task<> b = dev.runtime->start();
        QCoro::Task<> c = dev.runtime->stop();
        runTask(std::move(a));
        runTask(std::move(b));
        runTask(std::move(c));
        // All three were issued before any finished, and the last one was a stop: no core and no
        // open link remain.
        QVERIFY(!dev.runtime->core());
        QVERIFY(QTest::qWaitFor([&] { return hub.openLinks() == 0; }, 3000));
    }

    // "answered" whose history write fails still closes the card.
    void answeredWhenTheHistoryCannotBeWritten()
    {
        hub.setChimes(Json::array({chime("ack", 1, Json{{"notify", {{"requireAck", true}}}})}));
        Device dev(hub);
        QVERIFY(dev.goLive());
        dev.ring({{"id", "w1"}, {"chime", "ack"}, {"chime_version", 1}});
        QVERIFY(dev.waitMessage("ring", "w1"));
        // Store writes fail from here on, so marking w1 acknowledged cannot be saved.
        dev.storeFx.file->failWrites = true;
        // The hub pushes answered directly, as it does when another device acknowledges.
        hub.sendRaw(R"({"t":"answered","id":"w1"})");
        QVERIFY(dev.waitMessage("answered", "w1"));
        QCOMPARE(dev.activeId(), QString());
        // The failed write is logged, and the card is closed anyway.
        QVERIFY(std::any_of(dev.logLines.begin(), dev.logLines.end(),
                            [](const QString &l) { return l.startsWith("could not mark w1 acknowledged: "); }));
        // Writes are restored before the Device is destroyed.
        dev.storeFx.file->failWrites = false;
    }
};

QTEST_GUILESS_MAIN(TestAlarmEndToEnd)
#include "tst_alarm_end_to_end.moc"
