/*
 * Drives the home screen's senders card and its add/edit sheet through real widgets and key
 * presses. It runs against a store on fixture-backed storage, a virtual clock, a fake alarm
 * runtime and a local development hub that issues trigger URLs and can be told to fault. The hub,
 * the theme and the diagnostics sink last for the whole run. Each test gets a fresh clock,
 * fixture, store and runtime from init, and cleanup releases them in reverse after reopening the
 * secrets write gate. Small helpers seed the store, build and show a screen, type into the sheet
 * and ring a row until its message bar appears.
 */
#include <QtTest>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QWebSocket>

#include "coro_test.h"
#include "devhub_fixture.h"
#include "fake_alarm_runtime.h"
#include "gate.h"
#include "platform/diagnostics.h"
#include "store_fixture.h"
#include "theme/busy_indicator.h"
#include "theme/card.h"
#include "theme/message_bar.h"
#include "theme/theme_controller.h"
#include "ui/home_screen.h"
#include "ui/sender_sheet.h"
#include "virtual_clock.h"

namespace {

// Only the given fields are set; title, body and last ring stay none unless passed, which decides
// what the row's second line shows in the card tests.
Sender makeSender(const QString &id, const QString &name, const QString &url, std::optional<QString> title = {},
                  std::optional<QString> body = {}, std::optional<QDateTime> lastSentAt = {})
{
    Sender s;
    s.id = id;
    s.name = name;
    s.url = url;
    s.title = std::move(title);
    s.body = std::move(body);
    s.lastSentAt = std::move(lastSentAt);
    return s;
}

} // namespace

// One instance runs every slot in turn, so the per-test members are rebuilt in init and the shared
// ones (theme, hub, log sink) are set up once in initTestCase.
class TstHomeSenders : public QObject {
    Q_OBJECT

    ThemeController m_theme;
    // Held by pointer or optional so init can create them fresh for each test and cleanup can
    // destroy them in a chosen order; Store has no value until Store::open has run.
    std::unique_ptr<VirtualClock> m_clock;
    std::unique_ptr<StoreFixture> m_fixture;
    std::optional<Store> m_store;
    std::unique_ptr<FakeAlarmRuntime> m_runtime;
    // Started once for the run; each test creates its own triggers and init clears any faults left
    // from the previous test.
    DevHubFixture m_hub;
    // Receives every diagnostics line through the sink; cleared in init, then searched for save
    // failures and for leaked trigger tokens.
    QStringList m_log;

    // Passed to HomeScreen as its unpair callback; it completes at once, so nothing is unpaired
    // during these tests.
    QCoro::Task<> onUnpaired() { co_return; }

    // Width defaults to 600 and height is 900; the theme-change callback ignores its argument.
    // Processing events after show lets work queued by showing the screen run before the test
    // looks at its widgets.
    std::unique_ptr<HomeScreen> makeScreen(int width = 600)
    {
        auto screen = std::make_unique<HomeScreen>(
            *m_store, m_runtime.get(), *m_clock, [this] { return onUnpaired(); }, ThemeMode::system,
            [](ThemeMode) {});
        screen->resize(width, 900);
        screen->show();
        QCoreApplication::processEvents();
        return screen;
    }

    // Replaces the whole stored list and waits for the save to finish. An existing screen is not
    // told; tests call _refresh afterwards or build the screen later.
    void store(const std::vector<Sender> &senders) { runTask(m_store->saveSenders(senders)); }

    // Reads what the store holds, not what the screen shows, so tests can compare the two.
    std::vector<Sender> stored() { return m_store->senders(); }

    // Opens the sheet through the card's button (add) or a row's pencil (edit), fills it and
    // presses the filled button.
    static void fill(SenderSheet *sheet, const QString &name, const QString &url, const QString &title = {},
                     const QString &body = {})
    {
        // Sets all four fields, so the empty defaults clear title and body. It does not submit;
        // callers press save or Return themselves.
        sheet->nameField()->setText(name);
        sheet->urlField()->setText(url);
        sheet->titleField()->setText(title);
        sheet->bodyField()->setText(body);
    }

    // A trigger URL at the hub that answers with the given fault, or a plain one.
    QString triggerUrl(const DevHubFixture::Json &fields = DevHubFixture::Json::object())
    {
        // Yields an empty string if the hub's reply carries no "url".
        const auto trigger = m_hub.createTrigger(fields);
        return QString::fromStdString(trigger.value("url", std::string()));
    }

