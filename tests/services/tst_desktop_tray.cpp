// The tray's picture, menu and tooltip against a fake tray service: start, listening on and off
// with its roll-back, clicks, quit, and every kind of tray failure.
#include <QtTest>

#include <stdexcept>

#include "coro_test.h"
#include "fake_tray_icon_service.h"
#include "fake_window_channel.h"
#include "platform/diagnostics.h"
#include "services/desktop_tray.h"
#include "services/desktop_window.h"

namespace {

// Icon paths expected while listening (kOn) and while stopped (kOff); kStopped is the tooltip
// expected while stopped, whatever status was set last.
const QString kOn = QStringLiteral("assets/tray/mark.ico");
const QString kOff = QStringLiteral("assets/tray/mark-muted.ico");
const QString kStopped = QStringLiteral("Vornell \u2014 stopped. No alarms will arrive.");

// What the shell's switch saw of the tray when it was called, and how it answers.
struct Switch {
    // Each listening value the tray handed to the shell, in order; the call is recorded even when
    // it then fails.
    QList<bool> calls;
    // The tray's icon at the moment the shell was asked, which lets a test prove the tray changed
    // first.
    QString iconWhenCalled;
    // Non-empty makes the switch throw this message after recording the call.
    QString failure;
};

// Stands in for the tray's onListeningChanged hook: it records the request and the current icon,
// then throws if a failure is set, so a failed switch still shows up in calls.
QCoro::Task<> flip(Switch *state, FakeTrayIconService *tray, bool on)
{
    state->calls << on;
    state->iconWhenCalled = tray->icon;
    if (!state->failure.isEmpty())
        throw std::runtime_error(state->failure.toStdString());
    co_return;
}

// Stands in for the onQuit hook: an empty failure completes, anything else throws, so the quit
// rows can check the logged cleanup failure.
QCoro::Task<> stopRuntime(QString failure)
{
    if (!failure.isEmpty())
        throw std::runtime_error(failure.toStdString());
    co_return;
}

} // namespace

// Each test function gets a fresh fake tray service, window channel and DesktopTray from init, and
// checks the exact service calls, menu, icon, tooltip and diagnostic lines.
class TestDesktopTray : public QObject {
    Q_OBJECT

private:
    // m_tray is built on a reference to *m_service, so cleanup must reset m_tray before m_service.
    std::unique_ptr<FakeTrayIconService> m_service;
    std::unique_ptr<DesktopTray> m_tray;
    std::unique_ptr<FakeWindowChannel> m_window;
    // Diagnostic lines captured through the sink set in init; an empty list means nothing was
    // logged.
    QStringList m_lines;
    // Exit statuses passed to exitProcess, which init replaces so a quit never ends the test
    // process.
    QList<int> m_exits;

    QStringList labels() const
    {
        QStringList out;
        for (const TrayMenuItem &item : m_service->menu)
            out << (item.type == TrayMenuItem::Type::separator ? QStringLiteral("-") : item.label);
        return out;
    }

    // Starts the tray and requires it to report started; tests that need a working tray call this
    // first.
    void start()
    {
        runTask(m_tray->start());
        QVERIFY(m_tray->isStarted());
    }

private Q_SLOTS:
    // The sink and window channel are process-wide, so each test installs its own here and cleanup
    // clears them again.
    void init()
    {
        m_lines.clear();
        m_exits.clear();
        diag::setSink([this](const QString &line) { m_lines << line; });
        m_window = std::make_unique<FakeWindowChannel>();
        DesktopWindow::setChannel(m_window.get());
        m_service = std::make_unique<FakeTrayIconService>();
        m_tray = std::make_unique<DesktopTray>(*m_service);
        m_tray->exitProcess = [this](int status) { m_exits << status; };
    }

    // Tears down in reverse order of init: tray before the service it references, and the channel
    // unset before its fake is freed.
    void cleanup()
    {
        m_tray.reset();
        m_service.reset();
        DesktopWindow::setChannel(nullptr);
        m_window.reset();
        diag::setSink({});
    }

