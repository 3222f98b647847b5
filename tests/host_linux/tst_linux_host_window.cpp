// The host window and its channel on a real X server: what the application's calls do to the
// window, read back from the window system.
#include <QtTest>

#include <QApplication>
#include <QScreen>

#include "coro_test.h"
#include "linux_host_window.h"
#include "platform/window_channel.h"
#include "x_probe.h"

namespace {

// Builds fit arguments with plain int values under the keys "w" and "h".
QVariantMap size(int w, int h)
{
    return {{QStringLiteral("w"), w}, {QStringLiteral("h"), h}};
}

} // namespace

// init makes a fresh, unshown window for each test and cleanup destroys it. The X probe is made
// once in initTestCase and is used to read geometry and mapping from the server instead of from
// Qt.
class TestLinuxHostWindow : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<LinuxHostWindow> m_window;

    // Runs the channel's invoke coroutine to completion with runTask and returns the whole reply,
    // including its kind.
    WindowReply call(const QString &method, const QVariantMap &arguments = {})
    {
        return runTask(m_window->channel().invoke(method, arguments));
    }

    // A reply that is not a success ends the whole test process through qFatal, not just the
    // current test.
    QVariant answer(const QString &method, const QVariantMap &arguments = {})
    {
        const WindowReply reply = call(method, arguments);
        if (reply.kind != WindowReply::Kind::success)
            qFatal("%s did not succeed", qPrintable(method));
        return reply.value;
    }

    QRect available() const { return m_window->screen()->availableGeometry(); }

    // The window as the X server has it.
    XProbe::Window onServer() const
    {
        // When the probe finds no such window, a default XProbe::Window comes back, so QTRY
        // comparisons keep retrying until they time out.
        return m_probe->window(xcb_window_t(m_window->winId())).value_or(XProbe::Window{});
    }

    void showAt(const QRect &geometry)
    {
        m_window->setGeometry(geometry);
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
        // Waits until the server reports exactly the requested geometry, so later comparisons
        // against the same rectangle start from a known state.
        QTRY_COMPARE(onServer().geometry, geometry);
    }

    std::unique_ptr<XProbe> m_probe;

