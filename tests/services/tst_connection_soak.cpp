#include <set>

#include <QElapsedTimer>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QWebSocket>
#include <QtTest>

#include "coro_test.h"
#include "devhub_fixture.h"
#include "services/background.h"
#include "services/connection.h"
#include "store_fixture.h"
#include "virtual_clock.h"

using Json = nlohmann::ordered_json;

namespace {

// Idle hub time at which a drop lands: anywhere from at once to a few heartbeats of real time.
constexpr int kMaxSettleMs = 15;
constexpr int kDrops = 100;

} // namespace

// The hub drops the link again and again at random moments while it keeps ringing; afterwards
// the device must hold exactly one link, have heard every ring, and hold no stray timer or socket.
class TestConnectionSoak : public QObject {
    Q_OBJECT
    DevHubFixture hub;

private Q_SLOTS:
    void initTestCase() { QVERIFY2(hub.start(), qPrintable(hub.output())); }

    void hundredDropsLoseNothingAndLeakNothing()
    {
        const quint32 seed = qEnvironmentVariableIsSet("VORNELL_SOAK_SEED")
            ? quint32(qEnvironmentVariableIntValue("VORNELL_SOAK_SEED"))
            : QRandomGenerator::global()->generate();
        qInfo("seed %u (set VORNELL_SOAK_SEED to repeat)", seed);
        QRandomGenerator rng(seed);
        QElapsedTimer wall;
        wall.start();

        StoreFixture storeFx;
        VirtualClock clock;
        Store store = runTask(Store::open());
        const Json d = hub.addDevice(QStringLiteral("Soak"));
        runTask(store.setBaseUrl(hub.baseUrl()));
        runTask(store.savePairing(QString::fromStdString(d["device_id"].get<std::string>()), QStringLiteral("Soak"),
                                  QString::fromStdString(d["device_token"].get<std::string>())));
        OstrelConnection link(store, clock);
        std::set<QString> heard;
        qint64 retryScheduledAtMs = 0;
        // Receipted at once, as the alarm side does: the cursor passes an event only with its receipt.
        connect(&link, &OstrelConnection::events, this, [&](const RingEvent &e) {
            heard.insert(e.id);
            runInBackground(store.recordReceipt(Receipt{e.id, QStringLiteral("rang")}), QStringLiteral("receipt: "));
            link.sendReceipts();
        });
        connect(&link, &OstrelConnection::changed, this, [&] {
            if (link.state() == LinkState::retrying && link.retryIn())
                retryScheduledAtMs = clock.nowMs();
        });
        const auto waitFor = [&](LinkState s) { return QTest::qWaitFor([&] { return link.state() == s; }, 5000); };
        // Admin calls fired without waiting, so they land on the hub while the link is busy.
        std::vector<QNetworkReply *> rings;
        std::vector<QNetworkReply *> closes;
        int drops = 0;
        int ringCount = 0;
        const auto allFinished = [&] {
            for (const auto *list : {&rings, &closes})
                for (QNetworkReply *r : *list)
                    if (!r->isFinished())
                        return false;
            return true;
        };
        const auto reconnect = [&] {
            // The reconnect timer counts from when it was scheduled; the jitter is under a second.
            clock.advance(retryScheduledAtMs + *link.retryIn() * 1000 + 1000 - clock.nowMs());
        };
        // Until the link is live and no drop is on its way to it.
        const auto settle = [&] {
            for (int i = 0; i < 50; ++i) {
                if (!QTest::qWaitFor(allFinished, 5000))
                    return false;
                for (QNetworkReply *r : closes) {
                    drops += Json::parse(r->readAll().toStdString(), nullptr, false).value("closed", 0) > 0;
                    r->deleteLater();
                }
                closes.clear();
                QTest::qWait(5); // a close the hub just sent reaches the device
                if (!QTest::qWaitFor([&] { return link.state() != LinkState::connecting; }, 5000))
                    return false;
                if (link.state() == LinkState::live)
                    return true;
                if (link.state() == LinkState::retrying && link.retryIn())
                    reconnect();
            }
            return false;
        };

        link.start();
        QVERIFY(waitFor(LinkState::live));

        int cycles = 0;
        while (drops < kDrops) {
            QVERIFY2(++cycles < kDrops * 3, "the hub rarely found a link to drop");
            QVERIFY2(wall.elapsed() < 50'000, "soak took too long");
            QVERIFY2(settle(), qPrintable(linkStateName(link.state())));
            const bool abort = rng.bounded(2) == 1;
            const Json close = {{"kind", "close"}, {"abort", abort}};
            const int moment = int(rng.bounded(4));
            if (moment == 0) { // a ring that is heard live, then a drop
                const QString id = QString::fromStdString(hub.ring({{"title", "before"}})["id"].get<std::string>());
                ++ringCount;
                QVERIFY(QTest::qWaitFor([&] { return heard.count(id) > 0 || link.state() != LinkState::live; }, 5000));
            } else if (moment == 1) { // a ring racing the drop
                rings.push_back(hub.adminRequest("POST", QStringLiteral("/admin/ring"), {{"title", "during"}}));
                ++ringCount;
            }
            QTest::qWait(int(rng.bounded(kMaxSettleMs + 1)));
            if (hub.fault(close).value("closed", 0) == 0)
                continue;
            ++drops;
            if (moment == 2) { // a ring while the link is down comes back as a replay
                hub.ring({{"title", "after"}});
                ++ringCount;
            }
            QVERIFY2(waitFor(LinkState::retrying), qPrintable(linkStateName(link.state())));
            if (moment == 3) { // the next attempt is dropped during or right after its handshake
                reconnect();
                closes.push_back(hub.adminRequest("POST", QStringLiteral("/admin/fault"), close));
            }
        }
        QVERIFY(settle());
        for (QNetworkReply *r : rings)
            r->deleteLater();
        hub.ring({{"title", "last"}});
        ++ringCount;

        const Json stored = hub.events();
        const qint64 lastSeq = stored["cursor"].get<qint64>();
        QVERIFY(QTest::qWaitFor([&] { return store.cursor() == lastSeq; }, 5000));
        QCOMPARE(link.cursor(), lastSeq);
        QCOMPARE(int(stored["events"].size()), ringCount);
        QStringList lost;
        const auto nothingLost = [&] {
            lost.clear();
            for (const Json &ev : stored["events"]) {
                const QString id = QString::fromStdString(ev["id"].get<std::string>());
                if (!heard.count(id))
                    lost << id;
            }
            return lost.isEmpty();
        };
        QVERIFY2(QTest::qWaitFor(nothingLost, 5000), qPrintable(lost.join(',')));

        // One link at the hub, and nothing left behind on the device once the loop has drained.
        QVERIFY(hub.waitForOpenLinks(1));
        QCOMPARE(hub.links()["open"].get<int>(), 1);
        QTest::qWait(50);
        QCOMPARE(link.state(), LinkState::live);
        QVERIFY2(link.findChildren<WebSocket *>().size() <= 1,
                 qPrintable(QString::number(link.findChildren<WebSocket *>().size())));
        QCOMPARE(clock.activeTimers(), 1); // the heartbeat

        runTask(link.stop());
        QVERIFY(hub.waitForOpenLinks(0));
        QTest::qWait(20);
        QCOMPARE(link.findChildren<WebSocket *>().size(), 0);
        QCOMPARE(clock.activeTimers(), 0);
        qInfo("%d drops, %d rings, %d cycles in %lld ms", drops, ringCount, cycles, qint64(wall.elapsed()));
    }
};

QTEST_GUILESS_MAIN(TestConnectionSoak)
#include "tst_connection_soak.moc"
