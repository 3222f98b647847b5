// When the window is fitted to the alarm card, to what size, and the line it logs.
#include <QtTest>

#include "coro_test.h"
#include "fake_window_channel.h"
#include "platform/diagnostics.h"
#include "services/alarm_window_fit.h"
#include "services/background.h"
#include "services/desktop_window.h"

namespace {

// The shell's step for an alarm with a visual: present, and if the window was hidden, it now
// counts as raised for this alarm.
QCoro::Task<> presentForAlarm(AlarmWindowFit *fit)
{
    // Into a local: GCC 12 miscompiles a co_await inside an if condition.
    const bool wasVisible = co_await DesktopWindow::present();
    // Only a hidden window counts as raised; if the window was already visible, no fit follows.
    // When present fails, the test rows expect no fit either.
    if (!wasVisible)
        fit->raisedForAlarm();
}

} // namespace

class TestAlarmWindowFit : public QObject {
    Q_OBJECT

private:
    // A new fake is made for each test in init and removed in cleanup, so the recorded calls and
    // held replies start empty every time.
    std::unique_ptr<FakeWindowChannel> m_channel;
    // Every line sent to diag during a test, used to check the exact fit log line.
    QStringList m_lines;

private Q_SLOTS:
    void init()
    {
        m_lines.clear();
        diag::setSink([this](const QString &line) { m_lines << line; });
        m_channel = std::make_unique<FakeWindowChannel>();
        DesktopWindow::setChannel(m_channel.get());
    }

    // The channel is detached before the fake is destroyed, so DesktopWindow is never left
    // pointing at a freed channel.
    void cleanup()
    {
        DesktopWindow::setChannel(nullptr);
        m_channel.reset();
        diag::setSink({});
    }

    void windowSizeAndLogLine_data()
    {
        QTest::addColumn<QSizeF>("card");
        QTest::addColumn<QSize>("window");
        QTest::addColumn<QString>("line");

        // The window is the card size rounded up plus 48 in each dimension: 412 → 460, and 387.5
        // rounds up to 388, giving 436.
        QTest::newRow("the example") << QSizeF(412.0, 387.5) << QSize(460, 436)
                                     << "window fit: card 412.0x387.5 -> window 460x436";
        QTest::newRow("whole sizes are not rounded up") << QSizeF(300, 200) << QSize(348, 248)
                                                        << "window fit: card 300.0x200.0 -> window 348x248";
        // A tiny fraction still rounds up: 300.000001 gives 301 + 48 = 349, and 200.01 gives 201 +
        // 48 = 249.
        QTest::newRow("any fraction rounds up") << QSizeF(300.000001, 200.01) << QSize(349, 249)
                                                << "window fit: card 300.000001x200.01 -> window 349x249";
        // The log prints the shortest decimal that reads back to the same double, so 0.1 + 0.2
        // appears in full. Both values round up to 1, giving 49.
        QTest::newRow("shortest exact decimal") << QSizeF(0.1 + 0.2, 1.0 / 3) << QSize(49, 49)
                                                << "window fit: card 0.30000000000000004x0.3333333333333333 -> window 49x49";
        // A zero-sized card still gets the 48-pixel margin, and the log keeps one decimal place.
        QTest::newRow("empty card") << QSizeF(0, 0) << QSize(48, 48) << "window fit: card 0.0x0.0 -> window 48x48";
        QTest::newRow("large card, no exponent") << QSizeF(1e6, 2.5e6) << QSize(1000048, 2500048)
                                                 << "window fit: card 1000000.0x2500000.0 -> window 1000048x2500048";
        // 1e12 + 48 does not fit in an int, so the width is clamped to INT_MAX and does not wrap
        // around.
        QTest::newRow("beyond int stays int") << QSizeF(1e12, 5) << QSize(std::numeric_limits<int>::max(), 53)
                                              << "window fit: card 1000000000000.0x5.0 -> window 2147483647x53";
    }
    void windowSizeAndLogLine()
    {
        QFETCH(QSizeF, card);
        QFETCH(QSize, window);
        QFETCH(QString, line);

        // windowSizeFor only computes the size. fitWindowToCard logs the line at once, but its
        // channel call may arrive later, hence QTRY_COMPARE.
        QCOMPARE(AlarmWindowFit::windowSizeFor(card), window);
        AlarmWindowFit::fitWindowToCard(card);
        QCOMPARE(m_lines, QStringList{line});
        QTRY_COMPARE(m_channel->calls.size(), 1);
        QCOMPARE(m_channel->calls.first().method, QStringLiteral("fit"));
        QCOMPARE(m_channel->calls.first().arguments,
                 (QVariantMap{{"w", window.width()}, {"h", window.height()}}));
    }

    // Steps: "new" a card is coming, "raised" the window was raised for the alarm, "WxH" the
    // card measured itself, "NaN" it measured nonsense, "reset" the alarm ended.
    void whenItFits_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QList<QSizeF>>("fits");

