#include <QAbstractButton>
#include <QApplication>
#include <QPushButton>
#include <QToolButton>
#include <QtTest>

#include "coro_test.h"
#include "fake_alarm_runtime.h"
#include "fake_audio_player.h"
#include "fake_notification_service.h"
#include "fake_tray_icon_service.h"
#include "fake_wake_lock.h"
#include "fake_window_channel.h"
#include "gate.h"
#include "main/ostrel_shell.h"
#include "platform/diagnostics.h"
#include "services/background.h"
#include "services/alarm_task_handler.h"
#include "services/desktop_tray.h"
#include "services/desktop_window.h"
#include "store_fixture.h"
#include "ui/alarm_overlay.h"
#include "ui/home_screen.h"
#include "ui/pair_screen.h"
#include "virtual_clock.h"

using Json = nlohmann::ordered_json;

namespace {

Json chime(const char *slug, Json spec)
{
    return Json{{"slug", slug}, {"name", slug}, {"version", 1}, {"spec", std::move(spec)}};
}

// The shell over a fake runtime, tray, window channel and wake lock, on a virtual clock that
// starts at the real time (ring events are stamped with it).
struct Rig {
    StoreFixture storeFx;
    VirtualClock clock{QDateTime::currentMSecsSinceEpoch()};
    FakeNotificationService notifications;
    FakeTrayIconService trayService;
    DesktopTray tray{trayService};
    FakeWindowChannel channel;
    FakeWakeLock wakeLock;
    FakeAlarmRuntime *runtime = nullptr;
    Store store;
    QStringList lines;
    int pops = 0;
    std::unique_ptr<OstrelShell> shell;

    explicit Rig(bool paired = true, bool windowVisible = false, bool startShown = true)
        : store(runTask(Store::open()))
    {
        diag::install();
        diag::setSink([this](const QString &l) { lines << l; });
        if (paired)
            runTask(store.savePairing(QStringLiteral("dev-1"), QStringLiteral("Desk"), QStringLiteral("tok")));
        runTask(store.saveChimes(Json::array({chime("ack", {{"notify", {{"requireAck", true}}}}),
                                              chime("quiet", {{"visual", {{"mode", "none"}}}}),
                                              chime("stale", {{"ringWhenStale", true}})})));
        channel.replies.insert(QStringLiteral("present"), WindowReply::success(windowVisible));
        DesktopWindow::setChannel(&channel);
        tray.exitProcess = [](int) {};

        ShellServices services;
        services.alarm.clock = &clock;
        services.alarm.notifications = &notifications;
        services.alarm.makePlayer = [] { return std::unique_ptr<AudioPlayer>(new FakeAudioPlayer()); };
        services.tray = &tray;
        services.wakeLock = &wakeLock;
        services.makeRuntime = [this](AlarmServices) {
            auto r = std::make_unique<FakeAlarmRuntime>();
            runtime = r.get();
            return std::unique_ptr<AlarmRuntime>(std::move(r));
        };
        services.popScreen = [this] { ++pops; };
        shell = std::make_unique<OstrelShell>(store, ThemeMode::dark, [](ThemeMode) {}, services);
        shell->resize(900, 700);
        if (startShown)
            shell->show();
        QTest::qWait(20);
    }
    ~Rig()
    {
        shell.reset();
        DesktopWindow::setChannel(nullptr);
        diag::setSink({});
    }

    Json ringMessage(const QString &id, const QString &chimeSlug = QStringLiteral("default"), qint64 ageSec = 0,
                     bool appWasOpen = true, qint64 seq = 0) const
    {
        RingEvent e;
        e.id = id;
        e.seq = seq;
        e.chime = chimeSlug;
        e.title = QStringLiteral("Door");
        e.at = clock.now().addSecs(-ageSec);
        e.ttl = 300;
        return AlarmTaskHandler::_ringMessage(e, appWasOpen);
    }
    // Delivers a "ring" and lets the shell's reload finish.
    void ring(const QString &id, const QString &chimeSlug = QStringLiteral("default"), qint64 ageSec = 0,
              bool appWasOpen = true)
    {
        runtime->fromAlarm(ringMessage(id, chimeSlug, ageSec, appWasOpen));
        QTest::qWait(30);
    }
    QString shownId() const { return shell->active() ? shell->active()->event.id : QString(); }
    QString overlayId() const { return shell->overlay() ? shell->overlay()->alarm().event.id : QString(); }
    // Every message sent to the core, as compact JSON.
    QStringList sent() const
    {
        QStringList out;
        for (const Json &m : runtime->sent)
            out << QString::fromStdString(m.dump());
        return out;
    }
    QStringList windowCalls() const { return channel.methods(); }
};

} // namespace

