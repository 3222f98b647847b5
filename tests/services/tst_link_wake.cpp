#include <QtTest>

#include "coro_test.h"
#include "devhub_fixture.h"
#include "fake_audio_player.h"
#include "fake_notification_service.h"
#include "platform/clock.h"
#include "platform/logind_sleep_monitor.h"
#include "platform/qt_network_monitor.h"
#include "private_system_bus.h"
#include "services/alarm_task_handler.h"
#include "services/connection.h"
#include "services/in_process_runtime.h"
#include "store_fixture.h"
#include "virtual_clock.h"

using Json = nlohmann::ordered_json;
using Reach = QNetworkInformation::Reachability;

Q_DECLARE_METATYPE(Reach)

namespace {

// Set by main() before the application exists, so that Qt's system bus is this one.
PrivateSystemBus *g_bus = nullptr;

// A paired device's runtime on the dev hub, with the process's sleep and network monitors.
struct Rig {
    StoreFixture storeFx;
    FakeNotificationService notifications;
    std::unique_ptr<InProcessRuntime> runtime;
    QStringList states; // link states in the order the status messages told them
    QElapsedTimer sinceMark;
    qint64 liveAfterMarkMs = -1;
    qint64 firstAfterMarkMs = -1;
    QString firstAfterMark;

    Rig(DevHubFixture &hub, Clock &clock, SleepMonitor *sleep, NetworkMonitor *network)
    {
        Store store = runTask(Store::open());
        const Json d = hub.addDevice(QStringLiteral("Desk"));
        runTask(store.setBaseUrl(hub.baseUrl()));
        runTask(store.savePairing(QString::fromStdString(d["device_id"].get<std::string>()), QStringLiteral("Desk"),
                                  QString::fromStdString(d["device_token"].get<std::string>())));
        DeviceSettings settings = store.settings();
        settings.checkInSeconds = 15; // the shortest: a dead link is noticed after 37.5 s
        runTask(store.saveSettings(settings));
        AlarmServices services{&clock, &notifications, [] { return std::make_unique<FakeAudioPlayer>(); }};
        services.sleep = sleep;
        services.network = network;
        runtime = std::make_unique<InProcessRuntime>(services);
        runtime->listen([this](const Json &m) {
            if (m.value("t", "") != "status")
                return;
            const QString state = QString::fromStdString(m.value("state", ""));
            if (states.isEmpty() || states.back() != state)
                states << state;
            if (!sinceMark.isValid())
                return;
            if (firstAfterMark.isEmpty()) {
                firstAfterMark = state;
                firstAfterMarkMs = sinceMark.elapsed();
            }
            if (state == QLatin1String("live") && liveAfterMarkMs < 0)
                liveAfterMarkMs = sinceMark.elapsed();
        });
        runTask(runtime->start());
    }
    ~Rig()
    {
        runTask(runtime->stop());
        QCoreApplication::processEvents();
    }
    OstrelConnection *link() const { return runtime->core() ? runtime->core()->connection() : nullptr; }
    bool waitFor(LinkState s, int ms = 5000)
    {
        return QTest::qWaitFor([&] { return link() && link()->state() == s; }, ms);
    }
    // From here on, note what the status says and when.
    void mark()
    {
        sinceMark.start();
        liveAfterMarkMs = firstAfterMarkMs = -1;
        firstAfterMark.clear();
    }
};

int openedTotal(DevHubFixture &hub)
{
    return hub.links().value("opened_total", -1);
}

} // namespace

