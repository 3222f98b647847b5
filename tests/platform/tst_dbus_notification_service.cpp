/*
 * Tests the D-Bus notification client against a TestNotificationServer that owns the notification
 * name on the session bus. Before each test, init() starts a fresh server and then creates and
 * initialises the service; cleanup() destroys them in the reverse order. Service calls are
 * coroutines: launch() starts one without waiting, and track() records its end and any exception
 * text in a shared Outcome. The AWAIT_OK and AWAIT_FAILS macros poll that Outcome while the event
 * loop runs, so D-Bus replies and signals are delivered. The tests cover how requests map onto
 * Notify arguments, how caller ids map to server ids across replace, cancel and closed signals,
 * and what happens on failures and overlapping calls.
 */
#include <memory>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QSignalSpy>
#include <QTest>

#include <QCoro/QCoroTask>

#include "platform/dbus_notification_service.h"
#include "test_notification_server.h"

// This registration is needed so that Answer can be a column type in serverThatFailsOrHangs_data.
Q_DECLARE_METATYPE(TestNotificationServer::Answer)

namespace {

// Shared between the test and the coroutine. done is set whether the call threw or not, and an
// empty error means success.
struct Outcome {
    bool done = false;
    QString error;
};

// Only std::exception is caught and turned into text. The shared_ptr keeps the Outcome alive
// however long the task runs.
QCoro::Task<> track(QCoro::Task<> task, std::shared_ptr<Outcome> outcome)
{
    try {
        co_await std::move(task);
    } catch (const std::exception &e) {
        outcome->error = QString::fromStdString(e.what());
    }
    outcome->done = true;
}

// Starts an operation without waiting; the outcome fills in when it ends.
std::shared_ptr<Outcome> launch(QCoro::Task<> task)
{
    auto outcome = std::make_shared<Outcome>();
    // The task that track returns is not kept; the result reaches the caller only through outcome.
    track(std::move(task), outcome);
    return outcome;
}

// A silent device-error request. The title becomes the summary that tells notifications apart on
// the server, and the payload is what dismissedByUser reports.
NotificationRequest alarmRequest(const QString &title, const QString &payload)
{
    NotificationRequest request;
    request.title = title;
    request.body = QStringLiteral("body of ") + title;
    request.payload = payload;
    request.category = QString::fromLatin1(NotificationRequest::categoryDeviceError);
    request.silent = true;
    return request;
}

} // namespace

// Runs an operation to its end and fails the test if it threw.
#define AWAIT_OK(operation)                                                                    \
    do {                                                                                       \
        const auto outcome_ = launch(operation);                                               \
        QTRY_VERIFY_WITH_TIMEOUT(outcome_->done, 5000);                                        \
        QCOMPARE(outcome_->error, QString());                                                  \
    } while (false)

// Runs an operation to its end and expects it to throw a text containing expected.
#define AWAIT_FAILS(operation, expected)                                                       \
    do {                                                                                       \
        const auto outcome_ = launch(operation);                                               \
        QTRY_VERIFY_WITH_TIMEOUT(outcome_->done, 5000);                                        \
        QVERIFY2(outcome_->error.contains(expected), qPrintable(outcome_->error));              \
    } while (false)

