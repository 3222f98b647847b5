/*
 * Tests what Ringer does with events that are past their time to live. Each one is recorded
 * silently and added to a missed burst. Three seconds after the latest late event, one notice goes
 * out: a single notice when there was one event, or a summary when there were several. A Rig
 * builds a Ringer over a fresh store, a virtual clock and fake notifications and audio, and keeps
 * every diagnostic line. late() backdates an event against a 60 s ttl and rings it, and
 * MissedBurst and the text helpers are also called directly.
 */
#include <QtTest>

#include "coro_test.h"
#include "fake_audio_player.h"
#include "fake_notification_service.h"
#include "platform/diagnostics.h"
#include "services/missed_burst.h"
#include "services/ringer.h"
#include "store_fixture.h"
#include "virtual_clock.h"

using namespace std::chrono_literals;

namespace {

// The fields are declared in this order so the store fixture exists before store opens, and
// ringer, declared last, is destroyed first.
struct Rig {
    StoreFixture storeFx;
    VirtualClock clock;
    FakeNotificationService notifications;
    Store store;
    QStringList lines;
    std::unique_ptr<Ringer> ringer;

    // The Ringer is initialised here and lines is cleared afterwards, so each test sees only the
    // lines from its own steps.
    explicit Rig(bool notificationsWork = true) : store(runTask(Store::open()))
    {
        diag::install();
        diag::setSink([this](const QString &l) { lines << l; });
        // With initError set, init cannot make notifications ready, which
        // notReadyStillEmptiesTheBurst relies on.
        if (!notificationsWork)
            notifications.initError = QStringLiteral("no server");
        AlarmServices services{&clock, &notifications, [] { return std::make_unique<FakeAudioPlayer>(); }};
        ringer = std::make_unique<Ringer>(store, services);
        runTask(ringer->init());
        lines.clear();
    }
    // The Ringer is destroyed before the sink is removed, so anything it logs while being torn
    // down still lands in lines.
    ~Rig()
    {
        ringer.reset();
        diag::setSink({});
    }

    // A late event: `ageMs` old against a 60 s time to live.
    RingOutcome late(const QString &id, qint64 ageMs, const QString &title = QStringLiteral("Door open"),
                     const QString &body = QStringLiteral("Front door"))
    {
        RingEvent e;
        e.id = id;
        e.chime = QStringLiteral("door");
        e.title = title;
        e.body = body;
        e.ttl = 60;
        // Backdated on the virtual clock, so any ageMs over 60 000 makes the event late.
        e.at = QDateTime::fromMSecsSinceEpoch(clock.nowMs() - ageMs);
        return runTask(ringer->ring(e, ChimeSpec::defaults()));
    }
};

} // namespace

class TestMissedAlerts : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void singleNotice_data();
    void singleNotice();
    void burstGivesOneSummary();
    void lateEventsLeaveTheRingingAlarm();
    void notReadyStillEmptiesTheBurst();
    void postingFailuresAreLogged();
    void newestOfTheBurst();
    void summaryTexts();
    void describeAge_data();
    void describeAge();
};

