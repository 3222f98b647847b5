/*
 * Drives a HomeScreen against a virtual clock, an in-memory store fixture and a fake alarm
 * runtime, then checks what each card shows and what each control saves or sends. Every test slot
 * gets a fresh clock, fixture, store and runtime from init(), and cleanup() tears them down.
 * Helpers seed the store first (addAlert, saveChimes, writeBehind). makeScreen then builds and
 * lays out the screen, and the test advances the clock or feeds input before comparing labels,
 * stored values and the runtime's sent messages. Gates on file writes and on the unpair callback
 * hold coroutines partway, so a test can see what shows before a save finishes, what follows after
 * it, and what happens if the screen is destroyed meanwhile.
 */
#include <QtTest>

#include <QAccessible>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QStyleOptionSlider>
#include <QTcpServer>
#include <QToolButton>
#include <QWheelEvent>

#include "coro_test.h"
#include "fake_alarm_runtime.h"
#include "gate.h"
#include "store_fixture.h"
#include "theme/card.h"
#include "theme/chip.h"
#include "theme/clamped_label.h"
#include "theme/message_bar.h"
#include "theme/pill.h"
#include "theme/section_title.h"
#include "theme/stat.h"
#include "theme/switch.h"
#include "theme/theme_controller.h"
#include "ui/home_screen.h"
#include "ui/screen_icons.h"
#include "virtual_clock.h"

namespace {

// Durations in microseconds for the two formatting tests, whose inputs are microseconds; kHourUs
// works out to 3'600'000'000.
constexpr qint64 kSecondUs = 1'000'000;
constexpr qint64 kMinuteUs = 60 * kSecondUs;
constexpr qint64 kHourUs = 60 * kMinuteUs;

// The pictures go to the directory named by the environment variable, or to "screens" under the
// working directory; it is created on every call, so each save finds it in place.
QString grabDir()
{
    const QString dir = qEnvironmentVariable("VORNELL_GRAB_DIR", QDir::currentPath() + "/screens");
    QDir().mkpath(dir);
    return dir;
}

// Builds a chime in the shape the store's saveChimes takes: slug, name and version at the top,
// with the audio source and the priority under "spec". Priority defaults to "normal", which
// chimesCard expects to show no critical pill.
Store::Json chimeJson(const char *slug, const char *name, int version, const char *source,
                      const char *priority = "normal")
{
    return {{"slug", slug}, {"name", name}, {"version", version},
            {"spec", {{"audio", {{"source", source}}}, {"priority", priority}}}};
}

// The defaults describe an alert that rang and needs no acknowledgement; tests override single
// fields with designated initializers such as {.requiresAck = true}, or list all four in field
// order as alertPills does.
struct AlertFacts {
    QString outcome = QStringLiteral("rang");
    bool requiresAck = false;
    bool acknowledged = false;
    bool dismissed = false;
};

// Keeps the row's own pill order, so a comparison also checks the order in which the pills appear.
QStringList pillTexts(const HomeScreen::AlertRow *row)
{
    QStringList texts;
    for (const Pill *pill : row->pills())
        texts << pill->text();
    return texts;
}

// With selectedOnly set, only selected chips count; a chip group with nothing selected gives an
// empty list.
QStringList chipTexts(const QList<Chip *> &chips, bool selectedOnly)
{
    QStringList texts;
    for (const Chip *chip : chips)
        if (!selectedOnly || chip->isSelected())
            texts << chip->text();
    return texts;
}

// A press on the slider's handle, moves with the button held, and the release at the last one.
void dragSlider(QSlider *slider, const QList<int> &xs)
{
    // The option copies the slider's current range, value and orientation, so the style reports
    // the handle rectangle exactly where it is drawn now.
    QStyleOptionSlider option;
    option.initFrom(slider);
    option.orientation = slider->orientation();
    option.minimum = slider->minimum();
    option.maximum = slider->maximum();
    option.sliderPosition = slider->sliderPosition();
    option.sliderValue = slider->value();
    option.subControls = QStyle::SC_All;
    // The press goes to the handle's centre so it grabs the handle and starts a drag.
    const QRect handle = slider->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, slider);
    const int y = handle.center().y();
    QTest::mousePress(slider, Qt::LeftButton, {}, handle.center());
    for (int x : xs) {
        const QPoint at(x, y);
        // Each move is sent directly with no button of its own and the left button in the
        // held-buttons set, which is how a move during a drag is described; y stays on the
        // handle's line.
        QMouseEvent move(QEvent::MouseMove, at, slider->mapToGlobal(at), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(slider, &move);
    }
    // The release lands on the last x, so xs must hold at least one point.
    QTest::mouseRelease(slider, Qt::LeftButton, {}, QPoint(xs.last(), y));
}

} // namespace

// Each private slot is a test case; the members before them are the shared seeded state and the
// helpers the cases use.
class TstHomeScreen : public QObject {
    Q_OBJECT

    ThemeController m_theme;
    // Owned through pointers, or an optional for the store, because init() builds them anew for
    // each case and cleanup() destroys them in a fixed order.
    std::unique_ptr<VirtualClock> m_clock;
    std::unique_ptr<StoreFixture> m_fixture;
    // Store::open() is a coroutine, so the store is only filled in once runTask has finished it
    // inside init().
    std::optional<Store> m_store;
    std::unique_ptr<FakeAlarmRuntime> m_runtime;

    // Counts calls to the shell's unpair callback; tests compare it with 0 or 1 to tell whether
    // the dialog's answer reached the shell.
    int m_unpairedCalls = 0;
    // When closed, onUnpaired stays suspended at this gate; unpairDialog uses that to check that
    // the screen's unpair step waits for the callback to finish.
    Gate m_unpairedGate;
    QList<ThemeMode> m_themeModes;

    // The callback handed to each screen: it counts first, then waits at the gate, so the count
    // rises even while the call is being held.
    QCoro::Task<> onUnpaired()
    {
        ++m_unpairedCalls;
        co_await m_unpairedGate.pass();
    }

    // A width of 600 gives the one-column layout, since columnsFollowTheWidth expects two columns
    // only from 840. The theme callback records each chosen mode for appearanceIsNotStored.
    std::unique_ptr<HomeScreen> makeScreen(int width = 600)
    {
        auto screen = std::make_unique<HomeScreen>(
            *m_store, m_runtime.get(), *m_clock, [this] { return onUnpaired(); }, ThemeMode::system,
            [this](ThemeMode mode) { m_themeModes << mode; });
        screen->resize(width, 800);
        // Shown so that visibility, focus and simulated clicks behave as they would in a real
        // window.
        screen->show();
        // The first reload of the store, and every card in its place (clicks land where they show).
        layOut(*screen);
        return screen;
    }

    // Changes a stored value behind the store's back, as another writer of the file would.
    void writeBehind(const char *key, const Store::Json &value)
    {
        // With exceptions turned off, unreadable bytes parse to a discarded value, which is not an
        // object; the next check then starts over from an empty object. A missing file does the
        // same.
        auto doc = m_fixture->file->bytes ? Store::Json::parse(m_fixture->file->bytes->toStdString(), nullptr, false)
                                          : Store::Json::object();
        if (!doc.is_object())
            doc = Store::Json::object();
        // Stored keys carry the store's prefix, so "device_name" is written under that prefix
        // followed by the name.
        doc[Store::keyPrefix.toStdString() + key] = value;
        // Only the file's bytes change; the open store learns of it at its next reload, which is
        // what periodicRefreshReloadsTheStore and refreshAction wait for.
        m_fixture->file->bytes = QByteArray::fromStdString(doc.dump());
    }

    void saveChimes(std::initializer_list<Store::Json> chimes)
    {
        // runTask blocks until the save coroutine has finished, so the chimes are stored before
        // the screen is built or rebuilt.
        runTask(m_store->saveChimes(Store::Json(chimes)));
    }

    // Stores an alert as the newest one, at minutesAgo before now.
    AlertRecord addAlert(const QString &id, const AlertFacts &facts = {}, qint64 minutesAgo = 0)
    {
        // Every alert uses the doorbell chime and gets the title "Alert " followed by its id;
        // alertRowTexts and grabs build their own records when they need other values.
        AlertRecord alert;
        alert.id = id;
        alert.chime = QStringLiteral("doorbell");
        alert.title = QStringLiteral("Alert ") + id;
        // minutesAgo becomes seconds; for example, 30 sets the time 1800 s before the clock's now.
        alert.at = m_clock->now().addSecs(-60 * minutesAgo);
        alert.outcome = facts.outcome;
        alert.requiresAck = facts.requiresAck;
        // Acknowledged and dismissed times are set to now rather than to the alert's time, so a
        // row shows them as "just now".
        if (facts.acknowledged)
            alert.acknowledgedAt = m_clock->now();
        if (facts.dismissed)
            alert.dismissedAt = m_clock->now();
        // Stored as the newest record; recentAlertsCountAndCap adds with falling minutesAgo so
        // insertion order and time order agree.
        runTask(m_store->addAlert(alert));
        return alert;
    }

