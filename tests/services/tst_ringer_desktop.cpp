#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextStream>
#include <QtTest>

#include "coro_test.h"
#include "devhub_fixture.h"
#include "platform/clock.h"
#include "platform/dbus_notification_service.h"
#include "platform/diagnostics.h"
#include "platform/qt_audio_player.h"
#include "services/connection.h"
#include "services/ringer.h"
#include "store_fixture.h"
#include "test_notification_server.h"

// The Ringer on the real parts a desktop user meets: the sound server through QtAudioPlayer and
// a notification server on the session bus through DBusNotificationService, on real time.

namespace {

// An 880 Hz chime of 300 ms that needs no acknowledgement.
ChimeSpec toneChime()
{
    ChimeSpec spec = ChimeSpec::defaults();
    spec.audio.source = QStringLiteral("tones");
    spec.audio.tones = {{880, 300}};
    spec.audio.volume = 1.0;
    spec.priority = QStringLiteral("critical");
    spec.notify.autoExpireSec = 30;
    return spec;
}

RingEvent freshEvent(const QString &id)
{
    RingEvent e;
    e.id = id;
    e.chime = QStringLiteral("door");
    e.title = QStringLiteral("Door open");
    e.body = QStringLiteral("Front door");
    e.at = Clock::system().now();
    return e;
}

struct Desk {
    StoreFixture storeFx;
    DBusNotificationService notifications;
    QtAudioPlayer *player = nullptr;
    Store store;
    QStringList lines;
    std::unique_ptr<Ringer> ringer;

    Desk() : store(runTask(Store::open()))
    {
        diag::install();
        diag::setSink([this](const QString &l) { lines << l; });
        AlarmServices services;
        services.clock = &Clock::system();
        services.notifications = &notifications;
        services.makePlayer = [this] {
            auto p = std::make_unique<QtAudioPlayer>();
            player = p.get();
            return std::unique_ptr<AudioPlayer>(std::move(p));
        };
        ringer = std::make_unique<Ringer>(store, services);
    }
    ~Desk()
    {
        ringer.reset();
        diag::setSink({});
    }
};

// Child mode: rings once with whatever sound server the environment names and reports what
// came of it, one fact a line.
int childMain(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    {
        Desk desk;
        runTask(desk.ringer->init());
        const RingOutcome outcome = runTask(desk.ringer->ring(freshEvent(QStringLiteral("child-1")), toneChime()));
        // The sound starts without being waited for; give its failure time to show.
        QTest::qWait(500);
        out << "outcome " << ringOutcomeName(outcome) << Qt::endl;
        out << "active " << (desk.ringer->active() ? desk.ringer->active()->event.id : QStringLiteral("none"))
            << Qt::endl;
        for (const AlertRecord &r : desk.store.recentAlerts())
            out << "history " << r.id << " " << r.outcome << Qt::endl;
        for (const QString &l : desk.lines)
            out << "log " << l << Qt::endl;
        runTask(desk.ringer->stop());
    }
    return 0;
}

bool needBus()
{
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return true;
    if (!qEnvironmentVariableIsEmpty("VORNELL_REQUIRE_DESKTOP"))
        [] { QFAIL("no session bus; run under scripts/headless.sh"); }();
    else
        [] { QSKIP("no session bus; run under scripts/headless.sh"); }();
    return false;
}

} // namespace

class TestRingerDesktop : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void ringPostsPlaysAndHearsDismissal();
    void ringsOnWithoutSoundServer();
};

