#include <QtTest>

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>

#include "coro_test.h"
#include "fake_alarm_runtime.h"
#include "gate.h"
#include "store_fixture.h"
#include "theme/card.h"
#include "theme/pill.h"
#include "theme/section_title.h"
#include "theme/stat.h"
#include "theme/theme_controller.h"
#include "ui/home_screen.h"
#include "virtual_clock.h"

namespace {

constexpr qint64 kSecondUs = 1'000'000;
constexpr qint64 kMinuteUs = 60 * kSecondUs;
constexpr qint64 kHourUs = 60 * kMinuteUs;

QString grabDir()
{
    const QString dir = qEnvironmentVariable("VORNELL_GRAB_DIR", QDir::currentPath() + "/screens");
    QDir().mkpath(dir);
    return dir;
}

// Runs a task without waiting for it and says when it has finished.
QCoro::Task<> tracked(QCoro::Task<> task, bool &done)
{
    co_await std::move(task);
    done = true;
}

} // namespace

class TstHomeScreen : public QObject {
    Q_OBJECT

    ThemeController m_theme;
    std::unique_ptr<VirtualClock> m_clock;
    std::unique_ptr<StoreFixture> m_fixture;
    std::optional<Store> m_store;
    std::unique_ptr<FakeAlarmRuntime> m_runtime;

    int m_unpairedCalls = 0;
    Gate m_unpairedGate;
    QList<ThemeMode> m_themeModes;

    QCoro::Task<> onUnpaired()
    {
        ++m_unpairedCalls;
        co_await m_unpairedGate.pass();
    }

    std::unique_ptr<HomeScreen> makeScreen(int width = 600)
    {
        auto screen = std::make_unique<HomeScreen>(
            *m_store, m_runtime.get(), *m_clock, [this] { return onUnpaired(); }, ThemeMode::system,
            [this](ThemeMode mode) { m_themeModes << mode; });
        screen->resize(width, 800);
        screen->show();
        // The first reload of the store.
        QCoreApplication::processEvents();
        return screen;
    }

