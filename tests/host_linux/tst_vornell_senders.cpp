// Ringing someone else on the real program: `vornell` paired with one hub adds, through its
// sender sheet and by keyboard only, a trigger URL of another hub's account and rings it. A
// second `vornell`, paired with that other hub, rings and its receipt reaches its hub. The
// senders list ends up in the keyring, never in the preference file or the program's output.
#include <QtTest>

#include "program_path.h"
#include "child_process.h"
#include "coro_test.h"
#include "devhub_fixture.h"
#include "platform/preference_file.h"
#include "platform/secret_store.h"
#include "services/store.h"
#include "x_probe.h"

namespace {

// One program with a profile of its own (preference file, single-instance socket).
struct Program {
    QTemporaryDir dir;
    QProcess process;
    QByteArray output;

    QString preferenceFile() const { return dir.filePath(QStringLiteral("data/vornell/preferences.json")); }
    QString describe() const { return QString::fromUtf8(output); }
};

} // namespace

class TestVornellSenders : public QObject {
    Q_OBJECT
    DevHubFixture m_ownHub;
    DevHubFixture m_theirHub;
    Program m_me;
    Program m_them;
    QString m_token;

    // Pairs a profile the way the program keeps a pairing: the file under its data folder, the
    // token in the session's keyring (one entry for the user, so both profiles share it).
    void pair(Program &program, DevHubFixture &hub, const QString &name)
    {
        QDir().mkpath(QFileInfo(program.preferenceFile()).path());
        Store::resetProcessStore();
        Store::configure(std::make_shared<JsonPreferenceFile>(program.preferenceFile()),
                         std::make_shared<KeychainSecretStore>());
        Store store = runTask(Store::open());
        const auto device = hub.addDevice(name, m_token);
        runTask(store.setBaseUrl(hub.baseUrl()));
        runTask(store.setCursor(hub.events().value("cursor", qint64(0))));
        runTask(store.savePairing(QString::fromStdString(device["device_id"].get<std::string>()), name,
                                  QString::fromStdString(device["device_token"].get<std::string>())));
        if (&program == &m_me)
            runTask(store.saveSenders({}));
    }

    void start(Program &program, const QStringList &arguments, const QString &trustedCa = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_DATA_HOME"), program.dir.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), program.dir.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), program.dir.path());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.remove(QStringLiteral("VORNELL_DEV_TRIGGER_CA"));
        if (!trustedCa.isEmpty())
            env.insert(QStringLiteral("VORNELL_DEV_TRIGGER_CA"), trustedCa);
        program.process.setProcessEnvironment(env);
        program.process.setProcessChannelMode(QProcess::MergedChannels);
        Program *p = &program;
        connect(&program.process, &QProcess::readyRead, this, [p] { p->output += p->process.readAll(); });
        dieWithTest(program.process);
        program.process.start(vornellProgram(), arguments);
        QVERIFY(program.process.waitForStarted());
    }

    static void stop(Program &program)
    {
        if (program.process.state() == QProcess::NotRunning)
            return;
        program.process.terminate();
        if (!program.process.waitForFinished(5000))
            program.process.kill();
        program.process.waitForFinished();
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY")) {
            if (desktopRequired())
                QFAIL("no DISPLAY inside the headless desktop");
            QSKIP("needs an X display (run inside scripts/headless.sh)");
        }
        QVERIFY(m_me.dir.isValid() && m_them.dir.isValid());
        QVERIFY2(m_ownHub.start(), qPrintable(m_ownHub.output()));
        QVERIFY2(m_theirHub.start(), qPrintable(m_theirHub.output()));
        m_token = QStringLiteral("tok-%1").arg(QDateTime::currentMSecsSinceEpoch());
        pair(m_them, m_theirHub, QStringLiteral("Their desk"));
        pair(m_me, m_ownHub, QStringLiteral("My desk"));