    void startShowsTheListeningTray()
    {
        start();
        // Start order: listen, then icon, then the five-entry menu, then a bare "Vornell" tooltip,
        // since no status has been set yet.
        QCOMPARE(m_service->calls,
                 (QStringList{"listen", "setIcon " + kOn,
                              "setContextMenu Open Vornell|-|Stop receiving alarms|-|Quit Vornell", "setToolTip Vornell"}));
        QCOMPARE(m_service->menu.size(), 5);
        QCOMPARE(m_service->menu[0].key, QStringLiteral("open"));
        QCOMPARE(m_service->menu[2].key, QStringLiteral("listen"));
        QCOMPARE(m_service->menu[4].key, QStringLiteral("quit"));
        // The two separators are disabled; the open, listen and quit entries stay enabled.
        QVERIFY(m_service->menu[1].disabled && m_service->menu[3].disabled);
        QVERIFY(!m_service->menu[0].disabled && !m_service->menu[2].disabled && !m_service->menu[4].disabled);

        m_tray->setStatus(QStringLiteral("live"));
        // QTRY because the tooltip for a new status may be applied after setStatus returns.
        QTRY_COMPARE(m_service->toolTip, QStringLiteral("Vornell \u2014 live"));
        QVERIFY(m_lines.isEmpty());

        // Once only.
        runTask(m_tray->start());
        QCOMPARE(m_service->calls.count("listen"), 1);
    }

    void startFailures_data()
    {
        QTest::addColumn<QString>("failing");
        QTest::addColumn<QStringList>("calls");

        // Each row names the service call that fails and the calls expected up to and including
        // it, so nothing after a failure is attempted.
        QTest::newRow("no tray") << "listen" << QStringList{"listen"};
        QTest::newRow("icon") << "icon" << QStringList{"listen", "setIcon " + kOn};
        QTest::newRow("menu") << "menu"
                              << QStringList{"listen", "setIcon " + kOn,
                                             "setContextMenu Open Vornell|-|Stop receiving alarms|-|Quit Vornell"};
    }
    void startFailures()
    {
        QFETCH(QString, failing);
        QFETCH(QStringList, calls);

        const QString error = QStringLiteral("no system tray on this desktop");
        (failing == "listen" ? m_service->listenError : failing == "icon" ? m_service->iconError : m_service->menuError) = error;
        runTask(m_tray->start());
        QVERIFY(!m_tray->isStarted());
        QCOMPARE(m_service->calls, calls);
        QCOMPARE(m_lines, QStringList{"tray unavailable: " + error});

        // A tray that failed to start only remembers listening; the status still tries the tooltip.
        m_service->calls.clear();
        // With no tray started, setListening changes only the remembered state and makes no
        // service call.
        runTask(m_tray->setListening(false));
        QVERIFY(!m_tray->isListening());
        QVERIFY(m_service->calls.isEmpty());
        runTask(m_tray->setListening(true));
        m_tray->setStatus(QStringLiteral("connecting"));
        QTRY_COMPARE(m_service->calls, QStringList{"setToolTip Vornell \u2014 connecting"});
    }

    void aFailedTooltipDoesNotStopTheStart()
    {
        // A tooltip failure is logged but is the last start step, so the tray still reports
        // started.
        m_service->toolTipError = QStringLiteral("tooltip too long");
        start();
        QCOMPARE(m_lines, QStringList{"tray tooltip failed: tooltip too long"});
    }

