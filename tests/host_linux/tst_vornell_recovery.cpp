// The real program killed without warning (SIGKILL) in the middle of its work, then started
// again on the same profile: the store still reads, the pairing is whole or absent, every ring
// ends up receipted at the hub, and no ring already handled comes back as a new alarm.
#include <QtTest>

#include "test_notification_server.h"
#include "vornell_session.h"
#include "x_probe.h"

namespace {

using Json = nlohmann::ordered_json;

enum class KillPoint { ringBurst, unconfirmedBurst, heldSync, offlineAck, pairing, settingsSave };

QString idOf(const nlohmann::ordered_json &event)
{
    return QString::fromStdString(event["id"].get<std::string>());
}

} // namespace

Q_DECLARE_METATYPE(KillPoint)

class TestVornellRecovery : public QObject {
    Q_OBJECT
    DevHubFixture m_hub;
    TestNotificationServer m_notifications;

    // Notify calls whose summary is title.
    int notified(const QString &title, int from = 0) const
    {
        int n = 0;
        for (qsizetype i = from; i < m_notifications.notifies.size(); ++i)
            n += m_notifications.notifies[i].summary == title;
        return n;
    }

    std::optional<XProbe::Window> mainWindow(const XProbe &x, qint64 pid) const
    {
        for (const XProbe::Window &w : x.windowsOf(pid, "vornell"))
            if (w.geometry.width() > 100)
                return w;
        return std::nullopt;
    }

