// Opening the store at start-up while protected storage is not there yet: the wait, what the
// person is told, and the store once it opens.
#include <QtTest>

#include "coro_test.h"
#include "main/entry.h"
#include "platform/diagnostics.h"
#include "store_fixture.h"
#include "virtual_clock.h"

namespace {

QCoro::Task<bool> answer(const bool *value)
{
    co_return *value;
}

QCoro::Task<> openInto(Clock *clock, StoreWaitHooks hooks, std::optional<Store> *out)
{
    *out = co_await openStoreWhenReady(*clock, std::move(hooks));
}

} // namespace

class TestEntry : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Each development setting in effect is one line at start, naming itself; none, no line.
    void developmentSettingsSayThemselves_data()
    {
        QTest::addColumn<QByteArray>("ca");
        QTest::addColumn<QByteArray>("service");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("none") << QByteArray() << QByteArray() << QStringList();
        QTest::newRow("trigger authority") << QByteArray("/tmp/hub/ca.pem") << QByteArray()
            << QStringList{"development setting: trigger URLs also trust the authority in /tmp/hub/ca.pem (VORNELL_DEV_TRIGGER_CA)"};
        QTest::newRow("both") << QByteArray("/x/ca.pem") << QByteArray("com.kestrine.vornell.dev-run")
            << QStringList{"development setting: trigger URLs also trust the authority in /x/ca.pem (VORNELL_DEV_TRIGGER_CA)",
                           "development setting: secrets are kept under the keyring service com.kestrine.vornell.dev-run (VORNELL_DEV_KEYRING_SERVICE)"};
    }
    void developmentSettingsSayThemselves()
    {
        QFETCH(QByteArray, ca);
        QFETCH(QByteArray, service);
        QFETCH(QStringList, expected);
        const auto restore = qScopeGuard([] {
            qunsetenv("VORNELL_DEV_TRIGGER_CA");
            qunsetenv("VORNELL_DEV_KEYRING_SERVICE");
            diag::setSink({});
        });
        ca.isEmpty() ? qunsetenv("VORNELL_DEV_TRIGGER_CA") : qputenv("VORNELL_DEV_TRIGGER_CA", ca);
        service.isEmpty() ? qunsetenv("VORNELL_DEV_KEYRING_SERVICE") : qputenv("VORNELL_DEV_KEYRING_SERVICE", service);
        QStringList lines;
        diag::setSink([&](const QString &line) { lines << line; });
        sayDevelopmentSettings();
        QCOMPARE(lines, expected);
    }

    // A keyring unlocked three minutes after login: the program keeps trying (no give-up after
    // two minutes), tells the person once, and opens paired.
    void keyringReadyAfterThreeMinutes()
    {
        StoreFixture fx;
        fx.secrets->entries[QStringLiteral("device_token")] = QStringLiteral("tok");
        fx.secrets->available = false;
        VirtualClock clock;
        QList<StoreWait> told;
        int ready = 0;
        StoreWaitHooks hooks;
        const bool exists = true;
        hooks.storageExists = [&exists] { return answer(&exists); };
        hooks.waiting = [&](const StoreWait &wait) { told << wait; };
        hooks.ready = [&] { ++ready; };
        QStringList lines;
        diag::setSink([&](const QString &line) { lines << line; });

        std::optional<Store> opened;
        QCoro::Task<> task = openInto(&clock, hooks, &opened);
        QTRY_COMPARE(told.size(), 1);
        QVERIFY(!told.first().missing);
        for (qint64 ms = 0; ms < 180000; ms += 1000) {
            clock.advance(1000);
            QCoreApplication::processEvents();
        }
        QVERIFY(!opened);
        QCOMPARE(told.size(), 1);
        // The pause grows, but never past a minute.
        QVERIFY(lines.contains(QStringLiteral("store not ready, trying again in 60 s: protected storage unavailable: no Secret Service")));
        fx.secrets->available = true;
        clock.advance(60000);
        QTRY_VERIFY(opened);
        diag::setSink({});
        QVERIFY(opened->isPaired());
        QCOMPARE(ready, 1);
        QVERIFY(lines.contains(QStringLiteral("store ready")));
    }

    // No service that could ever hold the pairing: said as such, and said again when one appears
    // but is not ready yet.
    void missingServiceIsToldApart()
    {
        StoreFixture fx;
        fx.secrets->available = false;
        VirtualClock clock;
        bool exists = false;
        QList<StoreWait> told;
        StoreWaitHooks hooks;
        hooks.storageExists = [&exists] { return answer(&exists); };
        hooks.waiting = [&](const StoreWait &wait) { told << wait; };
        diag::setSink([](const QString &) {});
        std::optional<Store> opened;
        QCoro::Task<> task = openInto(&clock, hooks, &opened);
        QTRY_COMPARE(told.size(), 1);
        QVERIFY(told.first().missing);
        clock.advance(2000);
        QCoreApplication::processEvents();
        QCOMPARE(told.size(), 1);
        exists = true;
        clock.advance(4000);
        QTRY_COMPARE(told.size(), 2);
        QVERIFY(!told.last().missing);
        fx.secrets->available = true;
        clock.advance(8000);
        QTRY_VERIFY(opened);
        diag::setSink({});
    }
};

QTEST_GUILESS_MAIN(TestEntry)
#include "tst_entry.moc"
