// The real tray icon on an X server with a tray host (trayer under scripts/headless.sh): the
// mark shows in the tray, its menu follows listening, clicks reach the application, and quit
// takes the icon away. What the tray shows is read back from the screen.
#include <QtTest>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>

#include "coro_test.h"
#include "fake_window_channel.h"
#include "platform/diagnostics.h"
#include "platform/qt_tray_icon_service.h"
#include "services/desktop_tray.h"
#include "services/desktop_window.h"
#include "tray_host.h"

namespace {

const QColor kAccent(0x0B, 0x5F, 0xD0);
const QColor kMuted(0x56, 0x66, 0x78);

QCoro::Task<> switchDone(bool)
{
    co_return;
}

// The share of pixels within a small distance of colour.
double shareOf(const QImage &image, const QColor &colour)
{
    if (image.isNull())
        return 0;
    int near = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (qAbs(c.red() - colour.red()) + qAbs(c.green() - colour.green()) + qAbs(c.blue() - colour.blue()) < 40)
                ++near;
        }
    }
    return double(near) / (image.width() * image.height());
}

QString grabDir()
{
    const QString dir = qEnvironmentVariable("VORNELL_GRAB_DIR", QDir::currentPath() + "/screens");
    QDir().mkpath(dir);
    return dir;
}

} // namespace

class TestTrayIconDesktop : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<QtTrayIconService> m_service;
    std::unique_ptr<DesktopTray> m_tray;
    std::unique_ptr<FakeWindowChannel> m_window;
    QStringList m_lines;
    QList<int> m_exits;

    QSystemTrayIcon *icon() const { return m_service->trayIcon(); }

    // What the screen shows where the tray put the icon.
    QImage onScreen() const
    {
        const QRect at = icon()->geometry();
        if (!at.isValid())
            return {};
        return QGuiApplication::primaryScreen()->grabWindow(0, at.x(), at.y(), at.width(), at.height()).toImage();
    }

    QStringList labels() const
    {
        QStringList out;
        for (const QAction *action : m_service->menu()->actions())
            out << (action->isSeparator() ? QStringLiteral("-") : action->text());
        return out;
    }

    QAction *action(const QString &text) const
    {
        for (QAction *a : m_service->menu()->actions()) {
            if (a->text() == text)
                return a;
        }
        return nullptr;
    }

    // Qt's own widget in the tray, which receives the person's clicks.
    QWidget *trayWidget() const
    {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (w->objectName() == QLatin1String("QSystemTrayIconSys") && w->isVisible())
                return w;
        }
        return nullptr;
    }

