// The application's window client: what it sends on the channel, what it answers, and that no
// failure reaches its caller.
#include <QtTest>

#include "coro_test.h"
#include "fake_window_channel.h"
#include "platform/diagnostics.h"
#include "services/desktop_window.h"

// Each test puts a fake channel and a diagnostics sink in place first, so it can check every
// request DesktopWindow sends and every line it logs. The channel is a process-wide setting, so
// init and cleanup must always run as a pair.
class TestDesktopWindow : public QObject {
    Q_OBJECT

private:
    // Owned here, while DesktopWindow only gets the raw pointer, so the channel must be detached
    // before this is reset.
    std::unique_ptr<FakeWindowChannel> m_channel;
    // Every diagnostic line logged during the current test, in order.
    QStringList m_lines;

private Q_SLOTS:
    void init()
    {
        m_lines.clear();
        // Cleared before the sink is installed, so lines from the previous test never reach this
        // test's comparisons.
        diag::setSink([this](const QString &line) { m_lines << line; });
        m_channel = std::make_unique<FakeWindowChannel>();
        DesktopWindow::setChannel(m_channel.get());
    }

    void cleanup()
    {
        // Detach first: resetting first would leave DesktopWindow pointing at a freed channel
        // until the next line.
        DesktopWindow::setChannel(nullptr);
        m_channel.reset();
        diag::setSink({});
    }

    // Each row pairs a host reply with what present() returns and the one line it logs, or a null
    // string when nothing is logged. Any reply that is not a bool answers true.
    void present_data()
    {
        QTest::addColumn<WindowReply>("reply");
        QTest::addColumn<bool>("answer");
        QTest::addColumn<QString>("line");

        QTest::newRow("was hidden") << WindowReply::success(false) << false << QString();
        QTest::newRow("was visible") << WindowReply::success(true) << true << QString();
        // A reply with no value, a null value and any failure all answer true, so only an explicit
        // false reports the window as hidden.
        QTest::newRow("no value counts as visible") << WindowReply::success() << true << QString();
        QTest::newRow("null counts as visible") << WindowReply::success(QVariant::fromValue(nullptr)) << true << QString();
        QTest::newRow("error reply") << WindowReply::error("busy", "window is being destroyed") << true
                                     << "window present failed: busy: window is being destroyed";
        QTest::newRow("error without a message") << WindowReply::error({}, {}) << true
                                                 << "window present failed: error reply without a message";
        QTest::newRow("not implemented") << WindowReply::notImplemented() << true
                                         << "window present failed: no implementation of \"present\" on "
                                            "com.kestrine.vornell/window";
        // An int 0 is not read as false. Only a real bool counts, so this row answers true and
        // logs the type it got.
        QTest::newRow("not a bool") << WindowReply::success(0) << true
                                    << "window present failed: present answered int, not a bool";
    }
    void present()
    {
        QFETCH(WindowReply, reply);
        QFETCH(bool, answer);
        QFETCH(QString, line);

        m_channel->replies.insert(QStringLiteral("present"), reply);
        // runTask drives the coroutine to its end. Exactly one call reaches the channel, and it
        // has no arguments.
        QCOMPARE(runTask(DesktopWindow::present()), answer);
        QCOMPARE(m_channel->methods(), QStringList{QStringLiteral("present")});
        QCOMPARE(m_channel->calls.first().arguments, QVariantMap());
        // A null line means no diagnostic at all: an empty list, not a list holding one empty
        // string.
        QCOMPARE(m_lines, line.isNull() ? QStringList() : QStringList{line});
    }

    void fitSendsTheSizeAsIntegers()
    {
        // The host answers false for arguments it does not take; that is not a failure here.
        m_channel->replies.insert(QStringLiteral("fit"), WindowReply::success(false));
        runTask(DesktopWindow::fitTo(460, 436));
        QCOMPARE(m_channel->methods(), QStringList{QStringLiteral("fit")});
        const QVariantMap arguments = m_channel->calls.first().arguments;
        QCOMPARE(arguments, (QVariantMap{{"w", 460}, {"h", 436}}));
        // QVariant equality alone would also pass other numeric types, so the type ids pin both
        // values to plain int.
        QCOMPARE(arguments.value("w").typeId(), QMetaType::Int);
        QCOMPARE(arguments.value("h").typeId(), QMetaType::Int);
        QVERIFY(m_lines.isEmpty());
    }

    void hideSendsNoArguments()
    {
        runTask(DesktopWindow::hide());
        QCOMPARE(m_channel->methods(), QStringList{QStringLiteral("hide")});
        QCOMPARE(m_channel->calls.first().arguments, QVariantMap());
        QVERIFY(m_lines.isEmpty());
    }

    void failuresAreLoggedNeverThrown()
    {
        m_channel->replies.insert(QStringLiteral("fit"), WindowReply::error("bad", "no window"));
        m_channel->replies.insert(QStringLiteral("hide"), WindowReply::notImplemented());
        runTask(DesktopWindow::fitTo(1, 1));
        runTask(DesktopWindow::hide());
        // Set after the fit and hide calls, so only present() meets the delivery error, and it
        // still returns true.
        m_channel->deliveryError = QStringLiteral("engine is shutting down");
        QCOMPARE(runTask(DesktopWindow::present()), true);
        QCOMPARE(m_lines, (QStringList{
                              "window fit failed: bad: no window",
                              "window hide failed: no implementation of \"hide\" on com.kestrine.vornell/window",
                              "window present failed: engine is shutting down",
                          }));
    }

    // Phones: nothing serves the channel, so nothing is hidden or fitted.
    void withoutAHostEveryCallFailsQuietly()
    {
        // The next check expects that destroying the fake leaves DesktopWindow with no channel.
        m_channel.reset();
        QCOMPARE(DesktopWindow::channel(), nullptr);
        QCOMPARE(runTask(DesktopWindow::present()), true);
        runTask(DesktopWindow::fitTo(460, 436));
        runTask(DesktopWindow::hide());
        const QString missing = QStringLiteral("no host serves com.kestrine.vornell/window");
        // Each call logs its own failure in call order, and present() still answers true.
        QCOMPARE(m_lines, (QStringList{"window present failed: " + missing, "window fit failed: " + missing,
                                       "window hide failed: " + missing}));
    }
};

QTEST_GUILESS_MAIN(TestDesktopWindow)
#include "tst_desktop_window.moc"