        const QSizeF card(412, 387.5);
        const QSizeF other(300, 200);
        // A fit needs both a raised window and a measured size for the current card, in either
        // order, and happens only once per card.
        QTest::newRow("raised, then measured") << QStringList{"new", "raised", "412x387.5"} << QList<QSizeF>{card};
        QTest::newRow("measured, then raised") << QStringList{"new", "412x387.5", "raised"} << QList<QSizeF>{card};
        QTest::newRow("window was visible: measured only") << QStringList{"new", "412x387.5"} << QList<QSizeF>{};
        QTest::newRow("raised, size unknown") << QStringList{"new", "raised"} << QList<QSizeF>{};
        QTest::newRow("measured twice: one fit")
            << QStringList{"new", "raised", "412x387.5", "300x200"} << QList<QSizeF>{card};
        QTest::newRow("raised twice: one fit") << QStringList{"new", "412x387.5", "raised", "raised"} << QList<QSizeF>{card};
        // A new card keeps the raised state but forgets the size, so measuring the second card
        // fits again without another raise.
        QTest::newRow("a second card while raised fits again")
            << QStringList{"new", "raised", "412x387.5", "new", "300x200"} << QList<QSizeF>{card, other};
        QTest::newRow("a second card forgets the first size")
            << QStringList{"new", "412x387.5", "new", "raised"} << QList<QSizeF>{};
        // reset clears the raised state, so the next alarm with a visible window does not fit.
        QTest::newRow("reset, then an alarm with the window visible")
            << QStringList{"new", "raised", "412x387.5", "reset", "new", "300x200"} << QList<QSizeF>{card};
        QTest::newRow("reset, then an alarm that raises again")
            << QStringList{"new", "raised", "412x387.5", "reset", "new", "raised", "300x200"} << QList<QSizeF>{card, other};
        // A NaN measurement is ignored, so the next finite size still counts as the card's first
        // measurement.
        QTest::newRow("a size that is not finite is ignored")
            << QStringList{"new", "raised", "NaN", "412x387.5"} << QList<QSizeF>{card};
    }
    void whenItFits()
    {
        QFETCH(QStringList, steps);
        QFETCH(QList<QSizeF>, fits);

        QList<QSizeF> fitted;
        // The callback only records sizes, so this test covers when fitting happens and not the
        // window channel.
        AlarmWindowFit fit([&](QSizeF size) { fitted << size; });
        for (const QString &step : steps) {
            if (step == "new")
                fit.newCardComing();
            else if (step == "raised")
                fit.raisedForAlarm();
            else if (step == "reset")
                fit.reset();
            else if (step == "NaN")
                fit.measured(QSizeF(qQNaN(), 10));
            else
                fit.measured(QSizeF(step.section('x', 0, 0).toDouble(), step.section('x', 1, 1).toDouble()));
        }
        QCOMPARE(fitted, fits);
    }

    // The present answer comes back through the channel after the card measured itself.
    void measuredBeforeThePresentAnswer_data()
    {
        QTest::addColumn<WindowReply>("presentReply");
        QTest::addColumn<QStringList>("calls");

        QTest::newRow("window was hidden: one fit") << WindowReply::success(false) << QStringList{"present", "fit"};
        QTest::newRow("window was visible: no fit") << WindowReply::success(true) << QStringList{"present"};
        QTest::newRow("present failed: no fit") << WindowReply::error("gone", "no window") << QStringList{"present"};
    }
    void measuredBeforeThePresentAnswer()
    {
        QFETCH(WindowReply, presentReply);
        QFETCH(QStringList, calls);

        // Here the real fitWindowToCard is the callback, so a fit shows up as a "fit" call on the
        // channel.
        AlarmWindowFit fit(&AlarmWindowFit::fitWindowToCard);
        m_channel->replies.insert("present", presentReply);
        // The present reply is held, so both measurements arrive while presentForAlarm is still
        // waiting for its answer.
        m_channel->holdReplies = true;
        fit.newCardComing();
        runInBackground(presentForAlarm(&fit), QStringLiteral("present for alarm failed: "));
        QCOMPARE(m_channel->waiting(), 1);
        fit.measured(QSizeF(412.0, 387.5));
        fit.measured(QSizeF(412.0, 387.5));
        // Measuring alone must not fit: the window has not yet been reported as hidden.
        QCOMPARE(m_channel->methods(), QStringList{"present"});

        m_channel->holdReplies = false;
        m_channel->release();
        QTRY_COMPARE(m_channel->waiting(), 0);
        QTRY_COMPARE(m_channel->methods(), calls);
        // The wait gives any second fit from the repeated measurement time to arrive, so the next
        // check proves there is at most one.
        QTest::qWait(50);
        QCOMPARE(m_channel->methods(), calls);
        if (calls.contains("fit")) {
            QCOMPARE(m_channel->calls.last().arguments, (QVariantMap{{"w", 460}, {"h", 436}}));
            QCOMPARE(m_lines, QStringList{"window fit: card 412.0x387.5 -> window 460x436"});
        }
    }

};

QTEST_GUILESS_MAIN(TestAlarmWindowFit)
#include "tst_alarm_window_fit.moc"
