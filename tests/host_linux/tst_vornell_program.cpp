// The built `vornell` as separate processes: its command line, one copy per user, a second start
// that brings the first window forward, and a socket left by a crash. Windows are read back
// from the X server.
#include <QtTest>

#include <csignal>

#include <QProcess>
#include <QTemporaryDir>

#include "program_path.h"
#include "child_process.h"
#include "devhub_fixture.h"
#include "test_notification_server.h"
#include "x_probe.h"

namespace {

// Upper bound, in milliseconds, for each wait in this file unless a call gives its own: process
// start and finish, the polling of `QTRY_*`, and the wait after a kill in cleanup.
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

// Each case starts `vornell` as child processes through `start()` and judges them by exit status,
// by stdout and stderr, and, where a display is needed, by the windows the probe reads. `init()`
// and `cleanup()` give every case a fresh runtime directory and kill whatever it left running.
class TestVornellProgram : public QObject {
    Q_OBJECT

private:
    // Made anew in `init()` and dropped in `cleanup()`; `environment()` dereferences it, so it may
    // only be called while a case runs.
    std::unique_ptr<QTemporaryDir> m_runtime;
    // Null when `DISPLAY` was empty at `initTestCase()`; every use of it in a case comes after
    // `REQUIRE_DISPLAY()`, which checks this pointer.
    std::unique_ptr<XProbe> m_probe;
    // Owns every process `start()` made; the raw pointers handed out stay valid until this is
    // cleared in `cleanup()` or at the end of a round in `startsAtTheSameInstant()`.
    std::vector<std::unique_ptr<QProcess>> m_processes;

    // False both when no `DISPLAY` was set and when the probe could not connect to it.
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

    // A process that fails to start is only warned about and is still kept and returned, so the
    // caller's next wait or compare is what fails the case.
    QProcess *start(const QStringList &arguments, const QProcessEnvironment &env)
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(env);
        dieWithTest(*process);
        process->start(vornellProgram(), arguments);
        if (!process->waitForStarted(kStartMs))
            qWarning("vornell did not start: %s", qPrintable(process->errorString()));
        m_processes.push_back(std::move(process));
        return m_processes.back().get();
    }
    // The usual environment: this case's runtime directory and the xcb platform.
    QProcess *start(const QStringList &arguments = {}) { return start(arguments, environment()); }

    // The program's main window on the server; none while it is still starting.
    std::optional<XProbe::Window> mainWindow(const QProcess *process) const
    {
        // Looks only at windows of this process id with class "vornell"; the first one whose size
        // is not 1x1 is the main window, so a 1x1 window never counts.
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
    // Without `DISPLAY` no probe is made, and the cases that use `REQUIRE_DISPLAY()` skip, or fail
    // when `VORNELL_REQUIRE_DESKTOP` is set.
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

    // The processes are killed before the runtime directory is removed, so none of them is left
    // using it when it goes.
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

    // Each output is matched as a prefix of stdout, so text after the first line does not matter.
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
        // With every display variable and the platform choice removed, these options must be
        // answered before any window system is needed.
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

        // An empty display means `DISPLAY` is removed altogether; ":4242" is a name that is set
        // but that the case expects to fail to open.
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
        // Only the start of stderr is compared, so the program may add more after the message.
        QVERIFY(process->readAllStandardError().startsWith(message));
    }

    void hiddenSwitch_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("hidden");

