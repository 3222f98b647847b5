/*
 * Qt Test suite that checks what assistive technology sees on the pairing screen, the home screen,
 * the sender sheet, the unpair dialog, the message bar and the alarm card. init() builds a fresh
 * clock, store fixture, store and fake alarm runtime before every test, and cleanup() destroys
 * them in reverse order, so no test sees another test's data. Each test shows a widget and reads
 * its tree with a11yTree. VERIFY_TREE then runs the generic a11yProblems checks, and the test
 * asserts roles, names and states of chosen nodes found by nodeFor or findNode. Pairing and
 * ringing go to a local listener that never replies, which holds those actions in their busy state
 * long enough to inspect.
 */
#include <QtTest>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QTcpServer>
#include <QToolButton>

#include "a11y_tree.h"
#include "coro_test.h"
#include "fake_alarm_runtime.h"
#include "fake_wake_lock.h"
#include "store_fixture.h"
#include "theme/busy_indicator.h"
#include "theme/chip.h"
#include "theme/message_bar.h"
#include "theme/switch.h"
#include "theme/theme_controller.h"
#include "ui/alarm_overlay.h"
#include "ui/home_screen.h"
#include "ui/pair_screen.h"
#include "ui/sender_sheet.h"
#include "virtual_clock.h"

namespace {

// Renders each node through its toString on its own line, so a VERIFY_TREE failure message carries
// the full tree after the problem list.
QString listed(const QList<A11yNode> &tree)
{
    QStringList lines;
    for (const A11yNode &node : tree)
        lines << node.toString();
    return lines.join(QLatin1Char('\n'));
}

// Fails with the whole tree printed, so the offending node can be found in it.
#define VERIFY_TREE(tree)                                                                              \
    do {                                                                                               \
        const QStringList problems = a11yProblems(tree);                                               \
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n') + QStringLiteral("\n--- tree:\n") + \
                                                listed(tree)));                                        \
    } while (false)

// Linear search by widget pointer that returns the first match. When the widget is absent it
// returns a shared default-constructed node instead of a null, so the caller's comparison fails
// rather than crashes.
const A11yNode &nodeFor(const QList<A11yNode> &tree, const QObject *object)
{
    for (const A11yNode &node : tree) {
        if (node.object == object)
            return node;
    }
    // Static so the returned reference stays valid after the call returns.
    static const A11yNode none;
    return none;
}

// The fixed fields are the strings alarmCardTree expects to find. The body becomes the card's
// description, sourceName gives "Mum", chime gives "door-bell", and each var is shown as "key:
// value", for example "zone: front".
ActiveAlarm makeAlarm(const QString &id, const QString &title, bool requireAck)
{
    ActiveAlarm a;
    a.event.id = id;
    a.event.chime = QStringLiteral("door-bell");
    a.event.title = title;
    a.event.body = QStringLiteral("Front gate camera");
    a.event.sourceName = QStringLiteral("Mum");
    a.event.replay = true;
    a.event.vars = {{"zone", "front"}, {"camera", "gate-2"}};
    a.spec.visual.mode = QStringLiteral("flash");
    a.spec.visual.colors = {QColor("#FFD400")};
    a.spec.visual.durationMs = 4000;
    a.spec.notify.requireAck = requireAck;
    return a;
}

// A coroutine that finishes at once, passed wherever a screen wants a task-returning callback that
// should do nothing.
QCoro::Task<> noAction()
{
    co_return;
}

} // namespace

class TstAccessibility : public QObject {
    Q_OBJECT

    ThemeController m_theme;
    // These are held through pointers and an optional so init() can rebuild them for each test and
    // cleanup() can drop them in a chosen order.
    std::unique_ptr<VirtualClock> m_clock;
    std::unique_ptr<StoreFixture> m_fixture;
    std::optional<Store> m_store;
    std::unique_ptr<FakeAlarmRuntime> m_runtime;
    FakeWakeLock m_wakeLock;
    // Counts calls to the home screen's unpair callback and is reset in init(). A test that
    // answers the unpair dialog with Escape expects it to stay at 0.
    int m_unpairs = 0;
    // Takes a connection and never answers: whatever asks it stays busy.
    QTcpServer m_silent;

