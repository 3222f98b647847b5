/*
 * Drives an InProcessRuntime against an unpaired store and fake audio and notification services to
 * check how it handles messages. Each test builds a Rig, starts the runtime with runTask, sends
 * messages with toAlarm and waits briefly in settle so queued replies arrive. Replies are
 * collected through listen. Time moves only when the VirtualClock is advanced, so the status and
 * repeat timers fire exactly when a test says. The Rig's destructor stops the runtime and drains
 * pending events, so no test sees another's messages.
 */
#include <QtTest>

#include "coro_test.h"
#include "platform/diagnostics.h"
#include "fake_audio_player.h"
#include "fake_notification_service.h"
#include "services/alarm_task_handler.h"
#include "services/connection.h"
#include "services/in_process_runtime.h"
#include "store_fixture.h"
#include "virtual_clock.h"

using Json = nlohmann::ordered_json;

namespace {

// A runtime over an unpaired store: the link never leaves the machine.
struct Rig {
    StoreFixture storeFx;
    VirtualClock clock;
    FakeNotificationService notifications;
    InProcessRuntime runtime;
    std::vector<Json> received;
    // Read when the runtime asks for a player, not when the Rig is built, so a test can set it
    // after construction as long as it does so before start.
    QString releaseModeError; // the player of the next core fails its set-up with this

    Rig()
        : runtime(AlarmServices{&clock, &notifications, [this] {
              // The factory is called for each new core, so every start gets a fresh player that
              // reads releaseModeError at that moment.
              auto player = std::make_unique<FakeAudioPlayer>();
              if (!releaseModeError.isEmpty())
                  player->failReleaseMode(releaseModeError);
              return player;
          }})
    {
        // This listener stays registered for the Rig's whole life and records every message in
        // arrival order.
        runtime.listen([this](const Json &m) { received.push_back(m); });
    }
    ~Rig()
    {
        runTask(runtime.stop());
        // Messages already queued by this core must not reach the next test's listeners.
        QCoreApplication::processEvents();
    }
    // Lets queued messages arrive.
    void settle() { QTest::qWait(20); }
    // Compact dumps of ordered_json keep key insertion order, so tests can compare whole messages
    // as exact strings and print them on failure.
    QStringList dumps() const
    {
        QStringList out;
        for (const Json &m : received)
            out << QString::fromStdString(m.dump());
        return out;
    }
};

} // namespace