        start(m_them, {QStringLiteral("--hidden")});
        // Only the program that rings others trusts the other hub's development authority.
        start(m_me, {}, m_theirHub.caCertificatePath());
        QVERIFY2(m_theirHub.waitForOpenLinks(1, 20000), qPrintable(m_them.describe()));
        QVERIFY2(m_ownHub.waitForOpenLinks(1, 20000), qPrintable(m_me.describe()));
    }

    void cleanupTestCase()
    {
        stop(m_me);
        stop(m_them);
        Store::resetProcessStore();
        Store::configure(nullptr, nullptr);
    }

    void addThroughTheSheetAndRing()
    {
        XProbe x;
        QVERIFY(x.isConnected());
        std::optional<XProbe::Window> window;
        QVERIFY2(QTest::qWaitFor([&] {
                     for (const XProbe::Window &w : x.windowsOf(m_me.process.processId(), "vornell"))
                         if (w.viewable && w.geometry.width() > 1)
                             window = w;
                     return window.has_value();
                 }, 10000),
                 qPrintable(m_me.describe()));
        const auto trigger = m_theirHub.createTrigger({{"name", "Their alarm"}});
        const QString url = QString::fromStdString(trigger["url"].get<std::string>());
        const QString secret = QString::fromStdString(trigger["token"].get<std::string>());

        // Keyboard only: Ctrl+N opens the sheet at its name field; Enter adds; the keyboard is
        // back on "+", and the new row's Edit and Ring come next.
        const QString id = QString::number(window->id);
        QCOMPARE(xdotool({"windowfocus", "--sync", id}), 0);
        QCOMPARE(xdotool({"key", "--window", id, "ctrl+n"}), 0);
        QTest::qWait(400);
        QCOMPARE(xdotool({"type", "--delay", "10", "Them"}), 0);
        QCOMPARE(xdotool({"key", "Tab"}), 0);
        QCOMPARE(xdotool({"type", "--delay", "2", url}), 0);
        QCOMPARE(xdotool({"key", "Return"}), 0);
        // The row appears once the list is in the keyring; only then is Ring two stops away.
        QVERIFY2(QTest::qWaitFor([&] {
                     const auto stored = runTask(KeychainSecretStore().read(QStringLiteral("senders")));
                     return stored && stored->contains(url);
                 }, 15000),
                 qPrintable(m_me.describe()));
        QTest::qWait(500);
        QCOMPARE(xdotool({"key", "Tab", "Tab", "space"}), 0);

        // The other account's device rang: its receipt is at its hub.
        if (!QTest::qWaitFor([&] { return !m_theirHub.triggerHits().empty(); }, 10000)) {
            // What the screen showed, for whoever reads the failure.
            const QString shot = QDir::current().filePath(QStringLiteral("tst_vornell_senders-failure.png"));
            QProcess::execute(QStringLiteral("import"), {"-window", "root", shot});
            QFAIL(qPrintable(QStringLiteral("no ring reached the trigger; screen in %1\n%2").arg(shot, m_me.describe())));
        }
        const auto hit = m_theirHub.triggerHits().back();
        QCOMPARE(hit.value("status", 0), 200);
        const QString eventId = QString::fromStdString(hit.value("event_id", std::string()));
        QVERIFY(!eventId.isEmpty());
        QVERIFY2(QTest::qWaitFor([&] {
                     for (const QString &r : m_theirHub.receiptTexts())
                         if (r.contains(QStringLiteral(R"("id":"%1","outcome":"rang")").arg(eventId)))
                             return true;
                     return false;
                 }, 10000),
                 qPrintable(m_theirHub.receiptTexts().join('\n') + '\n' + m_them.describe()));
        // Nothing went to this device's own hub.
        QCOMPARE(m_ownHub.receiptTexts(), QStringList());

        // The row reads "last rung just now": the stored sender carries this ring's time.
        const QDateTime rangAt = QDateTime::currentDateTimeUtc();
        QTest::qWait(300);
        Store::resetProcessStore();
        Store::configure(std::make_shared<JsonPreferenceFile>(m_me.preferenceFile()),
                         std::make_shared<KeychainSecretStore>());
        const std::vector<Sender> senders = runTask(Store::open()).senders();
        QCOMPARE(senders.size(), size_t(1));
        QCOMPARE(senders.front().name, QStringLiteral("Them"));
        QCOMPARE(senders.front().url, url);
        QVERIFY(senders.front().lastSentAt);
        QVERIFY(qAbs(senders.front().lastSentAt->msecsTo(rangAt)) < 60'000);

        // The URL is a credential: only in the keyring.
        QFile file(m_me.preferenceFile());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(!file.readAll().contains(secret.toUtf8()));
        QVERIFY2(!m_me.describe().contains(secret), qPrintable(m_me.describe()));
    }
};

QTEST_GUILESS_MAIN(TestVornellSenders)
#include "tst_vornell_senders.moc"
