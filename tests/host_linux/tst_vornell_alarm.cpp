// The whole alarm on the real program: `vornell --hidden`, paired with the dev hub, rings; the
// window comes up fitted around the card; Enter (the focused "Acknowledge") goes through the X
// server; the window hides with its former geometry and the hub holds the receipt.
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

int run(const QString &program, const QStringList &args, int timeoutMs = 10000)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished();
        return -1;
    }
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

} // namespace

class TestVornellAlarm : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    DevHubFixture m_hub;
    QProcess m_program;
    QByteArray m_output;

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_DATA_HOME"), m_dir.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        return env;
    }
    QString describe() const { return QString::fromUtf8(m_output); }

    std::optional<XProbe::Window> programWindow(const XProbe &x) const
    {
        // Qt's top-level windows of the program; the main one is the largest.
        std::optional<XProbe::Window> best;
        for (const XProbe::Window &w : x.windowsOfClass("vornell"))
            if (!best || w.geometry.width() * w.geometry.height() > best->geometry.width() * best->geometry.height())
                best = w;
        return best;
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY")) {
            if (desktopRequired())
                QFAIL("no DISPLAY inside the headless desktop");
            QSKIP("needs an X display (run inside scripts/headless.sh)");
        }
        QVERIFY(m_dir.isValid());
        QVERIFY2(m_hub.start(), qPrintable(m_hub.output()));
        // A chime that waits for the person: the default one ends by itself after 4 s, which a
        // loaded machine can take before the key press arrives.
        m_hub.setChimes(DevHubFixture::Json::array(
            {{{"slug", "wake"}, {"name", "Wake"}, {"version", 1},
              {"spec", {{"notify", {{"requireAck", true}}}, {"visual", {{"mode", "solid"}, {"durationMs", 60000}}}}}}}));

        // Pair the way the program's own store keeps it: the file under its data folder, the
        // token in the session's keyring.
        const QString file = m_dir.filePath(QStringLiteral("data/vornell/preferences.json"));
        QDir().mkpath(QFileInfo(file).path());
        Store::resetProcessStore();
        Store::configure(std::make_shared<JsonPreferenceFile>(file), std::make_shared<KeychainSecretStore>());
        Store store = runTask(Store::open());
        const auto device = m_hub.addDevice(QStringLiteral("Test desk"));
        runTask(store.setBaseUrl(m_hub.baseUrl()));
        runTask(store.setCursor(m_hub.events().value("cursor", qint64(0))));
        runTask(store.savePairing(QString::fromStdString(device["device_id"].get<std::string>()), QStringLiteral("Test desk"),
                                  QString::fromStdString(device["device_token"].get<std::string>())));

        m_program.setProcessEnvironment(environment());
        m_program.setProcessChannelMode(QProcess::MergedChannels);
        connect(&m_program, &QProcess::readyRead, this, [this] { m_output += m_program.readAll(); });
        dieWithTest(m_program);
        m_program.start(vornellProgram(), {QStringLiteral("--hidden")});
        QVERIFY(m_program.waitForStarted());
        QVERIFY2(m_hub.waitForOpenLinks(1, 20000), qPrintable(describe()));
    }

    void cleanupTestCase()
    {
        if (m_program.state() != QProcess::NotRunning) {
            m_program.terminate();
            if (!m_program.waitForFinished(5000))
                m_program.kill();
        }
        Store::resetProcessStore();
        Store::configure(nullptr, nullptr);
    }

    void ringFitsAcknowledgeRestores()
    {
        XProbe x;
        QVERIFY(x.isConnected());
        std::optional<XProbe::Window> before;
        QVERIFY(QTest::qWaitFor([&] { return (before = programWindow(x)).has_value(); }, 5000));
        QVERIFY2(!before->viewable, "started with --hidden, the window must not show");

        const auto event = m_hub.ring({{"chime", "wake"}, {"title", "Wake up"}, {"body", "From the test"}});
        const QString id = QString::fromStdString(event["id"].get<std::string>());
        std::optional<XProbe::Window> shown;
        QVERIFY2(QTest::qWaitFor([&] { return (shown = programWindow(x)) && shown->viewable; }, 10000),
                 qPrintable(describe()));
        // Fitted: much smaller than the 1280x720 window, centred on the 1280x800 screen.
        QVERIFY2(QTest::qWaitFor([&] {
                     shown = programWindow(x);
                     return shown && shown->geometry.width() < 700;
                 }, 5000),
                 qPrintable(describe()));
        QVERIFY(qAbs(shown->geometry.center().x() - 640) <= 2);
        QVERIFY(QTest::qWaitFor([&] { return describe().contains(QStringLiteral("window fit: card ")); }, 3000));

        // Enter through the X server; "Acknowledge" has the focus, and a key counts once the card
        // has been on screen a moment.
        QTest::qWait(700);
        QCOMPARE(run(QStringLiteral("xdotool"), {QStringLiteral("windowfocus"), QStringLiteral("--sync"),
                                                 QString::number(shown->id), QStringLiteral("key"),
                                                 QStringLiteral("Return")}),
                 0);
        QVERIFY2(QTest::qWaitFor([&] { return !programWindow(x)->viewable; }, 5000), qPrintable(describe()));
        QVERIFY2(QTest::qWaitFor([&] {
                     for (const QString &r : m_hub.receiptTexts())
                         if (r.contains(QStringLiteral(R"("id":"%1","outcome":"acknowledged")").arg(id)))
                             return true;
                     return false;
                 }, 5000),
                 qPrintable(m_hub.receiptTexts().join('\n') + QStringLiteral("\n") + describe()));
        // Hidden again with the size it had before the fit.
        QCOMPARE(programWindow(x)->geometry.size(), before->geometry.size());
    }

    void secondStartPresentsTheFirst()
    {
        XProbe x;
        QProcess second;
        second.setProcessEnvironment(environment());
        dieWithTest(second);
        second.start(vornellProgram(), {});
        QVERIFY(second.waitForFinished(10000));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QVERIFY(QTest::qWaitFor([&] { return programWindow(x) && programWindow(x)->viewable; }, 5000));
        QCOMPARE(m_program.state(), QProcess::Running);
    }
};

QTEST_GUILESS_MAIN(TestVornellAlarm)
#include "tst_vornell_alarm.moc"