    // The home screen gets the live store, runtime and clock, an unpair callback that only counts,
    // dark mode, and a theme-change callback that ignores its argument. It is sized large enough
    // that its cards get laid out.
    std::unique_ptr<HomeScreen> makeHome()
    {
        auto screen = std::make_unique<HomeScreen>(
            *m_store, m_runtime.get(), *m_clock,
            [this] {
                ++m_unpairs;
                return noAction();
            },
            ThemeMode::dark, [](ThemeMode) {});
        screen->resize(900, 900);
        screen->show();
        // A window that is not exposed only warns here, because a later assertion on the tree will
        // catch the real failure.
        if (!QTest::qWaitForWindowExposed(screen.get()))
            qWarning("home screen not exposed");
        // Drains pending events so layout and the first status are in place before a tree is read.
        QCoreApplication::processEvents();
        return screen;
    }

    Sender makeSender(const QString &id, const QString &name) const
    {
        Sender s;
        s.id = id;
        s.name = name;
        // Every sender's URL points at the silent listener, so a ring opens a connection that
        // never completes and its spinner stays busy.
        s.url = QStringLiteral("https://127.0.0.1:%1/t/%2").arg(m_silent.serverPort()).arg(id);
        return s;
    }

    // A device that holds something in every card: senders, chimes, alerts in each state, a mute.
    void fillStore()
    {
        runTask(m_store->saveSenders({makeSender("s1", "Alice"), makeSender("s2", "Workshop")}));
        // "doorbell" has a silent audio source, which homeScreenTree expects to see as the
        // "Silent" graphic. "fire" is marked critical.
        runTask(m_store->saveChimes(Store::Json::array(
            {{{"slug", "doorbell"}, {"name", "Doorbell"}, {"version", 2}, {"spec", {{"audio", {{"source", "silent"}}}}}},
             {{"slug", "fire"}, {"name", "Fire"}, {"version", 1}, {"spec", {{"priority", "critical"}}}}})));
        // Outcomes crossed with requiresAck give six alerts a1..a6, each 60 s further back: a1 is
        // 60 s old and a6 is 360 s old. The odd-numbered alerts do not require an acknowledgement
        // and the even-numbered ones do.
        int n = 0;
        for (const char *outcome : {"rang", "silent", "suppressed"}) {
            for (bool requiresAck : {false, true}) {
                AlertRecord alert;
                alert.id = QStringLiteral("a%1").arg(++n);
                alert.chime = QStringLiteral("doorbell");
                alert.title = QStringLiteral("Alert %1").arg(n);
                alert.body = QStringLiteral("Body %1").arg(n);
                alert.at = m_clock->now().addSecs(-60 * n);
                alert.outcome = QString::fromLatin1(outcome);
                alert.requiresAck = requiresAck;
                // a3 (silent, no acknowledgement needed) is marked dismissed.
                if (n == 3)
                    alert.dismissedAt = m_clock->now();
                // a6 (suppressed, acknowledgement needed) is marked acknowledged, which leaves a2
                // and a4 as the only alerts still waiting.
                if (n == 6)
                    alert.acknowledgedAt = m_clock->now();
                runTask(m_store->addAlert(alert));
            }
        }
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_theme.apply(Brightness::dark, false);
        // Port 0 is implied, so the system picks a free port and makeSender and pairScreenTree
        // read it back through serverPort().
        QVERIFY(m_silent.listen(QHostAddress::LocalHost));
    }