private Q_SLOTS:
    void initTestCase()
    {
        REQUIRE_TRAY_HOST();
    }

    void init()
    {
        m_lines.clear();
        m_exits.clear();
        diag::setSink([this](const QString &line) { m_lines << line; });
        m_window = std::make_unique<FakeWindowChannel>();
        DesktopWindow::setChannel(m_window.get());
        m_service = std::make_unique<QtTrayIconService>();
        m_tray = std::make_unique<DesktopTray>(*m_service);
        m_tray->exitProcess = [this](int status) { m_exits << status; };
        m_tray->onListeningChanged = &switchDone;
        runTask(m_tray->start());
        QVERIFY(m_tray->isStarted());
        QVERIFY2(m_lines.isEmpty(), qPrintable(m_lines.join('\n')));
    }

    void cleanup()
    {
        m_tray.reset();
        m_service.reset();
        DesktopWindow::setChannel(nullptr);
        m_window.reset();
        diag::setSink({});
    }

    void theMarkShowsInTheTray()
    {
        QVERIFY(icon()->isVisible());
        QCOMPARE(icon()->toolTip(), QStringLiteral("Vornell"));
        // Docked by the tray host, which sits at the top right of the screen (trayer is 100 × 32).
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        const QRect trayArea(screen.right() - 100, 0, 101, 32);
        QTRY_VERIFY_WITH_TIMEOUT(trayArea.contains(icon()->geometry()), 5000);
        QTRY_VERIFY(shareOf(onScreen(), kAccent) > 0.3);
        QGuiApplication::primaryScreen()->grabWindow(0).save(grabDir() + "/tray-screen.png");
        onScreen().scaled(icon()->geometry().size() * 8).save(grabDir() + "/tray-listening.png");
    }

    void theMenuAndPictureFollowListening()
    {
        QTRY_VERIFY_WITH_TIMEOUT(icon()->geometry().top() < 32 && icon()->geometry().left() > 0, 5000);
        QCOMPARE(icon()->contextMenu(), m_service->menu());
        QCOMPARE(labels(), (QStringList{"Open Vornell", "-", "Stop receiving alarms", "-", "Quit Vornell"}));
        for (const QAction *a : m_service->menu()->actions())
            QCOMPARE(a->isEnabled(), !a->isSeparator());

        action(QStringLiteral("Stop receiving alarms"))->trigger();
        QTRY_COMPARE(labels(), (QStringList{"Open Vornell", "-", "Start receiving alarms", "-", "Quit Vornell"}));
        QCOMPARE(icon()->contextMenu(), m_service->menu());
        QCOMPARE(icon()->toolTip(), QStringLiteral("Vornell \u2014 stopped. No alarms will arrive."));
        QTRY_VERIFY(shareOf(onScreen(), kMuted) > 0.3);
        QVERIFY(shareOf(onScreen(), kAccent) < 0.05);
        onScreen().scaled(icon()->geometry().size() * 8).save(grabDir() + "/tray-muted.png");

        action(QStringLiteral("Start receiving alarms"))->trigger();
        QTRY_COMPARE(labels(), (QStringList{"Open Vornell", "-", "Stop receiving alarms", "-", "Quit Vornell"}));
        QTRY_VERIFY(shareOf(onScreen(), kAccent) > 0.3);
        QCOMPARE(icon()->toolTip(), QStringLiteral("Vornell \u2014 listening"));
        QVERIFY(m_lines.isEmpty());
    }

    void clicksOnTheIcon()
    {
        QTRY_VERIFY(trayWidget());
        QTest::mouseClick(trayWidget(), Qt::LeftButton);
        QTRY_COMPARE(m_window->methods(), QStringList{"present"});

        // The tray shows the menu on the press itself; asking again must not pop up a second.
        QTest::mousePress(trayWidget(), Qt::RightButton);
        QTRY_VERIFY(m_service->menu()->isVisible());
        QTest::qWait(50);
        m_service->menu()->hide();
        QCOMPARE(m_window->methods(), QStringList{"present"});
    }

    void openFromTheMenu()
    {
        action(QStringLiteral("Open Vornell"))->trigger();
        QTRY_COMPARE(m_window->methods(), QStringList{"present"});
    }

    // What the shell uses: made on first use over the real icon, the same one afterwards.
    void theProcessTray()
    {
        DesktopTray &tray = DesktopTray::instance();
        QCOMPARE(&DesktopTray::instance(), &tray);
        runTask(tray.start());
        QVERIFY(tray.isStarted());
        QVERIFY(m_lines.isEmpty());
        delete &tray;
    }

    void quitTakesTheIconAway()
    {
        QTRY_VERIFY(trayWidget());
        action(QStringLiteral("Quit Vornell"))->trigger();
        QTRY_COMPARE(m_exits, QList<int>{0});
        QCOMPARE(m_lines, QStringList{"tray: quit chosen; stopping"});
        QVERIFY(!icon()->isVisible());
        QTRY_VERIFY(!trayWidget());
    }
};

int main(int argc, char **argv)
{
    // CTest runs everything offscreen, where there is no tray; use the X server when there is one.
    if (!qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    TestTrayIconDesktop test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_tray_icon_desktop.moc"