    void stoppingAndStartingReceiving()
    {
        Switch shell;
        // The hook must be set before the menu is chosen; the tray calls it on every toggle with
        // the new value.
        m_tray->onListeningChanged = [&](bool on) { return flip(&shell, m_service.get(), on); };
        start();

        QVERIFY(m_service->choose(QStringLiteral("listen")));
        // QTRY because choosing the item runs the toggle asynchronously.
        QTRY_COMPARE(shell.calls, QList<bool>{false});
        // The tray changed before the shell was asked.
        QCOMPARE(shell.iconWhenCalled, kOff);
        QCOMPARE(m_service->icon, kOff);
        QCOMPARE(m_service->label(QStringLiteral("listen")), QStringLiteral("Start receiving alarms"));
        QCOMPARE(m_service->toolTip, kStopped);
        QVERIFY(!m_tray->isListening());

        // While stopped the status does not show.
        m_tray->setStatus(QStringLiteral("offline"));
        // Gives any queued tooltip update time to run before checking that nothing changed.
        QTest::qWait(20);
        QCOMPARE(m_service->toolTip, kStopped);

        QVERIFY(m_service->choose(QStringLiteral("listen")));
        QTRY_COMPARE(shell.calls, (QList<bool>{false, true}));
        QCOMPARE(m_service->icon, kOn);
        QCOMPARE(m_service->label(QStringLiteral("listen")), QStringLiteral("Stop receiving alarms"));
        // On resuming, the status set while stopped ("offline") is what shows, not the earlier
        // one.
        QCOMPARE(m_service->toolTip, QStringLiteral("Vornell \u2014 offline"));
        QVERIFY(m_lines.isEmpty());
    }

    void listeningTooltipBeforeAnyStatus()
    {
        start();
        runTask(m_tray->setListening(false));
        runTask(m_tray->setListening(true));
        // Going stopped and back with no status ever set gives "listening" in the tooltip.
        QCOMPARE(m_service->toolTip, QStringLiteral("Vornell \u2014 listening"));
    }

    void aFailedSwitchPutsTheTrayBack()
    {
        Switch shell;
        // The shell throws, so the tray must roll back everything it switched before asking.
        shell.failure = QStringLiteral("runtime would not stop");
        m_tray->onListeningChanged = [&](bool on) { return flip(&shell, m_service.get(), on); };
        start();
        m_tray->setStatus(QStringLiteral("live"));

        QVERIFY(m_service->choose(QStringLiteral("listen")));
        QTRY_COMPARE(m_lines, QStringList{"tray listen toggle failed: runtime would not stop"});
        QTRY_COMPARE(m_service->icon, kOn);
        QCOMPARE(shell.calls, QList<bool>{false});
        // The icon was already muted when the shell was called; the roll-back restores kOn, the
        // label and the "live" tooltip afterwards.
        QCOMPARE(shell.iconWhenCalled, kOff);
        QCOMPARE(m_service->label(QStringLiteral("listen")), QStringLiteral("Stop receiving alarms"));
        QCOMPARE(m_service->toolTip, QStringLiteral("Vornell \u2014 live"));
        QVERIFY(m_tray->isListening());
    }

    void swapFailuresAreLoggedAndTheRestGoesOn()
    {
        start();
        m_service->iconError = QStringLiteral("icon file unreadable");
        m_service->menuError = QStringLiteral("menu rejected");
        runTask(m_tray->setListening(false));
        // Both swaps fail and each is logged separately, in icon-then-menu order, yet the tooltip
        // and listening state still move to stopped.
        QCOMPARE(m_lines, (QStringList{"tray icon swap failed: icon file unreadable",
                                       "tray menu rebuild failed: menu rejected"}));
        QCOMPARE(m_service->toolTip, kStopped);
        QVERIFY(!m_tray->isListening());
    }

    void platformWithoutTooltips()
    {
        // The fake reports tooltips as not implemented, so the first tooltip attempt at start is
        // the only one.
        m_service->toolTipsNotImplemented = true;
        start();
        m_tray->setStatus(QStringLiteral("live"));
        runTask(m_tray->setListening(false));
        runTask(m_tray->setListening(true));
        m_tray->setStatus(QStringLiteral("retrying"));
        QTest::qWait(20);
        QCOMPARE(m_lines, QStringList{"tray tooltips unsupported on this platform; icon only"});
        QCOMPARE(m_service->calls.count("setToolTip Vornell"), 1);
        // Exactly one setToolTip call in all: later status and listening changes do not retry, and
        // the unsupported notice is logged once.
        QCOMPARE(m_service->calls.filter("setToolTip").size(), 1);
        QVERIFY(!m_tray->tooltipsSupported());
        // The icon still follows.
        QCOMPARE(m_service->icon, kOn);
    }