    // Presses Ring on the row and waits until the request has finished.
    void ringAndWait(HomeScreen &screen, const QString &id)
    {
        // A failed check here returns from this helper only.
        QPushButton *ring = screen.ringButton(id);
        QVERIFY(ring);
        ring->click();
        // The 15 s limit covers hub replies that the faults delay. Once the ring mark clears, the
        // bar is awaited separately so the result message is present before the caller reads it.
        QTRY_VERIFY_WITH_TIMEOUT(!screen.ringingSender(), 15000);
        QTRY_VERIFY(MessageBar::current(&screen));
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Dark theme is applied before any widget is built; grabs switches it and restores dark at
        // its end.
        m_theme.apply(Brightness::dark, false);
        // A hub that fails to start shows its own output as the failure message.
        QVERIFY2(m_hub.start(), qPrintable(m_hub.output()));
        // The hub's own authority, trusted by this test only, as the development setting names it.
        qputenv("VORNELL_DEV_TRIGGER_CA", m_hub.caCertificatePath().toUtf8());
        // The sink captures this object and appends to m_log; it is removed in cleanupTestCase
        // before the hub stops.
        diag::setSink([this](const QString &line) { m_log << line; });
    }

    void cleanupTestCase()
    {
        diag::setSink(nullptr);
        m_hub.stop();
    }

    void init()
    {
        // Order matters: the store opened next is the one whose writes are later checked in the
        // fixture's secrets and file, so the fixture is created first.
        m_clock = std::make_unique<VirtualClock>();
        m_fixture = std::make_unique<StoreFixture>();
        m_store = runTask(Store::open());
        m_runtime = std::make_unique<FakeAlarmRuntime>();
        // Faults are counted per request, so an unused one would otherwise reach the next test.
        m_hub.clearFaults();
        m_log.clear();
    }

    void cleanup()
    {
        // The gate is opened first so a save still waiting on it can finish before the runtime,
        // store, fixture and clock go, in the reverse of init's order.
        m_fixture->secrets->writeGate.open();
        m_runtime.reset();
        m_store.reset();
        m_fixture.reset();
        m_clock.reset();
    }

    void sheetChecksWhatItSaves_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("error");