class TestOstrelShell : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void startUp();
    void ringShowsCardRaisesAndFitsWindow();
    void screenUnderTheCard();
    void messages_data();
    void messages();
    void listeningOffWhileRinging();
    void listeningSameValueDoesNothing();
    void resumeWhilePairedOrUnpaired();
    void finishingWhenTheCardOwnsTheScreen();
    void unpairAndPair();
    void keyboardFocusAroundTheCard_data();
    void keyboardFocusAroundTheCard();
    void secondAlarmGetsItsOwnTime();
    void answeredWhileLoadingIsNotShown();
    void olderRingReadyLateKeepsOffTheCard();
    void quickListeningSwitchesEndInAgreement_data();
    void quickListeningSwitchesEndInAgreement();
    void listeningToggledFromTheTrayMenu();
    void lateWindowAnswerKeepsTheNewerCard();
    void trayForgetsADestroyedShell();
    void quitFinishesQueuedWrites_data();
    void quitFinishesQueuedWrites();
    void failedUnpairShowsWhatIsTrue();
};

void TestOstrelShell::startUp()
{
    Rig rig;
    QVERIFY(rig.shell->homeScreen());
    QVERIFY(!rig.shell->pairScreen());
    QVERIFY(rig.tray.isStarted());
    QTRY_COMPARE(rig.runtime->starts, 1);
    // "active" before the start, "status" after it, "settings" once after the first frame.
    QTRY_COMPARE(rig.runtime->sentTypes(), (QStringList{"active", "status", "settings"}));
    QCOMPARE(rig.store.serviceGeneration(), QStringLiteral("dev-unversioned"));

    Rig unpaired(false);
    QVERIFY(unpaired.shell->pairScreen());
    QTest::qWait(50);
    QCOMPARE(unpaired.runtime->starts, 0);
    QVERIFY(unpaired.runtime->sent.empty());
}

// The window was hidden: the ring shows it, fits it to the card once, and puts it back after.
void TestOstrelShell::ringShowsCardRaisesAndFitsWindow()
{
    Rig rig;
    QTRY_COMPARE(rig.runtime->sentTypes().size(), 3);
    rig.runtime->sent.clear();
    rig.ring(QStringLiteral("r1"));
    QCOMPARE(rig.overlayId(), QStringLiteral("r1"));
    QVERIFY(rig.shell->raisedWindow());
    QTRY_COMPARE(rig.windowCalls(), (QStringList{"present", "fit"}));
    const QVariantMap fit = rig.channel.calls.last().arguments;
    const QSize card = rig.shell->overlay()->card()->size();
    QCOMPARE(fit.value("w").toInt(), card.width() + 48);
    QCOMPARE(fit.value("h").toInt(), card.height() + 48);
    QVERIFY(rig.lines.contains(QStringLiteral("window fit: card %1.0x%2.0 -> window %3x%4")
                                   .arg(card.width())
                                   .arg(card.height())
                                   .arg(card.width() + 48)
                                   .arg(card.height() + 48)));
    QVERIFY(rig.lines.contains("show r1: app_was_open=true ownsScreen=false requireAck=false"));

    // The default chime needs no acknowledgement: the card ends it after 4000 ms.
    rig.clock.advance(3999);
    QCOMPARE(rig.shownId(), QStringLiteral("r1"));
    rig.clock.advance(1);
    QTRY_COMPARE(rig.shownId(), QString());
    QCOMPARE(rig.sent(), QStringList{R"({"t":"stop","byUser":false})"});
    QTRY_COMPARE(rig.windowCalls(), (QStringList{"present", "fit", "hide"}));
    QVERIFY(!rig.shell->raisedWindow());
    QTRY_VERIFY(!rig.shell->overlay());
    QTRY_VERIFY(rig.wakeLock.releases >= 1);
}