    void clicks_data()
    {
        QTest::addColumn<int>("event");
        QTest::addColumn<QStringList>("windowCalls");
        QTest::addColumn<int>("popUps");

        // Only the two down events act: left presents the window, right pops the menu; up events
        // do nothing.
        QTest::newRow("left down opens the window") << int(TrayMouseEvent::leftDown) << QStringList{"present"} << 0;
        QTest::newRow("right down pops the menu up") << int(TrayMouseEvent::rightDown) << QStringList{} << 1;
        QTest::newRow("left up: nothing") << int(TrayMouseEvent::leftUp) << QStringList{} << 0;
        QTest::newRow("right up: nothing") << int(TrayMouseEvent::rightUp) << QStringList{} << 0;
    }
    void clicks()
    {
        QFETCH(int, event);
        QFETCH(QStringList, windowCalls);
        QFETCH(int, popUps);

        start();
        m_service->press(TrayMouseEvent(event));
        // Waits for any queued reaction so the checks also prove nothing extra happened.
        QTest::qWait(20);
        QCOMPARE(m_window->methods(), windowCalls);
        QCOMPARE(m_service->popUps, popUps);
    }

    void openAndUnknownItems()
    {
        start();
        QVERIFY(m_service->choose(QStringLiteral("open")));
        QTRY_COMPARE(m_window->methods(), QStringList{"present"});
        // An item key the tray does not know is ignored quietly: no window call and no log line.
        runTask(m_tray->onTrayMenuItemClick(TrayMenuItem::item(QStringLiteral("about"), QStringLiteral("About"))));
        QCOMPARE(m_window->methods(), QStringList{"present"});
        QVERIFY(m_lines.isEmpty());
    }

    void theProcessTrayCanBeStoodIn()
    {
        DesktopTray::setInstance(m_tray.get());
        QCOMPARE(&DesktopTray::instance(), m_tray.get());
        // Cleared again so the process instance does not point at a tray that cleanup destroys.
        DesktopTray::setInstance(nullptr);
    }

    void quit_data()
    {
        QTest::addColumn<QString>("stopFailure");
        QTest::addColumn<QString>("removeFailure");
        QTest::addColumn<bool>("removed");
        QTest::addColumn<QStringList>("lines");

        const QString chosen = QStringLiteral("tray: quit chosen; stopping");
        // When the runtime fails to stop, the icon is left in place (removed is false), but each
        // row still exits with status 0.
        QTest::newRow("clean") << QString() << QString() << true << QStringList{chosen};
        QTest::newRow("runtime fails to stop") << "core did not stop" << QString() << false
                                               << QStringList{chosen, "tray quit cleanup failed: core did not stop"};
        QTest::newRow("icon cannot be removed") << QString() << "icon already gone" << false
                                                << QStringList{chosen, "tray quit cleanup failed: icon already gone"};
    }
    void quit()
    {
        QFETCH(QString, stopFailure);
        QFETCH(QString, removeFailure);
        QFETCH(bool, removed);
        QFETCH(QStringList, lines);

        int stops = 0;
        // onQuit must run exactly once per quit; its task decides whether cleanup fails.
        m_tray->onQuit = [&] {
            ++stops;
            return stopRuntime(stopFailure);
        };
        m_service->destroyError = removeFailure;
        start();
        QVERIFY(m_service->choose(QStringLiteral("quit")));
        // QTRY because quitting stops the runtime asynchronously before exitProcess is called.
        QTRY_COMPARE(m_exits, QList<int>{0});
        QCOMPARE(stops, 1);
        QCOMPARE(m_service->destroyed, removed);
        QCOMPARE(m_lines, lines);
    }
};

// A GUI-less main is enough since every tray and window call goes to a fake.
QTEST_GUILESS_MAIN(TestDesktopTray)
#include "tst_desktop_tray.moc"