    // Posted events are delivered first, then every layout is activated so geometry settles at
    // once, and posted events are delivered again for the resizes that caused. Card positions and
    // hit tests are only right after all three steps.
    static void layOut(QWidget &w)
    {
        QCoreApplication::processEvents();
        for (QLayout *l : w.findChildren<QLayout *>())
            l->activate();
        QCoreApplication::processEvents();
    }

    // A card's box in the screen's coordinates.
    static QRect boxOf(const HomeScreen &screen, const QWidget *card)
    {
        return QRect(card->mapTo(&screen, QPoint(0, 0)), card->size());
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Dark theme for every case; grabs switches brightness for its pictures and puts dark back
        // at the end.
        m_theme.apply(Brightness::dark, false);
    }

    void init()
    {
        m_clock = std::make_unique<VirtualClock>();
        m_fixture = std::make_unique<StoreFixture>();
        // The store opens on the fixture's file just made above, so every case starts with empty
        // stored data.
        m_store = runTask(Store::open());
        m_runtime = std::make_unique<FakeAlarmRuntime>();
        m_unpairedCalls = 0;
        // Left open, so unless a case closes it the unpair callback finishes at once.
        m_unpairedGate.closed = false;
        m_themeModes.clear();
        // The preset unpair answer is static and outlives any screen, so it is cleared before and
        // after each case, letting the real dialog appear unless a case presets an answer.
        HomeScreen::setNextUnpairAnswer(std::nullopt);
    }

    void cleanup()
    {
        // The gate opens first so any coroutine still waiting in onUnpaired can finish before the
        // objects it may touch go; the rest are destroyed in reverse order of creation.
        m_unpairedGate.open();
        HomeScreen::setNextUnpairAnswer(std::nullopt);
        m_runtime.reset();
        m_store.reset();
        m_fixture.reset();
        m_clock.reset();
    }

    void statusCard_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("error");
        QTest::addColumn<qint64>("retryIn");
        QTest::addColumn<AppColorRole>("colour");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("explanation");
        QTest::addColumn<bool>("errorShown");

