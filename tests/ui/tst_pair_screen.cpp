/*
 * Drives the pairing screen end to end against a development hub that is started once for the
 * whole run. Each case gets a fresh store, a shown screen from makeScreen, and a paired callback
 * that records what it saw. A case fills the server, name and code fields and submits with Return
 * or a click. It then waits for the busy state to clear and checks the hub's logged requests, the
 * saved store file and the error text. init empties the hub's request log and faults so counts
 * start at zero, and cleanup opens the gate before the store is destroyed.
 */
#include <QtTest>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSysInfo>

#include "coro_test.h"
#include "devhub_fixture.h"
#include "gate.h"
#include "store_fixture.h"
#include "theme/theme_controller.h"
#include "ui/pair_screen.h"
#include "ui/upper_case_formatter.h"
#include "virtual_clock.h"

namespace {

// The screen shows this text when the address or the code is blank or only spaces. Other cases
// check that a network failure gives a different text.
const QString kMissing = QStringLiteral("Enter the server address and your pairing code.");

QString grabDir()
{
    // Screenshots go to the directory in this environment variable, or to a screens folder under
    // the working directory; mkpath creates it if it is absent so the saves in grabs have
    // somewhere to write.
    const QString dir = qEnvironmentVariable("VORNELL_GRAB_DIR", QDir::currentPath() + "/screens");
    QDir().mkpath(dir);
    return dir;
}

} // namespace

// QtTest runs the private slots in order, calling init before each case and cleanup after it; the
// fields below are reset there, so no case sees another's state.
class TstPairScreen : public QObject {
    Q_OBJECT

    DevHubFixture m_hub;
    // Applied dark in initTestCase; grabs switches it for its shots and puts dark back at the end.
    ThemeController m_theme;
    // Handed to every screen that makeScreen builds.
    VirtualClock m_clock;
    // Recreated in init before Store::open runs, so each case opens a store over a fresh fixture;
    // cleanup destroys them in the reverse order.
    std::unique_ptr<StoreFixture> m_fixture;
    // Optional so it can be opened anew per case and emptied in cleanup before its fixture goes.
    std::optional<Store> m_store;

    // What the shell's "paired" action saw.
    int m_pairedCalls = 0;
    // Records whether the store already counted as paired at the moment the callback ran, which
    // shows the pairing was saved before the handover.
    bool m_pairedWhenCalled = false;
    // While closed, onPaired suspends at pass() until open() is called, so a test can watch the
    // screen stay busy during the callback.
    Gate m_pairedGate;
    // Makes onPaired throw after the gate, so a test can check that the screen shows the
    // exception's message.
    bool m_pairedThrows = false;

    // The callback every screen receives: it counts the call, snapshots isPaired, waits on the
    // gate and optionally throws, letting each case control when and how the handover ends.
    QCoro::Task<> onPaired()
    {
        ++m_pairedCalls;
        m_pairedWhenCalled = m_store->isPaired();
        co_await m_pairedGate.pass();
        if (m_pairedThrows)
            throw std::runtime_error("the shell could not go live");
    }

    std::unique_ptr<PairScreen> makeScreen()
    {
        // The lambda captures this, so each call reads the fixture's current gate and throw flag
        // rather than values copied at construction.
        auto screen = std::make_unique<PairScreen>(*m_store, [this] { return onPaired(); }, m_clock);
        screen->resize(480, 720);
        screen->show();
        return screen;
    }

    Store::Json requestBody(const Store::Json &request)
    {
        // The hub logs each request body as a string under "body". Parsing with no callback and
        // exceptions turned off returns a discarded value instead of throwing when that string is
        // not JSON.
        return Store::Json::parse(request.value("body", std::string()), nullptr, false);
    }

    void typeCode(PairScreen &screen, const QString &text)
    {
        // Clearing first makes keyClicks replace the text rather than append. keyClicks sends real
        // key events, so the field's upper-casing applies just as it does for a person typing.
        screen.codeField()->clear();
        QTest::keyClicks(screen.codeField(), text);
    }

    void waitIdle(PairScreen &screen)
    {
        // Pairing finishes asynchronously; this polls for up to 10 seconds and fails the case if
        // the screen is still busy.
        QTRY_VERIFY_WITH_TIMEOUT(!screen.isBusy(), 10000);
    }

private Q_SLOTS:
    void initTestCase()
    {
        // On failure the hub's captured output becomes the failure message. The theme is applied
        // without animation so widgets are drawn with final colours.
        QVERIFY2(m_hub.start(), qPrintable(m_hub.output()));
        m_theme.apply(Brightness::dark, false);
    }