// Started hidden, no home screen is built until the window is shown without a card: a card
// needs none. Under a card in a window raised for it, the screen is hidden (a picture of it lies
// under the scrim), so the window fitted to the card does not lay it out again; it comes back
// when the window is next shown.
void TestOstrelShell::screenUnderTheCard()
{
    {
        Rig rig(true, false, false);
        QTRY_COMPARE(rig.runtime->starts, 1);
        QTest::qWait(400);
        QVERIFY(!rig.shell->homeScreen());
        rig.ring(QStringLiteral("r1"));
        QCOMPARE(rig.overlayId(), QStringLiteral("r1"));
        rig.shell->show(); // as the host presents the window for the card
        QTest::qWait(20);
        QVERIFY(rig.shell->overlay()->isVisible());
        QVERIFY(!rig.shell->homeScreen());
        rig.clock.advance(4400);
        QTRY_VERIFY(!rig.shell->overlay());
        QTRY_COMPARE(rig.windowCalls(), (QStringList{"present", "fit", "hide"}));
        QVERIFY(!rig.shell->homeScreen());
        // Opened later from the tray.
        rig.shell->hide();
        rig.shell->show();
        QVERIFY(rig.shell->homeScreen());
        QTRY_VERIFY(rig.shell->homeScreen()->isVisible());
    }
    {
        // The window was open once, then closed to the tray: the card comes over a picture.
        Rig rig;
        QTRY_COMPARE(rig.runtime->starts, 1);
        QPointer<HomeScreen> home = rig.shell->homeScreen();
        QVERIFY(home && home->isVisible());
        rig.shell->hide();
        rig.ring(QStringLiteral("r1"));
        QVERIFY(home->isHidden());
        rig.shell->show(); // as the host presents the window for the card
        QTest::qWait(20);
        QVERIFY(home->isHidden());
        // The picture under the scrim is the screen's: the card's window is not plain colour.
        const QImage shot = rig.shell->grab().toImage();
        rig.shell->overlay()->setBackdrop({});
        QVERIFY(rig.shell->grab().toImage() != shot);
        rig.clock.advance(4400);
        QTRY_VERIFY(!rig.shell->overlay());
        QTRY_COMPARE(rig.windowCalls(), (QStringList{"present", "fit", "hide"}));
        QVERIFY(home->isHidden()); // until the window is shown again
        rig.shell->hide();
        rig.shell->show();
        QCOMPARE(rig.shell->homeScreen(), home.data());
        QVERIFY(home->isVisible());
    }
    {
        // A window that is up keeps its live screen under the card.
        Rig rig(true, true);
        QTRY_COMPARE(rig.runtime->starts, 1);
        QPointer<HomeScreen> home = rig.shell->homeScreen();
        rig.ring(QStringLiteral("r1"));
        QVERIFY(rig.shell->overlay()->isVisible());
        QVERIFY(home->isVisible());
        rig.clock.advance(4400);
        QTRY_VERIFY(!rig.shell->overlay());
        QVERIFY(home->isVisible());
    }
}

// Service messages against the alarm on screen, as a table of scripts.
void TestOstrelShell::messages_data()
{
    QTest::addColumn<QStringList>("script"); // "ring ID [CHIME [AGE]]", "answered ID", "advance MS", "ack"
    QTest::addColumn<QString>("shown");      // alarm on screen at the end
    QTest::addColumn<QStringList>("sent");   // every message sent to the core
    QTest::addColumn<QStringList>("window"); // window calls

    QTest::newRow("ack ring stays") << QStringList{"ring a ack", "advance 1800000"} << "a" << QStringList{}
                                    << QStringList{"present", "fit"};
    QTest::newRow("acknowledge") << QStringList{"ring a ack", "ack"} << ""
                                 << QStringList{R"({"t":"stop","byUser":true})"}
                                 << QStringList{"present", "fit", "hide"};
    QTest::newRow("swap: no stop for the first") << QStringList{"ring a", "advance 2000", "ring b ack"} << "b"
                                                 << QStringList{} << QStringList{"present", "fit", "present", "fit"};
    QTest::newRow("answered for another id") << QStringList{"ring a ack", "answered b"} << "a" << QStringList{}
                                             << QStringList{"present", "fit"};
    QTest::newRow("answered for the shown id") << QStringList{"ring a ack", "answered a"} << "" << QStringList{}
                                               << QStringList{"present", "fit", "hide"};
    QTest::newRow("no visual leaves the card") << QStringList{"ring a ack", "ring q quiet"} << "a" << QStringList{}
                                               << QStringList{"present", "fit"};
    QTest::newRow("no visual, nothing shown") << QStringList{"ring q quiet"} << "" << QStringList{} << QStringList{};
    QTest::newRow("expired ring shows no card") << QStringList{"ring old default 400"} << "" << QStringList{}
                                                << QStringList{};
    QTest::newRow("stale chime rings but shows no card") << QStringList{"ring old stale 400"} << "" << QStringList{}
                                                         << QStringList{};
    QTest::newRow("default chime ends by itself") << QStringList{"ring a", "advance 4400"} << ""
                                                          << QStringList{R"({"t":"stop","byUser":false})"}
                                                          << QStringList{"present", "fit", "hide"};
}