class TestAlarmRuntime : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void messagesWithoutCoreAreDropped()
    {
        Rig rig;
        rig.runtime.toAlarm({{"t", "status"}});
        rig.settle();
        QVERIFY(rig.received.empty());

        runTask(rig.runtime.start());
        runTask(rig.runtime.stop());
        // Starting pushes a status; settling and clearing drops it, so only an answer to the next
        // message could show up.
        rig.settle();
        rig.received.clear();
        rig.runtime.toAlarm({{"t", "status"}});
        rig.settle();
        QVERIFY(rig.received.empty());
    }

    void oneCorePerStart()
    {
        Rig rig;
        runTask(rig.runtime.start());
        // QPointer goes null when the object is deleted, which lets the test see both the core and
        // its link being destroyed after stop.
        QPointer<AlarmTaskHandler> first = rig.runtime.core();
        QPointer<OstrelConnection> firstLink = first->connection();
        // A second start while a core is running keeps that same core.
        runTask(rig.runtime.start());
        QCOMPARE(rig.runtime.core(), first.data());

        runTask(rig.runtime.stop());
        QVERIFY(!rig.runtime.core());
        // QTRY_VERIFY polls while processing events, so deletions that happen later in the event
        // loop are still seen.
        QTRY_VERIFY(!first && !firstLink);

        runTask(rig.runtime.start());
        QVERIFY(rig.runtime.core());
        QVERIFY(rig.runtime.core()->connection());
    }

    void statusRightAfterStart()
    {
        Rig rig;
        runTask(rig.runtime.start());
        rig.settle();
        QVERIFY(!rig.received.empty());
        // Checked as the exact string: field order and the null retry_in are part of the expected
        // message.
        QCOMPARE(rig.dumps().first(),
                 R"({"t":"status","state":"offline","error":"Not paired yet.","cursor":0,"retry_in":null})");
    }

    // A Ringer whose player cannot be set up is logged; the core starts and reports anyway.
    void ringerInitFailureDoesNotStopStartUp()
    {
        Rig rig;
        QStringList lines;
        diag::setSink([&](const QString &l) { lines << l; });
        // Set after the Rig exists but before start, so the player made for this core fails its
        // set-up.
        rig.releaseModeError = QStringLiteral("no sound device");
        runTask(rig.runtime.start());
        rig.settle();
        diag::setSink({});
        QVERIFY2(lines.contains("ringer init failed in service isolate: no sound device"), qPrintable(lines.join('\n')));
        QVERIFY(rig.runtime.core()->ringer());
        QVERIFY(!rig.received.empty());
        rig.clock.advance(60000);
        rig.settle();
        // Messages keep coming after the failed set-up, which shows the core's timers were started
        // anyway.
        QVERIFY(rig.received.size() > 12); // the repeat timer runs
    }

    void statusEveryFiveSecondsAndRepeatRestartsOfflineLink()
    {
        Rig rig;
        runTask(rig.runtime.start());
        rig.settle();
        rig.received.clear();

        // Statuses are pushed every 5000 ms: nothing at 4999 ms, and one more at 5000.
        rig.clock.advance(4999);
        rig.settle();
        QCOMPARE(rig.received.size(), size_t(0));
        rig.clock.advance(1);
        rig.settle();
        QCOMPARE(rig.received.size(), size_t(1));

        // Up to 60 s: only the 5-second pushes of an unchanged offline link.
        rig.received.clear();
        // After 54999 ms more (59999 ms in all) the pushes at 10, 15, …, 55 s make ten messages.
        rig.clock.advance(54999);
        rig.settle();
        QCOMPARE(rig.received.size(), size_t(10));
        // At 60 s the repeat restarts the offline link: its stop clears the error before the
        // new attempt finds no token again, and each change is pushed.
        rig.received.clear();
        rig.clock.advance(1);
        rig.settle();
        QStringList errors;
        for (const Json &m : rig.received) {
            QCOMPARE(m["state"], "offline");
            errors << (m["error"].is_null() ? QStringLiteral("null") : QString::fromStdString(m["error"].get<std::string>()));
        }
        QVERIFY2(errors.contains("null"), qPrintable(errors.join(',')));
        QCOMPARE(errors.last(), "Not paired yet.");
    }

    // Listener changes made during a delivery apply from the next message on, and listeners added
    // between a send and its delivery still receive it.
    void listenerSnapshotPerDelivery()
    {
        Rig rig;
        runTask(rig.runtime.start());
        rig.settle();

        QStringList log;
        AlarmRuntime::ListenerId late = 0;
        AlarmRuntime::ListenerId added = 0;
        const AlarmRuntime::ListenerId a = rig.runtime.listen([&](const Json &) {
            log << "a";
            // Both changes take effect from the next message on.
            if (late) {
                rig.runtime.unlisten(late);
                late = 0;
            }
            if (!added)
                added = rig.runtime.listen([&](const Json &) { log << "added"; });
        });
        rig.runtime.toAlarm({{"t", "status"}});
        // Registered after the send, before the delivery: it still gets the message.
        late = rig.runtime.listen([&](const Json &) { log << "late"; });
        rig.settle();
        // late was added after toAlarm but before delivery, so it got the first message; a removed
        // it and added another during that same delivery.
        QCOMPARE(log, (QStringList{"a", "late"}));

        log.clear();
        rig.runtime.toAlarm({{"t", "status"}});
        rig.settle();
        // late is gone and added now receives messages, so the changes made inside a's callback
        // took effect for this message.
        QCOMPARE(log, (QStringList{"a", "added"}));

        rig.runtime.unlisten(a);
        rig.runtime.unlisten(added);
        log.clear();
        rig.runtime.toAlarm({{"t", "status"}});
        rig.settle();
        // The Rig's own listener still receives this message; only a and added are gone, so
        // nothing is logged.
        QVERIFY(log.isEmpty());
    }

    void badMessagesAreIgnored_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("not a map") << "[1,2]";
        QTest::newRow("null") << "null";
        QTest::newRow("no t") << R"({"id":"x"})";
        QTest::newRow("t not a string") << R"({"t":5})";
        QTest::newRow("unknown t") << R"({"t":"reboot"})";
        QTest::newRow("ack without id") << R"({"t":"ack"})";
        QTest::newRow("ack empty id") << R"({"t":"ack","id":""})";
        // The largest int64 value is given as a millisecond time and must be rejected as not being
        // a date.
        QTest::newRow("ack at not a date") << R"({"t":"ack","id":"e1","at":9223372036854775807})";
        QTest::newRow("stop byUser not boolean") << R"({"t":"stop","byUser":"yes"})";
        QTest::newRow("stop nothing ringing") << R"({"t":"stop","byUser":true})";
        QTest::newRow("active nothing ringing") << R"({"t":"active"})";
        // Resync is ignored while the device is unpaired.
        QTest::newRow("resync unpaired") << R"({"t":"resync"})";
    }
    void badMessagesAreIgnored()
    {
        QFETCH(QString, text);
        Rig rig;
        runTask(rig.runtime.start());
        rig.settle();
        // The status sent at start is dropped first, so any message left in received must be an
        // answer to the bad message.
        rig.received.clear();
        rig.runtime.toAlarm(Json::parse(text.toStdString()));
        rig.settle();
        // Nothing answers these (the unpaired link sends no receipts either).
        QVERIFY2(rig.received.empty(), qPrintable(rig.dumps().join('\n')));
    }
};

QTEST_GUILESS_MAIN(TestAlarmRuntime)
#include "tst_alarm_runtime.moc"