    void init()
    {
        m_fixture = std::make_unique<StoreFixture>();
        m_store = runTask(Store::open());
        m_pairedCalls = 0;
        m_pairedWhenCalled = false;
        m_pairedThrows = false;
        // A case that closed the gate leaves it closed. Resetting it here keeps the next case's
        // callback from blocking.
        m_pairedGate.closed = false;
        // Empties the hub's request log so requests().size() counts only this case's requests.
        m_hub.admin("DELETE", "/admin/requests");
        m_hub.clearFaults();
    }

    void cleanup()
    {
        // Opening the gate first lets an onPaired still waiting resume before the store it reads
        // is destroyed.
        m_pairedGate.open();
        m_store.reset();
        m_fixture.reset();
    }

    void initialFieldsAndKeyboard()
    {
        auto screen = makeScreen();
        QCOMPARE(screen->serverField()->text(), Store::defaultBaseUrl);
        QCOMPARE(screen->nameField()->text(), PairScreen::defaultDeviceName());
        QVERIFY(screen->codeField()->text().isEmpty());
        QVERIFY(!screen->isErrorShown());
        QCOMPARE(screen->pairButton()->text(), QStringLiteral("Pair this device"));
#ifndef Q_OS_WIN
        // Off Windows the default device name is the machine's host name, or "Linux PC" when that
        // name is empty.
        const QString host = QSysInfo::machineHostName();
        QCOMPARE(PairScreen::defaultDeviceName(), host.isEmpty() ? QStringLiteral("Linux PC") : host);
#endif

        QCOMPARE(screen->serverField()->accessibleName(), QStringLiteral("Server address"));
        QCOMPARE(screen->nameField()->accessibleName(), QStringLiteral("Name this device"));
        QCOMPARE(screen->codeField()->accessibleName(), QStringLiteral("Pairing code"));
        QCOMPARE(screen->pairButton()->accessibleName(), QStringLiteral("Pair this device"));

        // Tab walks the form top to bottom and reaches the button.
        QApplication::setActiveWindow(screen.get());
        // Focus only moves within an active window, so the window is activated first and QTRY
        // waits for the focus to arrive.
        screen->serverField()->setFocus();
        QTRY_VERIFY(screen->serverField()->hasFocus());
        QWidget *expected[] = {screen->nameField(), screen->codeField(), screen->pairButton()};
        for (QWidget *next : expected) {
            // Each Tab goes to whatever holds focus now, so the loop follows the real focus chain:
            // server, name, code, button.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget(), next);
        }

        // The column never grows past its width, however wide the window.
        screen->resize(1200, 800);
        // At 1200 wide the column stops at columnMaxWidth, and its centre lines up with the centre
        // of the scroll area's content.
        QTRY_COMPARE(screen->column()->width(), PairScreen::columnMaxWidth);
        QCOMPARE(screen->column()->geometry().center().x(),
                 screen->scrollArea()->widget()->rect().center().x());
        // A short window scrolls instead of squeezing the form.
        screen->resize(480, 300);
        // At 300 high the form keeps its height and the vertical scroll bar gets a positive
        // maximum instead.
        QTRY_VERIFY(screen->scrollArea()->verticalScrollBar()->maximum() > 0);
    }

    void codeIsUpperCasedAsTyped_data()
    {
        // Each row gives a typed text and cursor, and the upper-cased text and cursor expected
        // back. In the sharp s row, six characters become the seven of "STRASSE" while the cursor
        // stays at 6.
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("cursor");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<int>("expectedCursor");
        QTest::newRow("lower") << "abcd-12x4" << 9 << "ABCD-12X4" << 9;
        QTest::newRow("cursor inside stays") << "abCD" << 2 << "ABCD" << 2;
        QTest::newRow("capitals unchanged") << "ABCD-1234" << 4 << "ABCD-1234" << 4;
        QTest::newRow("letter that grows") << "stra\u00dfe" << 6 << "STRASSE" << 6;
    }
    void codeIsUpperCasedAsTyped()
    {
        QFETCH(QString, text);
        QFETCH(int, cursor);
        QFETCH(QString, expected);
        QFETCH(int, expectedCursor);
        // cursor is passed as a variable and compared after the call, because the formatter may
        // move it.
        QCOMPARE(UpperCaseFormatter::formatEditUpdate(text, cursor), expected);
        QCOMPARE(cursor, expectedCursor);

        // The field shows capitals while the person types small letters.
        auto screen = makeScreen();
        // Seven lower-case keystrokes leave "AB12-CD" with the cursor at the end, position 7.
        QTest::keyClicks(screen->codeField(), QStringLiteral("ab12-cd"));
        QCOMPARE(screen->codeField()->text(), QStringLiteral("AB12-CD"));
        QCOMPARE(screen->codeField()->cursorPosition(), 7);
    }