        // Only the exact argument "--hidden" hides the window, in any position; a different case,
        // a suffix, a leading space or a single dash all leave it shown.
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
        // The window must exist before being judged; in the hidden case the 500 ms wait gives a
        // late show the time to appear before the check.
        QTRY_VERIFY_WITH_TIMEOUT(mainWindow(process), kStartMs);
        if (hidden) {
            QTest::qWait(500);
            QVERIFY(!isShown(process));
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(isShown(process), kStartMs);
            // A plainly started copy shows at 10,10 with size 1280x720; the third start in
            // `secondStartPresentsTheFirst()` must leave this geometry unchanged.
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

        // The first copy is hidden, so becoming shown can only come from the second start's
        // request.
        QProcess *first = start({"--hidden"});
        QTRY_VERIFY_WITH_TIMEOUT(mainWindow(first), kStartMs);
        QVERIFY(!isShown(first));

        QProcess *second = start(secondArguments);
        // The second copy must end by itself with 0 whatever its own arguments, even "--hidden",
        // while the first keeps running.
        QVERIFY(second->waitForFinished(kStartMs));
        QCOMPARE(second->exitStatus(), QProcess::NormalExit);
        QCOMPARE(second->exitCode(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(isShown(first), kStartMs);
        QCOMPARE(first->state(), QProcess::Running);

        // Presenting a shown window keeps it as it is.
        QProcess *third = start();
        // A start against an already shown window still ends with 0 and leaves the first copy
        // shown at its old geometry.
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
        // After SIGKILL the copy had no chance to clean up, so the runtime directory must still
        // hold exactly one special file; `QDir::System` is what makes sockets show up in the
        // listing.
        QVERIFY(crashed->waitForFinished(kStartMs));
        const QStringList left = QDir(m_runtime->path()).entryList(QDir::System | QDir::NoDotAndDotDot);
        QCOMPARE(left.size(), 1);

        // The next copy must take the leftover over as the first copy: it stays running and stays
        // hidden, instead of handing off to a copy that is gone.
        QProcess *next = start({"--hidden"});
        QTRY_VERIFY_WITH_TIMEOUT(mainWindow(next), kStartMs);
        QTest::qWait(300);
        QCOMPARE(next->state(), QProcess::Running);
        QVERIFY(!isShown(next));

        // That it became the real first copy shows when a later start ends with 0 and brings its
        // window up.
        QProcess *another = start();
        QVERIFY(another->waitForFinished(kStartMs));
        QCOMPARE(another->exitCode(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(isShown(next), kStartMs);
    }

    // Two starts at the same instant, as a login that runs the autostart entry twice: exactly
    // one copy lives on, every round.
    void startsAtTheSameInstant()
    {
        REQUIRE_DISPLAY();
        // `qEnvironmentVariableIntValue` gives 0 when the variable is unset or not a number, so
        // any value that is not positive means 100 rounds.
        const int rounds = qEnvironmentVariableIntValue("VORNELL_TOGETHER_ROUNDS") > 0
            ? qEnvironmentVariableIntValue("VORNELL_TOGETHER_ROUNDS")
            : 100;
        int oneSurvivor = 0;
        QStringList failures;
        for (int round = 0; round < rounds; ++round) {
            // A fresh directory per round, put over the one from `environment()`, so a copy from
            // an earlier round never counts as the first.
            QTemporaryDir runtime;
            QProcessEnvironment env = environment();
            env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
            QProcess *a = start({"--hidden"}, env);
            QProcess *b = start({"--hidden"}, env);
            // The second copy asks the first for its window and ends with 0.
            QTRY_VERIFY_WITH_TIMEOUT(a->state() == QProcess::NotRunning || b->state() == QProcess::NotRunning, kStartMs);
            // After one copy has ended, the other must still be running 300 ms later for the round
            // to count.
            QTest::qWait(300);
            const int running = int(a->state() == QProcess::Running) + int(b->state() == QProcess::Running);
            // If a has ended it is the one judged; otherwise b. For example: a exits with 0 and b
            // keeps running, so running is 1 and the round counts.
            QProcess *ended = a->state() == QProcess::NotRunning ? a : b;
            if (running == 1 && ended->exitStatus() == QProcess::NormalExit && ended->exitCode() == 0)
                ++oneSurvivor;
            else
                failures << QStringLiteral("round %1: %2 running, ended with %3").arg(round).arg(running).arg(ended->exitCode());
            for (QProcess *p : {a, b}) {
                p->kill();
                p->waitForFinished(kStartMs);
            }
            // Destroys both processes, so `cleanup()` does not meet them again and the vector does
            // not grow over the rounds.
            m_processes.clear();
        }
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join('\n')));
        QCOMPARE(oneSurvivor, rounds);
    }

    // Started at login before the panel: the icon docks when a tray appears two seconds later,
    // so the hidden program can be reached.
    void trayThatAppearsLater()
    {
        REQUIRE_DISPLAY();
        QProcess xvfb;
        dieWithTest(xvfb);
        // A separate server with no tray on it; `-displayfd 1` makes Xvfb write its display number
        // on stdout once it is ready.
        xvfb.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                          QStringLiteral("0"), QStringLiteral("1024x600x24"), QStringLiteral("-nolisten"),
                                          QStringLiteral("tcp")});
        QVERIFY(xvfb.waitForReadyRead(kStartMs));
        const QString display = QStringLiteral(":") + QString::fromLatin1(xvfb.readLine().trimmed());
        QProcessEnvironment env = environment();
        env.insert(QStringLiteral("DISPLAY"), display);
        QProcess *program = start({"--hidden"}, env);
        QByteArray said;
        // Stderr is gathered over the polls so that a line read in one poll is not lost; the wait
        // also ends if the program exits, which the next line then rejects.
        QTRY_VERIFY_WITH_TIMEOUT((said += program->readAllStandardError()).contains("the icon docks when one appears")
                                     || program->state() != QProcess::Running,
                                 kStartMs);
        QCOMPARE(program->state(), QProcess::Running);
        // The tray only appears two seconds after the program has said it is waiting for one.
        QTest::qWait(2000);

        QProcess trayer;
        dieWithTest(trayer);
        // The copy carries the new `DISPLAY`, so trayer runs on the same private server as the
        // program.
        QProcessEnvironment trayEnv = env;
        trayer.setProcessEnvironment(trayEnv);
        trayer.start(QStringLiteral("trayer"), {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                                                QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("pixel"),
                                                QStringLiteral("--width"), QStringLiteral("100"), QStringLiteral("--height"),
                                                QStringLiteral("32")});
        QVERIFY(trayer.waitForStarted(kStartMs));
        const QByteArray displayName = display.toLatin1();
        // The probe connects to the private server, not the session's; it is then polled with both
        // process ids until it reports true.
        XProbe probe(displayName.constData());
        QVERIFY(probe.isConnected());
        QTRY_VERIFY_WITH_TIMEOUT(probe.showsInsideWindowsOf(program->processId(), trayer.processId()), kStartMs);
        QCOMPARE(program->state(), QProcess::Running);
        // Program, tray and then server are stopped, so nothing is left on the display when it
        // goes away.
        program->kill();
        program->waitForFinished(kStartMs);
        trayer.kill();
        trayer.waitForFinished();
        xvfb.kill();
        xvfb.waitForFinished();
    }