    // Pairs a fresh device at the hub and writes it into the session's profile.
    void seedPaired(VornellSession &session)
    {
        const auto device = m_hub.addDevice(QStringLiteral("Test desk"));
        session.seed(m_hub.baseUrl(), QString::fromStdString(device["device_id"].get<std::string>()),
                     QString::fromStdString(device["device_token"].get<std::string>()),
                     m_hub.events().value("cursor", qint64(0)));
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY")) {
            if (desktopRequired())
                QFAIL("no DISPLAY inside the headless desktop");
            QSKIP("needs an X display (run inside scripts/headless.sh)");
        }
        QVERIFY2(m_notifications.start(), qPrintable(m_notifications.lastError()));
        QVERIFY2(m_hub.start(), qPrintable(m_hub.output()));
    }

    void cleanupTestCase()
    {
        Store::resetProcessStore();
        Store::configure(nullptr, nullptr);
    }

    void cleanup() { m_hub.clearFaults(); }

    void killAndRestart_data()
    {
        QTest::addColumn<KillPoint>("point");
        // Milliseconds between the moment that matters and the kill.
        QTest::addColumn<int>("afterMs");

        QTest::newRow("ring burst, after 5 receipts") << KillPoint::ringBurst << 5;
        QTest::newRow("ring burst, after 30 receipts") << KillPoint::ringBurst << 30;
        // The hub answers no ping: no receipt is confirmed, the cursor stays where it was.
        QTest::newRow("60 rings, hub answers no pings") << KillPoint::unconfirmedBurst << 60;
        // The first ring waits for a chime sync the hub holds: the cursor stays below it.
        QTest::newRow("300 rings, first one's chime sync held") << KillPoint::heldSync << 300;
        QTest::newRow("acknowledged offline, then killed") << KillPoint::offlineAck << 0;
        QTest::newRow("pairing, hub still answering") << KillPoint::pairing << -300;
        QTest::newRow("pairing, hub just answered") << KillPoint::pairing << 0;
        QTest::newRow("pairing, 30 ms after the answer") << KillPoint::pairing << 30;
        QTest::newRow("pairing, 120 ms after the answer") << KillPoint::pairing << 120;
        QTest::newRow("settings, at once") << KillPoint::settingsSave << 0;
        QTest::newRow("settings, 40 ms after") << KillPoint::settingsSave << 40;
    }
    void killAndRestart()
    {
        QFETCH(KillPoint, point);
        QFETCH(int, afterMs);

        VornellSession session;
        QVERIFY(session.isValid());
        XProbe x;
        QVERIFY(x.isConnected());

        QList<nlohmann::ordered_json> events;
        QSet<QString> handledBefore;
        qsizetype notifiesAtRestart = 0;
        Store::Json prefsBefore;

        QString acknowledgedId;
        if (point == KillPoint::ringBurst || point == KillPoint::unconfirmedBurst || point == KillPoint::heldSync) {
            if (point == KillPoint::heldSync) {
                // A chime the device has not synced yet, and a sync the hub answers only after a while.
                m_hub.setChimes(Json::parse(R"([{"slug":"held","name":"held","version":1,"spec":{}}])"));
            }
            seedPaired(session);
            QVERIFY(session.start());
            QVERIFY2(m_hub.waitForOpenLinks(1, 20000), qPrintable(session.output()));
            QTest::qWait(500); // the start-up chime sync is done
            if (point == KillPoint::unconfirmedBurst)
                m_hub.fault({{"kind", "pings"}, {"answer", false}});
            if (point == KillPoint::heldSync) {
                m_hub.setChimes(Json::parse(R"([{"slug":"held","name":"held","version":2,"spec":{}}])"));
                m_hub.fault({{"kind", "http"}, {"path", "/v1/device/sync"}, {"delay_ms", 20000}, {"count", 1}});
            }
            const int receiptsBefore = int(m_hub.receiptTexts().size());
            const int count = point == KillPoint::ringBurst ? 50 : afterMs;
            // All but the held sync's ring use the default chime and ring at once.
            for (int i = 0; i < count; ++i) {
                Json fields{{"title", QStringLiteral("Burst %1").arg(i).toStdString()}};
                if (point == KillPoint::heldSync && i == 0)
                    fields.update({{"chime", "held"}, {"chime_version", 2}});
                events << m_hub.ring(fields);
            }
            const int waitFor = point == KillPoint::ringBurst ? afterMs : count - (point == KillPoint::heldSync ? 1 : 0);
            QVERIFY2(m_hub.waitForReceipts(receiptsBefore + waitFor, 30000), qPrintable(session.output()));
            QTest::qWait(300);
            session.kill();
            handledBefore = session.historyIds();
            m_hub.clearFaults();
        } else if (point == KillPoint::offlineAck) {
            m_hub.setChimes(Json::parse(R"([{"slug":"ack","name":"ack","version":1,"spec":{"notify":{"requireAck":true}}}])"));
            seedPaired(session);
            QVERIFY(session.start());
            QVERIFY2(m_hub.waitForOpenLinks(1, 20000), qPrintable(session.output()));
            QTest::qWait(500);
            const int receiptsBefore = int(m_hub.receiptTexts().size());
            events << m_hub.ring({{"title", "Acknowledge me"}, {"chime", "ack"}, {"chime_version", 1}});
            acknowledgedId = idOf(events.back());
            QVERIFY2(m_hub.waitForReceipts(receiptsBefore + 1, 20000), qPrintable(session.output()));
            // The hub goes away; the person answers the card meanwhile.
            m_hub.fault({{"kind", "refuse"}, {"status", 503}});
            m_hub.closeLinks();
            std::optional<XProbe::Window> w;
            QVERIFY(QTest::qWaitFor([&] { return (w = mainWindow(x, session.pid())) && w->viewable; }, 10000));
            QTest::qWait(700); // a key counts once the card has been seen
            QCOMPARE(xdotool({"windowfocus", "--sync", QString::number(w->id), "key", "Return"}), 0);
            QVERIFY2(QTest::qWaitFor([&] { return session.output().contains("dismiss: ownsScreen=false"); }, 5000),
                     qPrintable(session.output()));
            QTest::qWait(300);
            QCOMPARE(m_hub.receiptTexts().size(), receiptsBefore + 1);
            session.kill();
            m_hub.clearFaults();
        } else if (point == KillPoint::pairing) {
            session.seed(m_hub.baseUrl(), {}, {}, 0);
            // The hub holds its answer; the kill lands afterMs after it is sent.
            const int delayMs = 600;
            m_hub.fault({{"kind", "http"}, {"path", "/v1/device/pair"}, {"delay_ms", delayMs}, {"count", 1}});
            m_hub.admin("DELETE", QStringLiteral("/admin/requests"));
            QVERIFY(session.start({}));
            std::optional<XProbe::Window> w;
            QVERIFY(QTest::qWaitFor([&] { return (w = mainWindow(x, session.pid())) && w->viewable; }, 10000));
            // Keyboard only: the code field has the focus; Enter pairs.
            const QString id = QString::number(w->id);
            QCOMPARE(xdotool({"windowfocus", "--sync", id}), 0);
            QCOMPARE(xdotool({"type", "--delay", "5", m_hub.issueCode()}), 0);
            QCOMPARE(xdotool({"key", "Return"}), 0);
            QVERIFY2(QTest::qWaitFor([&] { return !m_hub.requests().empty(); }, 5000), qPrintable(session.output()));
            QElapsedTimer since;
            since.start();
            QTest::qWait(std::max(0, delayMs + afterMs - int(since.elapsed())));
            session.kill();
        } else {
            seedPaired(session);
            QVERIFY(session.start({}));
            QVERIFY2(m_hub.waitForOpenLinks(1, 20000), qPrintable(session.output()));
            std::optional<XProbe::Window> w;
            QVERIFY(QTest::qWaitFor([&] { return (w = mainWindow(x, session.pid())) && w->viewable; }, 10000));
            prefsBefore = session.preferences();
            // Keyboard only: past the refresh button and the volume slider to "Play sound";
            // space flips it, and again, and again.
            const QString id = QString::number(w->id);
            QCOMPARE(xdotool({"windowfocus", "--sync", id}), 0);
            QCOMPARE(xdotool({"key", "--delay", "30", "Tab", "Tab", "Tab", "space", "space", "space"}), 0);
            QTest::qWait(afterMs);
            session.kill();
        }

        // What the killed program left: a file that reads, whole or not written at all.
        const Store::Json left = session.preferences();
        QVERIFY2(!QFile::exists(session.preferencePath()) || left.is_object(), "the preference file is torn");

        notifiesAtRestart = m_notifications.notifies.size();
        QVERIFY(session.start());
        Store store = session.openStore();

        if (point == KillPoint::pairing) {
            // Whole or absent: a token always with its device id and name, and then a link.
            if (store.isPaired()) {
                QVERIFY(store.deviceId().has_value());
                QVERIFY(session.preferences().contains("vornell.device_name"));
                QVERIFY2(m_hub.waitForOpenLinks(1, 20000), qPrintable(session.lastRunOutput()));
                qInfo("restarted paired, link open");
            } else {
                // A device id may already be written (the token goes last); without the token
                // it is not a pairing, and the program shows the pair screen.
                QTest::qWait(1500);
                QCOMPARE(m_hub.openLinks(), 0);
                QCOMPARE(store.baseUrl(), m_hub.baseUrl());
                qInfo("restarted on the pair screen with the hub's address kept");
            }
        } else {
            QVERIFY(store.isPaired());
            QVERIFY2(m_hub.waitForOpenLinks(1, 20000), qPrintable(session.lastRunOutput()));
        }

        if (point == KillPoint::offlineAck) {
            // The acknowledgement made offline reaches the hub after the restart, and nothing
            // rings again.
            QVERIFY2(QTest::qWaitFor([&] { return receiptsById(m_hub).value(acknowledgedId).contains("acknowledged"); }, 20000),
                     qPrintable(session.lastRunOutput()));
            QTest::qWait(500);
            const QStringList states = receiptsById(m_hub).value(acknowledgedId);
            QCOMPARE(states.last(), QStringLiteral("acknowledged"));
            QCOMPARE(states.first(), QStringLiteral("rang"));
            QCOMPARE(states.count(QStringLiteral("rang")), 1);
            QVERIFY(!VornellSession::ringsHandled(session.lastRunOutput()).contains(acknowledgedId));
        } else if (point != KillPoint::pairing && point != KillPoint::settingsSave) {
            // Every ring receipted; none already handled comes back as a new alarm.
            QMap<QString, QStringList> receipts;
            const bool all = QTest::qWaitFor([&] {
                receipts = receiptsById(m_hub);
                for (const auto &e : std::as_const(events))
                    if (!receipts.contains(idOf(e)))
                        return false;
                return true;
            }, 20000);
            int duplicates = 0;
            QStringList missing;
            for (const auto &e : std::as_const(events)) {
                duplicates += std::max<qsizetype>(0, receipts.value(idOf(e)).size() - 1);
                if (!receipts.contains(idOf(e)))
                    missing << idOf(e);
            }
            const QMap<QString, int> again = VornellSession::ringsHandled(session.lastRunOutput());
            QStringList rungAgain;
            for (int i = 0; i < events.size(); ++i) {
                const QString eid = idOf(events[i]);
                if (handledBefore.contains(eid)
                    && (again.contains(eid) || notified(QStringLiteral("Burst %1").arg(i), notifiesAtRestart) > 0))
                    rungAgain << eid;
            }
            qInfo("handled before the kill: %lld; taken up after the restart: %lld; receipts missing: %lld; "
                  "receipts twice: %d; handled ones rung again: %lld",
                  qlonglong(handledBefore.size()), qlonglong(again.size()), qlonglong(missing.size()), duplicates,
                  qlonglong(rungAgain.size()));
            QVERIFY2(rungAgain.isEmpty(), qPrintable(QStringLiteral("rung again: ") + rungAgain.join(' ')));
            QVERIFY2(all, qPrintable(QStringLiteral("no receipt after the restart for ") + missing.join(' ')));
            // One receipt state per event at the hub (repeats only of the same state).
            QStringList mixed;
            for (auto it = receipts.begin(); it != receipts.end(); ++it)
                if (QSet<QString>(it.value().begin(), it.value().end()).size() > 1)
                    mixed << it.key() + QStringLiteral(": ") + it.value().join(',');
            QVERIFY2(mixed.isEmpty(), qPrintable(mixed.join('\n')));
            // Nothing handled before is counted as missed after the restart either (a missed
            // notice carries the alert's title, a summary says how many arrived while off).
            for (qsizetype i = notifiesAtRestart; i < m_notifications.notifies.size(); ++i)
                QVERIFY2(!m_notifications.notifies[i].summary.contains(QLatin1String("arrived while this device was off")),
                         qPrintable(m_notifications.notifies[i].summary));
        } else if (point == KillPoint::settingsSave) {
            // The settings read as either the old or a newer save, never as garbage.
            const Store::Json now = session.preferences();
            QVERIFY(now.is_object());
            const auto settings = Store::Json::parse(now.value("vornell.settings", std::string("{}")), nullptr, false);
            QVERIFY2(settings.is_object(), now.dump().c_str());
            qInfo("settings after the restart: %s (before: %s)", settings.dump().c_str(),
                  prefsBefore.value("vornell.settings", std::string("none")).c_str());
        }
        session.kill();
    }
};

QTEST_GUILESS_MAIN(TestVornellRecovery)
#include "tst_vornell_recovery.moc"