    // Changes a stored value behind the store's back, as another writer of the file would.
    void writeBehind(const char *key, const Store::Json &value)
    {
        auto doc = m_fixture->file->bytes ? Store::Json::parse(m_fixture->file->bytes->toStdString(), nullptr, false)
                                          : Store::Json::object();
        if (!doc.is_object())
            doc = Store::Json::object();
        doc[Store::keyPrefix.toStdString() + key] = value;
        m_fixture->file->bytes = QByteArray::fromStdString(doc.dump());
    }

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
        m_theme.apply(Brightness::dark, false);
    }

    void init()
    {
        m_clock = std::make_unique<VirtualClock>();
        m_fixture = std::make_unique<StoreFixture>();
        m_store = runTask(Store::open());
        m_runtime = std::make_unique<FakeAlarmRuntime>();
        m_unpairedCalls = 0;
        m_unpairedGate.closed = false;
        m_themeModes.clear();
        HomeScreen::setNextUnpairAnswer(std::nullopt);
    }

    void cleanup()
    {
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

        const QString waiting = QStringLiteral("Waiting for a connection to https://hub.test.");
        const QString live = QStringLiteral("Alerts arrive within a second, even with this app closed.");
        const QString stopped = QStringLiteral("No alarms will arrive. Start again from the tray icon, or by restarting the app.");
        QTest::newRow("live") << "live" << "" << qint64(-1) << AppColorRole::success << "Listening" << live << false;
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

        runTask(m_store->setBaseUrl(QStringLiteral(" https://hub.test// ")));
        auto screen = makeScreen();
        LinkStatus status;
        status.state = state;
        if (!error.isEmpty())
            status.error = error;
        if (retryIn >= 0)
            status.retryIn = retryIn;
        status.cursor = 1234567;
        screen->setStatus(status);

        QCOMPARE(screen->stateColor(), colour);
        QCOMPARE(screen->stateLabel()->text(), label);
        QCOMPARE(screen->explanationLabel()->text(), explanation);
        QCOMPARE(screen->errorLabel()->isVisibleTo(screen.get()), errorShown);
        if (errorShown)
            QCOMPARE(screen->errorLabel()->text(), error);
        QCOMPARE(screen->eventsStat()->value(), QStringLiteral("1234567"));
        QVERIFY(!screen->mutePill()->isVisibleTo(screen.get()));
    }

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
        QVERIFY(screen->serverFact()->valueLabel()->textInteractionFlags() & Qt::TextSelectableByMouse);
        QCOMPARE(screen->unpairButton()->accessibleName(), QStringLiteral("Unpair this device"));
        QCOMPARE(screen->refreshButton()->toolTip(), QStringLiteral("Re-sync and refresh status"));
        QCOMPARE(screen->refreshButton()->accessibleName(), QStringLiteral("Re-sync and refresh status"));

        // The next rebuild shows what was stored meanwhile.
        runTask(m_store->setBaseUrl(QStringLiteral("https://hub.example.org/")));
        runTask(m_store->savePairing(QStringLiteral("dev-7f3a"), QStringLiteral("Study"), QStringLiteral("tok-1")));
        screen->setStatus(LinkStatus{});
        QCOMPARE(screen->serverFact()->value(), QStringLiteral("https://hub.example.org"));
        QCOMPARE(screen->deviceIdFact()->value(), QStringLiteral("dev-7f3a"));
        QCOMPARE(screen->deviceStat()->value(), QStringLiteral("Study"));
    }

    void mutePillCountsDown()
    {
        const qint64 start = m_clock->nowMs();
        DeviceSettings muted;
        muted.mutedUntilMs = start + 30 * 60'000;
        runTask(m_store->saveSettings(muted));
        auto screen = makeScreen();
        QVERIFY(screen->mutePill()->isVisibleTo(screen.get()));
        QCOMPARE(screen->mutePill()->role(), AppColorRole::warning);

        // The first refresh, 10 s in: whole minutes, remainder dropped.
        m_clock->advance(10'000);
        QCOMPARE(screen->mutePill()->text(), QStringLiteral("muted 29m"));
        m_clock->advance((29 * 60 + 30) * 1000 - 10'000);
        QCOMPARE(screen->mutePill()->text(), QStringLiteral("muted 0m"));
        // Still muted until the very end, and shown until the first rebuild after it.
        m_clock->advance(29'999);
        QVERIFY(screen->mutePill()->isVisibleTo(screen.get()));
        m_clock->advance(1);
        QVERIFY(!screen->mutePill()->isVisibleTo(screen.get()));
    }

    void periodicRefreshReloadsTheStore()
    {
        auto screen = makeScreen();
        writeBehind("device_name", "Renamed by the hub");
        writeBehind("cursor", 9);
        m_clock->advance(9'999);
        QCOMPARE(screen->deviceStat()->value(), QStringLiteral("device"));
        m_clock->advance(1);
        QCOMPARE(screen->deviceStat()->value(), QStringLiteral("Renamed by the hub"));

        // The working settings copy is not read again.
        DeviceSettings elsewhere;
        elsewhere.mutedUntilMs = m_clock->nowMs() + 3'600'000;
        writeBehind("settings", json_util::toStd(elsewhere.toText()));
        m_clock->advance(10'000);
        QVERIFY(!screen->mutePill()->isVisibleTo(screen.get()));
        QCOMPARE(screen->settings().mutedUntilMs, qint64(0));

        // Gone with the screen.
        screen.reset();
        QCOMPARE(m_clock->activeTimers(), 0);
    }

    // The same refresh on the wall clock: real timers, the real 10 s.
    void periodicRefreshOnRealTime()
    {
        HomeScreen screen(*m_store, m_runtime.get(), Clock::system(), [this] { return onUnpaired(); },
                          ThemeMode::system, [](ThemeMode) {});
        QTest::qWait(50);
        QElapsedTimer elapsed;
        elapsed.start();
        writeBehind("device_name", "Renamed by the hub");
        QTRY_COMPARE_WITH_TIMEOUT(screen.deviceStat()->value(), QStringLiteral("Renamed by the hub"), 15000);
        QVERIFY2(elapsed.elapsed() >= 9500, qPrintable(QString::number(elapsed.elapsed())));
    }

    void shortDuration_data()
    {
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
        QCOMPARE(HomeScreen::_when(now.addMSecs(-agoUs / 1000), now), text);
    }

    void unpairDialog_data()
    {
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
        m_unpairedGate.closed = true;
        auto screen = makeScreen();

        bool done = false;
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
            auto *button = dialog->findChild<QPushButton *>(answer);
            QVERIFY(button);
            QCOMPARE(button->text(), answer == "cancel" ? QStringLiteral("Cancel") : QStringLiteral("Unpair"));
            QTest::mouseClick(button, Qt::LeftButton);
        }
        if (unpairs) {
            QTRY_COMPARE(m_unpairedCalls, 1);
            // The step waits for the shell's action to finish.
            QTest::qWait(20);
            QVERIFY(!done);
            m_unpairedGate.open();
        }
        QTRY_VERIFY(done);
        QCOMPARE(m_unpairedCalls, unpairs ? 1 : 0);
        QVERIFY(m_store->isPaired());
        QTRY_VERIFY(!screen->unpairDialog());
    }

    void unpairAnswerSeam()
    {
        auto screen = makeScreen();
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
        auto screen = makeScreen(839);
        layOut(*screen);
        QCOMPARE(screen->columnCount(), 1);
        QRect status = boxOf(*screen, screen->statusCard());
        QRect account = boxOf(*screen, screen->accountCard());
        QCOMPARE(account.x(), status.x());
        QCOMPARE(account.width(), status.width());
        QVERIFY(account.top() >= status.bottom());

        screen->resize(840, 800);
        layOut(*screen);
        QCOMPARE(screen->columnCount(), 2);
        status = boxOf(*screen, screen->statusCard());
        account = boxOf(*screen, screen->accountCard());
        QCOMPARE(account.y(), status.y());
        QCOMPARE(account.left() - status.right() - 1, HomeScreen::columnGap);
        QVERIFY(qAbs(account.width() - status.width()) <= 1);

        // Wider windows keep the pair of columns at 1100 and centred.
        screen->resize(1500, 800);
        layOut(*screen);
        status = boxOf(*screen, screen->statusCard());
        account = boxOf(*screen, screen->accountCard());
        QCOMPARE(account.right() - status.left() + 1, HomeScreen::columnsMaxWidth);
        const int viewport = screen->scrollArea()->viewport()->width();
        QVERIFY(qAbs(status.left() - (viewport - account.right() - 1)) <= 1);

        screen->resize(600, 800);
        layOut(*screen);
        QCOMPARE(screen->columnCount(), 1);
        QVERIFY(screen->accountCard()->isVisible());
    }

    void refreshAction()
    {
        auto screen = makeScreen();
        writeBehind("device_name", "Kitchen");
        QTest::mouseClick(screen->refreshButton(), Qt::LeftButton);
        QCOMPARE(m_runtime->sentTypes(), QStringList({"resync", "status"}));
        QTRY_COMPARE(screen->deviceStat()->value(), QStringLiteral("Kitchen"));

        // A status answer from the core shows at once.
        LinkStatus live;
        live.state = QStringLiteral("live");
        live.cursor = 12;
        screen->setStatus(live);
        QCOMPARE(screen->stateLabel()->text(), QStringLiteral("Listening"));
        QCOMPARE(screen->eventsStat()->value(), QStringLiteral("12"));
    }

    void updateShowsSavesThenTells()
    {
        auto screen = makeScreen();
        m_fixture->file->writeGate.closed = true;
        DeviceSettings muted;
        muted.mutedUntilMs = m_clock->nowMs() + 2 * 3'600'000;
        bool done = false;
        auto task = tracked(screen->_update(muted), done);
        // Shown at once, the core told only once the save has finished.
        QCOMPARE(screen->mutePill()->text(), QStringLiteral("muted 2h"));
        QCOMPARE(screen->settings(), muted);
        QTRY_COMPARE(m_fixture->file->writeGate.waiting, 1);
        QVERIFY(m_runtime->sent.empty());
        m_fixture->file->writeGate.open();
        QTRY_VERIFY(done);
        QCOMPARE(m_runtime->sentTypes(), QStringList({"settings"}));
        QCOMPARE(m_store->settings(), muted);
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
        screen.reset();
        QTRY_VERIFY(done);
        QCOMPARE(m_unpairedCalls, 0);
        QVERIFY(m_store->isPaired());

        // A settings save in flight: still saved, and the core still told.
        screen = makeScreen();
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

    void grabs()
    {
        runTask(m_store->setBaseUrl(QStringLiteral("https://hub.vornell.example")));
        runTask(m_store->savePairing(QStringLiteral("dev-8c41e2f07a"), QStringLiteral("Hall desktop"),
                                     QStringLiteral("tok")));
        DeviceSettings muted;
        muted.mutedUntilMs = m_clock->nowMs() + 90 * 60'000;
        runTask(m_store->saveSettings(muted));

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
            for (int width : {600, 1100}) {
                auto screen = makeScreen(width);
                screen->resize(width, 560);
                screen->setStatus(width == 600 ? live : retrying);
                layOut(*screen);
                screen->grab().save(grabDir() + QStringLiteral("/home-%1-%2.png")
                                                    .arg(width == 600 ? "narrow" : "wide", name));
            }
            auto screen = makeScreen();
            bool done = false;
            auto ask = tracked(screen->_unpair(), done);
            QDialog *dialog = screen->unpairDialog();
            QVERIFY(dialog);
            layOut(*dialog);
            dialog->grab().save(grabDir() + "/home-unpair-dialog-" + name + ".png");
            dialog->reject();
            QTRY_VERIFY(done);
        }
        m_theme.apply(Brightness::dark, false);
    }
};

QTEST_MAIN(TstHomeScreen)
#include "tst_home_screen.moc"