class TestLinkWake : public QObject {
    Q_OBJECT
    DevHubFixture hub;
    std::unique_ptr<SystemServicesStandIn> standIn;
    std::unique_ptr<LogindSleepMonitor> sleep;
    std::unique_ptr<QtNetworkMonitor> network;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(g_bus && g_bus->isRunning(), g_bus ? g_bus->failure().c_str() : "no bus");
        QVERIFY2(hub.start(), qPrintable(hub.output()));
        standIn = std::make_unique<SystemServicesStandIn>(g_bus->address());
        QVERIFY(standIn->isUp());
        // Both read the system bus, which is the private one.
        sleep = std::make_unique<LogindSleepMonitor>();
        QVERIFY(sleep->isWatching());
        network = std::make_unique<QtNetworkMonitor>();
        QVERIFY2(network->isWatching(), "Qt's NetworkManager backend did not load on the stand-in");
        QTRY_COMPARE(QNetworkInformation::instance()->reachability(), Reach::Online);
    }
    void init() { hub.clearFaults(); }
    void cleanupTestCase()
    {
        network.reset();
        sleep.reset();
        standIn.reset();
    }

    void withoutABusNothingIsWatched()
    {
        const QDBusConnection none =
            QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/vornell-bus"), QStringLiteral("none"));
        LogindSleepMonitor monitor(none);
        QVERIFY(!monitor.isWatching());
        QDBusConnection::disconnectFromBus(QStringLiteral("none"));
    }

    void reachabilityRule_data()
    {
        QTest::addColumn<Reach>("before");
        QTest::addColumn<Reach>("now");
        QTest::addColumn<bool>("cameBack");
        QTest::newRow("disconnected to online") << Reach::Disconnected << Reach::Online << true;
        QTest::newRow("disconnected to site (a hub on the LAN)") << Reach::Disconnected << Reach::Site << true;
        QTest::newRow("local link only to online") << Reach::Local << Reach::Online << true;
        QTest::newRow("site to online (portal passed)") << Reach::Site << Reach::Online << true;
        QTest::newRow("first word from the backend") << Reach::Unknown << Reach::Online << false;
        QTest::newRow("going down") << Reach::Online << Reach::Disconnected << false;
        QTest::newRow("to the local link only") << Reach::Disconnected << Reach::Local << false;
        QTest::newRow("online to site") << Reach::Online << Reach::Site << false;
    }
    void reachabilityRule()
    {
        QFETCH(Reach, before);
        QFETCH(Reach, now);
        QFETCH(bool, cameBack);
        QCOMPARE(QtNetworkMonitor::cameBack(before, now), cameBack);
    }

    // The hub stops answering pings: the link is dead but nothing on this side knows yet.
    void resumeReplacesASilentlyDeadLink_data()
    {
        QTest::addColumn<QString>("signal");
        QTest::addColumn<bool>("replaced");
        QTest::newRow("resumed") << "resumed" << true;
        QTest::newRow("no signal: the dead link stays for 2.5 periods") << "none" << false;
        QTest::newRow("going to sleep") << "sleeping" << false;
        QTest::newRow("a look-alike from another client") << "foreign" << false;
    }
    void resumeReplacesASilentlyDeadLink()
    {
        QFETCH(QString, signal);
        QFETCH(bool, replaced);
        Rig rig(hub, Clock::system(), sleep.get(), network.get());
        QVERIFY(rig.waitFor(LinkState::live));
        QVERIFY(hub.waitForOpenLinks(1));
        hub.fault({{"kind", "pings"}, {"answer", false}});
        const int opened = openedTotal(hub);

        rig.mark();
        if (signal == QLatin1String("resumed"))
            standIn->prepareForSleep(false);
        else if (signal == QLatin1String("sleeping"))
            standIn->prepareForSleep(true);
        else if (signal == QLatin1String("foreign"))
            sendForeignPrepareForSleep(g_bus->address(), false);

        if (replaced) {
            QTRY_VERIFY_WITH_TIMEOUT(rig.liveAfterMarkMs >= 0, 2000);
            QCOMPARE(rig.firstAfterMark, QStringLiteral("connecting"));
            QCOMPARE(openedTotal(hub), opened + 1);
            QVERIFY(hub.waitForOpenLinks(1)); // the old one is gone
            qInfo("resume to live: %lld ms (status said connecting after %lld ms)", rig.liveAfterMarkMs,
                  rig.firstAfterMarkMs);
        } else {
            QTest::qWait(2000);
            QCOMPARE(rig.link()->state(), LinkState::live);
            QCOMPARE(openedTotal(hub), opened);
            QVERIFY2(rig.firstAfterMark.isEmpty() || rig.firstAfterMark == QLatin1String("live"),
                     qPrintable(rig.firstAfterMark));
        }
    }

    void resumeLeavesAStoppedLinkAlone()
    {
        Rig rig(hub, Clock::system(), sleep.get(), network.get());
        QVERIFY(rig.waitFor(LinkState::live));
        QPointer<OstrelConnection> link = rig.link();
        runTask(link->stop());
        const int opened = openedTotal(hub);
        standIn->prepareForSleep(false);
        QTest::qWait(300);
        QCOMPARE(link->state(), LinkState::offline);
        QCOMPARE(openedTotal(hub), opened);
    }

    // The real back-off on a virtual clock, the network's word over the private bus.
    void networkReturnCutsALongBackoffShort()
    {
        VirtualClock clock;
        hub.fault({{"kind", "refuse"}});
        // The network's word alone: a resume an earlier case signalled may arrive late, and it
        // starts an attempt of its own.
        Rig rig(hub, clock, nullptr, network.get());
        // 2, 4, 8, 16, 32, then 60 s: run the timers until the link waits its full minute. Each
        // advance waits for the attempt it started to be refused (until then the link still
        // shows the wait before it).
        int advancedAt = -1;
        QVERIFY(QTest::qWaitFor([&] {
            OstrelConnection *link = rig.link();
            if (!link || link->state() != LinkState::retrying || !link->retryIn())
                return false;
            const int attempts = int(rig.states.count(QStringLiteral("connecting")));
            if (attempts == advancedAt)
                return false;
            if (*link->retryIn() == 60)
                return true;
            advancedAt = attempts;
            clock.advance(*link->retryIn() * 1000 + 1000);
            return false;
        }, 10000));
        const int refusedSoFar = rig.states.count(QStringLiteral("connecting"));
        QCOMPARE(refusedSoFar, 6);

        standIn->setNetwork(false);
        QTRY_COMPARE(QNetworkInformation::instance()->reachability(), Reach::Disconnected);
        // Unreachable: the back-off holds. Nothing until the minute is up, then one try. The
        // minute counts from the refusal, which may come while the clock still stands at the
        // attempt's own step, up to a second before the advance ended (plus up to a second of
        // jitter): 58 s in, nothing; 61 s in, the try.
        clock.advance(58000);
        QTest::qWait(100);
        QCOMPARE(rig.states.count(QStringLiteral("connecting")), refusedSoFar);
        clock.advance(3000);
        QTRY_COMPARE(rig.states.count(QStringLiteral("connecting")), refusedSoFar + 1);
        QVERIFY(rig.waitFor(LinkState::retrying));
        QCOMPARE(rig.link()->retryIn(), 60);

        // The hub takes links again; the network still says no, so the link keeps waiting.
        hub.clearFaults();
        clock.advance(30000); // 30 s into the minute
        QTest::qWait(300);
        QCOMPARE(rig.link()->state(), LinkState::retrying);
        const int opened = openedTotal(hub);

        rig.mark();
        standIn->setNetwork(true);
        QTRY_VERIFY_WITH_TIMEOUT(rig.liveAfterMarkMs >= 0, 2000);
        QCOMPARE(openedTotal(hub), opened + 1);
        qInfo("network back to live: %lld ms", rig.liveAfterMarkMs);

        // A live link is left alone when the network blinks.
        standIn->setNetwork(false);
        QTRY_COMPARE(QNetworkInformation::instance()->reachability(), Reach::Disconnected);
        standIn->setNetwork(true);
        QTRY_COMPARE(QNetworkInformation::instance()->reachability(), Reach::Online);
        QTest::qWait(200);
        QCOMPARE(rig.link()->state(), LinkState::live);
        QCOMPARE(openedTotal(hub), opened + 1);
    }
};

int main(int argc, char **argv)
{
    PrivateSystemBus bus;
    g_bus = &bus;
    QCoreApplication app(argc, argv);
    TestLinkWake test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_link_wake.moc"