void TestMissedAlerts::singleNotice_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("body");
    QTest::addColumn<qint64>("ageMs");
    QTest::addColumn<QString>("noticeTitle");
    QTest::addColumn<QString>("noticeBody");

    QTest::newRow("5 min") << "Door open" << "Front door" << qint64(5 * 60'000) << "Door open"
                           << QString::fromUtf8("Front door · Arrived 5 min late, while this device was offline.");
    QTest::newRow("empty title") << "" << "Front door" << qint64(2 * 3600'000) << "Missed alert"
                                 << QString::fromUtf8("Front door · Arrived 2h late, while this device was offline.");
    QTest::newRow("empty body") << "Door open" << "" << qint64(3 * 86400'000) << "Door open"
                                << "Arrived 3d late, while this device was offline.";
}

void TestMissedAlerts::singleNotice()
{
    QFETCH(QString, title);
    QFETCH(QString, body);
    QFETCH(qint64, ageMs);
    QFETCH(QString, noticeTitle);
    QFETCH(QString, noticeBody);

    Rig rig;
    // A late event reports silent at once, and its notice waits on the clock.
    QCOMPARE(rig.late(QStringLiteral("e1"), ageMs, title, body), RingOutcome::silent);
    // 2999 ms is one short of the 3 s delay, so the next millisecond posts the notice.
    rig.clock.advance(2999);
    QVERIFY(rig.notifications.shows.isEmpty());
    rig.clock.advance(1);
    QCOMPARE(rig.notifications.shows.size(), 1);
    const auto shown = rig.notifications.shows.front();
    QCOMPARE(shown.id, Ringer::notificationIdFor(QStringLiteral("e1")));
    QCOMPARE(shown.request.title, noticeTitle);
    // The age is measured when the notice goes out, 3 s after the event came.
    QCOMPARE(shown.request.body, noticeBody);
    QCOMPARE(shown.request.payload, QStringLiteral("e1"));
    QVERIFY(shown.request.silent);
    QVERIFY(!shown.request.longDuration);
    QVERIFY(shown.request.scenario.isEmpty());
    // Posting the notice empties the burst.
    QCOMPARE(rig.ringer->missedBurst().count(), 0);
}

void TestMissedAlerts::burstGivesOneSummary()
{
    Rig rig;
    // Three late events 2 s apart; the second is the newest by its own time.
    rig.late(QStringLiteral("e1"), 3 * 3600'000, QStringLiteral("Old"));
    rig.clock.advance(2000);
    // e2 is the newest by its own time. When the summary goes out at 7 s it is 2 h 4 s old, shown
    // as "2h", and its padded title appears trimmed.
    rig.late(QStringLiteral("e2"), 2 * 3600'000 - 1000, QStringLiteral("  Window open "));
    rig.clock.advance(2000);
    rig.late(QStringLiteral("e3"), 5 * 3600'000, QStringLiteral("Older"));
    // The delay restarts with each late event, so the summary waits 3 s after e3, not after e1.
    rig.clock.advance(2999);
    QVERIFY(rig.notifications.shows.isEmpty());
    rig.clock.advance(1);

    QCOMPARE(rig.notifications.shows.size(), 1);
    const auto shown = rig.notifications.shows.front();
    // The summary uses the fixed id 1002, not an id derived from an event id.
    QCOMPARE(shown.id, 1002);
    QCOMPARE(shown.request.title, QStringLiteral("3 alerts arrived while this device was off"));
    QCOMPARE(shown.request.body,
             QString::fromUtf8("Newest: Window open · 2h late. · All of them are in the app."));
    QVERIFY(shown.request.payload.isEmpty());
    QVERIFY(shown.request.silent);

    // Every late event is in the history as silent; the notice adds nothing there.
    QCOMPARE(rig.store.recentAlerts().size(), size_t(3));
    for (const AlertRecord &r : rig.store.recentAlerts())
        QCOMPARE(r.outcome, QStringLiteral("silent"));
    // One ttl line for each late event and nothing else: posting the summary logs nothing.
    QCOMPARE(rig.lines.size(), 3);
    QCOMPARE(rig.lines[0], QStringLiteral("event e1 is past its 60s ttl; posting it silently"));

    // The burst was emptied: the next late event makes a single notice again.
    rig.late(QStringLiteral("e4"), 10 * 60'000);
    rig.clock.advance(3000);
    QCOMPARE(rig.notifications.shows.size(), 2);
    QCOMPARE(rig.notifications.shows.back().id, Ringer::notificationIdFor(QStringLiteral("e4")));
    // A further minute brings no second notice, so nothing was left queued.
    rig.clock.advance(60'000);
    QCOMPARE(rig.notifications.shows.size(), 2);
}

void TestMissedAlerts::lateEventsLeaveTheRingingAlarm()
{
    Rig rig;
    RingEvent live;
    live.id = QStringLiteral("live");
    live.at = rig.clock.now();
    ChimeSpec ack = ChimeSpec::defaults();
    ack.notify.requireAck = true;
    QCOMPARE(runTask(rig.ringer->ring(live, ack)), RingOutcome::rang);
    rig.late(QStringLiteral("e1"), 120'000);
    rig.late(QStringLiteral("e2"), 120'000);
    rig.clock.advance(3000);
    // The ringing alarm needs acknowledgement, so it stays active while the summary is shown
    // beside it.
    QCOMPARE(rig.ringer->active()->event.id, QStringLiteral("live"));
    QVERIFY(rig.notifications.isShown(Ringer::notificationIdFor(QStringLiteral("live"))));
    QVERIFY(rig.notifications.isShown(1002));
}

void TestMissedAlerts::notReadyStillEmptiesTheBurst()
{
    Rig rig(false);
    rig.late(QStringLiteral("e1"), 120'000);
    rig.late(QStringLiteral("e2"), 120'000);
    // Both events wait in the burst even though notifications never became ready.
    QCOMPARE(rig.ringer->missedBurst().count(), 2);
    rig.clock.advance(3000);
    // When the delay runs out, the burst is emptied and nothing is shown, so late events cannot
    // pile up.
    QCOMPARE(rig.ringer->missedBurst().count(), 0);
    QVERIFY(rig.notifications.shows.isEmpty());
}

void TestMissedAlerts::postingFailuresAreLogged()
{
    Rig rig;
    rig.notifications.showError = QStringLiteral("server gone");
    rig.late(QStringLiteral("e1"), 120'000);
    rig.clock.advance(3000);
    rig.late(QStringLiteral("e2"), 120'000);
    rig.late(QStringLiteral("e3"), 120'000);
    rig.clock.advance(3000);
    // lines[0] is e1's ttl line and the failed single notice comes next. The later burst's failed
    // summary is logged last, after the ttl lines for e2 and e3.
    QCOMPARE(rig.lines.mid(1, 1), QStringList{QStringLiteral("could not post the missed alert: server gone")});
    QCOMPARE(rig.lines.last(), QStringLiteral("could not post the missed summary: server gone"));
    // Not retried: the burst is gone.
    rig.notifications.showError.clear();
    rig.clock.advance(10'000);
    // The fake counts both failed attempts. No third attempt follows once the error is cleared.
    QCOMPARE(rig.notifications.shows.size(), 2);
}

void TestMissedAlerts::newestOfTheBurst()
{
    // A fixed instant: only the order of the event times matters here.
    const QDateTime t = QDateTime::fromMSecsSinceEpoch(1'767'225'600'000);
    MissedBurst burst;
    // Taking from an empty burst gives a count of 0.
    QCOMPARE(burst.take().count, 0);
    burst.add({QStringLiteral("a"), {}, {}, t});
    burst.add({QStringLiteral("b"), {}, {}, t}); // same time: the later one wins
    // An older event added last does not replace the newest.
    burst.add({QStringLiteral("c"), {}, {}, t.addSecs(-1)});
    const MissedBurst::Taken taken = burst.take();
    QCOMPARE(taken.count, 3);
    QCOMPARE(taken.newest->id, QStringLiteral("b"));
    // take() empties the burst, so a second take finds no events and no newest one.
    const MissedBurst::Taken again = burst.take();
    QCOMPARE(again.count, 0);
    QVERIFY(!again.newest);
}

void TestMissedAlerts::summaryTexts()
{
    Ringer::Summary s = Ringer::missedSummary(3, 2h, QStringLiteral("Door open"));
    QCOMPARE(s.title, QStringLiteral("3 alerts arrived while this device was off"));
    QCOMPARE(s.body, QString::fromUtf8("Newest: Door open · 2h late. · All of them are in the app."));
    // A blank title falls back to "Missed alert", and 59 min is still given in minutes.
    s = Ringer::missedSummary(12, 59min, QStringLiteral("   "));
    QCOMPARE(s.title, QStringLiteral("12 alerts arrived while this device was off"));
    QCOMPARE(s.body, QString::fromUtf8("Newest: Missed alert · 59 min late. · All of them are in the app."));
}

void TestMissedAlerts::describeAge_data()
{
    QTest::addColumn<qint64>("ageMs");
    QTest::addColumn<QString>("text");
    QTest::newRow("0") << qint64(0) << "0 min late";
    QTest::newRow("59 s") << qint64(59'999) << "0 min late";
    // A negative age, from an event stamped ahead of the clock, is shown as 0 min rather than as a
    // negative number.
    QTest::newRow("ahead of the clock") << qint64(-30'000) << "0 min late";
    QTest::newRow("5 min") << qint64(5 * 60'000) << "5 min late";
    QTest::newRow("59 min") << qint64(59 * 60'000) << "59 min late";
    // Units step up at whole hours and at whole days, and each value is truncated, so 23 h 59 min
    // shows as "23h".
    QTest::newRow("60 min") << qint64(60 * 60'000) << "1h late";
    QTest::newRow("23h59") << qint64((23 * 60 + 59) * 60'000) << "23h late";
    QTest::newRow("24 h") << qint64(24 * 3600'000) << "1d late";
    // There is no unit above days, so 400 days is still given in days.
    QTest::newRow("400 d") << qint64(400LL * 86400'000) << "400d late";
}

void TestMissedAlerts::describeAge()
{
    QFETCH(qint64, ageMs);
    QFETCH(QString, text);
    QCOMPARE(Ringer::_describeAge(std::chrono::milliseconds(ageMs)), text);
}

QTEST_GUILESS_MAIN(TestMissedAlerts)
#include "tst_missed_alerts.moc"