class TestDBusNotificationService : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // Without a session bus, the test case is skipped. The second variable turns that skip
        // into a failure where a desktop bus is required.
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
            if (!qEnvironmentVariableIsEmpty("VORNELL_REQUIRE_DESKTOP"))
                QFAIL("no session bus; run under scripts/headless.sh");
            QSKIP("no session bus; run under scripts/headless.sh");
        }
    }

    // The server must own the name before init(), which otherwise fails with "has no owner" (see
    // withoutServerNothingWorks).
    void init()
    {
        m_server = std::make_unique<TestNotificationServer>();
        QVERIFY2(m_server->start(), qPrintable(m_server->lastError()));
        m_service = std::make_unique<DBusNotificationService>(QDBusConnection::sessionBus());
        AWAIT_OK(m_service->init());
    }

    void cleanup()
    {
        // The service goes first, the reverse of the order in which init() built the two.
        m_service.reset();
        m_server.reset();
    }

    // Expected timeouts: a positive autoExpireSec gives seconds times 1000 (30 gives 30000),
    // whatever the other flags are. Otherwise, persistent together with requireAck gives 0 (never
    // expire), and anything else gives -1 (server default). A negative value behaves like 0.
    // Urgency is a byte: 2 for critical and 1 for normal.
    void notifyArguments_data()
    {
        QTest::addColumn<bool>("critical");
        QTest::addColumn<QString>("category");
        QTest::addColumn<bool>("silent");
        QTest::addColumn<int>("autoExpireSec");
        QTest::addColumn<bool>("persistent");
        QTest::addColumn<bool>("requireAck");
        QTest::addColumn<QVariantMap>("hints");
        QTest::addColumn<int>("expireTimeout");

        const QString error = QStringLiteral("device.error");
        // Expected hints for a silent device-error request: the category, plus suppress-sound set
        // to true.
        auto alarmHints = [&](uchar urgency) {
            return QVariantMap{{QStringLiteral("urgency"), QVariant::fromValue(urgency)},
                               {QStringLiteral("category"), error},
                               {QStringLiteral("suppress-sound"), true}};
        };
        QTest::newRow("critical, persistent, needs ack: never expires")
            << true << error << true << 0 << true << true << alarmHints(2) << 0;
        QTest::newRow("normal, auto-expires after 30 s")
            << false << error << true << 30 << false << false << alarmHints(1) << 30000;
        QTest::newRow("auto-expiry wins over persistent with ack")
            << true << error << true << 30 << true << true << alarmHints(2) << 30000;
        QTest::newRow("persistent without ack: server default")
            << false << error << true << 0 << true << false << alarmHints(1) << -1;
        QTest::newRow("ack without persistent: server default")
            << false << error << true << 0 << false << true << alarmHints(1) << -1;
        QTest::newRow("negative auto-expiry counts as none")
            << false << error << true << -5 << false << false << alarmHints(1) << -1;
        QTest::newRow("plain notice: no category, may sound")
            << false << QString() << false << 0 << false << false
            << QVariantMap{{QStringLiteral("urgency"), QVariant::fromValue(uchar(1))}} << -1;
    }

    void notifyArguments()
    {
        QFETCH(bool, critical);
        QFETCH(QString, category);
        QFETCH(bool, silent);
        QFETCH(int, autoExpireSec);
        QFETCH(bool, persistent);
        QFETCH(bool, requireAck);
        QFETCH(QVariantMap, hints);
        QFETCH(int, expireTimeout);

        NotificationRequest request;
        // The markup, ampersand, curly quotes and newline are compared verbatim below, so they are
        // expected to reach the server unchanged.
        request.title = QStringLiteral("Door <b>open</b> & “ünïcode”");
        request.body = QStringLiteral("line one\nline two");
        request.payload = QStringLiteral("evt-1");
        request.urgency = critical ? NotificationUrgency::critical : NotificationUrgency::normal;
        request.category = category;
        request.silent = silent;
        request.setExpiryFor(autoExpireSec, persistent, requireAck);
        AWAIT_OK(m_service->show(5, request));

        QCOMPARE(m_server->notifies.size(), 1);
        const auto call = m_server->notifies.constFirst();
        QCOMPARE(call.appName, QStringLiteral("Vornell"));
        // The first show for a caller id replaces nothing.
        QCOMPARE(call.replacesId, 0u);
        QCOMPARE(call.appIcon, QString());
        QCOMPARE(call.summary, request.title);
        QCOMPARE(call.body, request.body);
        QCOMPARE(call.actions, QStringList());
        QCOMPARE(call.hints, hints);
        // The protocol wants a byte; an int here is ignored by real servers.
        QCOMPARE(call.hints.value(QStringLiteral("urgency")).metaType(),
                 QMetaType::fromType<uchar>());
        QCOMPARE(call.expireTimeout, expireTimeout);
    }

    // Showing the same caller id twice sends the first returned id as replacesId, so the server
    // keeps one notification. A new caller id sends 0 and adds a second notification.
    void sameIdReplacesOtherIdsAdd()
    {
        AWAIT_OK(m_service->show(7, alarmRequest(QStringLiteral("first"), QStringLiteral("a"))));
        AWAIT_OK(m_service->show(7, alarmRequest(QStringLiteral("second"), QStringLiteral("a"))));
        QCOMPARE(m_server->notifies.size(), 2);
        QVERIFY(m_server->notifies[0].returnedId != 0);
        QCOMPARE(m_server->notifies[1].replacesId, m_server->notifies[0].returnedId);
        QCOMPARE(m_server->shown.size(), 1);
        QCOMPARE(m_server->shown.first().summary, QStringLiteral("second"));

        AWAIT_OK(m_service->show(8, alarmRequest(QStringLiteral("other"), QStringLiteral("b"))));
        QCOMPARE(m_server->notifies[2].replacesId, 0u);
        QCOMPARE(m_server->shown.size(), 2);
    }

    // A cancel closes only the server id mapped to its own caller id. Cancelling again, or
    // cancelling an id never shown, makes no CloseNotification call.
    void cancelClosesOnlyItsOwn()
    {
        AWAIT_OK(m_service->show(1001, alarmRequest(QStringLiteral("stopped"), QString())));
        AWAIT_OK(m_service->show(1002, alarmRequest(QStringLiteral("summary"), QString())));
        const uint stoppedId = m_server->notifies[0].returnedId;
        const uint summaryId = m_server->notifies[1].returnedId;

        AWAIT_OK(m_service->cancel(1001));
        QCOMPARE(m_server->closeCalls, QList<uint>{stoppedId});
        QCOMPARE(m_server->shown.keys(), QList<uint>{summaryId});

        // Gone already, or never shown: nothing to close.
        AWAIT_OK(m_service->cancel(1001));
        AWAIT_OK(m_service->cancel(42));
        QCOMPARE(m_server->closeCalls.size(), 1);

        // The mapping went with the cancel: the next show is a new notification.
        AWAIT_OK(m_service->show(1001, alarmRequest(QStringLiteral("again"), QString())));
        QCOMPARE(m_server->notifies.last().replacesId, 0u);
    }

    // Only the dismissed reason counts as a dismissal. Unknown reasons such as 4 and 99 are still
    // handled as a close, without a signal.
    void closedByServer_data()
    {
        QTest::addColumn<uint>("reason");
        QTest::addColumn<bool>("dismissal");
        QTest::newRow("expired") << TestNotificationServer::reasonExpired << false;
        QTest::newRow("dismissed by the user") << TestNotificationServer::reasonDismissed << true;
        QTest::newRow("closed by a call") << TestNotificationServer::reasonClosedByCall << false;
        QTest::newRow("undefined reason") << 4u << false;
        QTest::newRow("reason out of range") << 99u << false;
    }

    void closedByServer()
    {
        QFETCH(uint, reason);
        QFETCH(bool, dismissal);
        QSignalSpy dismissed(m_service.get(), &NotificationService::dismissedByUser);
        const int id = 2147483647; // the largest id a 31-bit hash gives
        AWAIT_OK(m_service->show(id, alarmRequest(QStringLiteral("alarm"), QStringLiteral("evt-42"))));
        AWAIT_OK(m_service->show(9, alarmRequest(QStringLiteral("bystander"), QStringLiteral("x"))));
        const uint serverId = m_server->notifies[0].returnedId;

        // The server emits NotificationClosed with the given reason.
        QVERIFY(m_server->close(serverId, reason));
        // The server sends the signal before answering this call, so it has arrived by now.
        AWAIT_OK(m_service->show(10, alarmRequest(QStringLiteral("sync"), QStringLiteral("y"))));

        if (dismissal) {
            QCOMPARE(dismissed.size(), 1);
            QCOMPARE(dismissed[0][0].toInt(), id);
            QCOMPARE(dismissed[0][1].toString(), QStringLiteral("evt-42"));
        } else {
            QCOMPARE(dismissed.size(), 0);
        }

        // Forgotten whatever the reason: no close for it, and a new show is a new notification.
        AWAIT_OK(m_service->cancel(id));
        QCOMPARE(m_server->closeCalls, QList<uint>());
        AWAIT_OK(m_service->show(id, alarmRequest(QStringLiteral("again"), QStringLiteral("evt-42"))));
        QCOMPARE(m_server->notifies.last().replacesId, 0u);
        QCOMPARE(m_server->shown.size(), 3);
    }

    // A NotificationClosed signal with the right path and interface, sent from a connection that
    // does not own the server name, must not be taken as a dismissal.
    void closedSignalsFromOthersAreIgnored()
    {
        QSignalSpy dismissed(m_service.get(), &NotificationService::dismissedByUser);
        AWAIT_OK(m_service->show(3, alarmRequest(QStringLiteral("alarm"), QStringLiteral("evt-3"))));
        const uint serverId = m_server->notifies[0].returnedId;

        const QString name = QStringLiteral("vornell-test-impostor");
        {
            QDBusConnection impostor = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
            QDBusMessage signal = QDBusMessage::createSignal(
                QStringLiteral("/org/freedesktop/Notifications"),
                QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("NotificationClosed"));
            signal << serverId << TestNotificationServer::reasonDismissed;
            QVERIFY(impostor.send(signal));
            // This waits long enough for the signal to be delivered before the impostor connection
            // is dropped.
            QTest::qWait(200);
        }
        QDBusConnection::disconnectFromBus(name);
        QCOMPARE(dismissed.size(), 0);

        // The real server's word still counts.
        QVERIFY(m_server->dismiss(serverId));
        QTRY_COMPARE(dismissed.size(), 1);
        QCOMPARE(dismissed[0][1].toString(), QStringLiteral("evt-3"));
    }

    // Before init(), show and cancel both fail with "not initialised". A failed init() leaves the
    // service in the same state.
    void withoutServerNothingWorks()
    {
        m_server->stop();
        DBusNotificationService service(QDBusConnection::sessionBus());
        AWAIT_FAILS(service.show(1, alarmRequest(QStringLiteral("early"), QString())),
                    QStringLiteral("not initialised"));
        AWAIT_FAILS(service.cancel(1), QStringLiteral("not initialised"));
        AWAIT_FAILS(service.init(),
                    QStringLiteral("no notification server on the session bus "
                                   "(org.freedesktop.Notifications has no owner)"));
        AWAIT_FAILS(service.show(1, alarmRequest(QStringLiteral("after"), QString())),
                    QStringLiteral("not initialised"));
    }

    // An error reply is reported as the error name followed by its message, and a wrong reply type
    // by its D-Bus signature "s". With no answer at all, the call ends with NoReply once the
    // service's wait runs out.
    void serverThatFailsOrHangs_data()
    {
        QTest::addColumn<TestNotificationServer::Answer>("answer");
        QTest::addColumn<QString>("error");
        QTest::newRow("error reply") << TestNotificationServer::Answer::withError
                                     << QStringLiteral("Notify failed: org.freedesktop."
                                                       "Notifications.Error.Test: refused for the test");
        QTest::newRow("reply that is not an id")
            << TestNotificationServer::Answer::withWrongType
            << QStringLiteral("Notify failed: the notification server answered with \"s\" instead of an id");
        QTest::newRow("no reply") << TestNotificationServer::Answer::never
                                  << QStringLiteral("Notify failed: org.freedesktop.DBus.Error.NoReply");
    }

    void serverThatFailsOrHangs()
    {
        QFETCH(TestNotificationServer::Answer, answer);
        QFETCH(QString, error);
        // Without this short wait limit, the "no reply" row could not end within the 5-second
        // window AWAIT_FAILS allows.
        DBusNotificationService service(QDBusConnection::sessionBus(), 300);
        AWAIT_OK(service.init());
        AWAIT_OK(service.show(4, alarmRequest(QStringLiteral("before"), QStringLiteral("e"))));
        const uint shownId = m_server->notifies[0].returnedId;

        m_server->notifyAnswer = answer;
        // The failed show must keep the mapping from id 4 to the earlier server id, as the next
        // two calls check.
        AWAIT_FAILS(service.show(4, alarmRequest(QStringLiteral("failing"), QStringLiteral("e"))), error);

        // The earlier notification is still the one the id stands for.
        m_server->notifyAnswer = TestNotificationServer::Answer::normally;
        AWAIT_OK(service.show(4, alarmRequest(QStringLiteral("after"), QStringLiteral("e"))));
        QCOMPARE(m_server->notifies.last().replacesId, shownId);
        AWAIT_OK(service.cancel(4));
        QCOMPARE(m_server->closeCalls, QList<uint>{shownId});
    }

    // The cancel is issued before the show's reply arrives. The show still succeeds, and once its
    // server id is known, that id is closed, so nothing stays on screen.
    void cancelWhileShowIsOnItsWay()
    {
        const auto show = launch(m_service->show(11, alarmRequest(QStringLiteral("a"), QStringLiteral("p"))));
        AWAIT_OK(m_service->cancel(11));
        QTRY_VERIFY(show->done);
        QCOMPARE(show->error, QString());
        QTRY_COMPARE(m_server->closeCalls.size(), 1);
        QCOMPARE(m_server->closeCalls[0], m_server->notifies[0].returnedId);
        QVERIFY(m_server->shown.isEmpty());
    }

    // Both shows of id 12 are in flight at once, so the second has no server id to replace.
    // Afterwards, only the second notification may remain, and a dismissal of it must report id 12
    // and payload "p2".
    void secondShowWhileFirstIsOnItsWay()
    {
        const auto first = launch(m_service->show(12, alarmRequest(QStringLiteral("first"), QStringLiteral("p1"))));
        const auto second = launch(m_service->show(12, alarmRequest(QStringLiteral("second"), QStringLiteral("p2"))));
        QTRY_VERIFY(first->done && second->done);
        QCOMPARE(first->error, QString());
        QCOMPARE(second->error, QString());

        // Both went out as new notifications; only the second may stay.
        QTRY_COMPARE(m_server->shown.size(), 1);
        QCOMPARE(m_server->shown.first().summary, QStringLiteral("second"));

        QSignalSpy dismissed(m_service.get(), &NotificationService::dismissedByUser);
        QVERIFY(m_server->dismiss(m_server->shown.firstKey()));
        QTRY_COMPARE(dismissed.size(), 1);
        QCOMPARE(dismissed[0][0].toInt(), 12);
        QCOMPARE(dismissed[0][1].toString(), QStringLiteral("p2"));
    }

    // The server never answers and the service is destroyed mid-wait. The pending show must still
    // finish, without an error, rather than hang.
    void deletedWhileWaiting()
    {
        m_server->notifyAnswer = TestNotificationServer::Answer::never;
        auto service = std::make_unique<DBusNotificationService>(QDBusConnection::sessionBus(), 200);
        AWAIT_OK(service->init());
        const auto show = launch(service->show(13, alarmRequest(QStringLiteral("a"), QStringLiteral("p"))));
        service.reset();
        QTRY_VERIFY(show->done);
        QCOMPARE(show->error, QString());
    }

private:
    // Both are recreated for every test by init() and released by cleanup().
    std::unique_ptr<TestNotificationServer> m_server;
    std::unique_ptr<DBusNotificationService> m_service;
};

QTEST_GUILESS_MAIN(TestDBusNotificationService)
#include "tst_dbus_notification_service.moc"