private Q_SLOTS:
    void initTestCase()
    {
        // Without xcb the test is skipped, unless VORNELL_REQUIRE_DESKTOP is set, in which case it
        // fails.
        if (QGuiApplication::platformName() != QLatin1String("xcb")) {
            if (!qEnvironmentVariableIsEmpty("VORNELL_REQUIRE_DESKTOP"))
                QFAIL("no X display; run under scripts/headless.sh");
            QSKIP("no X display; run under scripts/headless.sh");
        }
        m_probe = std::make_unique<XProbe>();
        QVERIFY(m_probe->isConnected());
    }

    void init()
    {
        m_window = std::make_unique<LinuxHostWindow>();
        QVERIFY(m_window->createWindow());
    }

    void cleanup() { m_window.reset(); }

    void createdHiddenAtOrigin()
    {
        QCOMPARE(m_window->windowTitle(), QStringLiteral("Vornell"));
        QVERIFY(!m_window->isVisible());
        // The native window already exists on the server at kOrigin with kSize, but it is not
        // mapped.
        QCOMPARE(onServer().geometry, QRect(LinuxHostWindow::kOrigin, LinuxHostWindow::kSize));
        QVERIFY(!onServer().viewable);
    }

    void presentAnswersWhetherItWasVisible()
    {
        // present answers whether the window was visible before the call: false the first time,
        // true once it is shown.
        QCOMPARE(answer(QStringLiteral("present")), QVariant(false));
        QTRY_VERIFY(onServer().viewable);
        QTRY_VERIFY(m_window->isActiveWindow());
        QCOMPARE(answer(QStringLiteral("present")), QVariant(true));
        QVERIFY(onServer().viewable);
    }

    void presentRestoresAMinimisedWindow()
    {
        showAt(QRect(100, 100, 600, 400));
        m_window->showMinimized();
        QTRY_VERIFY(m_window->isMinimized());
        // A minimised window still counts as visible, as it does for the Windows host.
        QCOMPARE(answer(QStringLiteral("present")), QVariant(true));
        // Checked straight after present returns, so the restore is not left to a later event.
        QVERIFY(!m_window->isMinimized());
        QTRY_VERIFY(onServer().viewable);
        QTRY_VERIFY(m_window->isActiveWindow());
        // Restoring from minimised keeps the geometry the window was shown at.
        QCOMPARE(onServer().geometry, QRect(100, 100, 600, 400));
    }

    void presentAsksForAttentionWhenRefusedTheFocus()
    {
        QSignalSpy attention(m_window.get(), &LinuxHostWindow::attentionRequested);
        QCOMPARE(answer(QStringLiteral("present")), QVariant(false));
        QTRY_VERIFY(m_window->isActiveWindow());
        // Waits longer than the focus grace period to show that no attention request follows once
        // the focus was taken.
        QTest::qWait(LinuxHostWindow::kFocusGraceMs + 200);
        QCOMPARE(attention.count(), 0);

        // A window that never takes the focus stands in for a window manager that refuses it.
        QWidget other;
        other.setGeometry(700, 100, 200, 200);
        other.show();
        other.activateWindow();
        QTRY_VERIFY(other.isActiveWindow());
        m_window->hide();
        // The flag is set while the window is hidden, so present answers false. The attention
        // request must come within the grace period plus 2 s.
        m_window->setWindowFlag(Qt::WindowDoesNotAcceptFocus);
        QCOMPARE(answer(QStringLiteral("present")), QVariant(false));
        QTRY_COMPARE_WITH_TIMEOUT(attention.count(), 1, LinuxHostWindow::kFocusGraceMs + 2000);
        QVERIFY(!m_window->isActiveWindow());
    }

    void fitArguments_data()
    {
        QTest::addColumn<QVariantMap>("arguments");
        QTest::addColumn<bool>("fits");

        // Rows pass only when both keys hold integer types with values from 1 to the largest
        // qint32. Texts, reals and bools fail even when they convert. quint32(1) << 31 is
        // 2147483648, one past that maximum.
        QTest::newRow("ints") << size(460, 436) << true;
        QTest::newRow("one by one") << size(1, 1) << true;
        QTest::newRow("64-bit type, small value") << QVariantMap{{"w", qint64(460)}, {"h", quint64(436)}} << true;
        QTest::newRow("largest 32-bit") << size(std::numeric_limits<qint32>::max(), 436) << true;
        QTest::newRow("w zero") << size(0, 436) << false;
        QTest::newRow("h negative") << size(460, -1) << false;
        QTest::newRow("h missing") << QVariantMap{{"w", 460}} << false;
        QTest::newRow("no arguments") << QVariantMap{} << false;
        QTest::newRow("texts") << QVariantMap{{"w", "460"}, {"h", "436"}} << false;
        QTest::newRow("reals") << QVariantMap{{"w", 460.0}, {"h", 436.0}} << false;
        QTest::newRow("bools") << QVariantMap{{"w", true}, {"h", true}} << false;
        QTest::newRow("null") << QVariantMap{{"w", QVariant()}, {"h", 436}} << false;
        QTest::newRow("beyond 32 bits") << QVariantMap{{"w", qint64(1) << 32}, {"h", 436}} << false;
        QTest::newRow("beyond 32 bits unsigned") << QVariantMap{{"w", quint32(1) << 31}, {"h", 436}} << false;
    }
    void fitArguments()
    {
        QFETCH(QVariantMap, arguments);
        QFETCH(bool, fits);

        const QRect before(100, 100, 600, 400);
        showAt(before);
        QCOMPARE(answer(QStringLiteral("fit"), arguments), QVariant(fits));
        // isFitted follows the answer, so a rejected fit leaves nothing to undo.
        QCOMPARE(m_window->isFitted(), fits);
        if (!fits) {
            // Gives any wrongly sent move 100 ms to reach the server before the geometry is
            // compared.
            QTest::qWait(100);
            QCOMPARE(onServer().geometry, before);
        }
    }

    // Sizes in logical units, read back from the X server, centred in the available area.
    void fitCentresAndClamps_data()
    {
        QTest::addColumn<QSize>("wanted");
        QTest::addColumn<bool>("clamped");

        QTest::newRow("card-sized") << QSize(460, 436) << false;
        QTest::newRow("odd sizes round the centre down") << QSize(461, 437) << false;
        QTest::newRow("wider than the screen") << QSize(5000, 300) << true;
        QTest::newRow("larger than the screen") << QSize(5000, 5000) << true;
        QTest::newRow("largest 32-bit") << QSize(std::numeric_limits<qint32>::max(), std::numeric_limits<qint32>::max())
                                        << true;
    }
    void fitCentresAndClamps()
    {
        QFETCH(QSize, wanted);
        QFETCH(bool, clamped);

        showAt(QRect(100, 100, 600, 400));
        QCOMPARE(answer(QStringLiteral("fit"), size(wanted.width(), wanted.height())), QVariant(true));
        const QRect area = available();
        // With an available area of (0, 0, 1920, 1040) and a wanted size of 461×437, left is (1920
        // − 461) / 2 = 729 and top is (1040 − 437) / 2 = 301; integer division rounds down.
        const QSize expected = wanted.boundedTo(area.size());
        const QRect expectedGeometry(area.left() + (area.width() - expected.width()) / 2,
                                     area.top() + (area.height() - expected.height()) / 2, expected.width(),
                                     expected.height());
        QTRY_COMPARE(onServer().geometry, expectedGeometry);
        // Only rows clamped on both axes must fill the available area exactly. The "wider than the
        // screen" row is clamped in width alone.
        if (clamped && wanted.width() > area.width() && wanted.height() > area.height())
            QCOMPARE(onServer().geometry, area);
    }

    void fitsAreUndoneByOneHide()
    {
        const QRect before(100, 100, 600, 400);
        showAt(before);
        // Two fits in a row: the hide undoes both, going back to the geometry from before the
        // first fit, not to 460×436.
        answer(QStringLiteral("fit"), size(460, 436));
        answer(QStringLiteral("fit"), size(300, 200));
        QTRY_COMPARE(onServer().geometry.size(), QSize(300, 200));
        QCOMPARE(answer(QStringLiteral("hide")), QVariant(true));
        QTRY_VERIFY(!onServer().viewable);
        // present after hide answers false because the window was hidden.
        QCOMPARE(answer(QStringLiteral("present")), QVariant(false));
        QTRY_VERIFY(onServer().viewable);
        QTRY_COMPARE(onServer().geometry, before);
        // Nothing is left to undo.
        QVERIFY(!m_window->isFitted());
    }

    void unfitPutsTheWindowBackAndStaysShown()
    {
        const QRect before(100, 100, 600, 400);
        showAt(before);
        answer(QStringLiteral("fit"), size(460, 436));
        QTRY_COMPARE(onServer().geometry.size(), QSize(460, 436));
        QCOMPARE(answer(QStringLiteral("unfit")), QVariant(true));
        QTRY_COMPARE(onServer().geometry, before);
        QVERIFY(onServer().viewable);
    }

    void unfitWithoutFitChangesNothing()
    {
        const QRect before(100, 100, 600, 400);
        showAt(before);
        QCOMPARE(answer(QStringLiteral("unfit")), QVariant(true));
        QTest::qWait(100);
        QCOMPARE(onServer().geometry, before);
        QVERIFY(onServer().viewable);
    }

    void closingWhileFittedHidesAndUnfits()
    {
        const QRect before(100, 100, 600, 400);
        showAt(before);
        answer(QStringLiteral("fit"), size(460, 436));
        QTRY_COMPARE(onServer().geometry.size(), QSize(460, 436));
        // close returns false because the close is refused. The window is hidden and unfitted
        // instead.
        QVERIFY(!m_window->close());
        QTRY_VERIFY(!onServer().viewable);
        QVERIFY(!m_window->isFitted());
        m_window->show();
        QTRY_VERIFY(onServer().viewable);
        QTRY_COMPARE(onServer().geometry, before);
    }

    void maximisedThenFitThenUnfit()
    {
        const QRect before(100, 100, 600, 400);
        showAt(before);
        m_window->showMaximized();
        QTRY_VERIFY(m_window->isMaximized());
        answer(QStringLiteral("fit"), size(460, 436));
        // Fitting leaves the maximised state at once. unfit restores it, with the pre-maximise
        // geometry kept as normalGeometry.
        QVERIFY(!m_window->isMaximized());
        QTRY_COMPARE(onServer().geometry.size(), QSize(460, 436));
        answer(QStringLiteral("unfit"));
        QVERIFY(m_window->isMaximized());
        QCOMPARE(m_window->normalGeometry(), before);
        m_window->showNormal();
        QTRY_COMPARE(onServer().geometry, before);
    }

    void hiddenWhileMaximisedComesBackMaximised()
    {
        showAt(QRect(100, 100, 600, 400));
        m_window->showMaximized();
        QTRY_VERIFY(m_window->isMaximized());
        m_window->hide();
        // The window is hidden while maximised, then presented, fitted, hidden and presented
        // again. It must come back maximised, not at the fitted size.
        QCOMPARE(answer(QStringLiteral("present")), QVariant(false));
        answer(QStringLiteral("fit"), size(460, 436));
        QTRY_COMPARE(onServer().geometry.size(), QSize(460, 436));
        answer(QStringLiteral("hide"));
        QTRY_VERIFY(!onServer().viewable);
        QCOMPARE(answer(QStringLiteral("present")), QVariant(false));
        QTRY_VERIFY(onServer().viewable);
        QVERIFY(m_window->isMaximized());
    }

    void otherMethodsAreNotImplemented()
    {
        // Method names must match exactly, case included. "maximize", "Present" and an empty name
        // give notImplemented rather than a failure.
        QCOMPARE(call(QStringLiteral("maximize")).kind, WindowReply::Kind::notImplemented);
        QCOMPARE(call(QStringLiteral("Present")).kind, WindowReply::Kind::notImplemented);
        QCOMPARE(call(QString()).kind, WindowReply::Kind::notImplemented);
    }
};

// The platform variable has to be set before QApplication exists, which the stock test main macros
// do not allow.
int main(int argc, char **argv)
{
    // CTest runs everything offscreen; this test needs the real X server when there is one.
    if (!qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    // A QApplication rather than a QGuiApplication, because the window and the test's extra
    // QWidget are widgets.
    QApplication app(argc, argv);
    TestLinuxHostWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_linux_host_window.moc"