        // A name of only spaces counts as missing, so the check trims before testing for empty.
        QTest::newRow("no name") << "  " << "https://hub.test/t/1"
                                 << "Give them a name \u2014 it is the only thing you will read in the list.";
        // Likewise a URL of one space counts as missing rather than as a bad address.
        QTest::newRow("no url") << "Dad" << " " << "Paste the trigger URL you were given.";
        QTest::newRow("http") << "Dad" << "http://hub.test/t/1"
                              << "Use https. This URL is the whole credential, and http sends it in the clear.";
        // The scheme is accepted here, so this row reaches the host check.
        QTest::newRow("no host") << "Dad" << "https://" << "That does not look like a web address.";
        QTest::newRow("other scheme") << "Dad" << "ftp://hub.test/t/1" << "That is not a web address.";
    }

    // A bad field keeps the sheet open with its reason, and the next attempt replaces it.
    void sheetChecksWhatItSaves()
    {
        // Each row types a bad pair, expects its exact message with no result, then corrects both
        // fields on the same sheet.
        QFETCH(QString, name);
        QFETCH(QString, url);
        QFETCH(QString, error);
        QWidget host;
        host.resize(600, 800);
        host.show();
        // QPointer because the sheet deletes itself after a good save; the final check waits for
        // it to become null. Passing nullopt opens it in add mode.
        QPointer<SenderSheet> sheet = SenderSheet::open(&host, std::nullopt, *m_clock);
        QSignalSpy finished(sheet.data(), &SenderSheet::finished);
        fill(sheet, name, url);
        sheet->saveButton()->click();
        QCOMPARE(sheet->errorText(), error);
        // A refused save leaves the sheet open and emits nothing.
        QVERIFY(finished.isEmpty());

        fill(sheet, QStringLiteral("Dad"), QStringLiteral("https://hub.test/t/1"));
        sheet->saveButton()->click();
        // The corrected values save at once and finish exactly once, replacing the earlier error.
        QCOMPARE(finished.count(), 1);
        QTRY_VERIFY(!sheet);
    }

    void sheetBuildsTheSender()
    {
        QWidget host;
        host.resize(600, 800);
        host.show();
        // Moves the clock so the new sender's id is not taken at its starting time; were the clock
        // at 123456 µs, base 36 would give "2n9c".
        m_clock->advanceUs(123'456);

        // A new sender: trimmed fields, blank optional ones become none, an id from the clock.
        SenderSheet *add = SenderSheet::open(&host, std::nullopt, *m_clock);
        QCOMPARE(add->heading(), QStringLiteral("Add a sender"));
        QCOMPARE(add->saveButton()->text(), QStringLiteral("Add"));
        QSignalSpy added(add, &SenderSheet::finished);
        fill(add, QStringLiteral("  Dad "), QStringLiteral("  https://hub.test/t/abc?x=1  "), QStringLiteral("  "),
             QStringLiteral(" Call me "));
        // Return in the body field submits the sheet like its save button, and finished is emitted
        // before keyClick returns.
        QTest::keyClick(add->bodyField(), Qt::Key_Return);
        QCOMPARE(added.count(), 1);
        // finished carries std::optional<Sender>; none means the sheet closed without a result.
        const auto made = added.at(0).at(0).value<std::optional<Sender>>();
        QVERIFY(made);
        QCOMPARE(made->id, QString::number(m_clock->nowUs(), 36));
        QCOMPARE(made->name, QStringLiteral("Dad"));
        QCOMPARE(made->url, QStringLiteral("https://hub.test/t/abc?x=1"));
        // A title of only spaces trims to empty and is stored as none, while the body keeps its
        // inner text.
        QCOMPARE(made->title, std::nullopt);
        QCOMPARE(made->body, std::optional<QString>(QStringLiteral("Call me")));
        QCOMPARE(made->lastSentAt, std::nullopt);

        // Editing keeps the id and the last ring, and starts from the sender's values.
        const QDateTime rung = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000, Qt::UTC);
        const Sender old = makeSender(QStringLiteral("k1"), QStringLiteral("Mum"), QStringLiteral("https://a.test/t/1"),
                                      QStringLiteral("Help"), std::nullopt, rung);
        // Passing a sender opens edit mode; the heading uses its name and empty optionals show as
        // empty fields.
        SenderSheet *edit = SenderSheet::open(&host, old, *m_clock);
        QCOMPARE(edit->heading(), QStringLiteral("Edit Mum"));
        QCOMPARE(edit->saveButton()->text(), QStringLiteral("Save"));
        QCOMPARE(edit->titleField()->text(), QStringLiteral("Help"));
        QCOMPARE(edit->bodyField()->text(), QString());
        QSignalSpy edited(edit, &SenderSheet::finished);
        edit->nameField()->setText(QStringLiteral("Mother"));
        edit->saveButton()->click();
        // Read without waiting: the click emits finished synchronously.
        const auto changed = edited.at(0).at(0).value<std::optional<Sender>>();
        QVERIFY(changed);
        QCOMPARE(changed->id, QStringLiteral("k1"));
        QCOMPARE(changed->name, QStringLiteral("Mother"));
        // The id and last ring come from the sender the sheet was opened with, not from the
        // fields.
        QCOMPARE(changed->lastSentAt, std::optional<QDateTime>(rung));

        // Escape closes with no result.
        SenderSheet *cancelled = SenderSheet::open(&host, old, *m_clock);
        QSignalSpy none(cancelled, &SenderSheet::finished);
        // Escape closes the sheet through finished with none, so callers treat it like a cancel.
        QTest::keyClick(cancelled->nameField(), Qt::Key_Escape);
        QCOMPARE(none.count(), 1);
        QVERIFY(!none.at(0).at(0).value<std::optional<Sender>>());
    }

    void cardRows()
    {
        // The virtual clock only moves when advanced, so a last ring 3 × 3600 s before this
        // instant renders as "3h ago".
        const QDateTime now = m_clock->now();
        auto screen = makeScreen();
        // With no senders, the card shows only this label.
        QVERIFY(screen->sendersEmptyLabel()->isVisible());
        QCOMPARE(screen->sendersEmptyLabel()->text(),
                 QStringLiteral("Nobody yet. Ask someone to share one of their trigger URLs and add it here."));

        store({makeSender("b", "Workshop", "https://hub.test/t/1", QStringLiteral("Come down")),
               makeSender("a", "Dad", "https://dad.example:8443/t/2?k=1"),
               makeSender("c", "On-call", "https://hub.test/t/3", QStringLiteral("ignored"), {},
                          now.addSecs(-3 * 3600))});
        // _refresh reloads from the store; the rows must come back in the order saved.
        runTask(screen->_refresh());
        QVERIFY(!screen->sendersEmptyLabel()->isVisible());
        // Stored order, not sorted.
        QCOMPARE(screen->senderRowIds(), (QStringList{"b", "a", "c"}));
        // A title, when set and with no last ring, is the row's line.
        QCOMPARE(screen->senderLine("b"), QStringLiteral("Come down"));
        // With no title the line is the URL's host alone: scheme, port, path and query are
        // dropped.
        QCOMPARE(screen->senderLine("a"), QStringLiteral("dad.example"));
        // When both exist the last ring takes precedence over the title.
        QCOMPARE(screen->senderLine("c"), QStringLiteral("last rung 3h ago"));
        QCOMPARE(screen->editSenderButton("a")->toolTip(), QStringLiteral("Edit"));
        QCOMPARE(screen->ringButton("a")->text(), QStringLiteral("Ring"));
        QCOMPARE(screen->addSenderButton()->toolTip(), QStringLiteral("Add a sender"));

        // An internationalised host in its ASCII form: a Cyrillic "а" cannot pass for "apple".
        store({makeSender("i", "Bank", QString::fromUtf8("https://\xd0\xb0pple.com/t/1"))});
        runTask(screen->_refresh());
        QCOMPARE(screen->senderLine("i"), QStringLiteral("xn--pple-43d.com"));
    }

    void addAndEditThroughTheSheet()
    {
        // The screen exists before the store is seeded, so _refresh is needed for the first row.
        auto screen = makeScreen();
        store({makeSender("a", "Dad", "https://hub.test/t/2")});
        runTask(screen->_refresh());

        screen->addSenderButton()->click();
        // The sheet appears through the event loop, hence the waits after each click.
        QTRY_VERIFY(screen->senderSheet());
        fill(screen->senderSheet(), "Workshop", " https://hub.test/t/9 ", "Come down");
        screen->senderSheet()->saveButton()->click();
        QTRY_COMPARE(screen->senderRowIds().size(), 2);
        // New senders are appended, and the URL is saved trimmed of its spaces.
        QCOMPARE(stored().back().url, QStringLiteral("https://hub.test/t/9"));
        QCOMPARE(screen->senderLine(stored().back().id), QStringLiteral("Come down"));

        screen->editSenderButton("a")->click();
        QTRY_VERIFY(screen->senderSheet());
        QCOMPARE(screen->senderSheet()->nameField()->text(), QStringLiteral("Dad"));
        screen->senderSheet()->nameField()->setText(QStringLiteral("Father"));
        screen->senderSheet()->saveButton()->click();
        // An edit replaces the sender in place: same id, same position in the list and on the
        // card.
        QTRY_COMPARE(stored().front().name, QStringLiteral("Father"));
        QCOMPARE(stored().front().id, QStringLiteral("a"));
        QCOMPARE(screen->senderRowIds().front(), QStringLiteral("a"));

        // A cancelled edit changes nothing.
        screen->editSenderButton("a")->click();
        QTRY_VERIFY(screen->senderSheet());
        screen->senderSheet()->nameField()->setText(QStringLiteral("Nobody"));
        screen->senderSheet()->cancelButton()->click();
        // Cancel closes the sheet without writing anything.
        QTRY_VERIFY(!screen->senderSheet());
        QCOMPARE(stored().front().name, QStringLiteral("Father"));

        // The list and its URLs live in protected storage only.
        QVERIFY(m_fixture->secrets->entries.count(QStringLiteral("senders")));
        // The file's bytes default to empty when it was never written, so the check still holds.
        QVERIFY(!m_fixture->file->bytes.value_or(QByteArray()).contains("hub.test/t/9"));
    }


    // Protected storage refusing a write loses nothing: the sheet comes back with what was typed
    // and says why, and a ring still reports how it went.
    void keyringRefusalLosesNothing()
    {
        auto screen = makeScreen();
        const QString url = triggerUrl();
        store({makeSender("a", "Dad", url)});
        runTask(screen->_refresh());
        // Makes each write to protected storage fail until set back.
        m_fixture->secrets->available = false;

        screen->addSenderButton()->click();
        QTRY_VERIFY(screen->senderSheet());
        fill(screen->senderSheet(), "Workshop", "https://hub.test/t/9", "Come down", "Now");
        screen->senderSheet()->saveButton()->click();
        // The wait needs both conditions: a sheet is open and it shows the save failure's prefix.
        QTRY_VERIFY(screen->senderSheet() && screen->senderSheet()->errorText().startsWith(
                        QStringLiteral("The sender could not be saved: ")));
        SenderSheet *again = screen->senderSheet();
        QCOMPARE(again->heading(), QStringLiteral("Add a sender"));
        QCOMPARE(again->nameField()->text(), QStringLiteral("Workshop"));
        QCOMPARE(again->urlField()->text(), QStringLiteral("https://hub.test/t/9"));
        QCOMPARE(again->titleField()->text(), QStringLiteral("Come down"));
        QCOMPARE(again->bodyField()->text(), QStringLiteral("Now"));
        // No row is added for the failed save.
        QCOMPARE(screen->senderRowIds(), QStringList{"a"});
        m_fixture->secrets->available = true;
        // The same reopened sheet saves once storage works again, then closes.
        again->saveButton()->click();
        QTRY_COMPARE(stored().size(), size_t(2));
        QTRY_VERIFY(!screen->senderSheet());

        m_fixture->secrets->available = false;
        screen->editSenderButton("a")->click();
        QTRY_VERIFY(screen->senderSheet());
        screen->senderSheet()->nameField()->setText(QStringLiteral("Father"));
        screen->senderSheet()->saveButton()->click();
        // An edit that cannot be saved also reopens with the typed name, and the stored name stays
        // as before.
        QTRY_VERIFY(screen->senderSheet() && !screen->senderSheet()->errorText().isEmpty());
        QCOMPARE(screen->senderSheet()->nameField()->text(), QStringLiteral("Father"));
        QCOMPARE(stored().front().name, QStringLiteral("Dad"));
        screen->senderSheet()->cancelButton()->click();
        QTRY_VERIFY(!screen->senderSheet());

        // Storage is still refusing: the ring itself succeeds, the message adds that its time was
        // not kept, and the failure is logged.
        ringAndWait(*screen, "a");
        QCOMPARE(MessageBar::current(screen.get())->text(),
                 QStringLiteral("Sent, but none of their devices were listening. They will get it when one "
                                "reconnects. The time it rang could not be saved."));
        QVERIFY(!stored().front().lastSentAt);
        QVERIFY(m_log.join('\n').contains(QStringLiteral("could not save the senders: ")));
    }

    // An edit open while a ring of the same sender finishes keeps that ring's time.
    void editKeepsTheTimeOfARingMeanwhile()
    {
        auto screen = makeScreen();
        // The store is seeded with a trigger URL that answers, so the ring below really rings.
        store({makeSender("a", "Dad", triggerUrl())});
        runTask(screen->_refresh());
        screen->editSenderButton("a")->click();
        QTRY_VERIFY(screen->senderSheet());
        // The row's Ring stays usable behind the open edit sheet.
        screen->ringButton("a")->click();
        QTRY_VERIFY_WITH_TIMEOUT(stored().front().lastSentAt.has_value(), 15000);
        const QDateTime rang = *stored().front().lastSentAt;
        screen->senderSheet()->nameField()->setText(QStringLiteral("Father"));
        screen->senderSheet()->saveButton()->click();
        QTRY_COMPARE(stored().front().name, QStringLiteral("Father"));
        // The sheet was opened before the ring, yet its save keeps the ring's time rather than the
        // none it started with.
        QCOMPARE(stored().front().lastSentAt, std::optional<QDateTime>(rang));
    }

    // Keyboard only: Ctrl+N opens the sheet at its name field, Enter adds, the keyboard is back
    // on "+", and the next stops are the new row's Edit and Ring.
    void keyboardOnly()
    {
        auto screen = makeScreen();
        // Keyboard focus needs an active window; without it focusWidget would stay null.
        screen->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(screen.get()));
        // Ctrl+N opens the sheet synchronously, with focus in its name field.
        QTest::keyClick(screen.get(), Qt::Key_N, Qt::ControlModifier);
        QVERIFY(screen->senderSheet());
        QCOMPARE(QApplication::focusWidget(), screen->senderSheet()->nameField());
        QTest::keyClicks(QApplication::focusWidget(), "Dad");
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), screen->senderSheet()->urlField());
        QTest::keyClicks(QApplication::focusWidget(), "https://hub.test/t/1");
        // Return from the URL field submits, like Return from the body field in
        // sheetBuildsTheSender.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QTRY_COMPARE(screen->senderRowIds().size(), 1);
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(screen->addSenderButton()));
        const QString id = screen->senderRowIds().front();
        // New rows show from the event loop.
        QTRY_VERIFY(screen->ringButton(id)->isVisible());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        // Tab order runs from "+" to the new row's Edit, then its Ring.
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(screen->editSenderButton(id)));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(screen->ringButton(id)));

        // Tab stays inside an open sheet, and Escape closes it.
        QTest::keyClick(screen.get(), Qt::Key_N, Qt::ControlModifier);
        SenderSheet *sheet = screen->senderSheet();
        QVERIFY(sheet);
        // Eight presses are enough to wrap if focus could leave the sheet; every stop must be
        // inside it.
        for (int i = 0; i < 8; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QVERIFY(sheet->isAncestorOf(QApplication::focusWidget()));
        }
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QTRY_VERIFY(!screen->senderSheet());
        // Escape added nothing: still only the sender added by keyboard above.
        QCOMPARE(stored().size(), size_t(1));
    }

    void ringAnswers_data()
    {
        QTest::addColumn<QString>("reply"); // a trigger fault, or empty for the trigger itself
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("danger");
        QTest::addColumn<qint64>("durationMs");
        QTest::addColumn<bool>("recorded"); // last rung now

        // An empty reply means no fault: the hub's own trigger answers, and no device is linked.
        QTest::newRow("rang, nobody listening") << "" << 0 << ""
            << "Sent, but none of their devices were listening. They will get it when one reconnects." << false
            << qint64(3000) << true;
        // The delivered count from the body appears in the message.
        QTest::newRow("202, delivered 3") << "status" << 202 << R"({"delivered":3})"
                                          << "Rang on 3 of their devices." << false << qint64(3000) << true;
        // A cooldown counts as not rung even with devices delivered, so nothing is recorded.
        QTest::newRow("cooldown first") << "status" << 200 << R"({"suppressed":"cooldown","delivered":2})"
            << "Their chime is in its cooldown, so this did not ring. Try again shortly." << true << qint64(6000)
            << false;
        // A 200 whose body cannot be parsed still counts as rung, with the plain message.
        QTest::newRow("not json") << "not-json" << 200 << "" << "Sent." << false << qint64(3000) << true;
        // The hub's error text follows "Too often: "; an empty error falls back to the fixed
        // sentence below.
        QTest::newRow("429 with error") << "status" << 429 << R"({"error":"5 per hour"})"
                                        << "Too often: 5 per hour" << true << qint64(6000) << false;
        QTest::newRow("429 empty error") << "status" << 429 << R"({"error":""})"
            << "Too often. Their trigger sets the limit, not this app." << true << qint64(6000) << false;
        // Any other status shows its number in the message. In every row danger lasts 6000 ms and
        // the rest 3000 ms.
        QTest::newRow("500, no body") << "empty" << 500 << "" << "They refused it (500)." << true << qint64(6000)
                                      << false;
    }

    // Every answer ends the ring, shows its message for as long as its kind asks, and records
    // the time only when it rang.
    void ringAnswers()
    {
        QFETCH(QString, reply);
        QFETCH(int, status);
        QFETCH(QString, body);
        QFETCH(QString, message);
        QFETCH(bool, danger);
        QFETCH(qint64, durationMs);
        QFETCH(bool, recorded);

        const auto trigger = m_hub.createTrigger({{"name", "Dad"}});
        const QString url = QString::fromStdString(trigger.value("url", std::string()));
        QVERIFY(url.startsWith("https://"));
        // Each fault applies once and only to this trigger; status faults also carry the status
        // and body to return.
        if (!reply.isEmpty()) {
            DevHubFixture::Json fault = {{"kind", "trigger"}, {"reply", reply.toStdString()}, {"count", 1},
                                         {"trigger_id", trigger.value("id", std::string())}};
            if (reply == "status")
                fault.update({{"status", status}, {"body", body.toStdString()}});
            m_hub.fault(fault);
        }
        // Seeded before makeScreen, so the screen shows the row without _refresh.
        store({makeSender("a", "Dad", url, QStringLiteral("Wake up"))});
        auto screen = makeScreen();
        ringAndWait(*screen, "a");

        MessageBar *bar = MessageBar::current(screen.get());
        QCOMPARE(bar->text(), message);
        QCOMPARE(bar->isDanger(), danger);
        QVERIFY(!bar->actionButton());
        // A recorded ring replaces the title on the row's line; otherwise the title stays.
        QCOMPARE(screen->senderLine("a"), recorded ? QStringLiteral("last rung just now") : QStringLiteral("Wake up"));
        QCOMPARE(stored().front().lastSentAt.has_value(), recorded);
        // The bar goes after its time, not before.
        m_clock->advance(durationMs - 1);
        QVERIFY(MessageBar::current(screen.get()));
        m_clock->advance(1);
        QTRY_VERIFY(!MessageBar::current(screen.get()));
        // The URL is a credential: it is in no log line.
        QVERIFY2(!m_log.join('\n').contains(trigger.value("token", std::string()).c_str()), qPrintable(m_log.join('\n')));
    }

    // A trigger that was deleted: the message stays, on the danger colour, until its Remove
    // takes the sender off the list.
    void revokedOffersRemove()
    {
        const auto trigger = m_hub.createTrigger();
        const QString url = QString::fromStdString(trigger.value("url", std::string()));
        // Deleted before the ring, so the request meets a trigger that no longer exists.
        m_hub.deleteTrigger(QString::fromStdString(trigger.value("id", std::string())));
        // Sender a is never rung; it shows that Remove takes only the rung sender.
        store({makeSender("a", "Dad", "https://hub.test/t/keep"), makeSender("b", "Gone", url)});
        auto screen = makeScreen();
        ringAndWait(*screen, "b");

        QPointer<MessageBar> bar = MessageBar::current(screen.get());
        QCOMPARE(bar->text(), QStringLiteral("This trigger no longer exists. Whoever gave it to you has deleted it."));
        QVERIFY(bar->isDanger());
        QVERIFY(bar->actionButton());
        QCOMPARE(bar->actionButton()->text(), QStringLiteral("Remove"));
        // Well past the 6000 ms of other danger messages, this bar is still the same object.
        m_clock->advance(60'000);
        QVERIFY(bar && MessageBar::current(screen.get()) == bar);
        bar->actionButton()->click();
        // Remove updates both the card and the store.
        QTRY_COMPARE(screen->senderRowIds(), QStringList{"a"});
        QCOMPARE(stored().size(), size_t(1));
    }

    // While a request runs only its sender's button is busy; a second ring takes the mark, and
    // each finished ring clears it.
    void busyMarkFollowsTheLastRing()
    {
        const auto slow = m_hub.createTrigger();
        const auto fast = m_hub.createTrigger();
        // Only a's first request is delayed, by 1500 ms.
        m_hub.fault({{"kind", "trigger"}, {"reply", "delay"}, {"delay_ms", 1500}, {"count", 1},
                     {"trigger_id", slow.value("id", std::string())}});
        store({makeSender("a", "Slow", QString::fromStdString(slow.value("url", std::string()))),
               makeSender("b", "Fast", QString::fromStdString(fast.value("url", std::string())))});
        auto screen = makeScreen();
        screen->ringButton("a")->click();
        // The mark is set synchronously by the click, and only a's button and spinner change.
        QCOMPARE(screen->ringingSender(), std::optional<QString>("a"));
        QVERIFY(!screen->ringButton("a")->isEnabled());
        QVERIFY(screen->ringSpinner("a")->isVisible());
        QVERIFY(screen->ringButton("b")->isEnabled());
        QVERIFY(!screen->ringSpinner("b")->isVisible());

        screen->ringButton("b")->click();
        // The second ring takes the mark while a's request is still out.
        QCOMPARE(screen->ringingSender(), std::optional<QString>("b"));
        // b answers first and clears the mark, though a is still on its way.
        QTRY_VERIFY_WITH_TIMEOUT(!screen->ringingSender(), 10000);
        // Both rings save their time; a finishes later, and its save must not drop b's.
        QTRY_VERIFY_WITH_TIMEOUT(stored().front().lastSentAt && stored().back().lastSentAt, 10000);
        // Each recorded its own time: the later save did not undo the earlier one.
        QCOMPARE(screen->senderLine("a"), QStringLiteral("last rung just now"));
        QCOMPARE(screen->senderLine("b"), QStringLiteral("last rung just now"));
        // a's button is enabled again once its own request ends, though the mark had moved to b.
        QVERIFY(screen->ringButton("a")->isEnabled());
    }

    // Ringing by keyboard disables the focused button for the request; focus comes back to it
    // afterwards, unless the person moved it meanwhile.
    void focusReturnsToTheRingButton_data()
    {
        QTest::addColumn<bool>("moveOn");
        QTest::newRow("left alone") << false;
        QTest::newRow("moved to the other row") << true;
    }
    void focusReturnsToTheRingButton()
    {
        QFETCH(bool, moveOn);
        const auto slow = m_hub.createTrigger();
        m_hub.fault({{"kind", "trigger"}, {"reply", "delay"}, {"delay_ms", 600}, {"count", 1},
                     {"trigger_id", slow.value("id", std::string())}});
        store({makeSender("a", "Slow", QString::fromStdString(slow.value("url", std::string()))),
               makeSender("b", "Other", triggerUrl())});
        auto screen = makeScreen();
        screen->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(screen.get()));
        QPushButton *a = screen->ringButton("a");
        a->setFocus(Qt::TabFocusReason);
        // Space presses the focused button; disabling it for the request takes its focus away.
        QTest::keyClick(a, Qt::Key_Space);
        QTRY_VERIFY(screen->ringingSender());
        QVERIFY(!a->hasFocus());
        if (moveOn)
            screen->ringButton("b")->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY_WITH_TIMEOUT(!screen->ringingSender(), 10000);
        QWidget *expected = moveOn ? static_cast<QWidget *>(screen->ringButton("b")) : a;
        QCOMPARE(QApplication::focusWidget(), expected);
    }

    void ringReachesTheOtherDevice()
    {
        // A device of the trigger's account, listening: the ring is delivered to it.
        const auto device = m_hub.addDevice(QStringLiteral("Their phone"));
        // A socket opened with a device token acts as one listening device of the trigger's
        // account.
        QWebSocket link;
        link.open(QUrl(m_hub.linkUrl(QString::fromStdString(device.value("device_token", std::string())))));
        QVERIFY(m_hub.waitForOpenLinks(1));
        // The trigger's own title "Default" is overridden by the sender's title and body in the
        // delivered event.
        const auto trigger = m_hub.createTrigger({{"title", "Default"}});
        store({makeSender("a", "Dad", QString::fromStdString(trigger.value("url", std::string())),
                          QStringLiteral("Wake up"), QStringLiteral("the boiler"))});
        auto screen = makeScreen();
        ringAndWait(*screen, "a");
        // A single device gives "one" in words, not the figure used for three.
        QCOMPARE(MessageBar::current(screen.get())->text(), QStringLiteral("Rang on one of their devices."));
        const auto events = m_hub.events().value("events", DevHubFixture::Json::array());
        QVERIFY(!events.empty());
        QCOMPARE(events.back().value("title", std::string()), std::string("Wake up"));
        QCOMPARE(events.back().value("body", std::string()), std::string("the boiler"));
        link.close();
    }

    void closedWhileWaiting_data()
    {
        QTest::addColumn<QString>("wait");
        QTest::newRow("sheet open") << "sheet";
        QTest::newRow("saving an added sender") << "save";
        QTest::newRow("trigger request") << "request";
        QTest::newRow("saving the last ring") << "record";
        QTest::newRow("removing") << "remove";
    }

    // The screen goes away during each wait of the senders' steps: no crash, nothing changes
    // on a screen that is gone, and what the step already started still finishes in the store.
    void closedWhileWaiting()
    {
        QFETCH(QString, wait);
        const auto trigger = m_hub.createTrigger();
        const QString url = QString::fromStdString(trigger.value("url", std::string()));
        store({makeSender("a", "Dad", url)});
        auto screen = makeScreen();
        // Shows afterwards that destroying the owner also destroyed the screen.
        QPointer<HomeScreen> watch = screen.get();
        bool done = false;
        // The task is kept here so the step can keep running after the screen is gone; the test
        // expects done to turn true when it ends.
        QCoro::Task<> step;
        // Closing the gate makes store writes wait; waiting counts them and open releases them.
        Gate &secrets = m_fixture->secrets->writeGate;

        // The sheet is left open with typed values; closing the screen ends the step with nothing
        // saved.
        if (wait == "sheet") {
            step = tracked(screen->_addSender(), done);
            QVERIFY(screen->senderSheet());
            fill(screen->senderSheet(), "New", "https://hub.test/t/new");
        } else if (wait == "save") {
            step = tracked(screen->_addSender(), done);
            fill(screen->senderSheet(), "New", "https://hub.test/t/new");
            // Save is pressed with the gate closed, so the write is waiting when the screen goes
            // and still lands after.
            secrets.closed = true;
            screen->senderSheet()->saveButton()->click();
            QTRY_COMPARE(secrets.waiting, 1);
        } else if (wait == "request") {
            // A delay with no trigger_id applies to the next trigger request of any trigger.
            m_hub.fault({{"kind", "trigger"}, {"reply", "delay"}, {"delay_ms", 500}, {"count", 1}});
            step = tracked(screen->_ring(stored().front()), done);
            QVERIFY(screen->ringingSender());
        } else if (wait == "record") {
            // The request finishes, then saving its time waits on the gate; 10 s allows for the
            // hub round trip.
            secrets.closed = true;
            step = tracked(screen->_ring(stored().front()), done);
            QTRY_VERIFY_WITH_TIMEOUT(secrets.waiting == 1, 10000);
        } else if (wait == "remove") {
            secrets.closed = true;
            step = tracked(screen->_removeSender(stored().front()), done);
            QTRY_COMPARE(secrets.waiting, 1);
        }
        QVERIFY(!done);
        // Destroy first, then release the gate, so each step resumes with its screen gone.
        screen.reset();
        secrets.open();
        QTRY_VERIFY_WITH_TIMEOUT(done, 10000);
        QVERIFY(!watch);

        // What was underway when the screen closed still lands; nothing else happens.
        const std::vector<Sender> now = stored();
        // An unsaved sheet or a request cut short leaves the list and last ring as they were.
        if (wait == "sheet" || wait == "request") {
            QCOMPARE(now.size(), size_t(1));
            QVERIFY(!now.front().lastSentAt);
        } else if (wait == "save") {
            QCOMPARE(now.size(), size_t(2));
        } else if (wait == "record") {
            QVERIFY(now.front().lastSentAt);
        } else if (wait == "remove") {
            QVERIFY(now.empty());
        }
    }

    // Pictures of the card with a sender being rung and of the sheet, for a person to look at.
    void grabs()
    {
        // Pictures go to the directory named by the environment variable, else "screens" under the
        // current directory.
        const QString dir = qEnvironmentVariable("VORNELL_GRAB_DIR", QDir::currentPath() + "/screens");
        QDir().mkpath(dir);
        const auto slow = m_hub.createTrigger();
        // A hang with count 2 covers one ring in each of the two passes, so a's spinner stays
        // visible in both grabs.
        m_hub.fault({{"kind", "trigger"}, {"reply", "hang"}, {"count", 2}});
        store({makeSender("a", "Dad", QString::fromStdString(slow.value("url", std::string())), QStringLiteral("Wake up"),
                          {}, m_clock->now().addSecs(-7200)),
               makeSender("b", "The workshop on the hill, night shift", "https://hub.test/t/2", QStringLiteral("Come down, the kiln alarm is going and nobody answers"))});
        for (Brightness b : {Brightness::dark, Brightness::light}) {
            m_theme.apply(b, false);
            const QString name = b == Brightness::dark ? "dark" : "light";
            auto screen = makeScreen(600);
            screen->resize(600, 700);
            screen->ringButton("a")->click();
            QCoreApplication::processEvents();
            screen->sendersCard()->grab().save(dir + "/senders-card-" + name + ".png");
            bool done = false;
            auto adding = tracked(screen->_addSender(), done);
            // An http URL makes the save fail, so the grabbed sheet shows its error.
            fill(screen->senderSheet(), "Mum", "http://hub.test/t/9");
            screen->senderSheet()->saveButton()->click();
            QCoreApplication::processEvents();
            screen->grab().save(dir + "/sender-sheet-" + name + ".png");
            // Cancelling ends _addSender, which is awaited before the next pass builds a new
            // screen.
            screen->senderSheet()->cancel();
            QTRY_VERIFY(done);
        }
        m_hub.clearFaults();
        // Put back what initTestCase set for the tests that follow.
        m_theme.apply(Brightness::dark, false);
    }
};

QTEST_MAIN(TstHomeSenders)
#include "tst_home_senders.moc"