        // The explanation names the base URL as statusCard stores it with spaces and extra
        // slashes, so these rows also check that it shows trimmed and without trailing slashes.
        const QString waiting = QStringLiteral("Waiting for a connection to https://hub.test.");
        const QString live = QStringLiteral("Alerts arrive within a second, even with this app closed.");
        const QString stopped = QStringLiteral("No alarms will arrive. Start again from the tray icon, or by restarting the app.");
        QTest::newRow("live") << "live" << "" << qint64(-1) << AppColorRole::success << "Listening" << live << false;
        // An error that arrives with a live link is not shown; in every other row an error set on
        // the status is shown.
        QTest::newRow("live hides the error")
            << "live" << "socket closed" << qint64(-1) << AppColorRole::success << "Listening" << live << false;
        QTest::newRow("stopped") << "stopped" << "" << qint64(-1) << AppColorRole::danger << "Stopped" << stopped << false;
        QTest::newRow("stopped with error")
            << "stopped" << "socket closed" << qint64(-1) << AppColorRole::danger << "Stopped" << stopped << true;
        QTest::newRow("connecting with error")
            << "connecting" << "hub refused" << qint64(-1) << AppColorRole::warning << "Connecting\u2026" << waiting << true;
        QTest::newRow("retrying without delay")
            << "retrying" << "" << qint64(-1) << AppColorRole::warning << "Reconnecting" << "Retrying\u2026" << false;
        QTest::newRow("retrying in 8 s with error")
            << "retrying" << "no route" << qint64(8) << AppColorRole::warning << "Reconnecting" << "Retrying in 8s." << true;
        QTest::newRow("offline")
            << "offline" << "" << qint64(-1) << AppColorRole::textMuted << "Not connected" << waiting << false;
        // A state the screen does not know looks like offline (muted colour, "Not connected") but
        // still shows its error.
        QTest::newRow("unknown state")
            << "hibernating" << "odd" << qint64(3) << AppColorRole::textMuted << "Not connected" << waiting << true;
    }
    void statusCard()
    {
        QFETCH(QString, state);
        QFETCH(QString, error);
        QFETCH(qint64, retryIn);
        QFETCH(AppColorRole, colour);
        QFETCH(QString, label);
        QFETCH(QString, explanation);
        QFETCH(bool, errorShown);

        // Padded with spaces and a doubled trailing slash, which the expected explanation drops.
        runTask(m_store->setBaseUrl(QStringLiteral(" https://hub.test// ")));
        auto screen = makeScreen();
        LinkStatus status;
        status.state = state;
        if (!error.isEmpty())
            status.error = error;
        if (retryIn >= 0)
            status.retryIn = retryIn;
        // The link's cursor is what the events stat shows, as a plain number.
        status.cursor = 1234567;
        screen->setStatus(status);

        QCOMPARE(screen->stateColor(), colour);
        QCOMPARE(screen->stateLabel()->text(), label);
        QCOMPARE(screen->explanationLabel()->text(), explanation);
        QCOMPARE(screen->errorLabel()->isVisibleTo(screen.get()), errorShown);
        if (errorShown)
            QCOMPARE(screen->errorLabel()->text(), error);
        QCOMPARE(screen->eventsStat()->value(), QStringLiteral("1234567"));
        // Nothing was muted, so the mute pill stays hidden in every row.
        QVERIFY(!screen->mutePill()->isVisibleTo(screen.get()));
    }

    // A fresh store: the default hub, the default name "device", and an em dash standing for no
    // device id.
    void deviceAndAccountFacts()
    {
        auto screen = makeScreen();
        // Fresh device: the default hub, the default name, no id.
        QCOMPARE(screen->deviceStat()->label(), QStringLiteral("Device"));
        QCOMPARE(screen->deviceStat()->value(), QStringLiteral("device"));
        QCOMPARE(screen->eventsStat()->value(), QStringLiteral("0"));
        QCOMPARE(screen->serverFact()->value(), Store::defaultBaseUrl);
        QCOMPARE(screen->deviceIdFact()->value(), QStringLiteral("\u2014"));
        QCOMPARE(screen->explanationLabel()->text(),
                 QStringLiteral("Waiting for a connection to %1.").arg(Store::defaultBaseUrl));
        QCOMPARE(screen->accountCard()->heading()->title(), QStringLiteral("Account"));
        QCOMPARE(screen->accountCard()->heading()->subtitle(),
                 QStringLiteral("Where this device is paired, and how that pairing names it."));
        // The server value must be selectable by mouse so the address can be copied.
        QVERIFY(screen->serverFact()->valueLabel()->textInteractionFlags() & Qt::TextSelectableByMouse);
        QCOMPARE(screen->unpairButton()->accessibleName(), QStringLiteral("Unpair this device"));
        QCOMPARE(screen->refreshButton()->toolTip(), QStringLiteral("Re-sync and refresh status"));
        QCOMPARE(screen->refreshButton()->accessibleName(), QStringLiteral("Re-sync and refresh status"));

        // The next rebuild shows what was stored meanwhile.
        runTask(m_store->setBaseUrl(QStringLiteral("https://hub.example.org/")));
        runTask(m_store->savePairing(QStringLiteral("dev-7f3a"), QStringLiteral("Study"), QStringLiteral("tok-1")));
        // An empty status is enough to rebuild, and the rebuild reads the base URL and pairing
        // stored since the screen was built; the stored trailing slash is dropped from the shown
        // URL.
        screen->setStatus(LinkStatus{});
        QCOMPARE(screen->serverFact()->value(), QStringLiteral("https://hub.example.org"));
        QCOMPARE(screen->deviceIdFact()->value(), QStringLiteral("dev-7f3a"));
        QCOMPARE(screen->deviceStat()->value(), QStringLiteral("Study"));
    }

    // The status pill and the mute buttons follow the mute at each 10 s rebuild.
    void muteCountsDown_data()
    {
        // The screen rebuilds every 10 s and shows whole minutes left, rounded down. After 10 s of
        // a 30-minute mute, 29m50s are left, shown as "muted 29m". At 59,999 ms the last rebuild
        // was at 50 s, so 29m10s are still shown as 29m.
        QTest::addColumn<qint64>("muteMs");
        QTest::addColumn<qint64>("elapsedMs");
        QTest::addColumn<QString>("pill");
        const qint64 half = 30 * 60'000;
        QTest::newRow("first minute") << half << qint64(10'000) << "muted 29m";
        QTest::newRow("end of the first minute") << half << qint64(59'999) << "muted 29m";
        // Elapsed is 29m10s, itself a rebuild; 50 s remain, shown as "muted 0m".
        QTest::newRow("last minute") << half << half - 50'000 << "muted 0m";
        QTest::newRow("last rebuild before the end") << half + 5'000 << half << "muted 0m";
        // The mute ended at 30m5s, but the last rebuild was at 30m, so "muted 0m" stays until the
        // rebuild at 30m10s clears it.
        QTest::newRow("ended, not yet rebuilt") << half + 5'000 << half + 9'999 << "muted 0m";
        QTest::newRow("first rebuild after the end") << half + 5'000 << half + 10'000 << "";
        // With exactly zero left at a rebuild the mute counts as over, so nothing is shown.
        QTest::newRow("ending on a rebuild") << half << half << "";
    }
    void muteCountsDown()
    {
        QFETCH(qint64, muteMs);
        QFETCH(qint64, elapsedMs);
        QFETCH(QString, pill);
        DeviceSettings muted;
        // mutedUntilMs is an absolute time in milliseconds, taken from the virtual clock so later
        // advances line up with it.
        muted.mutedUntilMs = m_clock->nowMs() + muteMs;
        runTask(m_store->saveSettings(muted));
        auto screen = makeScreen();
        QVERIFY(screen->mutePill()->isVisibleTo(screen.get()));
        QCOMPARE(screen->mutePill()->role(), AppColorRole::warning);

        // Advancing the virtual clock fires every refresh timer that falls due within the step.
        m_clock->advance(elapsedMs);
        const bool shown = !pill.isEmpty();
        QCOMPARE(screen->mutePill()->isVisibleTo(screen.get()), shown);
        if (shown)
            QCOMPARE(screen->mutePill()->text(), pill);
        // Unmute and the mute-length buttons take turns: one kind is visible, never both.
        QCOMPARE(screen->unmuteButton()->isVisibleTo(screen.get()), shown);
        for (QPushButton *button : screen->muteButtons())
            QCOMPARE(button->isVisibleTo(screen.get()), !shown);
    }

    void periodicRefreshReloadsTheStore()
    {
        auto screen = makeScreen();
        // Name and cursor change in the file only; the screen must not show them until its
        // periodic reload.
        writeBehind("device_name", "Renamed by the hub");
        writeBehind("cursor", 9);
        // 9,999 ms is one millisecond short of the refresh period, so the old name still shows;
        // the last millisecond triggers the reload.
        m_clock->advance(9'999);
        QCOMPARE(screen->deviceStat()->value(), QStringLiteral("device"));
        m_clock->advance(1);
        QCOMPARE(screen->deviceStat()->value(), QStringLiteral("Renamed by the hub"));

        // The working settings copy is not read again.
        DeviceSettings elsewhere;
        elsewhere.mutedUntilMs = m_clock->nowMs() + 3'600'000;
        // Settings are stored as text, converted to the store's JSON value before being written
        // behind the store's back.
        writeBehind("settings", json_util::toStd(elsewhere.toText()));
        m_clock->advance(10'000);
        QVERIFY(!screen->mutePill()->isVisibleTo(screen.get()));
        // A reload refreshes the pairing and cursor but keeps the screen's working settings, so a
        // mute written elsewhere shows neither in the pill nor in settings().
        QCOMPARE(screen->settings().mutedUntilMs, qint64(0));

        // Gone with the screen.
        screen.reset();
        // Destroying the screen must stop its refresh timer, leaving the virtual clock with no
        // active timers.
        QCOMPARE(m_clock->activeTimers(), 0);
    }

    // The same refresh on the wall clock: real timers, the real 10 s.
    void periodicRefreshOnRealTime()
    {
        // Built on the stack with the system clock, so the refresh period is real time, and with a
        // theme callback that ignores the mode.
        HomeScreen screen(*m_store, m_runtime.get(), Clock::system(), [this] { return onUnpaired(); },
                          ThemeMode::system, [](ThemeMode) {});
        // The short wait lets the first load finish before the file changes, so the new name can
        // only come from the periodic reload.
        QTest::qWait(50);
        QElapsedTimer elapsed;
        elapsed.start();
        writeBehind("device_name", "Renamed by the hub");
        QTRY_COMPARE_WITH_TIMEOUT(screen.deviceStat()->value(), QStringLiteral("Renamed by the hub"), 15000);
        // The lower bound of 9.5 s leaves room for timer slack while still proving the name was
        // not picked up early; the 15 s timeout above leaves room the other way.
        QVERIFY2(elapsed.elapsed() >= 9500, qPrintable(QString::number(elapsed.elapsed())));
    }

    void shortDuration_data()
    {
        // From one hour on, the text is whole hours rounded down; below that, whole minutes
        // rounded down. So 7h59m gives "7h", one hour less 1 µs gives "59m", 40 s gives "0m", and
        // 48 h stays "48h" with no days.
        QTest::addColumn<qint64>("remainingUs");
        QTest::addColumn<QString>("text");
        QTest::newRow("7h59m") << 7 * kHourUs + 59 * kMinuteUs << "7h";
        QTest::newRow("59m59s") << 59 * kMinuteUs + 59 * kSecondUs << "59m";
        QTest::newRow("40s") << 40 * kSecondUs << "0m";
        QTest::newRow("zero") << qint64(0) << "0m";
        QTest::newRow("one hour") << kHourUs << "1h";
        QTest::newRow("one hour less 1us") << kHourUs - 1 << "59m";
        QTest::newRow("30m") << 30 * kMinuteUs << "30m";
        QTest::newRow("two days") << 48 * kHourUs << "48h";
    }
    void shortDuration()
    {
        QFETCH(qint64, remainingUs);
        QFETCH(QString, text);
        QCOMPARE(HomeScreen::_short(remainingUs), text);
    }

    void relativeTime_data()
    {
        // Under a minute, including times in the future, reads "just now"; then whole minutes
        // below an hour, whole hours below a day, and whole days beyond. 47 h gives "1d ago" and
        // 48 h "2d ago".
        QTest::addColumn<qint64>("agoUs");
        QTest::addColumn<QString>("text");
        QTest::newRow("59s") << 59 * kSecondUs << "just now";
        QTest::newRow("now") << qint64(0) << "just now";
        QTest::newRow("in the future") << -5 * kMinuteUs << "just now";
        QTest::newRow("1m") << kMinuteUs << "1m ago";
        QTest::newRow("59m59s") << 59 * kMinuteUs + 59 * kSecondUs << "59m ago";
        QTest::newRow("60m") << 60 * kMinuteUs << "1h ago";
        QTest::newRow("23h59m") << 23 * kHourUs + 59 * kMinuteUs << "23h ago";
        QTest::newRow("24h") << 24 * kHourUs << "1d ago";
        QTest::newRow("47h") << 47 * kHourUs << "1d ago";
        QTest::newRow("48h") << 48 * kHourUs << "2d ago";
        QTest::newRow("a year") << 365 * 24 * kHourUs << "365d ago";
    }
    void relativeTime()
    {
        QFETCH(qint64, agoUs);
        QFETCH(QString, text);
        const QDateTime now = m_clock->now();
        // The microsecond offset is divided by 1000 because addMSecs takes milliseconds; the same
        // now goes in as the reference, so only the offset counts.
        QCOMPARE(HomeScreen::_when(now.addMSecs(-agoUs / 1000), now), text);
    }

    void unpairDialog_data()
    {
        // For the two button rows, answer is also the button's object name, which findChild looks
        // up further down.
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("unpairs");
        QTest::newRow("Cancel") << "cancel" << false;
        QTest::newRow("Escape") << "escape" << false;
        QTest::newRow("closed") << "close" << false;
        QTest::newRow("Unpair") << "unpair" << true;
    }
    void unpairDialog()
    {
        QFETCH(QString, answer);
        QFETCH(bool, unpairs);
        runTask(m_store->savePairing(QStringLiteral("dev-1"), QStringLiteral("Desk"), QStringLiteral("tok")));
        // The store holds a pairing and the callback gate is closed, so an Unpair answer leaves
        // the screen's step waiting inside the callback.
        m_unpairedGate.closed = true;
        auto screen = makeScreen();

        bool done = false;
        // tracked flips done once the task finishes; the task object is kept in a local so it
        // stays alive while the dialog is answered.
        auto task = tracked(screen->_unpair(), done);
        QDialog *dialog = screen->unpairDialog();
        QVERIFY(dialog);
        QTRY_VERIFY(dialog->isVisible());
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Unpair this device?"));
        const auto labels = dialog->findChildren<QLabel *>();
        QVERIFY(std::any_of(labels.begin(), labels.end(), [](QLabel *l) {
            return l->text() == QStringLiteral("It will stop receiving alerts until you pair it again with a new code.");
        }));
        // A second press does not stack another question.
        QTest::mouseClick(screen->unpairButton(), Qt::LeftButton);
        QCOMPARE(screen->findChildren<QDialog *>().size(), qsizetype(1));

        if (answer == "escape") {
            QTest::keyClick(dialog, Qt::Key_Escape);
        } else if (answer == "close") {
            dialog->close();
        } else {
            // The button is looked up by its object name, "cancel" or "unpair", and its text is
            // checked separately.
            auto *button = dialog->findChild<QPushButton *>(answer);
            QVERIFY(button);
            QCOMPARE(button->text(), answer == "cancel" ? QStringLiteral("Cancel") : QStringLiteral("Unpair"));
            QTest::mouseClick(button, Qt::LeftButton);
        }
        if (unpairs) {
            // The callback ran once, but it is still held at the gate; the 20 ms wait shows the
            // step does not finish on its own.
            QTRY_COMPARE(m_unpairedCalls, 1);
            // The step waits for the shell's action to finish.
            QTest::qWait(20);
            QVERIFY(!done);
            m_unpairedGate.open();
        }
        QTRY_VERIFY(done);
        QCOMPARE(m_unpairedCalls, unpairs ? 1 : 0);
        // Whatever the answer, the stored pairing stays, since the screen's step reaches the shell
        // only through the callback, which here only counts.
        QVERIFY(m_store->isPaired());
        // The dialog is gone once answered, including after Escape or a plain close.
        QTRY_VERIFY(!screen->unpairDialog());
    }

    void unpairAnswerSeam()
    {
        auto screen = makeScreen();
        // A preset answer skips the dialog altogether: false makes no callback call and true makes
        // exactly one, and the gate is open so runTask returns.
        HomeScreen::setNextUnpairAnswer(false);
        runTask(screen->_unpair());
        QCOMPARE(m_unpairedCalls, 0);
        HomeScreen::setNextUnpairAnswer(true);
        runTask(screen->_unpair());
        QCOMPARE(m_unpairedCalls, 1);
        QVERIFY(!screen->unpairDialog());
    }

    void columnsFollowTheWidth()
    {
        // One alert needing acknowledgement gives a row with an acknowledge button, which the
        // focus order below checks.
        addAlert(QStringLiteral("a1"), {.requiresAck = true});
        // 839 is one pixel below the two-column width; each card must then sit directly under the
        // previous one, with the same x and width, in this reading order.
        auto screen = makeScreen(839);
        layOut(*screen);
        QCOMPARE(screen->columnCount(), 1);
        const QList<QWidget *> narrow = {screen->statusCard(), screen->recentAlertsCard(), screen->overridesCard(),
                                         screen->platformCard(), screen->appearanceCard(), screen->intervalCard(),
                                         screen->chimesCard(), screen->accountCard()};
        for (int i = 1; i < narrow.size(); ++i) {
            const QRect above = boxOf(*screen, narrow[i - 1]);
            const QRect card = boxOf(*screen, narrow[i]);
            QCOMPARE(card.x(), above.x());
            QCOMPARE(card.width(), above.width());
            QVERIFY2(card.top() > above.bottom(), qPrintable(narrow[i]->accessibleName()));
        }

        screen->resize(840, 800);
        layOut(*screen);
        QCOMPARE(screen->columnCount(), 2);
        // In two columns the first two cards (status, recent alerts) form the left column and the
        // other six the right one.
        const QList<QWidget *> left = narrow.mid(0, 2);
        const QList<QWidget *> right = narrow.mid(2);
        for (const QList<QWidget *> &column : {left, right}) {
            for (int i = 1; i < column.size(); ++i) {
                QCOMPARE(boxOf(*screen, column[i]).x(), boxOf(*screen, column[0]).x());
                QVERIFY(boxOf(*screen, column[i]).top() > boxOf(*screen, column[i - 1]).bottom());
            }
        }
        QRect status = boxOf(*screen, screen->statusCard());
        QRect overrides = boxOf(*screen, screen->overridesCard());
        QCOMPARE(overrides.y(), status.y());
        // Rectangle right() is inclusive, so the gap between the columns is left minus right minus
        // 1, which must equal columnGap exactly.
        QCOMPARE(overrides.left() - status.right() - 1, HomeScreen::columnGap);
        // An odd leftover pixel may go to either column, so the widths may differ by one.
        QVERIFY(qAbs(overrides.width() - status.width()) <= 1);

        // Focus moves in reading order, the rows made after the cards included.
        QList<QWidget *> chain;
        // Walks the focus chain once around from the refresh button, keeping only tab-focusable
        // widgets that are visible and inside the screen.
        for (QWidget *w = screen->refreshButton()->nextInFocusChain(); w != screen->refreshButton();
             w = w->nextInFocusChain()) {
            if (w->isVisibleTo(screen.get()) && (w->focusPolicy() & Qt::TabFocus) && screen->isAncestorOf(w))
                chain << w;
        }
        const QList<QWidget *> expected = {screen->alertRows().first()->acknowledgeButton(),
                                           screen->clearAlertsButton(), screen->volumeSlider(),
                                           screen->soundSwitch(), screen->intervalChips().first(),
                                           screen->unpairButton()};
        // Each expected widget must come later in the chain than the one before; a missing widget
        // gives index -1, which fails at once.
        qsizetype last = -1;
        for (QWidget *w : expected) {
            const qsizetype at = chain.indexOf(w);
            QVERIFY2(at > last, qPrintable(w->accessibleName()));
            last = at;
        }

        // Wider windows keep the pair of columns at 1100 and centred.
        screen->resize(1500, 800);
        layOut(*screen);
        status = boxOf(*screen, screen->statusCard());
        overrides = boxOf(*screen, screen->overridesCard());
        // From 1500 wide, both columns together span exactly columnsMaxWidth, inclusive of both
        // edges.
        QCOMPARE(overrides.right() - status.left() + 1, HomeScreen::columnsMaxWidth);
        const int viewport = screen->scrollArea()->viewport()->width();
        // The margins left and right of the columns must match within a pixel inside the scroll
        // area's viewport, which keeps them centred.
        QVERIFY(qAbs(status.left() - (viewport - overrides.right() - 1)) <= 1);

        screen->resize(600, 800);
        layOut(*screen);
        // Narrowing back goes back to one column, and the last card must still be shown.
        QCOMPARE(screen->columnCount(), 1);
        QVERIFY(screen->accountCard()->isVisible());
    }

    void refreshAction()
    {
        auto screen = makeScreen();
        writeBehind("device_name", "Kitchen");
        QTest::mouseClick(screen->refreshButton(), Qt::LeftButton);
        // The refresh button asks the runtime for a resync and then for a status, in that order,
        // and also reloads the store, which shows the name written behind.
        QCOMPARE(m_runtime->sentTypes(), QStringList({"resync", "status"}));
        QTRY_COMPARE(screen->deviceStat()->value(), QStringLiteral("Kitchen"));

        // A status answer from the core shows at once.
        LinkStatus live;
        live.state = QStringLiteral("live");
        live.cursor = 12;
        // A status passed in directly shows at once, without waiting for the next refresh.
        screen->setStatus(live);
        QCOMPARE(screen->stateLabel()->text(), QStringLiteral("Listening"));
        QCOMPARE(screen->eventsStat()->value(), QStringLiteral("12"));
    }

    void updateShowsSavesThenTells()
    {
        auto screen = makeScreen();
        // Closing the write gate holds the save at the file write, so the test can see the screen
        // before the runtime is told.
        m_fixture->file->writeGate.closed = true;
        DeviceSettings muted;
        muted.mutedUntilMs = m_clock->nowMs() + 2 * 3'600'000;
        bool done = false;
        auto task = tracked(screen->_update(muted), done);
        // Shown at once, the core told only once the save has finished.
        QCOMPARE(screen->mutePill()->text(), QStringLiteral("muted 2h"));
        QCOMPARE(screen->settings(), muted);
        // One writer waiting at the gate means the save has reached the write, while nothing has
        // been sent yet.
        QTRY_COMPARE(m_fixture->file->writeGate.waiting, 1);
        QVERIFY(m_runtime->sent.empty());
        m_fixture->file->writeGate.open();
        QTRY_VERIFY(done);
        QCOMPARE(m_runtime->sentTypes(), QStringList({"settings"}));
        QCOMPARE(m_store->settings(), muted);
        // The settings are in the file itself, not only in the store's copy.
        QVERIFY(m_fixture->fileObject().contains("settings"));
    }

    void screenGoneWhileWaiting()
    {
        runTask(m_store->savePairing(QStringLiteral("dev-1"), QStringLiteral("Desk"), QStringLiteral("tok")));

        // A reload in flight.
        m_fixture->file->slow = true;
        auto screen = makeScreen();
        QTest::mouseClick(screen->refreshButton(), Qt::LeftButton);
        screen.reset();
        QTest::qWait(20);

        // The unpair question open.
        screen = makeScreen();
        bool done = false;
        auto unpair = tracked(screen->_unpair(), done);
        QVERIFY(screen->unpairDialog());
        // Destroying the screen with the question open must end the unpair step without calling
        // the callback or touching the pairing.
        screen.reset();
        QTRY_VERIFY(done);
        QCOMPARE(m_unpairedCalls, 0);
        QVERIFY(m_store->isPaired());

        // A settings save in flight: still saved, and the core still told.
        screen = makeScreen();
        // A settings save held at the write survives the screen: once the gate opens the value is
        // saved, the runtime is told, and no timer is left running.
        m_fixture->file->writeGate.closed = true;
        DeviceSettings quiet;
        quiet.audioEnabled = false;
        bool saved = false;
        auto update = tracked(screen->_update(quiet), saved);
        QTRY_COMPARE(m_fixture->file->writeGate.waiting, 1);
        screen.reset();
        m_fixture->file->writeGate.open();
        QTRY_VERIFY(saved);
        QCOMPARE(m_runtime->sentTypes().last(), QStringLiteral("settings"));
        QCOMPARE(m_clock->activeTimers(), 0);
    }

    void volumePercent_data()
    {
        // The label rounds the percent half up: 0.125 is 12.5 % and reads "13%", while 0.8049 is
        // 80.49 % and reads "80%". The slider position is the volume times volumeSteps, rounded.
        QTest::addColumn<double>("volume");
        QTest::addColumn<QString>("text");
        QTest::newRow("a half goes up") << 0.125 << "13%";
        QTest::newRow("below a half goes down") << 0.8049 << "80%";
        QTest::newRow("full") << 1.0 << "100%";
        QTest::newRow("silent") << 0.0 << "0%";
    }
    void volumePercent()
    {
        QFETCH(double, volume);
        QFETCH(QString, text);
        DeviceSettings stored;
        stored.masterVolume = volume;
        runTask(m_store->saveSettings(stored));
        auto screen = makeScreen();
        QCOMPARE(screen->volumeLabel()->text(), text);
        QCOMPARE(screen->volumeSlider()->value(), qRound(volume * HomeScreen::volumeSteps));
    }

    void volumeDragSavesOnceOnRelease()
    {
        auto screen = makeScreen();
        layOut(*screen);
        QSlider *slider = screen->volumeSlider();
        const int w = slider->width();
        const int writesBefore = m_fixture->file->writes;
        const size_t sentBefore = m_runtime->sent.size();

        // The drag passes through three quarters, a half, a third and a quarter of the width; only
        // the release may save.
        dragSlider(slider, {w * 3 / 4, w / 2, w / 3, w / 4});
        const int released = slider->value();
        // Ending at a quarter of the width, the value must lie above zero and below two fifths of
        // the steps, whatever the handle's width.
        QVERIFY(released > 0 && released < HomeScreen::volumeSteps * 2 / 5);
        QCOMPARE(screen->volumeLabel()->text(), HomeScreen::_percent(double(released) / HomeScreen::volumeSteps));
        // Exactly one settings message and one file write for the whole drag; the 20 ms wait
        // checks that no late second save follows.
        QTRY_COMPARE(m_runtime->sent.size(), sentBefore + 1);
        QTest::qWait(20);
        QCOMPARE(m_runtime->sentTypes().last(), QStringLiteral("settings"));
        QCOMPARE(m_runtime->sent.size(), sentBefore + 1);
        QCOMPARE(m_fixture->file->writes, writesBefore + 1);
        QCOMPARE(m_store->settings().masterVolume, double(released) / HomeScreen::volumeSteps);
        QCOMPARE(screen->settings().masterVolume, double(released) / HomeScreen::volumeSteps);

        // The keyboard saves each step.
        slider->setFocus();
        // Each key step saves on its own; the test expects one Right press to add 10 slider units.
        QTest::keyClick(slider, Qt::Key_Right);
        QTRY_COMPARE(m_runtime->sent.size(), sentBefore + 2);
        QCOMPARE(m_store->settings().masterVolume, double(released + 10) / HomeScreen::volumeSteps);
    }

    // Scrolling the page with the pointer over the slider leaves the alarm volume alone; once the
    // slider has the keyboard focus, the wheel is meant for it.
    void wheelOverTheVolumeSlider()
    {
        auto screen = makeScreen();
        QSlider *slider = screen->volumeSlider();
        const int before = slider->value();
        const size_t sentBefore = m_runtime->sent.size();
        const int writesBefore = m_fixture->file->writes;
        const QPoint at = slider->rect().center();
        // A plain vertical wheel notch at the slider's centre; -120 is one standard notch
        // downward.
        const auto notch = [&](int delta) {
            QWheelEvent wheel(at, slider->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                              Qt::NoScrollPhase, false);
            QApplication::sendEvent(slider, &wheel);
        };
        // Ten notches without focus must leave the value, the runtime and the file untouched.
        for (int i = 0; i < 10; ++i)
            notch(-120);
        QTest::qWait(20);
        QCOMPARE(slider->value(), before);
        QCOMPARE(m_runtime->sent.size(), sentBefore);
        QCOMPARE(m_fixture->file->writes, writesBefore);

        // With focus, one notch moves the value down and sends one settings message.
        slider->setFocus();
        notch(-120);
        QTRY_COMPARE(m_runtime->sentTypes().size(), int(sentBefore) + 1);
        QVERIFY(slider->value() < before);
    }

    // Holding Enter on a switch or a mute button acts once, not with every repeat of the key.
    void heldEnterActsOnce()
    {
        auto screen = makeScreen();
        // One press, five key presses flagged as auto-repeat, then one release, all to the focused
        // widget.
        const auto hold = [](QWidget *w) {
            w->setFocus();
            QTest::sendKeyEvent(QTest::KeyAction::Press, w, Qt::Key_Return, QString(), Qt::NoModifier);
            for (int i = 0; i < 5; ++i) {
                QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QString(), true);
                QApplication::sendEvent(w, &repeat);
            }
            QTest::sendKeyEvent(QTest::KeyAction::Release, w, Qt::Key_Return, QString(), Qt::NoModifier);
        };
        // The sound switch starts on, so one toggle turns audio off and sends one message; the
        // wait catches any repeat that acts late.
        hold(screen->soundSwitch());
        QTRY_COMPARE(m_runtime->sentTypes(), QStringList({"settings"}));
        QTest::qWait(20);
        QCOMPARE(m_runtime->sent.size(), size_t(1));
        QVERIFY(!m_store->settings().audioEnabled);

        // The first mute button sets a mute, so mutedUntilMs becomes positive after a single
        // message.
        hold(screen->muteButtons()[0]);
        QTRY_COMPARE(m_runtime->sentTypes(), QStringList({"settings", "settings"}));
        QTest::qWait(20);
        QCOMPARE(m_runtime->sent.size(), size_t(2));
        QVERIFY(m_store->settings().mutedUntilMs > 0);
    }

    void switchesSaveAndSpeak()
    {
        auto screen = makeScreen();
        Switch *sound = screen->soundSwitch();
        Switch *visual = screen->visualSwitch();
        QVERIFY(sound->isChecked());
        QVERIFY(visual->isChecked());
        // Assistive tools see the switch as a check box named "Play sound" whose checked state
        // follows each toggle.
        QAccessibleInterface *a11y = QAccessible::queryAccessibleInterface(sound);
        QVERIFY(a11y);
        QCOMPARE(a11y->role(), QAccessible::CheckBox);
        QCOMPARE(a11y->text(QAccessible::Name), QStringLiteral("Play sound"));
        QVERIFY(a11y->state().checked);

        QTest::mouseClick(sound, Qt::LeftButton);
        QTRY_COMPARE(m_runtime->sentTypes(), QStringList({"settings"}));
        QVERIFY(!m_store->settings().audioEnabled);
        QVERIFY(!sound->isChecked());
        QVERIFY(!a11y->state().checked);

        // Space and Return both toggle; the visual switch goes off and back on while audio stays
        // as the click left it.
        QTest::keyClick(visual, Qt::Key_Space);
        QTRY_COMPARE(m_runtime->sentTypes(), QStringList({"settings", "settings"}));
        QVERIFY(!m_store->settings().visualEnabled);
        QTest::keyClick(visual, Qt::Key_Return);
        QTRY_VERIFY(m_store->settings().visualEnabled);
        QVERIFY(!m_store->settings().audioEnabled);
    }

    void muteForTwoHours()
    {
        const QDateTime ten(QDate(2026, 3, 2), QTime(10, 0));
        // The clock starts at a fixed ten o'clock so the stored mute end can be compared with an
        // exact time two hours later.
        m_clock = std::make_unique<VirtualClock>(ten.toMSecsSinceEpoch());
        auto screen = makeScreen();
        QStringList labels;
        for (QPushButton *button : screen->muteButtons())
            labels << button->text();
        // The three mute lengths in order; index 1 is the two-hour button used below.
        QCOMPARE(labels, QStringList({"30m", "2h", "8h"}));
        QVERIFY(!screen->unmuteButton()->isVisibleTo(screen.get()));

        m_fixture->file->writeGate.closed = true;
        // With the write held, the unmute button and the pill show at once and nothing is sent
        // until the gate opens.
        QTest::mouseClick(screen->muteButtons()[1], Qt::LeftButton);
        // Shown before the save is done.
        QVERIFY(screen->unmuteButton()->isVisibleTo(screen.get()));
        QVERIFY(!screen->muteButtons()[1]->isVisibleTo(screen.get()));
        QCOMPARE(screen->mutePill()->text(), QStringLiteral("muted 2h"));
        QVERIFY(m_runtime->sent.empty());
        m_fixture->file->writeGate.open();
        QTRY_COMPARE(m_runtime->sentTypes(), QStringList({"settings"}));
        QCOMPARE(m_store->settings().mutedUntilMs, QDateTime(QDate(2026, 3, 2), QTime(12, 0)).toMSecsSinceEpoch());

        // Unmute brings the mute buttons back at once and stores zero, which hides the pill.
        QTest::mouseClick(screen->unmuteButton(), Qt::LeftButton);
        QVERIFY(screen->muteButtons()[1]->isVisibleTo(screen.get()));
        QTRY_COMPARE(m_runtime->sentTypes(), QStringList({"settings", "settings"}));
        QCOMPARE(m_store->settings().mutedUntilMs, qint64(0));
        QVERIFY(!screen->mutePill()->isVisibleTo(screen.get()));
    }

    void intervalChips()
    {
        DeviceSettings hourly;
        // 3600 s is not among the chips, so none is selected at first.
        hourly.checkInSeconds = 3600;
        runTask(m_store->saveSettings(hourly));
        auto screen = makeScreen();
        QCOMPARE(chipTexts(screen->intervalChips(), false), QStringList({"15s", "30s", "1m", "2m", "5m", "15m"}));
        QCOMPARE(chipTexts(screen->intervalChips(), true), QStringList());

        Chip *quarter = screen->intervalChips().last();
        // The last chip, "15m", stores 900 s; clicking it again while selected still runs the
        // update and sends a second message.
        QTest::mouseClick(quarter, Qt::LeftButton);
        QCOMPARE(chipTexts(screen->intervalChips(), true), QStringList({"15m"}));
        QTRY_COMPARE(m_runtime->sentTypes(), QStringList({"settings"}));
        QCOMPARE(m_store->settings().checkInSeconds, qint64(900));
        // The selected chip too runs the update step.
        QTest::mouseClick(quarter, Qt::LeftButton);
        QTRY_COMPARE(m_runtime->sentTypes(), QStringList({"settings", "settings"}));
        QCOMPARE(chipTexts(screen->intervalChips(), true), QStringList({"15m"}));
    }

    void appearanceIsNotStored()
    {
        auto screen = makeScreen();
        QCOMPARE(chipTexts(screen->appearanceChips(), false), QStringList({"Light", "Dark", "Match device"}));
        QCOMPARE(chipTexts(screen->appearanceChips(), true), QStringList({"Match device"}));

        // The dark chip reports ThemeMode::dark through the callback but leaves the stored
        // settings at their defaults, though a settings message is still sent.
        QTest::mouseClick(screen->appearanceChips()[1], Qt::LeftButton);
        QCOMPARE(m_themeModes, QList<ThemeMode>({ThemeMode::dark}));
        QCOMPARE(chipTexts(screen->appearanceChips(), true), QStringList({"Dark"}));
        QTRY_COMPARE(m_runtime->sentTypes(), QStringList({"settings"}));
        QCOMPARE(m_store->settings(), DeviceSettings());

        // A restart follows the device again.
        screen.reset();
        // makeScreen always passes ThemeMode::system, so a new screen selects "Match device"
        // again.
        screen = makeScreen();
        QCOMPARE(chipTexts(screen->appearanceChips(), true), QStringList({"Match device"}));
    }

    void platformCardHasNoControls()
    {
        auto screen = makeScreen();
        QCOMPARE(screen->platformCard()->heading()->title(), QStringLiteral("On this computer"));
        // No widget in the platform card takes Tab focus, since the card only informs.
        for (QWidget *w : screen->platformCard()->findChildren<QWidget *>())
            QVERIFY(!(w->focusPolicy() & Qt::TabFocus));
        const auto labels = screen->platformCard()->findChildren<QLabel *>();
        // The sleep warning is found by its text and by its "tone" property, which marks it as a
        // warning.
        QVERIFY(std::any_of(labels.begin(), labels.end(), [](QLabel *l) {
            return l->text().startsWith(QStringLiteral("It cannot wake a machine that is asleep."))
                && l->property("tone").toString() == QStringLiteral("warning");
        }));
    }

    void chimesCard()
    {
        auto screen = makeScreen();
        QVERIFY(screen->chimesEmptyLabel()->isVisibleTo(screen.get()));
        QCOMPARE(screen->chimesEmptyLabel()->text(), QStringLiteral("Nothing synced yet."));
        QVERIFY(screen->chimeRows().isEmpty());

        // The chimes are stored in an order that differs from the shown one.
        saveChimes({chimeJson("beta", "Beta", 3, "builtin:bells", "critical"),
                    chimeJson("alpha", "Quiet one", 1, "silent"),
                    chimeJson("Zeta", "Zeta", 12, "builtin:chime")});
        screen->setStatus(LinkStatus{});
        QVERIFY(!screen->chimesEmptyLabel()->isVisibleTo(screen.get()));
        const auto rows = screen->chimeRows();
        QCOMPARE(rows.size(), qsizetype(3));
        QStringList names, details;
        for (const HomeScreen::ChimeRow *row : rows) {
            names << row->nameLabel()->text();
            details << row->detailLabel()->text();
        }
        // Rows follow the slugs in plain character order, where the capital in "Zeta" comes before
        // lowercase "alpha" and "beta"; by name the order would be Beta, Quiet one, Zeta.
        QCOMPARE(names, QStringList({"Zeta", "Quiet one", "Beta"}));
        // Each detail line is slug, "v" with the version, and the source with its "builtin:"
        // prefix dropped, joined by middle dots.
        QCOMPARE(details, QStringList({"Zeta \u00b7 v12 \u00b7 chime", "alpha \u00b7 v1 \u00b7 silent",
                                       "beta \u00b7 v3 \u00b7 bells"}));
        // A silent source gets a muted crossed-out bell and no pill; a critical chime gets the
        // sound-wave icon in danger colour plus a "critical" pill.
        QCOMPARE(rows[1]->icon()->kind(), ScreenIcons::Kind::bellOff);
        QCOMPARE(rows[1]->icon()->role(), AppColorRole::textMuted);
        QVERIFY(!rows[1]->criticalPill());
        QCOMPARE(rows[2]->icon()->kind(), ScreenIcons::Kind::soundWave);
        QCOMPARE(rows[2]->icon()->role(), AppColorRole::danger);
        QVERIFY(rows[2]->criticalPill());
        QCOMPARE(rows[2]->criticalPill()->text(), QStringLiteral("critical"));
        QCOMPARE(rows[2]->criticalPill()->role(), AppColorRole::danger);
        QCOMPARE(rows[1]->detailLabel()->font().family(), AppFonts::mono(11.5).family());

        // Unchanged chimes keep their rows.
        m_clock->advance(HomeScreen::refreshIntervalMs);
        QCOMPARE(screen->chimeRows(), rows);
    }

    void recentAlertsCountAndCap()
    {
        auto screen = makeScreen();
        QCOMPARE(screen->recentAlertsCard()->heading()->subtitle(),
                 QStringLiteral("Alerts this device handled will appear here."));
        QVERIFY(screen->alertsEmptyLabel()->isVisibleTo(screen.get()));
        QCOMPARE(screen->alertsEmptyLabel()->text(), QStringLiteral("Nothing yet."));
        QVERIFY(!screen->clearAlertsButton()->isVisibleTo(screen.get()));
        QVERIFY(!screen->alertsNoteLabel()->isVisibleTo(screen.get()));
        QVERIFY(!screen->olderAlertsLabel()->isVisibleTo(screen.get()));

        // Nine alerts, a1 nine minutes ago down to a9 one minute ago, so a9 is the newest.
        for (int i = 1; i <= 9; ++i)
            addAlert(QStringLiteral("a%1").arg(i), {}, 10 - i);
        m_clock->advance(HomeScreen::refreshIntervalMs);
        QCOMPARE(screen->recentAlertsCard()->heading()->subtitle(),
                 QStringLiteral("The last 9 this device handled, newest first."));
        // The subtitle counts all nine, but only eight rows are made, newest first from a9 to a2;
        // the one left over is reported as older.
        QCOMPARE(screen->alertRows().size(), qsizetype(8));
        QCOMPARE(screen->alertRows().first()->alertId(), QStringLiteral("a9"));
        QCOMPARE(screen->alertRows().last()->alertId(), QStringLiteral("a2"));
        QVERIFY(screen->olderAlertsLabel()->isVisibleTo(screen.get()));
        QCOMPARE(screen->olderAlertsLabel()->text(), QStringLiteral("1 older, kept on this device"));
        QVERIFY(!screen->alertsEmptyLabel()->isVisibleTo(screen.get()));
        QVERIFY(screen->alertsNoteLabel()->isVisibleTo(screen.get()));
        QVERIFY(screen->clearAlertsButton()->isVisibleTo(screen.get()));

        // Only the times moved on: the same rows, new meta lines.
        const auto rows = screen->alertRows();
        QCOMPARE(rows.first()->metaLabel()->text(), QStringLiteral("1m ago \u00b7 doorbell"));
        // One more minute moves every meta line on while the row objects stay the same.
        m_clock->advance(60'000);
        QCOMPARE(screen->alertRows(), rows);
        QCOMPARE(rows.first()->metaLabel()->text(), QStringLiteral("2m ago \u00b7 doorbell"));
    }

    void alertPills_data()
    {
        // The expected pills follow from the table: an alert still waiting for acknowledgement
        // shows only "waiting", plus "muted" when suppressed, and gets an acknowledge button. A
        // dismissed alert shows "dismissed" plus "late" for a silent outcome. "rang" shows only
        // when nothing else applies, and unknown outcomes read as rang.
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<bool>("requiresAck");
        QTest::addColumn<bool>("acknowledged");
        QTest::addColumn<bool>("dismissed");
        QTest::addColumn<QStringList>("pills");
        QTest::addColumn<QList<AppColorRole>>("roles");
        QTest::addColumn<bool>("button");
        using R = AppColorRole;
        QTest::newRow("rang, dismissed") << "rang" << false << false << true << QStringList{"dismissed"}
                                         << QList<R>{R::textMuted} << false;
        QTest::newRow("muted, acknowledged") << "suppressed" << true << true << false
                                             << QStringList{"acknowledged", "muted"}
                                             << QList<R>{R::success, R::danger} << false;
        QTest::newRow("rang, no state") << "rang" << false << false << false << QStringList{"rang"}
                                        << QList<R>{R::success} << false;
        QTest::newRow("late") << "silent" << false << false << false << QStringList{"late"}
                              << QList<R>{R::warning} << false;
        QTest::newRow("late, dismissed") << "silent" << false << false << true << QStringList{"dismissed", "late"}
                                         << QList<R>{R::textMuted, R::warning} << false;
        QTest::newRow("waiting") << "rang" << true << false << false << QStringList{"waiting"}
                                 << QList<R>{R::warning} << true;
        QTest::newRow("waiting though dismissed") << "rang" << true << false << true << QStringList{"waiting"}
                                                  << QList<R>{R::warning} << true;
        QTest::newRow("muted, waiting") << "suppressed" << true << false << false
                                        << QStringList{"waiting", "muted"} << QList<R>{R::warning, R::danger}
                                        << true;
        QTest::newRow("unknown outcome reads as rang") << "exploded" << false << false << false
                                                       << QStringList{"rang"} << QList<R>{R::success} << false;
    }
    void alertPills()
    {
        QFETCH(QString, outcome);
        QFETCH(bool, requiresAck);
        QFETCH(bool, acknowledged);
        QFETCH(bool, dismissed);
        QFETCH(QStringList, pills);
        QFETCH(QList<AppColorRole>, roles);
        QFETCH(bool, button);
        // Positional initialization in field order: outcome, requiresAck, acknowledged, dismissed.
        addAlert(QStringLiteral("x1"), {outcome, requiresAck, acknowledged, dismissed});
        auto screen = makeScreen();
        QCOMPARE(screen->alertRows().size(), qsizetype(1));
        const HomeScreen::AlertRow *row = screen->alertRows().first();
        QCOMPARE(pillTexts(row), pills);
        QList<AppColorRole> shown;
        for (const Pill *pill : row->pills())
            shown << pill->role();
        QCOMPARE(shown, roles);
        QCOMPARE(row->acknowledgeButton() != nullptr, button);
    }

    void alertRowTexts()
    {
        AlertRecord alert;
        alert.id = QStringLiteral("r1");
        alert.chime = QStringLiteral("doorbell");
        alert.body = QStringLiteral("Someone is at the front door and has been ringing for quite a while now, "
                                    "so please go and see who it is before they leave again without a word.");
        // Five minutes old, replayed and acknowledged 20 s ago, with no title, so the chime name
        // becomes the title.
        alert.at = m_clock->now().addSecs(-5 * 60);
        alert.replay = true;
        alert.acknowledgedAt = m_clock->now().addSecs(-20);
        runTask(m_store->addAlert(alert));
        auto screen = makeScreen(600);
        layOut(*screen);
        const HomeScreen::AlertRow *row = screen->alertRows().first();
        QCOMPARE(row->titleLabel()->text(), QStringLiteral("doorbell"));
        QCOMPARE(row->metaLabel()->text(),
                 QStringLiteral("5m ago \u00b7 doorbell \u00b7 replayed \u00b7 answered just now"));
        // At 200 px the body is clamped to two lines, the second ending in an ellipsis; at 4000 px
        // it fits on one.
        const QStringList lines = row->bodyLabel()->linesFor(200);
        QCOMPARE(lines.size(), qsizetype(2));
        QVERIFY(lines.last().endsWith(QChar(0x2026)));
        QCOMPARE(row->bodyLabel()->linesFor(4000).size(), qsizetype(1));
    }

    void acknowledgeAlertThatLeft()
    {
        addAlert(QStringLiteral("gone"), {.requiresAck = true});
        auto screen = makeScreen();
        QPushButton *button = screen->alertRows().first()->acknowledgeButton();
        QVERIFY(button);
        // Cleared behind the card's back.
        runTask(m_store->clearAlerts());
        QTest::mouseClick(button, Qt::LeftButton);
        // The press shows a notice, sends nothing, and rebuilds the list, which is now empty.
        QTRY_VERIFY(MessageBar::current(screen.get()));
        QCOMPARE(MessageBar::current(screen.get())->text(), QStringLiteral("That alert is no longer in history."));
        QVERIFY(m_runtime->sent.empty());
        QVERIFY(screen->alertRows().isEmpty());
        QVERIFY(screen->alertsEmptyLabel()->isVisibleTo(screen.get()));
    }

    void acknowledgeAlert()
    {
        addAlert(QStringLiteral("older"), {.requiresAck = true}, 30);
        addAlert(QStringLiteral("door-1"), {.requiresAck = true}, 5);
        auto screen = makeScreen();
        // The window must be active for the focus check at the end to hold.
        screen->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(screen.get()));
        // The extra 1234 µs gives the acknowledge time a part below a millisecond; the sent "at"
        // is that time in whole milliseconds.
        m_clock->advanceUs(1234);
        const qint64 at = m_clock->nowMs();
        QPushButton *button = screen->alertRows().first()->acknowledgeButton();
        button->setFocus();
        QTest::keyClick(button, Qt::Key_Space);
        QTRY_VERIFY(MessageBar::current(screen.get()));
        QCOMPARE(MessageBar::current(screen.get())->text(), QStringLiteral("Acknowledged."));
        QCOMPARE(m_runtime->sent.size(), size_t(1));
        // Only the newer alert (five minutes old) is acknowledged; the message carries type "ack",
        // the alert id and the time.
        QCOMPARE(m_runtime->sent.front(), (Json{{"t", "ack"}, {"id", "door-1"}, {"at", at}}));

        const HomeScreen::AlertRow *row = screen->alertRows().first();
        QCOMPARE(row->alertId(), QStringLiteral("door-1"));
        QCOMPARE(pillTexts(row), QStringList({"acknowledged"}));
        QVERIFY(!row->acknowledgeButton());
        QCOMPARE(row->metaLabel()->text(), QStringLiteral("5m ago \u00b7 doorbell \u00b7 answered just now"));
        QVERIFY(m_store->recentAlerts().front().acknowledgedAt);
        // Focus went on to the list's clear button rather than to nowhere.
        QCOMPARE(QApplication::focusWidget(), screen->clearAlertsButton());
        // The bar goes by itself.
        m_clock->advance(4000);
        QTRY_VERIFY(!MessageBar::current(screen.get()));
    }

    // Pressed again and again while the first press is still being saved: one receipt.
    void acknowledgeSendsOnce()
    {
        addAlert(QStringLiteral("door-1"), {.requiresAck = true}, 5);
        auto screen = makeScreen();
        // The write is held, so every later click lands while the first acknowledgement is still
        // being saved.
        m_fixture->file->writeGate.closed = true;
        QPushButton *button = screen->alertRows().first()->acknowledgeButton();
        for (int i = 0; i < 5; ++i)
            QTest::mouseClick(button, Qt::LeftButton);
        m_fixture->file->writeGate.open();
        QTRY_VERIFY(MessageBar::current(screen.get()));
        // The extra wait gives any further acknowledgement time to appear before the list of sent
        // types is checked.
        QTest::qWait(50);
        QCOMPARE(m_runtime->sentTypes(), QStringList({"ack"}));
    }

    void clearOnThisDevice()
    {
        addAlert(QStringLiteral("c1"));
        addAlert(QStringLiteral("c2"), {.requiresAck = true});
        auto screen = makeScreen();
        QCOMPARE(screen->alertRows().size(), qsizetype(2));
        // Clearing removes every alert from the store and the file and sends nothing to the
        // runtime.
        QTest::mouseClick(screen->clearAlertsButton(), Qt::LeftButton);
        QTRY_VERIFY(screen->alertRows().isEmpty());
        QVERIFY(screen->alertsEmptyLabel()->isVisibleTo(screen.get()));
        QCOMPARE(screen->recentAlertsCard()->heading()->subtitle(),
                 QStringLiteral("Alerts this device handled will appear here."));
        QVERIFY(m_store->recentAlerts().empty());
        QVERIFY(!m_fixture->fileObject().contains("recent_alerts"));
        QVERIFY(m_runtime->sent.empty());
    }

    // Each wait of the cards, with the screen closed while it is held.
    void screenClosedDuringCardWaits_data()
    {
        // save, clear and acknowledge each stop at the held write; acknowledging an id that is not
        // stored writes nothing, so that row does not wait at the gate.
        QTest::addColumn<QString>("step");
        QTest::newRow("save") << "save";
        QTest::newRow("clear") << "clear";
        QTest::newRow("acknowledge") << "acknowledge";
        QTest::newRow("acknowledge a missing alert") << "missing";
    }
    void screenClosedDuringCardWaits()
    {
        QFETCH(QString, step);
        addAlert(QStringLiteral("held"), {.requiresAck = true});
        auto screen = makeScreen();
        m_fixture->file->writeGate.closed = true;
        bool done = false;
        std::optional<QCoro::Task<>> task;
        // copyWith changes only the check-in interval of the screen's working settings.
        if (step == "save")
            task = tracked(screen->_update(screen->settings().copyWith({.checkInSeconds = 900})), done);
        else if (step == "clear")
            task = tracked(screen->_clearAlerts(), done);
        else
            task = tracked(screen->_acknowledge(step == "missing" ? QStringLiteral("nope") : QStringLiteral("held")), done);
        if (step != "missing")
            QTRY_COMPARE(m_fixture->file->writeGate.waiting, 1);
        // The screen goes while its step is held, then the write is let through; the step must
        // still end without touching the screen.
        screen.reset();
        m_fixture->file->writeGate.open();
        QTRY_VERIFY(done);
        QTest::qWait(10);
        if (step == "save") {
            QCOMPARE(m_runtime->sentTypes(), QStringList({"settings"}));
            QCOMPARE(m_store->settings().checkInSeconds, qint64(900));
        } else if (step == "clear") {
            QVERIFY(m_store->recentAlerts().empty());
            QVERIFY(m_runtime->sent.empty());
        } else if (step == "acknowledge") {
            // The core still hears of it.
            QCOMPARE(m_runtime->sentTypes(), QStringList({"ack"}));
        } else {
            QVERIFY(m_runtime->sent.empty());
        }
        // In every row, the destroyed screen leaves no timer running on the virtual clock.
        QCOMPARE(m_clock->activeTimers(), 0);
    }

    void grabs()
    {
        runTask(m_store->setBaseUrl(QStringLiteral("https://hub.vornell.example")));
        runTask(m_store->savePairing(QStringLiteral("dev-8c41e2f07a"), QStringLiteral("Hall desktop"),
                                     QStringLiteral("tok")));
        // A mute with 90 minutes left, volume at 72 % and visual alerts off, so these settings
        // show in the pictures.
        DeviceSettings muted;
        muted.mutedUntilMs = m_clock->nowMs() + 90 * 60'000;
        muted.masterVolume = 0.72;
        muted.visualEnabled = false;
        runTask(m_store->saveSettings(muted));
        saveChimes({chimeJson("doorbell", "Doorbell", 4, "builtin:chime"),
                    chimeJson("fire-alarm", "Fire alarm", 2, "tones", "critical"),
                    chimeJson("night-note", "Night note", 1, "silent"),
                    chimeJson("Standup", "Stand-up reminder", 7, "builtin:bells")});
        // Alerts spread from three days to 40 minutes old, covering late, dismissed, muted and
        // acknowledged, and plain rang.
        addAlert(QStringLiteral("g1"), {.outcome = QStringLiteral("silent")}, 3 * 24 * 60);
        addAlert(QStringLiteral("g2"), {.dismissed = true}, 26 * 60);
        addAlert(QStringLiteral("g3"), {.outcome = QStringLiteral("suppressed"), .requiresAck = true, .acknowledged = true}, 95);
        addAlert(QStringLiteral("g4"), {}, 40);
        AlertRecord waiting;
        waiting.id = QStringLiteral("g5");
        waiting.chime = QStringLiteral("fire-alarm");
        waiting.title = QStringLiteral("Smoke in the server room");
        waiting.body = QStringLiteral("Detector 3 on the second floor reports smoke. Check the room and acknowledge "
                                      "once someone is on the way, or call the fire brigade if it keeps going.");
        waiting.at = m_clock->now().addSecs(-4 * 60);
        waiting.outcome = QStringLiteral("rang");
        waiting.requiresAck = true;
        waiting.replay = true;
        runTask(m_store->addAlert(waiting));

        // Two senders; the first one's trigger takes the connection and never answers, so it
        // shows as being rung.
        QTcpServer silent;
        // The listener takes the connection but never answers, so the first sender's ring stays in
        // flight and its row shows as being rung.
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        Sender dad;
        dad.id = QStringLiteral("s1");
        dad.name = QStringLiteral("Dad");
        dad.url = QStringLiteral("https://127.0.0.1:%1/t/dad").arg(silent.serverPort());
        dad.title = QStringLiteral("Call me back");
        Sender workshop;
        workshop.id = QStringLiteral("s2");
        workshop.name = QStringLiteral("The workshop, night shift");
        workshop.url = QStringLiteral("https://hooks.example.org/t/4f9a");
        // The second sender was last used two hours ago, so its row shows an earlier send.
        workshop.lastSentAt = m_clock->now().addSecs(-2 * 3600);
        runTask(m_store->saveSenders({dad, workshop}));

        LinkStatus live;
        live.state = QStringLiteral("live");
        live.cursor = 128;
        LinkStatus retrying;
        retrying.state = QStringLiteral("retrying");
        retrying.retryIn = 8;
        retrying.error = QStringLiteral("Connection refused by hub.vornell.example.");
        retrying.cursor = 128;

        for (Brightness b : {Brightness::dark, Brightness::light}) {
            m_theme.apply(b, false);
            const QString name = b == Brightness::dark ? "dark" : "light";
            for (int width : {600, 1200}) {
                auto screen = makeScreen(width);
                // The narrow picture shows a live link and the wide one a retrying link with its
                // error.
                screen->setStatus(width == 600 ? live : retrying);
                screen->ringButton(QStringLiteral("s1"))->click();
                QVERIFY(screen->ringingSender());
                // Tall enough for every card, so the picture shows the whole page.
                screen->resize(width, 4000);
                layOut(*screen);
                int bottom = 0;
                for (const Card *card : screen->findChildren<Card *>())
                    bottom = std::max(bottom, card->mapTo(screen.get(), QPoint(0, card->height())).y());
                screen->resize(width, bottom + 16);
                layOut(*screen);
                // Files are named by width and brightness, such as "home-narrow-dark.png".
                screen->grab().save(grabDir() + QStringLiteral("/home-%1-%2.png")
                                                    .arg(width == 600 ? "narrow" : "wide", name));
            }
            auto screen = makeScreen();
            bool done = false;
            // The unpair question is opened through the screen's own step, pictured, then
            // rejected, and the test waits for the step to end.
            auto ask = tracked(screen->_unpair(), done);
            QDialog *dialog = screen->unpairDialog();
            QVERIFY(dialog);
            layOut(*dialog);
            dialog->grab().save(grabDir() + "/home-unpair-dialog-" + name + ".png");
            dialog->reject();
            QTRY_VERIFY(done);
        }
        m_theme.apply(Brightness::dark, false);

        // The narrowest card column, with the mute buttons.
        auto screen = makeScreen(HomeScreen::twoColumnMinWidth);
        // The seeded mute is cleared so the overrides card shows the mute buttons in its picture.
        runTask(screen->_update(screen->settings().copyWith({.mutedUntilMs = 0})));
        layOut(*screen);
        screen->overridesCard()->grab().save(grabDir() + "/home-this-device-unmuted.png");
    }
};

QTEST_MAIN(TstHomeScreen)
#include "tst_home_screen.moc"