void TestRingerDesktop::ringPostsPlaysAndHearsDismissal()
{
    if (!needBus())
        return;
    TestNotificationServer server;
    QVERIFY2(server.start(), qPrintable(server.lastError()));

    Desk desk;
    runTask(desk.ringer->init());
    QVERIFY(desk.ringer->notificationsReady());
    QSignalSpy completed(desk.player, &AudioPlayer::completed);

    QCOMPARE(runTask(desk.ringer->ring(freshEvent(QStringLiteral("desk-1")), toneChime())), RingOutcome::rang);
    QCOMPARE(server.notifies.size(), 1);
    const TestNotificationServer::NotifyCall call = server.notifies.front();
    QCOMPARE(call.appName, QStringLiteral("Vornell"));
    QCOMPARE(call.summary, QStringLiteral("Door open"));
    QCOMPARE(call.body, QStringLiteral("Front door"));
    QCOMPARE(call.hints.value(QStringLiteral("urgency")).toInt(), 2);
    QCOMPARE(call.hints.value(QStringLiteral("category")).toString(), QStringLiteral("device.error"));
    QCOMPARE(call.expireTimeout, 30000);

    // The 880 Hz tone plays to its end through the sound server. Outside the headless wrapper
    // there may be none: then it must fail plainly and the alarm rings on.
    QTRY_VERIFY_WITH_TIMEOUT(completed.count() == 1 || !desk.lines.isEmpty(), 3000);
    if (qEnvironmentVariableIsSet("VORNELL_REQUIRE_SOUND") || desk.lines.isEmpty()) {
        QVERIFY2(desk.lines.isEmpty(), qPrintable(desk.lines.join(QLatin1Char('\n'))));
        QCOMPARE(completed.count(), 1);
    } else {
        QVERIFY(desk.lines.front().startsWith(QStringLiteral("audio failed: ")));
    }

    // The person dismisses it on the server: the history entry is marked and the receipt queued.
    QVERIFY(server.dismiss(call.returnedId));
    QTRY_VERIFY_WITH_TIMEOUT(desk.store.recentAlerts().front().dismissedAt.has_value(), 5000);
    QCOMPARE(desk.store.recentAlerts().front().id, QStringLiteral("desk-1"));
    QTRY_COMPARE_WITH_TIMEOUT(desk.store.receiptOutbox().size(), size_t(1), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(desk.store.receiptOutbox().front().receipt.outcome, QStringLiteral("dismissed"), 5000);
    QCOMPARE(desk.store.receiptOutbox().front().receipt.id, QStringLiteral("desk-1"));

    // After the next connect the queued receipt reaches the hub, and the queue is empty.
    DevHubFixture hub;
    QVERIFY2(hub.start(), qPrintable(hub.output()));
    const auto device = hub.addDevice(QStringLiteral("Desk"));
    runTask(desk.store.setBaseUrl(hub.baseUrl()));
    runTask(desk.store.savePairing(QString::fromStdString(device["device_id"].get<std::string>()), QStringLiteral("Desk"),
                                   QString::fromStdString(device["device_token"].get<std::string>())));
    {
        OstrelConnection link(desk.store, Clock::system());
        link.start();
        QVERIFY(hub.waitForReceipts(1, 10000));
        const QString receipt = hub.receiptTexts().front();
        QVERIFY2(receipt.startsWith(QStringLiteral(R"({"t":"ack","id":"desk-1","outcome":"dismissed","at":)")),
                 qPrintable(receipt));
        QTRY_VERIFY_WITH_TIMEOUT(desk.store.receiptOutbox().empty(), 5000);
        runTask(link.stop());
    }

    // A user stop closes the notification on the server.
    QCOMPARE(runTask(desk.ringer->ring(freshEvent(QStringLiteral("desk-2")), toneChime())), RingOutcome::rang);
    const uint second = server.notifies.back().returnedId;
    runTask(desk.ringer->stop(true));
    QTRY_VERIFY_WITH_TIMEOUT(server.closeCalls.contains(second), 5000);
    QVERIFY(!desk.ringer->active());
}

void TestRingerDesktop::ringsOnWithoutSoundServer()
{
    if (!needBus())
        return;
    TestNotificationServer server;
    QVERIFY2(server.start(), qPrintable(server.lastError()));

    QTemporaryDir dir;
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VORNELL_RINGER_CHILD"), QStringLiteral("1"));
    env.insert(QStringLiteral("PULSE_SERVER"), QStringLiteral("unix:") + dir.filePath(QStringLiteral("none")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.path()); // no autospawned server either
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {});
    // The child's Notify reaches this process's server, so the loop must keep running here.
    QTRY_VERIFY_WITH_TIMEOUT(child.state() == QProcess::NotRunning, 30000);
    const QStringList out = QString::fromUtf8(child.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);

    QVERIFY2(out.contains(QStringLiteral("outcome rang")), qPrintable(out.join(QLatin1Char('\n'))));
    QVERIFY(out.contains(QStringLiteral("active child-1")));
    QVERIFY(out.contains(QStringLiteral("history child-1 rang")));
    QVERIFY2(out.contains(QStringLiteral("log audio failed: no audio output device")), qPrintable(out.join(QLatin1Char('\n'))));
    QCOMPARE(server.notifies.size(), 1);
    QCOMPARE(server.notifies.front().summary, QStringLiteral("Door open"));
}

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsSet("VORNELL_RINGER_CHILD"))
        return childMain(argc, argv);
    QCoreApplication app(argc, argv);
    TestRingerDesktop test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_ringer_desktop.moc"