void TestOstrelShell::messages()
{
    QFETCH(QStringList, script);
    QFETCH(QString, shown);
    QFETCH(QStringList, sent);
    QFETCH(QStringList, window);
    Rig rig;
    QTRY_COMPARE(rig.runtime->sentTypes().size(), 3);
    rig.runtime->sent.clear();
    for (const QString &step : script) {
        const QStringList w = step.split(' ');
        if (w[0] == "ring") {
            rig.ring(w[1], w.size() > 2 ? w[2] : QStringLiteral("default"), w.size() > 3 ? w[3].toLongLong() : 0);
        } else if (w[0] == "answered") {
            rig.runtime->fromAlarm(Json{{"t", "answered"}, {"id", w[1].toStdString()}});
        } else if (w[0] == "advance") {
            rig.clock.advance(w[1].toLongLong());
        } else if (w[0] == "ack") {
            QVERIFY(rig.shell->overlay());
            rig.clock.advance(AlarmOverlay::keyArmingMs);
            QTest::keyClick(rig.shell->overlay()->acknowledgeButton(), Qt::Key_Return);
        }
        QTest::qWait(30);
    }
    QCOMPARE(rig.shownId(), shown);
    QCOMPARE(rig.overlayId(), shown);
    QCOMPARE(rig.sent(), sent);
    QTRY_COMPARE(rig.windowCalls(), window);
}

void TestOstrelShell::listeningOffWhileRinging()
{
    Rig rig;
    QTRY_COMPARE(rig.runtime->sentTypes().size(), 3);
    rig.ring(QStringLiteral("a"), QStringLiteral("ack"));
    rig.runtime->sent.clear();
    runTask(rig.shell->_setListening(false));
    QCOMPARE(rig.sent(), QStringList{R"({"t":"stop","byUser":true})"});
    QCOMPARE(rig.runtime->stops, 1);
    QCOMPARE(rig.shell->status().state, QStringLiteral("stopped"));
    QCOMPARE(rig.shownId(), QString());
    QVERIFY(!rig.tray.isListening());
    QCOMPARE(rig.trayService.icon, DesktopTray::markAsset(false));
    // While off, status messages are dropped: "stopped" stays.
    rig.runtime->fromAlarm(Json{{"t", "status"}, {"state", "live"}, {"error", nullptr}, {"cursor", 4}, {"retry_in", nullptr}});
    QCOMPARE(rig.shell->status().state, QStringLiteral("stopped"));
    QCOMPARE(rig.shell->homeScreen()->status().state, QStringLiteral("stopped"));

    runTask(rig.shell->_setListening(true));
    QCOMPARE(rig.runtime->starts, 2);
    QCOMPARE(rig.runtime->sentTypes().mid(1), (QStringList{"status", "resync", "active"}));
    QVERIFY(rig.tray.isListening());
    rig.runtime->fromAlarm(Json{{"t", "status"}, {"state", "live"}, {"error", nullptr}, {"cursor", 4}, {"retry_in", nullptr}});
    QCOMPARE(rig.shell->status().state, QStringLiteral("live"));
    QCOMPARE(rig.tray.status(), QStringLiteral("live"));
}

