// The built `vornell` as separate processes: its command line, one copy per user, a second start
// that brings the first window forward, and a socket left by a crash. Windows are read back
// from the X server.
#include <QtTest>

#include <csignal>

#include <QProcess>
#include <QTemporaryDir>

#include "child_process.h"
#include "x_probe.h"

namespace {

constexpr int kStartMs = 10000;

} // namespace

// The cases that look at windows need the X server; the command line ones do not.
#define REQUIRE_DISPLAY()                                                                      \
    do {                                                                                       \
        if (!haveDisplay()) {                                                                  \
            if (!qEnvironmentVariableIsEmpty("VORNELL_REQUIRE_DESKTOP"))                       \
                QFAIL("no X display; run under scripts/headless.sh");                          \
            QSKIP("no X display; run under scripts/headless.sh");                              \
        }                                                                                      \
    } while (false)

class TestVornellProgram : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> m_runtime;
    std::unique_ptr<XProbe> m_probe;
    std::vector<std::unique_ptr<QProcess>> m_processes;

    bool haveDisplay() const { return m_probe && m_probe->isConnected(); }

    // Each test gets its own runtime directory, so copies from other tests (or the person's
    // own) never count as the first copy.
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime->path());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        return env;
    }

    QProcess *start(const QStringList &arguments, const QProcessEnvironment &env)
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(env);
        dieWithTest(*process);
        process->start(QStringLiteral(VORNELL_PROGRAM), arguments);
        if (!process->waitForStarted(kStartMs))
            qWarning("vornell did not start: %s", qPrintable(process->errorString()));
        m_processes.push_back(std::move(process));
        return m_processes.back().get();
    }
    QProcess *start(const QStringList &arguments = {}) { return start(arguments, environment()); }

    // The program's main window on the server; none while it is still starting.
    std::optional<XProbe::Window> mainWindow(const QProcess *process) const
    {
        for (const XProbe::Window &w : m_probe->windowsOf(process->processId(), "vornell")) {
            if (w.geometry.size() != QSize(1, 1))
                return w;
        }
        return std::nullopt;
    }
    bool isShown(const QProcess *process) const
    {
        const auto w = mainWindow(process);
        return w && w->viewable;
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (!qEnvironmentVariableIsEmpty("DISPLAY"))
            m_probe = std::make_unique<XProbe>();
    }

    void init()
    {
        m_runtime = std::make_unique<QTemporaryDir>();
        QVERIFY(m_runtime->isValid());
    }

    void cleanup()
    {
        for (auto &process : m_processes) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(kStartMs);
            }
        }
        m_processes.clear();
        m_runtime.reset();
    }

    void helpAndVersion_data()
    {
        QTest::addColumn<QString>("argument");
        QTest::addColumn<QString>("output");

        QTest::newRow("--help") << "--help" << "Usage: vornell [--hidden]\n";
        QTest::newRow("-h") << "-h" << "Usage: vornell [--hidden]\n";
        QTest::newRow("--version") << "--version" << "vornell 1.0.0\n";
    }
    void helpAndVersion()
    {
        QFETCH(QString, argument);
        QFETCH(QString, output);

        // Neither needs a display.
        QProcessEnvironment env = environment();
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        QProcess *process = start({argument}, env);
        QVERIFY(process->waitForFinished(kStartMs));
        QCOMPARE(process->exitStatus(), QProcess::NormalExit);
        QCOMPARE(process->exitCode(), 0);
        QVERIFY2(QString::fromLocal8Bit(process->readAllStandardOutput()).startsWith(output), qPrintable(argument));
    }

    void noDisplayEndsWithOne_data()
    {
        QTest::addColumn<QString>("display");
        QTest::addColumn<QByteArray>("message");

        QTest::newRow("none") << QString() << QByteArray("vornell: no display to open the window on");
        QTest::newRow("unreachable") << ":4242" << QByteArray("vornell: cannot open the display :4242");
    }
    void noDisplayEndsWithOne()
    {
        QFETCH(QString, display);
        QFETCH(QByteArray, message);

        QProcessEnvironment env = environment();
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        if (display.isEmpty())
            env.remove(QStringLiteral("DISPLAY"));
        else
            env.insert(QStringLiteral("DISPLAY"), display);
        QProcess *process = start({}, env);
        QVERIFY(process->waitForFinished(kStartMs));
        QCOMPARE(process->exitStatus(), QProcess::NormalExit);
        QCOMPARE(process->exitCode(), 1);
        QVERIFY(process->readAllStandardError().startsWith(message));
    }

    void hiddenSwitch_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("hidden");

        QTest::newRow("no arguments") << QStringList{} << false;
        QTest::newRow("--hidden") << QStringList{"--hidden"} << true;
        QTest::newRow("anywhere") << QStringList{"x", "--hidden", "y"} << true;
        QTest::newRow("other letter case") << QStringList{"--Hidden"} << false;
        QTest::newRow("something appended") << QStringList{"--hidden=yes"} << false;
        QTest::newRow("a space before") << QStringList{" --hidden"} << false;
        QTest::newRow("one dash") << QStringList{"-hidden"} << false;
    }
    void hiddenSwitch()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, hidden);
        REQUIRE_DISPLAY();

        QProcess *process = start(arguments);
        QTRY_VERIFY_WITH_TIMEOUT(mainWindow(process), kStartMs);
        if (hidden) {
            QTest::qWait(500);
            QVERIFY(!isShown(process));
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(isShown(process), kStartMs);
            QCOMPARE(mainWindow(process)->geometry, QRect(10, 10, 1280, 720));
        }
        QCOMPARE(process->state(), QProcess::Running);
    }

    void secondStartPresentsTheFirst_data()
    {
        QTest::addColumn<QStringList>("secondArguments");

        QTest::newRow("plain") << QStringList{};
        QTest::newRow("hidden too") << QStringList{"--hidden"};
    }
    void secondStartPresentsTheFirst()
    {
        QFETCH(QStringList, secondArguments);
        REQUIRE_DISPLAY();

        QProcess *first = start({"--hidden"});
        QTRY_VERIFY_WITH_TIMEOUT(mainWindow(first), kStartMs);
        QVERIFY(!isShown(first));

        QProcess *second = start(secondArguments);
        QVERIFY(second->waitForFinished(kStartMs));
        QCOMPARE(second->exitStatus(), QProcess::NormalExit);
        QCOMPARE(second->exitCode(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(isShown(first), kStartMs);
        QCOMPARE(first->state(), QProcess::Running);

        // Presenting a shown window keeps it as it is.
        QProcess *third = start();
        QVERIFY(third->waitForFinished(kStartMs));
        QCOMPARE(third->exitCode(), 0);
        QVERIFY(isShown(first));
        QCOMPARE(mainWindow(first)->geometry, QRect(10, 10, 1280, 720));
    }

    void socketLeftByACrashIsTakenOver()
    {
        REQUIRE_DISPLAY();

        QProcess *crashed = start();
        QTRY_VERIFY_WITH_TIMEOUT(isShown(crashed), kStartMs);
        ::kill(pid_t(crashed->processId()), SIGKILL);
        QVERIFY(crashed->waitForFinished(kStartMs));
        const QStringList left = QDir(m_runtime->path()).entryList(QDir::System | QDir::NoDotAndDotDot);
        QCOMPARE(left.size(), 1);

        QProcess *next = start({"--hidden"});
        QTRY_VERIFY_WITH_TIMEOUT(mainWindow(next), kStartMs);
        QTest::qWait(300);
        QCOMPARE(next->state(), QProcess::Running);
        QVERIFY(!isShown(next));

        QProcess *another = start();
        QVERIFY(another->waitForFinished(kStartMs));
        QCOMPARE(another->exitCode(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(isShown(next), kStartMs);
    }
};

QTEST_GUILESS_MAIN(TestVornellProgram)
#include "tst_vornell_program.moc"