    void missingInput_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("code");
        // "HUB" is replaced by the running hub's address in missingInput, so rows with a blank
        // code still point at a real server.
        QTest::newRow("blank address") << "" << "ABCD-1234";
        QTest::newRow("address of spaces") << "   " << "ABCD-1234";
        QTest::newRow("blank code") << "HUB" << "";
        QTest::newRow("code of spaces") << "HUB" << "    ";
        QTest::newRow("both blank") << "" << "";
    }
    // Nothing leaves the screen on missing input: it is not busy, no base_url is saved, the hub
    // logs no request and the callback never runs. Only the message appears, and the button stays
    // enabled.
    void missingInput()
    {
        QFETCH(QString, server);
        QFETCH(QString, code);
        auto screen = makeScreen();
        screen->serverField()->setText(server == "HUB" ? m_hub.baseUrl() : server);
        screen->codeField()->setText(code);
        QTest::keyClick(screen->codeField(), Qt::Key_Return);
        QVERIFY(!screen->isBusy());
        QCOMPARE(screen->errorText(), kMissing);
        QVERIFY(screen->isErrorShown());
        QVERIFY(screen->pairButton()->isEnabled());
        QVERIFY(!m_fixture->fileObject().contains("base_url"));
        QVERIFY(!m_store->isPaired());
        QCOMPARE(m_hub.requests().size(), size_t(0));
        QCOMPARE(m_pairedCalls, 0);
    }

    // A padded address with three trailing slashes, a padded name and a lower-case padded code are
    // all cleaned before sending. The saved address equals the bare hub URL, the name is trimmed
    // and the code is sent in upper case.
    void pairsWithTheHub()
    {
        const QString code = m_hub.issueCode();
        auto screen = makeScreen();
        screen->serverField()->setText("  " + m_hub.baseUrl() + "///");
        screen->nameField()->setText(QStringLiteral("  Desk in the hall "));
        // A previous attempt's error goes when the next one starts.
        QTest::keyClick(screen->codeField(), Qt::Key_Return);
        QCOMPARE(screen->errorText(), kMissing);
        // Only the letters change case while typing; the surrounding spaces stay in the field
        // until submit.
        typeCode(*screen, "  " + code.toLower() + " ");
        QCOMPARE(screen->codeField()->text(), "  " + code.toUpper() + " ");

        QTest::keyClick(screen->codeField(), Qt::Key_Return);
        // Busy is set as soon as Return is handled, before the request completes, and the earlier
        // missing-input error is already hidden.
        QVERIFY(screen->isBusy());
        QVERIFY(!screen->isErrorShown());
        waitIdle(*screen);

        QCOMPARE(m_pairedCalls, 1);
        // True here means the store was already paired when the callback started.
        QVERIFY(m_pairedWhenCalled);
        QVERIFY(!screen->isErrorShown());
        const auto requests = m_hub.requests();
        QCOMPARE(requests.size(), size_t(1));
        QCOMPARE(requests[0]["path"].get<std::string>(), "/v1/device/pair");
        const auto body = requestBody(requests[0]);
        QCOMPARE(QString::fromStdString(body["code"].get<std::string>()), code.toUpper());
        QCOMPARE(QString::fromStdString(body["name"].get<std::string>()), QStringLiteral("Desk in the hall"));

        QCOMPARE(m_store->baseUrl(), m_hub.baseUrl());
        QCOMPARE(QString::fromStdString(m_fixture->fileObject()["base_url"].get<std::string>()), m_hub.baseUrl());
        QVERIFY(m_store->isPaired());
        QVERIFY(!m_store->deviceId().value_or(QString()).isEmpty());
        QCOMPARE(m_store->deviceName(), QStringLiteral("Desk in the hall"));
        QCOMPARE(screen->pairButton()->text(), QStringLiteral("Pair this device"));
        QVERIFY(screen->pairButton()->isEnabled());
    }

    // A name of spaces sends defaultDeviceName to the hub, yet the store keeps an empty device
    // name rather than that default.
    void clearedNameSendsTheDefault()
    {
        const QString code = m_hub.issueCode();
        auto screen = makeScreen();
        screen->serverField()->setText(m_hub.baseUrl());
        screen->nameField()->setText(QStringLiteral("   "));
        screen->codeField()->setText(code);
        QTest::mouseClick(screen->pairButton(), Qt::LeftButton);
        waitIdle(*screen);
        QCOMPARE(m_pairedCalls, 1);
        const auto requests = m_hub.requests();
        QCOMPARE(requests.size(), size_t(1));
        QCOMPARE(QString::fromStdString(requestBody(requests[0])["name"].get<std::string>()),
                 PairScreen::defaultDeviceName());
        QVERIFY(m_store->isPaired());
        QCOMPARE(m_store->deviceName(), QString());
    }

    // The hub rejects the unknown code with the message shown below. The screen makes exactly one
    // request, never calls the callback and leaves the store unpaired.
    void hubErrorIsShownAndAddressKept()
    {
        auto screen = makeScreen();
        screen->serverField()->setText(m_hub.baseUrl() + "/");
        screen->codeField()->setText(QStringLiteral("ZZZZ-0000"));
        QTest::mouseClick(screen->pairButton(), Qt::LeftButton);
        waitIdle(*screen);

        QCOMPARE(screen->errorText(), QStringLiteral("Invalid or expired pairing code."));
        QVERIFY(screen->isErrorShown());
        QVERIFY(screen->pairButton()->isEnabled());
        QCOMPARE(m_pairedCalls, 0);
        QVERIFY(!m_store->isPaired());
        QCOMPARE(m_hub.requests().size(), size_t(1));

        // The typed address stays saved: the screen opened next time shows it.
        screen.reset();
        // Reloading after the screen is gone reads the address back from disk; the trailing slash
        // typed above is gone.
        runTask(m_store->reload());
        auto again = makeScreen();
        QCOMPARE(again->serverField()->text(), m_hub.baseUrl());
    }

    void unreachableHubShowsTheFailure()
    {
        auto screen = makeScreen();
        // Nothing listens on port 1.
        screen->serverField()->setText(QStringLiteral("http://127.0.0.1:1"));
        screen->codeField()->setText(QStringLiteral("ABCD-1234"));
        QTest::mouseClick(screen->pairButton(), Qt::LeftButton);
        waitIdle(*screen);
        QVERIFY(screen->isErrorShown());
        QVERIFY(!screen->errorText().isEmpty());
        QVERIFY(screen->errorText() != kMissing);
        QVERIFY(!m_store->isPaired());
        // The address is saved even though the request never reached a hub.
        QCOMPARE(m_store->baseUrl(), QStringLiteral("http://127.0.0.1:1"));
    }

    void noSecondRequestWhileBusy()
    {
        const QString code = m_hub.issueCode();
        // The hub holds its next pair response for 400 ms, keeping the screen busy long enough for
        // the repeated submits below to arrive mid-request.
        m_hub.fault({{"kind", "http"}, {"path", "/v1/device/pair"}, {"delay_ms", 400}, {"count", 1}});
        auto screen = makeScreen();
        screen->serverField()->setText(m_hub.baseUrl());
        screen->codeField()->setText(code);
        QTest::mouseClick(screen->pairButton(), Qt::LeftButton);
        QVERIFY(screen->isBusy());
        QVERIFY(!screen->pairButton()->isEnabled());
        // While busy the button loses its label and disables, and a visible busyIndicatorSize
        // square child widget appears inside it.
        QVERIFY(screen->pairButton()->text().isEmpty());
        const auto indicators = screen->pairButton()->findChildren<QWidget *>();
        QVERIFY(std::any_of(indicators.begin(), indicators.end(), [](QWidget *w) {
            return w->isVisible() && w->size() == QSize(PairScreen::busyIndicatorSize, PairScreen::busyIndicatorSize);
        }));

        QTest::mouseClick(screen->pairButton(), Qt::LeftButton);
        QTest::keyClick(screen->codeField(), Qt::Key_Return);
        // runTask drives _pair to its end, yet the screen is still busy afterwards, so this call
        // returned without finishing or replacing the first attempt.
        runTask(screen->_pair());
        QVERIFY(screen->isBusy());
        waitIdle(*screen);

        // One request and one callback show that the click, the Return and the direct call were
        // all ignored.
        QCOMPARE(m_hub.requests().size(), size_t(1));
        QCOMPARE(m_pairedCalls, 1);
    }

    // With the gate closed, the callback starts only after the pairing is saved, and the screen
    // stays busy until the callback returns.
    void pairedActionIsAwaitedAfterSaving()
    {
        const QString code = m_hub.issueCode();
        m_pairedGate.closed = true;
        auto screen = makeScreen();
        screen->serverField()->setText(m_hub.baseUrl());
        screen->codeField()->setText(code);
        QTest::keyClick(screen->codeField(), Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(m_pairedCalls, 1, 10000);
        QVERIFY(m_pairedWhenCalled);
        // Still busy: the shell's action has not finished.
        QTest::qWait(50);
        QVERIFY(screen->isBusy());
        m_pairedGate.open();
        waitIdle(*screen);
        QVERIFY(!screen->isErrorShown());
    }

    // The callback throws after the pairing is saved; the screen shows the exception's message,
    // and the store stays paired.
    void failingPairedActionKeepsThePairing()
    {
        const QString code = m_hub.issueCode();
        m_pairedThrows = true;
        auto screen = makeScreen();
        screen->serverField()->setText(m_hub.baseUrl());
        screen->codeField()->setText(code);
        QTest::keyClick(screen->codeField(), Qt::Key_Return);
        waitIdle(*screen);
        QCOMPARE(screen->errorText(), QStringLiteral("the shell could not go live"));
        QVERIFY(m_store->isPaired());
    }

    void screenGoneDuringRequest()
    {
        const QString code = m_hub.issueCode();
        // A 300 ms hold on the hub's response keeps the request in flight while the screen is
        // destroyed.
        m_hub.fault({{"kind", "http"}, {"path", "/v1/device/pair"}, {"delay_ms", 300}, {"count", 1}});
        auto screen = makeScreen();
        screen->serverField()->setText(m_hub.baseUrl());
        screen->codeField()->setText(code);
        QTest::mouseClick(screen->pairButton(), Qt::LeftButton);
        // Waiting until the hub has logged the request ensures the screen is destroyed
        // mid-request, not before sending.
        QTRY_COMPARE(m_hub.requests().size(), size_t(1));
        screen.reset();
        // The pairing the hub granted is kept, but there is no screen to hand over from.
        QTRY_VERIFY_WITH_TIMEOUT(m_store->isPaired(), 10000);
        // Another 50 ms gives a late callback time to show up in the count.
        QTest::qWait(50);
        QCOMPARE(m_pairedCalls, 0);
    }

    void grabs()
    {
        // Saves the filled form and the missing-input error in each brightness as PNGs for a
        // person to look at; the results of save are not checked.
        for (Brightness b : {Brightness::dark, Brightness::light}) {
            m_theme.apply(b, false);
            const QString name = b == Brightness::dark ? "dark" : "light";
            auto screen = makeScreen();
            screen->resize(520, 760);
            screen->serverField()->setText(QStringLiteral("https://hub.vornell.example"));
            screen->nameField()->setText(QStringLiteral("Hall desktop"));
            // Typed in lower case so the shot shows the field's upper-casing.
            QTest::keyClicks(screen->codeField(), QStringLiteral("k7pq-2m9x"));
            QTest::qWait(20);
            screen->grab().save(grabDir() + "/pair-" + name + ".png");

            // An empty code and Return raise the missing-input error with no network request.
            screen->codeField()->clear();
            QTest::keyClick(screen->codeField(), Qt::Key_Return);
            QTest::qWait(20);
            screen->grab().save(grabDir() + "/pair-error-" + name + ".png");
        }
        // Leaves the theme dark, as initTestCase set it.
        m_theme.apply(Brightness::dark, false);
    }
};

QTEST_MAIN(TstPairScreen)
#include "tst_pair_screen.moc"