void TestOstrelShell::listeningSameValueDoesNothing()
{
    Rig rig;
    QTRY_COMPARE(rig.runtime->sentTypes().size(), 3);
    rig.runtime->sent.clear();
    const QStringList trayCalls = rig.trayService.calls;
    runTask(rig.shell->_setListening(true));
    QVERIFY(rig.runtime->sent.empty());
    QCOMPARE(rig.runtime->starts, 1);
    QCOMPARE(rig.trayService.calls, trayCalls);
}

void TestOstrelShell::resumeWhilePairedOrUnpaired()
{
    Rig rig;
    QTRY_COMPARE(rig.runtime->sentTypes().size(), 3);
    rig.runtime->sent.clear();
    rig.shell->_onLifecycle(OstrelShell::Lifecycle::inactive);
    rig.shell->_onLifecycle(OstrelShell::Lifecycle::resumed);
    QCOMPARE(rig.runtime->sentTypes(), (QStringList{"status", "resync", "active"}));

    Rig unpaired(false);
    unpaired.shell->_onLifecycle(OstrelShell::Lifecycle::inactive);
    unpaired.shell->_onLifecycle(OstrelShell::Lifecycle::resumed);
    QVERIFY(unpaired.runtime->sent.empty());
}

// An alarm that came while the application was not open owns the screen: its dismissal asks
// the platform to close the screen, and a dismissal while finishing sends nothing.
void TestOstrelShell::finishingWhenTheCardOwnsTheScreen()
{
    Rig rig;
    QTRY_COMPARE(rig.runtime->sentTypes().size(), 3);
    rig.runtime->sent.clear();
    rig.ring(QStringLiteral("a"), QStringLiteral("ack"), 0, false);
    QVERIFY(rig.shell->ownsScreen());
    QVERIFY(rig.lines.contains("show a: app_was_open=false ownsScreen=true requireAck=true"));
    rig.shell->_dismissAlarm(true);
    QVERIFY(rig.shell->isFinishing());
    QCOMPARE(rig.pops, 1);
    QCOMPARE(rig.shownId(), QStringLiteral("a"));
    rig.shell->_dismissAlarm(true);
    QCOMPARE(rig.sent(), QStringList{R"({"t":"stop","byUser":true})"});
    // The pop did not take the application away: the check clears the card after 3 s.
    rig.clock.advance(3000);
    QCOMPARE(rig.shownId(), QString());
    QVERIFY(!rig.shell->isFinishing());
    QVERIFY(rig.lines.contains("dismiss: still resumed after 3s; clearing the overlay"));

    // Backgrounded during a self-dismissing alarm that owns the screen: finished at once.
    rig.runtime->sent.clear();
    rig.ring(QStringLiteral("b"), QStringLiteral("default"), 0, false);
    rig.shell->_onLifecycle(OstrelShell::Lifecycle::hidden);
    QVERIFY(rig.lines.contains("backgrounded during a self-dismissing alarm; finishing"));
    QCOMPARE(rig.sent(), QStringList{R"({"t":"stop","byUser":false})"});
}

void TestOstrelShell::unpairAndPair()
{
    Rig rig;
    QTRY_COMPARE(rig.runtime->starts, 1);
    runTask(rig.shell->_onUnpaired());
    QCOMPARE(rig.runtime->stops, 1);
    QVERIFY(!rig.store.isPaired());
    QVERIFY(rig.shell->pairScreen());
    QTRY_VERIFY(!rig.shell->homeScreen());
    QCOMPARE(rig.shell->status().state, QStringLiteral("offline"));

    rig.runtime->sent.clear();
    runTask(rig.store.savePairing(QStringLiteral("dev-2"), QStringLiteral("Desk"), QStringLiteral("tok2")));
    runTask(rig.shell->_onPaired());
    QVERIFY(rig.shell->homeScreen());
    QCOMPARE(rig.runtime->starts, 2);
    QTRY_COMPARE(rig.runtime->sentTypes(), (QStringList{"active", "status", "settings"}));
}

// The card takes the keyboard while it is shown and gives it back when it goes: to the control
// that had it, or to the top of the screen when that control is gone.
void TestOstrelShell::keyboardFocusAroundTheCard_data()
{
    QTest::addColumn<bool>("dropEarlierFocus");
    QTest::addColumn<QString>("key");
    QTest::newRow("Enter, focus back where it was") << false << "enter";
    QTest::newRow("Space, focus back where it was") << false << "space";
    QTest::newRow("Enter, earlier control gone") << true << "enter";
}

