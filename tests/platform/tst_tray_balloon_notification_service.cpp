// Notifications as the tray icon's balloon, on an X server with a tray host (trayer under
// scripts/headless.sh). An XEmbed tray has no notification server behind it, so Qt draws the
// balloon itself; the test reads that balloon back.
#include <QtTest>

#include <QApplication>
#include <QLabel>
#include <QSystemTrayIcon>

#include "coro_test.h"
#include "platform/qt_tray_icon_service.h"
#include "platform/tray_balloon_notification_service.h"
#include "tray_host.h"

namespace {

NotificationRequest request(const QString &title, const QString &payload)
{
    NotificationRequest r;
    r.title = title;
    r.body = QStringLiteral("body of ") + title;
    r.payload = payload;
    r.silent = true;
    return r;
}

// The balloon Qt shows for the tray, if any.
QWidget *balloon()
{
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (qstrcmp(w->metaObject()->className(), "QBalloonTip") == 0 && w->isVisible())
            return w;
    }
    return nullptr;
}

QStringList balloonTexts()
{
    QStringList out;
    if (QWidget *b = balloon()) {
        for (const QLabel *label : b->findChildren<QLabel *>()) {
            if (!label->text().isEmpty())
                out << label->text();
        }
    }
    out.sort();
    return out;
}

QStringList textsOf(const QString &title)
{
    QStringList out{title, QStringLiteral("body of ") + title};
    out.sort();
    return out;
}

} // namespace

class TestTrayBalloonNotificationService : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<QtTrayIconService> m_tray;
    std::unique_ptr<TrayBalloonNotificationService> m_service;
    int m_presented = 0;

private Q_SLOTS:
    void initTestCase()
    {
        REQUIRE_TRAY_HOST();
    }

    void init()
    {
        m_tray = std::make_unique<QtTrayIconService>();
        runTask(m_tray->setIcon(QStringLiteral("assets/tray/mark.ico")));
        // The balloon points at the icon, so the tray must have embedded it first.
        QTRY_VERIFY(m_tray->trayIcon()->geometry().isValid());
        m_presented = 0;
        m_service = std::make_unique<TrayBalloonNotificationService>(m_tray.get(), [this] { ++m_presented; });
        runTask(m_service->init());
    }

    void cleanup()
    {
        m_service.reset();
        m_tray.reset();
        QTRY_VERIFY(!balloon());
    }

    void showReplaceCancel()
    {
        runTask(m_service->show(1001, request(QStringLiteral("Hub unreachable"), QString())));
        QTRY_COMPARE(balloonTexts(), textsOf("Hub unreachable"));

        // Another id takes the one balloon over; so does the same id again.
        runTask(m_service->show(42, request(QStringLiteral("Front door"), QStringLiteral("evt-42"))));
        QTRY_COMPARE(balloonTexts(), textsOf("Front door"));
        runTask(m_service->show(42, request(QStringLiteral("Front door again"), QStringLiteral("evt-42"))));
        QTRY_COMPARE(balloonTexts(), textsOf("Front door again"));
        QCOMPARE(m_service->shownId(), std::optional<int>(42));

        // The replaced id is no longer shown: cancelling it leaves the balloon alone.
        runTask(m_service->cancel(1001));
        QTest::qWait(200);
        QCOMPARE(balloonTexts(), textsOf("Front door again"));

        runTask(m_service->cancel(42));
        QTRY_VERIFY(!balloon());
        QCOMPARE(m_service->shownId(), std::nullopt);
        // Cancelling again, or an id never shown, is no failure.
        runTask(m_service->cancel(42));
        runTask(m_service->cancel(7));
    }

    // A click brings the window up; it dismisses the notification, unless that is an alarm still
    // waiting for its acknowledgement, which the window is there for.
    void clickPresentsAndDismissesUnlessAnAcknowledgementIsAwaited_data()
    {
        QTest::addColumn<bool>("requireAck");
        QTest::addColumn<int>("dismissals");
        QTest::newRow("plain alarm") << false << 1;
        QTest::newRow("alarm awaiting acknowledgement") << true << 0;
    }

    void clickPresentsAndDismissesUnlessAnAcknowledgementIsAwaited()
    {
        QFETCH(bool, requireAck);
        QFETCH(int, dismissals);
        QSignalSpy dismissed(m_service.get(), &NotificationService::dismissedByUser);
        runTask(m_service->show(42, request(QStringLiteral("Front door"), QStringLiteral("evt-42"))));
        NotificationRequest second = request(QStringLiteral("Back door"), QStringLiteral("evt-43"));
        second.requireAck = requireAck;
        runTask(m_service->show(43, second));
        QTRY_VERIFY(balloon());
        QTest::mouseClick(balloon(), Qt::LeftButton, {}, QPoint(10, 10));

        QTRY_COMPARE(m_presented, 1);
        QTRY_VERIFY(!balloon());
        QCOMPARE(dismissed.size(), dismissals);
        if (dismissals)
            QCOMPARE(dismissed.at(0), (QVariantList{43, QStringLiteral("evt-43")}));
        QCOMPARE(m_service->shownId(), std::nullopt);
        // Gone already: a cancel now neither fails nor reports anything.
        runTask(m_service->cancel(43));
        QCOMPARE(dismissed.size(), dismissals);
    }

    void refusals()
    {
        TrayBalloonNotificationService notReady(m_tray.get());
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, runTask(notReady.show(1, request("x", {}))));

        TrayBalloonNotificationService noIcon(nullptr);
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, runTask(noIcon.init()));

        // Qt would drop the message silently; the caller hears of it instead.
        m_tray->trayIcon()->hide();
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, runTask(m_service->show(1, request("x", {}))));
        QVERIFY(!balloon());
    }
};

int main(int argc, char **argv)
{
    // CTest runs everything offscreen, where there is no tray; use the X server when there is one.
    if (!qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    TestTrayBalloonNotificationService test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_tray_balloon_notification_service.moc"
