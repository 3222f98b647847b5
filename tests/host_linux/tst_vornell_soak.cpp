// The real program under a hub that keeps dropping its link at random moments, with rings
// before, during and after the drops: one link at the end, every ring receipted once, no ring
// taken up twice, and memory that does not grow with the drops.
// VORNELL_SOAK_DROPS (default 30), VORNELL_SOAK_SEED (default 12) set a longer run by hand;
// one past ~100 drops also needs QTEST_FUNCTION_TIMEOUT (ms) above the 300 s default.
#include <QtTest>

#include <random>

#include "test_notification_server.h"
#include "vornell_session.h"
#include "x_probe.h"

namespace {

int envInt(const char *name, int fallback)
{
    bool ok = false;
    const int v = qEnvironmentVariableIntValue(name, &ok);
    return ok && v > 0 ? v : fallback;
}

} // namespace

class TestVornellSoak : public QObject {
    Q_OBJECT
    DevHubFixture m_hub;
    TestNotificationServer m_notifications;
    VornellSession m_session;

private Q_SLOTS:
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY")) {
            if (qEnvironmentVariableIntValue("VORNELL_REQUIRE_DESKTOP") == 1)
                QFAIL("no DISPLAY inside the headless desktop");
            QSKIP("needs an X display (run inside scripts/headless.sh)");
        }
        QVERIFY(m_session.isValid());
        QVERIFY2(m_notifications.start(), qPrintable(m_notifications.lastError()));
        QVERIFY2(m_hub.start(), qPrintable(m_hub.output()));
        // Rings of this chime stay until acknowledged, which the soak does by pressing Return.
        m_hub.setChimes(nlohmann::ordered_json::parse(
            R"([{"slug":"ack","name":"ack","version":1,"spec":{"notify":{"requireAck":true}}}])"));
        const auto device = m_hub.addDevice(QStringLiteral("Soak desk"));
        m_session.seed(m_hub.baseUrl(), QString::fromStdString(device["device_id"].get<std::string>()),
                       QString::fromStdString(device["device_token"].get<std::string>()),
                       m_hub.events().value("cursor", qint64(0)));
        QVERIFY(m_session.start());
        QVERIFY2(m_hub.waitForOpenLinks(1, 20000), qPrintable(m_session.output()));
    }

    void cleanupTestCase()
    {
        m_session.kill();
        Store::resetProcessStore();
        Store::configure(nullptr, nullptr);
    }

    void dropsRingsAndMemory()
    {
        const int drops = envInt("VORNELL_SOAK_DROPS", 30);
        const int seed = envInt("VORNELL_SOAK_SEED", 12);
        std::mt19937 random{quint32(seed)};
        const auto chance = [&random](int percent) { return int(random() % 100) < percent; };
        QStringList titles;
        const auto ring = [&](const char *when) {
            const QString title = QStringLiteral("%1 %2").arg(QLatin1String(when)).arg(titles.size());
            m_hub.ring({{"title", title.toStdString()}});
            titles << title;
        };
        // Waits until every ring with one of these titles has a receipt at the hub.
        const auto waitForReceipts = [&](const QStringList &want, int timeoutMs = 30000) {
            return QTest::qWaitFor([&] {
                QMap<QString, QString> titleOf;
                const auto held = m_hub.events()["events"];
                for (const auto &e : held)
                    titleOf[QString::fromStdString(e["id"].get<std::string>())]
                        = QString::fromStdString(e.value("title", std::string()));
                const QMap<QString, QStringList> receipts = receiptsById(m_hub);
                for (auto it = titleOf.cbegin(); it != titleOf.cend(); ++it)
                    if (want.contains(it.value()) && !receipts.contains(it.key()))
                        return false;
                return true;
            }, timeoutMs);
        };
        // A card that needs acknowledging, answered with Return once it has been seen; the
        // receipt goes whether the link is up or about to drop.
        int acknowledgedHere = 0;
        XProbe x;
        const auto ringAndAcknowledge = [&] {
            const QString title = QStringLiteral("ack %1").arg(titles.size());
            const auto event = m_hub.ring({{"title", title.toStdString()}, {"chime", "ack"}, {"chime_version", 1}});
            titles << title;
            // Its own card, not the one of a ring just before it that may still be up.
            const QString shows = QStringLiteral("show %1: ").arg(QString::fromStdString(event.value("id", std::string())));
            std::optional<XProbe::Window> w;
            const bool shown = QTest::qWaitFor([&] {
                if (!m_session.lastRunOutput().contains(shows))
                    return false;
                for (const XProbe::Window &win : x.windowsOf(m_session.pid(), "vornell"))
                    if (win.geometry.width() > 100 && win.viewable)
                        return (w = win).has_value();
                return false;
            }, 5000);
            if (!shown)
                return;
            QTest::qWait(700);
            xdotool({"windowfocus", "--sync", QString::number(w->id), "key", "Return"});
            ++acknowledgedHere;
        };
        QElapsedTimer run;
        run.start();

        qint64 memoryAfter20 = -1;
        for (int i = 0; i < drops; ++i) {
            // A random moment into the live link: rings before the drop, sometimes right on it.
            QVERIFY2(m_hub.waitForOpenLinks(1, 20000), qPrintable(m_session.lastRunOutput().right(3000)));
            QTest::qWait(int(random() % 400));
            if (chance(60))
                ring("before");
            if (chance(25))
                ringAndAcknowledge();
            if (chance(20))
                ring("racing");
            const int closed = m_hub.closeLinks(chance(50)).value("closed", 0);
            QCOMPARE(closed, 1);
            // While the link is down the hub keeps them for the replay.
            if (chance(50))
                ring("during");
            if (i + 1 == 20) {
                // Measured as the end is: right after two rings were handled, so that a card
                // and its sound count in both.
                QVERIFY(m_hub.waitForOpenLinks(1, 20000));
                ring("after");
                ring("after");
                QVERIFY(waitForReceipts(titles.mid(titles.size() - 2)));
                QTest::qWait(1000);
                memoryAfter20 = m_session.memoryKb();
            }
        }
        QVERIFY(m_hub.waitForOpenLinks(1, 20000));
        ring("after");
        ring("after");

        // Every ring receipted exactly once, each taken up once, each notified once.
        const auto events = m_hub.events()["events"];
        QMap<QString, QString> titleOf;
        for (const auto &e : events)
            titleOf[QString::fromStdString(e["id"].get<std::string>())]
                = QString::fromStdString(e.value("title", std::string()));
        waitForReceipts(titles);
        QTest::qWait(1000);
        const QMap<QString, QStringList> receipts = receiptsById(m_hub);
        const QMap<QString, int> handled = VornellSession::ringsHandled(m_session.output());
        QStringList problems;
        QStringList missing;
        for (auto it = titleOf.cbegin(); it != titleOf.cend(); ++it) {
            if (!titles.contains(it.value()))
                continue;
            const QStringList r = receipts.value(it.key());
            // A replay of a ring already handled sends its receipt again from the history: at
            // least once, never a different outcome.
            if (r.isEmpty())
                missing << QStringLiteral("%1 (%2)").arg(it.key(), it.value());
            else if (!it.value().startsWith(QLatin1String("ack ")) && r.count(r.first()) != r.size())
                problems << QStringLiteral("%1 (%2): receipts [%3]").arg(it.key(), it.value(), r.join(','));
            else if (it.value().startsWith(QLatin1String("ack ")) && r.lastIndexOf(QStringLiteral("rang")) > r.indexOf(QStringLiteral("acknowledged"))
                     && r.contains(QStringLiteral("acknowledged")))
                problems << QStringLiteral("%1 (%2): \"rang\" after \"acknowledged\" [%3]").arg(it.key(), it.value(), r.join(','));
            if (handled.value(it.key()) != 1)
                problems << QStringLiteral("%1 (%2): taken up %3 times").arg(it.key(), it.value()).arg(handled.value(it.key()));
            int notified = 0;
            for (const auto &n : std::as_const(m_notifications.notifies))
                notified += n.summary == it.value();
            if (notified != 1)
                problems << QStringLiteral("%1 (%2): notified %3 times").arg(it.key(), it.value()).arg(notified);
        }
        const qint64 memoryEnd = m_session.memoryKb();
        const auto links = m_hub.links();
        qInfo("drops %d, rings %lld, %.1f s; links opened %d, open %d; memory after 20 drops %lld kB, at the end "
              "%lld kB (%+.1f %%); problems %lld",
              drops, qlonglong(titles.size()), run.elapsed() / 1000.0, links.value("opened_total", 0),
              links.value("open", 0), memoryAfter20, memoryEnd,
              memoryAfter20 > 0 ? 100.0 * double(memoryEnd - memoryAfter20) / double(memoryAfter20) : 0.0,
              qlonglong(problems.size()));
        // Every acknowledgement made here reached the hub, as the last word on its ring.
        QTest::qWait(1000);
        const QMap<QString, QStringList> finalReceipts = receiptsById(m_hub);
        const QSet<QString> acknowledged = m_session.acknowledgedIds();
        for (const QString &id : acknowledged) {
            const QStringList r = finalReceipts.value(id);
            if (r.isEmpty() || r.last() != QLatin1String("acknowledged") || r.lastIndexOf(QStringLiteral("rang")) > r.indexOf(QStringLiteral("acknowledged")))
                problems << QStringLiteral("%1: acknowledged here, receipts [%2]").arg(id, r.join(','));
        }
        qInfo("acknowledged with Return: %d; acknowledged in the history: %lld", acknowledgedHere,
              qlonglong(acknowledged.size()));
        if (!problems.isEmpty()) {
            // What the program said about each ring in trouble, and around it.
            const QStringList out = m_session.output().split(QLatin1Char('\n'));
            for (const QString &problem : std::as_const(problems)) {
                const QString id = problem.section(QLatin1Char(' '), 0, 0).remove(QLatin1Char(':'));
                for (qsizetype i = 0; i < out.size(); ++i)
                    if (out[i].contains(id))
                        qInfo("%s", qPrintable(out.mid(std::max<qsizetype>(0, i - 3), 7).join(QStringLiteral("\n    "))));
            }
        }
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
        QVERIFY2(missing.isEmpty(), qPrintable(QStringLiteral("no receipt for ") + missing.join(' ')));
        QCOMPARE(m_hub.openLinks(), 1);
        QVERIFY(m_session.isRunning());
        // A sanitised program keeps what it frees in AddressSanitizer's quarantine (up to 256 MB):
        // its growth says nothing about ours. The optimised program's run judges it.
        QFile maps(QStringLiteral("/proc/%1/maps").arg(m_session.pid()));
        const bool sanitised = maps.open(QIODevice::ReadOnly) && maps.readAll().contains("libasan");
        if (sanitised)
            qInfo("the program is built with AddressSanitizer: its memory is not judged here");
        if (drops >= 20 && !sanitised) {
            QVERIFY(memoryAfter20 > 0);
            QVERIFY2(memoryEnd <= memoryAfter20 * 11 / 10,
                     qPrintable(QStringLiteral("%1 kB after 20 drops, %2 kB at the end").arg(memoryAfter20).arg(memoryEnd)));
        }
    }
};

QTEST_GUILESS_MAIN(TestVornellSoak)
#include "tst_vornell_soak.moc"