void TestOstrelShell::keyboardFocusAroundTheCard()
{
    QFETCH(bool, dropEarlierFocus);
    QFETCH(QString, key);
    Rig rig(true, true);
    QApplication::setActiveWindow(rig.shell.get());
    QTRY_VERIFY(rig.shell->isActiveWindow());
    HomeScreen *home = rig.shell->homeScreen();
    // A paired shell starts with the keyboard at the top of the home screen.
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(home->refreshButton()));
    QTRY_COMPARE(rig.runtime->sentTypes().size(), 3);
    rig.runtime->sent.clear();

    QWidget *earlier = home->unpairButton();
    earlier->setFocus();
    rig.ring(QStringLiteral("r1"), QStringLiteral("ack"));
    QVERIFY(rig.shell->overlay());
    QTRY_COMPARE(QApplication::focusWidget(), rig.shell->overlay()->acknowledgeButton());
    if (dropEarlierFocus)
        earlier->hide();

    // Escape leaves it ringing; a key counts once the card has been seen for a moment.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    QVERIFY(rig.sent().isEmpty());
    rig.clock.advance(AlarmOverlay::keyArmingMs);
    QTest::keyClick(QApplication::focusWidget(), key == "enter" ? Qt::Key_Return : Qt::Key_Space);
    QCOMPARE(rig.sent(), QStringList{R"({"t":"stop","byUser":true})"});
    QCOMPARE(rig.shownId(), QString());
    QWidget *expected = dropEarlierFocus ? static_cast<QWidget *>(home->refreshButton()) : earlier;
    QTRY_COMPARE(QApplication::focusWidget(), expected);
}

// A second ring onto a card that is on screen gets its own time from its own chime, not what
// the first one had left.
void TestOstrelShell::secondAlarmGetsItsOwnTime()
{
    Rig rig;
    QTRY_COMPARE(rig.runtime->sentTypes().size(), 3);
    rig.runtime->sent.clear();
    rig.ring(QStringLiteral("a"));
    rig.clock.advance(3900);
    rig.ring(QStringLiteral("b"));
    QCOMPARE(rig.overlayId(), QStringLiteral("b"));
    // Past a's 4000 ms and its 4400 ms backstop: b is still on.
    rig.clock.advance(600);
    QCOMPARE(rig.shownId(), QStringLiteral("b"));
    QVERIFY(rig.sent().isEmpty());
    rig.clock.advance(3400);
    QTRY_COMPARE(rig.shownId(), QString());
    QCOMPARE(rig.sent(), QStringList{R"({"t":"stop","byUser":false})"});
}

// "answered" for a ring whose card waits for the store: the card never shows.
void TestOstrelShell::answeredWhileLoadingIsNotShown()
{
    Rig rig;
    QTRY_COMPARE(rig.runtime->sentTypes().size(), 3);
    rig.runtime->sent.clear();
    // A write held at the disk keeps the store busy, so the shell's reload waits behind it.
    rig.storeFx.file->writeGate.closed = true;
    runInBackground(rig.store.setCursor(7), QStringLiteral("cursor: "));
    QTRY_COMPARE(rig.storeFx.file->writeGate.waiting, 1);
    rig.runtime->fromAlarm(rig.ringMessage(QStringLiteral("a"), QStringLiteral("ack")));
    QTest::qWait(20);
    rig.runtime->fromAlarm(Json{{"t", "answered"}, {"id", "a"}});
    rig.storeFx.file->writeGate.open();
    QTest::qWait(50);
    QCOMPARE(rig.shownId(), QString());
    QVERIFY(!rig.shell->overlay());
    QVERIFY(rig.windowCalls().isEmpty());
    QVERIFY(rig.lines.contains("show a: answered elsewhere while loading; not shown"));

    // The next ring of another id shows as usual.
    rig.ring(QStringLiteral("b"), QStringLiteral("ack"));
    QCOMPARE(rig.shownId(), QStringLiteral("b"));
}