    // Started before the keyring at login (here: no keyring on the session bus yet): the program
    // waits without giving up, tells the person with a notification, and once a keyring comes
    // it opens, takes the notice back and pairs and goes live as usual. (Three minutes of it run
    // on the virtual clock in tst_entry.)
    void keyringThatComesLater()
    {
        REQUIRE_DISPLAY();
        QProcess bus;
        dieWithTest(bus);
        // A private session bus, with its config taken from `VORNELL_SEALED_BUS_CONF`;
        // `--print-address=1` prints its address on stdout, and the first line is read as that
        // address.
        bus.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--nofork"), QStringLiteral("--print-address=1"),
                                                  QStringLiteral("--config-file=") + qEnvironmentVariable("VORNELL_SEALED_BUS_CONF")});
        QVERIFY(bus.waitForReadyRead(kStartMs));
        const QString address = QString::fromLatin1(bus.readLine().trimmed());
        QVERIFY2(address.startsWith(QLatin1String("unix:")), qPrintable(address));
        TestNotificationServer notifications;
        // Notifications on the private bus go to this server, which records each notify and each
        // close call.
        QVERIFY2(notifications.start(address), qPrintable(notifications.lastError()));
        DevHubFixture hub;
        QVERIFY2(hub.start(), qPrintable(hub.output()));

        QTemporaryDir profile;
        QProcessEnvironment env = environment();
        // The program's session bus, data and config all point away from the session's own, so no
        // keyring and no old pairing can be found.
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
        env.insert(QStringLiteral("XDG_DATA_HOME"), profile.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), profile.filePath(QStringLiteral("config")));
        QProcess *program = start({}, env);
        QByteArray said;
        // Keeps every byte of stderr read so far, so text seen in one poll still counts in a later
        // check.
        const auto saw = [&](const char *text) {
            said += program->readAllStandardError();
            return said.contains(text);
        };
        QTRY_VERIFY_WITH_TIMEOUT(!notifications.notifies.isEmpty(), kStartMs);
        // Nothing on this bus could hold a secret yet, nor be started to: said as such.
        QCOMPARE(notifications.notifies.first().summary, QStringLiteral("Vornell needs a keyring"));
        QVERIFY(saw("store not ready, trying again in 2 s"));
        // Three seconds covers more than one 2 s retry: the program must still be running and must
        // not have withdrawn its notice.
        QTest::qWait(3000);
        QCOMPARE(program->state(), QProcess::Running);
        QVERIFY(notifications.closeCalls.isEmpty());

        // The keyring starts, unlocked, on the program's session bus.
        QTemporaryDir keyringHome;
        QProcess keyring;
        dieWithTest(keyring);
        QProcessEnvironment keyringEnv = env;
        // The keyring keeps its files under a temporary HOME, so nothing outside the test is
        // touched.
        keyringEnv.insert(QStringLiteral("HOME"), keyringHome.path());
        keyring.setProcessEnvironment(keyringEnv);
        keyring.start(QStringLiteral("gnome-keyring-daemon"),
                      {QStringLiteral("--foreground"), QStringLiteral("--unlock"), QStringLiteral("--components=secrets")});
        QVERIFY(keyring.waitForStarted(kStartMs));
        // With `--unlock`, gnome-keyring-daemon reads the password from stdin; closing the channel
        // ends the input.
        keyring.write("ci");
        keyring.closeWriteChannel();
        QTRY_VERIFY_WITH_TIMEOUT(saw("store ready"), 30000);
        // Exactly one close call, for the id that the notify returned, so the withdrawn notice is
        // the same one that was shown.
        QTRY_COMPARE(notifications.closeCalls.size(), 1);
        QCOMPARE(notifications.closeCalls.first(), notifications.notifies.first().returnedId);

        // Pairs by the keyboard and goes live.
        std::optional<XProbe::Window> window;
        QTRY_VERIFY_WITH_TIMEOUT((window = mainWindow(program)) && window->viewable, kStartMs);
        const QString id = QString::number(window->id);
        // Focus the window, go up two fields, select all, replace it with the hub's address, go
        // down two fields, type the code the hub issued, and press Enter.
        QCOMPARE(xdotool({"windowfocus", "--sync", id}), 0);
        QCOMPARE(xdotool({"key", "shift+Tab", "shift+Tab", "ctrl+a"}), 0);
        QCOMPARE(xdotool({"type", "--delay", "5", hub.baseUrl()}), 0);
        QCOMPARE(xdotool({"key", "Tab", "Tab"}), 0);
        QCOMPARE(xdotool({"type", "--delay", "5", hub.issueCode()}), 0);
        QCOMPARE(xdotool({"key", "Return"}), 0);
        // The failure message shows everything the program wrote to stderr, both what was gathered
        // before and what is still unread.
        QVERIFY2(hub.waitForOpenLinks(1, 20000), qPrintable(QString::fromLocal8Bit(said + program->readAllStandardError())));

        program->kill();
        program->waitForFinished(kStartMs);
        keyring.kill();
        keyring.waitForFinished();
        notifications.stop();
        bus.kill();
        bus.waitForFinished();
    }
};

// `QTEST_GUILESS_MAIN` makes a core application only, so the test process itself opens no display;
// the windows it checks belong to the child processes.
QTEST_GUILESS_MAIN(TestVornellProgram)
#include "tst_vornell_program.moc"