    void init()
    {
        // The clock and fixture come first, then the store opens through its coroutine, run to
        // completion by runTask.
        m_clock = std::make_unique<VirtualClock>();
        m_fixture = std::make_unique<StoreFixture>();
        m_store = runTask(Store::open());
        m_runtime = std::make_unique<FakeAlarmRuntime>();
        m_unpairs = 0;
    }

    void cleanup()
    {
        // Torn down in reverse order of creation, so nothing is destroyed while something built
        // over it still exists.
        m_runtime.reset();
        m_store.reset();
        m_fixture.reset();
        m_clock.reset();
    }

    // ---- pair screen --------------------------------------------------------------------

    void pairScreenTree()
    {
        // A hub that takes the request and never answers keeps the screen busy.
        runTask(m_store->setBaseUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_silent.serverPort())));
        // Its pairing callback does nothing, because this test only checks the form and its
        // states.
        PairScreen screen(*m_store, [] { return noAction(); }, *m_clock);
        screen.resize(480, 720);
        screen.show();
        QVERIFY(QTest::qWaitForWindowExposed(&screen));

        // Each of the three fields must be an editable text node that can take focus.
        QList<A11yNode> tree = a11yTree(&screen);
        VERIFY_TREE(tree);
        for (QWidget *field : {static_cast<QWidget *>(screen.serverField()), static_cast<QWidget *>(screen.nameField()),
                               static_cast<QWidget *>(screen.codeField())}) {
            const A11yNode &node = nodeFor(tree, field);
            QCOMPARE(node.role, QAccessible::EditableText);
            QVERIFY(node.state.focusable);
        }
        QCOMPARE(nodeFor(tree, screen.pairButton()).role, QAccessible::PushButton);
        QCOMPARE(nodeFor(tree, screen.pairButton()).name, QStringLiteral("Pair this device"));
        QVERIFY(findNode(tree, QAccessible::Graphic, QStringLiteral("Bell")));

        // The error is an alert, named by its message.
        QTest::keyClick(screen.codeField(), Qt::Key_Return);
        // Return with every field empty must raise the error state without sending anything.
        QVERIFY(screen.isErrorShown());
        tree = a11yTree(&screen);
        VERIFY_TREE(tree);
        QVERIFY(findNode(tree, QAccessible::AlertMessage, QStringLiteral("Error")));
        QVERIFY(findNode(tree, QAccessible::StaticText, QStringLiteral("Enter the server address and your pairing code.")));