// A ring whose card comes ready after a later ring's (the two were handled side by side) leaves
// the later alarm on the card: it is the one that needs acknowledging.
void TestOstrelShell::olderRingReadyLateKeepsOffTheCard()
{
    Rig rig;
    QTRY_COMPARE(rig.runtime->sentTypes().size(), 3);
    rig.runtime->fromAlarm(rig.ringMessage(QStringLiteral("ack-17"), QStringLiteral("ack"), 0, true, 17));
    QTest::qWait(30);
    rig.runtime->fromAlarm(rig.ringMessage(QStringLiteral("before-16"), QStringLiteral("default"), 0, true, 16));
    QTest::qWait(30);
    QCOMPARE(rig.overlayId(), QStringLiteral("ack-17"));
    QVERIFY(rig.lines.contains("show before-16: the later alarm ack-17 keeps the card"));
    // A newer one still takes it, and one without a number (not from the hub's sequence) too.
    rig.runtime->fromAlarm(rig.ringMessage(QStringLiteral("next-18"), QStringLiteral("default"), 0, true, 18));
    QTest::qWait(30);
    QCOMPARE(rig.overlayId(), QStringLiteral("next-18"));
    rig.ring(QStringLiteral("unnumbered"));
    QCOMPARE(rig.overlayId(), QStringLiteral("unnumbered"));
}

// Two switches in quick succession, the first one slow: the runtime, the shell and the tray
// end up at the last one.
void TestOstrelShell::quickListeningSwitchesEndInAgreement_data()
{
    QTest::addColumn<bool>("slowStart");
    QTest::newRow("slow start, then stop") << true;
    QTest::newRow("slow stop, then start") << false;
}

void TestOstrelShell::quickListeningSwitchesEndInAgreement()
{
    QFETCH(bool, slowStart);
    Rig rig;
    QTRY_VERIFY(rig.runtime->running);
    if (slowStart)
        runTask(rig.shell->_setListening(false));
    Gate &gate = slowStart ? rig.runtime->startGate : rig.runtime->stopGate;
    gate.closed = true;
    runInBackground(rig.shell->_setListening(slowStart), QStringLiteral("switch: "));
    QTRY_COMPARE(gate.waiting, 1);
    runInBackground(rig.shell->_setListening(!slowStart), QStringLiteral("switch: "));
    QTest::qWait(20);
    gate.open();
    const bool last = !slowStart;
    QTRY_COMPARE(rig.runtime->running, last);
    QTest::qWait(50);
    QCOMPARE(rig.shell->isListening(), last);
    QCOMPARE(rig.tray.isListening(), last);
    QCOMPARE(rig.trayService.icon, DesktopTray::markAsset(last));
    if (!last)
        QCOMPARE(rig.shell->status().state, QStringLiteral("stopped"));
}

// Switched off and on from the tray's menu, with link status coming in between (the g++ build
// once freed the tooltip's text twice here).
void TestOstrelShell::listeningToggledFromTheTrayMenu()
{
    Rig rig;
    QTRY_VERIFY(rig.runtime->running);
    const auto status = [&rig](const char *state) {
        rig.runtime->fromAlarm(Json{{"t", "status"}, {"state", state}, {"error", nullptr}, {"cursor", 3}, {"retry_in", nullptr}});
    };
    for (int round = 0; round < 4; ++round) {
        status("live");
        QVERIFY(rig.trayService.choose(QStringLiteral("listen")));
        QTRY_VERIFY(!rig.runtime->running);
        status("live");
        QVERIFY(rig.trayService.choose(QStringLiteral("listen")));
        QTRY_VERIFY(rig.runtime->running);
        QTRY_VERIFY(rig.tray.isListening());
        status(round % 2 ? "connecting" : "retrying");
    }
    status("live");
    QTRY_COMPARE(rig.trayService.toolTip, QStringLiteral("Vornell \u2014 live"));
    QCOMPARE(rig.shell->status().state, QStringLiteral("live"));
}

// The host answers "present" late, after a second ring took the card: the window stays up for
// the newer alarm and goes when that one ends.
void TestOstrelShell::lateWindowAnswerKeepsTheNewerCard()
{
    Rig rig;
    QTRY_COMPARE(rig.runtime->sentTypes().size(), 3);
    rig.channel.holdReplies = true;
    rig.ring(QStringLiteral("a"), QStringLiteral("ack"));
    rig.ring(QStringLiteral("b"), QStringLiteral("ack"));
    QCOMPARE(rig.channel.waiting(), 2);
    rig.channel.holdReplies = false;
    rig.channel.release();
    QTest::qWait(50);
    QCOMPARE(rig.shownId(), QStringLiteral("b"));
    QVERIFY(!rig.windowCalls().contains(QStringLiteral("hide")));
    QVERIFY(rig.shell->raisedWindow());
    rig.runtime->fromAlarm(Json{{"t", "answered"}, {"id", "b"}});
    QTRY_COMPARE(rig.windowCalls().count(QStringLiteral("hide")), 1);
}

// The tray lives on after the shell: its menu no longer reaches the shell that is gone.
void TestOstrelShell::trayForgetsADestroyedShell()
{
    Rig rig;
    QTRY_VERIFY(rig.runtime->running);
    rig.shell.reset();
    QVERIFY(!rig.tray.onQuit);
    QVERIFY(!rig.tray.onListeningChanged);
    QVERIFY(rig.trayService.choose(QStringLiteral("listen")));
    QTest::qWait(20);
    QVERIFY(!rig.tray.isListening());
}

// Quit ends the process only once what was just written is in the file, or after two seconds.
void TestOstrelShell::quitFinishesQueuedWrites_data()
{
    QTest::addColumn<qint64>("diskMs");
    QTest::addColumn<bool>("onDisk");
    QTest::newRow("disk answers") << qint64(300) << true;
    QTest::newRow("disk stuck") << qint64(-1) << false;
}

void TestOstrelShell::quitFinishesQueuedWrites()
{
    QFETCH(qint64, diskMs);
    QFETCH(bool, onDisk);
    Rig rig;
    QTRY_VERIFY(rig.runtime->running);
    std::optional<qint64> cursorAtExit;
    rig.tray.exitProcess = [&](int) {
        const Json file = rig.storeFx.fileObject();
        cursorAtExit = file.value("cursor", Json(0)).get<qint64>();
    };
    rig.storeFx.file->writeGate.closed = true;
    runInBackground(rig.store.setCursor(41), QStringLiteral("cursor: "));
    QTRY_COMPARE(rig.storeFx.file->writeGate.waiting, 1);
    QVERIFY(rig.trayService.choose(QStringLiteral("quit")));
    QTest::qWait(20);
    QVERIFY(!cursorAtExit);
    if (diskMs >= 0) {
        rig.clock.advance(diskMs);
        QVERIFY(!cursorAtExit);
        rig.storeFx.file->writeGate.open();
        QTest::qWait(20);
        rig.clock.advance(10);
    } else {
        rig.clock.advance(OstrelShell::kQuitWriteWaitMs - 50);
        QTest::qWait(20);
        QVERIFY(!cursorAtExit);
        rig.clock.advance(100);
    }
    QTRY_VERIFY(cursorAtExit);
    QCOMPARE(*cursorAtExit == 41, onDisk);
    QCOMPARE(rig.lines.contains("quit: writes still under way after 2000 ms; ending anyway"), !onDisk);
    rig.storeFx.file->writeGate.open();
}

// Unpairing whose keyring removal fails: the runtime is stopped and the screen says so, with why.
void TestOstrelShell::failedUnpairShowsWhatIsTrue()
{
    Rig rig;
    QTRY_VERIFY(rig.runtime->running);
    rig.runtime->fromAlarm(Json{{"t", "status"}, {"state", "live"}, {"error", nullptr}, {"cursor", 3}, {"retry_in", nullptr}});
    rig.storeFx.secrets->available = false;
    runTask(rig.shell->_onUnpaired());
    QVERIFY(!rig.runtime->running);
    QCOMPARE(rig.shell->status().state, QStringLiteral("offline"));
    QVERIFY(rig.shell->status().error);
    QVERIFY2(rig.shell->status().error->startsWith(QStringLiteral("Unpairing did not finish: ")),
             qPrintable(*rig.shell->status().error));
    QVERIFY(rig.shell->pairScreen());
    QCOMPARE(rig.shell->pairScreen()->errorText(), *rig.shell->status().error);
    QVERIFY(rig.shell->pairScreen()->isErrorShown());
}

QTEST_MAIN(TestOstrelShell)
#include "tst_ostrel_shell.moc"