        // Busy: the button is unavailable and the spinner says it is working.
        QTest::keyClicks(screen.codeField(), QStringLiteral("abcd-1234"));
        // With a code typed in, Return submits to the silent hub. QTRY_VERIFY polls until the
        // screen reports busy, because the request starts asynchronously.
        QTest::keyClick(screen.codeField(), Qt::Key_Return);
        QTRY_VERIFY(screen.isBusy());
        tree = a11yTree(&screen);
        VERIFY_TREE(tree);
        QVERIFY(nodeFor(tree, screen.pairButton()).state.disabled);
        const QList<BusyIndicator *> spinners = screen.findChildren<BusyIndicator *>();
        // Exactly one BusyIndicator exists, so first() is the spinner for the pending request.
        QCOMPARE(spinners.size(), 1);
        const A11yNode &spinner = nodeFor(tree, spinners.first());
        QCOMPARE(spinner.role, QAccessible::ProgressBar);
        QVERIFY(spinner.state.busy);
        QVERIFY(!spinner.name.isEmpty());
    }

    // ---- home screen --------------------------------------------------------------------

    void homeScreenTree_data()
    {
        // The same tree checks run on an empty device and on one with every card populated.
        QTest::addColumn<bool>("filled");
        QTest::newRow("fresh device") << false;
        QTest::newRow("senders, chimes, alerts, muted") << true;
    }
    void homeScreenTree()
    {
        QFETCH(bool, filled);
        if (filled) {
            fillStore();
            DeviceSettings muted;
            // The mute ends 30 × 60 000 = 1 800 000 ms after the virtual clock's now, so the
            // screen should show "muted 30m".
            muted.mutedUntilMs = m_clock->nowMs() + 30 * 60'000;
            runTask(m_store->saveSettings(muted));
        }
        auto screen = makeHome();
        LinkStatus status;
        // A "retrying" state is expected to appear to assistive technology as the "Reconnecting"
        // graphic.
        status.state = QStringLiteral("retrying");
        status.error = QStringLiteral("no route");
        screen->setStatus(status);
        QCoreApplication::processEvents();

        const QList<A11yNode> tree = a11yTree(screen.get());
        VERIFY_TREE(tree);

        // Icon-only buttons say what they do, and to whom.
        QCOMPARE(nodeFor(tree, screen->refreshButton()).name, QStringLiteral("Re-sync and refresh status"));
        QCOMPARE(nodeFor(tree, screen->addSenderButton()).name, QStringLiteral("Add a sender"));
        // Switches are check boxes, chips checkable buttons; both tell their state.
        const A11yNode &sound = nodeFor(tree, screen->soundSwitch());
        QCOMPARE(sound.role, QAccessible::CheckBox);
        QVERIFY(sound.state.checked);
        int checkedChips = 0;
        // Both chip groups are walked as one list. Every chip must be checkable, and exactly one
        // per group is expected to be checked.
        for (Chip *chip : screen->intervalChips() + screen->appearanceChips()) {
            const A11yNode &node = nodeFor(tree, chip);
            QVERIFY2(node.state.checkable, qPrintable(node.toString()));
            checkedChips += node.state.checked ? 1 : 0;
        }
        QCOMPARE(checkedChips, 2); // 1m and Dark
        QCOMPARE(nodeFor(tree, screen->volumeSlider()).role, QAccessible::Slider);
        // The state is spoken by its label and its dot; the card titles are headings.
        QVERIFY(findNode(tree, QAccessible::Graphic, QStringLiteral("Reconnecting")));
        QVERIFY(findNode(tree, QAccessible::Heading, QStringLiteral("Check-in interval")));
        QVERIFY(findNode(tree, QAccessible::Grouping, QStringLiteral("Account")));

        // An empty device stops here after confirming its first mute button is visible, because
        // the per-sender, mute and alert checks below need fillStore's data.
        if (!filled) {
            QVERIFY(screen->muteButtons().first()->isVisible());
            return;
        }
        QCOMPARE(nodeFor(tree, screen->editSenderButton("s1")).name, QStringLiteral("Edit Alice"));
        QCOMPARE(nodeFor(tree, screen->ringButton("s2")).name, QStringLiteral("Ring Workshop"));
        QCOMPARE(nodeFor(tree, screen->unmuteButton()).name, QStringLiteral("Unmute"));
        QVERIFY(findNode(tree, QAccessible::StaticText, QStringLiteral("muted 30m")));
        for (const char *pill : {"waiting", "acknowledged", "dismissed", "late", "muted"})
            QVERIFY2(findNode(tree, QAccessible::StaticText, QString::fromLatin1(pill)), pill);
        QVERIFY(findNode(tree, QAccessible::Graphic, QStringLiteral("Silent")));
        // Counts push buttons named "Acknowledge". Each must name its alert in its description so
        // identical button names stay distinguishable.
        int acknowledgeButtons = 0;
        for (const A11yNode &node : tree) {
            if (node.role == QAccessible::PushButton && node.name == QLatin1String("Acknowledge")) {
                ++acknowledgeButtons;
                QVERIFY(node.description.startsWith(QLatin1String("Alert "))); // which alert
            }
        }
        QCOMPARE(acknowledgeButtons, 2); // a2 and a4 wait; a6 was acknowledged

        // A ring in flight: its button is unavailable, its spinner busy.
        screen->ringButton("s1")->click();
        // The node is copied rather than bound by reference, because a11yTree returns a temporary
        // list and a reference into it would dangle.
        const A11yNode busyRing = nodeFor(a11yTree(screen.get()), screen->ringSpinner("s1"));
        QCOMPARE(busyRing.role, QAccessible::ProgressBar);
        QVERIFY(busyRing.state.busy);
    }

    void senderSheetAndDialogTrees()
    {
        runTask(m_store->saveSenders({makeSender("s1", "Alice")}));
        auto screen = makeHome();
        // Makes the screen the active window so key clicks and focus changes take effect.
        QApplication::setActiveWindow(screen.get());

        // Enter on the pencil opens the sheet for that sender, its first field focused.
        screen->editSenderButton("s1")->setFocus();
        // Return on the focused pencil button opens the sheet. QTRY_VERIFY waits for it, because
        // the sheet may appear after the event loop runs.
        QTest::keyClick(screen->editSenderButton("s1"), Qt::Key_Return);
        QTRY_VERIFY(screen->senderSheet());
        SenderSheet *sheet = screen->senderSheet();
        const QList<A11yNode> sheetTree = a11yTree(sheet);
        VERIFY_TREE(sheetTree);
        QCOMPARE(sheetTree.first().role, QAccessible::Dialog);
        QCOMPARE(sheetTree.first().name, QStringLiteral("Edit sender"));
        QVERIFY(findNode(sheetTree, QAccessible::Note, QStringLiteral(
            "Treat this URL like a password. Anyone holding it can ring them, and only they can take it back, "
            "by deleting the trigger at their end.")));
        // The sheet must move focus to its first field, which is identified by its accessible
        // name.
        QCOMPARE(QApplication::focusWidget()->accessibleName(), QStringLiteral("Name"));

        // Escape closes it with nothing changed, and the keyboard is back on the pencil.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QTRY_VERIFY(!screen->senderSheet());
        QCOMPARE(QApplication::focusWidget(), screen->editSenderButton("s1"));

        // The unpair question: a dialog whose buttons are named; Escape answers no.
        screen->unpairButton()->setFocus();
        // Space activates the focused unpair button, testing keyboard activation rather than a
        // programmatic click.
        QTest::keyClick(screen->unpairButton(), Qt::Key_Space);
        QTRY_VERIFY(screen->unpairDialog());
        QDialog *dialog = screen->unpairDialog();
        const QList<A11yNode> dialogTree = a11yTree(dialog);
        VERIFY_TREE(dialogTree);
        QCOMPARE(dialogTree.first().role, QAccessible::Dialog);
        QVERIFY(findNode(dialogTree, QAccessible::PushButton, QStringLiteral("Cancel")));
        QVERIFY(findNode(dialogTree, QAccessible::PushButton, QStringLiteral("Unpair")));
        // The test waits until the dialog is the active window, so the Escape key reaches the
        // dialog.
        QTRY_VERIFY(dialog->isActiveWindow());
        QTest::keyClick(dialog, Qt::Key_Escape);
        QTRY_VERIFY(!screen->unpairDialog());
        // Cancelling with Escape must not reach the unpair callback.
        QCOMPARE(m_unpairs, 0);
    }

    void messageBarIsANotification()
    {
        auto screen = makeHome();
        // The empty braces pass a default value for showMessage's third argument.
        MessageBar *bar = MessageBar::showMessage(screen.get(), QStringLiteral("Acknowledged."), {}, *m_clock);
        QCoreApplication::processEvents();
        // A copy for the same reason as the ring node: the tree list is a temporary.
        const A11yNode node = nodeFor(a11yTree(screen.get()), bar);
        QCOMPARE(node.role, QAccessible::Notification);
        QCOMPARE(node.name, QStringLiteral("Acknowledged."));
    }

    // ---- alarm card ---------------------------------------------------------------------

    void alarmCardTree()
    {
        AlarmOverlay card(makeAlarm("e1", QStringLiteral("Someone is at the door"), true), true, *m_clock,
                          m_wakeLock);
        card.resize(640, 720);
        card.show();
        QVERIFY(QTest::qWaitForWindowExposed(&card));
        // Activation is needed so the acknowledge button can take focus, which the test checks
        // below.
        QApplication::setActiveWindow(&card);

        QList<A11yNode> tree = a11yTree(&card);
        VERIFY_TREE(tree);
        // The card is one alert named by its headline, with the detail as its description.
        QCOMPARE(tree.first().role, QAccessible::AlertMessage);
        QCOMPARE(tree.first().name, QStringLiteral("Someone is at the door"));
        QCOMPARE(tree.first().description, QStringLiteral("Front gate camera"));
        QVERIFY(findNode(tree, QAccessible::Animation, QStringLiteral("Ringing")));
        for (const char *text : {"Mum", "door-bell", "missed while offline", "Someone is at the door",
                                 "Front gate camera", "zone: front", "camera: gate-2"})
            QVERIFY2(findNode(tree, QAccessible::StaticText, QString::fromLatin1(text)), text);
        // Its one button has the focus, so the reader lands inside the alert.
        const A11yNode &button = nodeFor(tree, card.acknowledgeButton());
        QCOMPARE(button.role, QAccessible::PushButton);
        QCOMPARE(button.name, QStringLiteral("Acknowledge"));
        // QTRY_VERIFY because focus may settle only after the window activates.
        QTRY_VERIFY(card.acknowledgeButton()->hasFocus());

        // Another alarm in the same card goes by its own headline.
        card.setAlarm(makeAlarm("e2", QStringLiteral("Smoke in the kitchen"), true));
        tree = a11yTree(&card);
        QCOMPARE(tree.first().name, QStringLiteral("Smoke in the kitchen"));
    }

    void alarmCardKeys_data()
    {
        // Each row pairs a key with how many times dismissRequested is expected to fire.
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("dismissals");
        QTest::newRow("Enter") << int(Qt::Key_Return) << 1;
        QTest::newRow("keypad Enter") << int(Qt::Key_Enter) << 1;
        QTest::newRow("Space") << int(Qt::Key_Space) << 1;
        // Escape is too easy to press for something else: it leaves the alarm ringing.
        QTest::newRow("Escape") << int(Qt::Key_Escape) << 0;
        QTest::newRow("Tab stays on the card") << int(Qt::Key_Tab) << 0;
        QTest::newRow("a letter") << int(Qt::Key_A) << 0;
    }
    void alarmCardKeys()
    {
        QFETCH(int, key);
        QFETCH(int, dismissals);
        // The card is a child that covers a sibling button in a host window. The final check
        // proves that no key, Tab included, sends focus out to the covered button.
        QWidget window;
        window.resize(640, 720);
        auto *underneath = new QPushButton(QStringLiteral("Under the card"), &window);
        auto *card = new AlarmOverlay(makeAlarm("e1", QStringLiteral("Door"), true), true, *m_clock, m_wakeLock, &window);
        card->resize(window.size());
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QApplication::setActiveWindow(&window);
        QTRY_VERIFY(card->acknowledgeButton()->hasFocus());
        // The spy is attached only after the card is focused and shown, so it counts only the key
        // press below.
        QSignalSpy dismiss(card, &AlarmOverlay::dismissRequested);

        // Keys count once the card has been on screen a moment.
        m_clock->advance(AlarmOverlay::keyArmingMs);
        // The key column is stored as int, so it is cast back to Qt::Key for the click.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key(key));
        QCOMPARE(dismiss.count(), dismissals);
        if (dismissals)
            QCOMPARE(dismiss.first().first().toBool(), true); // by the person
        QVERIFY(!underneath->hasFocus());
    }
};

// QTEST_MAIN builds a QApplication here, because every test creates widgets.
QTEST_MAIN(TstAccessibility)
#include "tst_accessibility.moc"
