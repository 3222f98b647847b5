#include <QtTest>

#include <QAbstractButton>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QProcess>
#include <QTemporaryDir>

#include "coro_test.h"
#include "fake_alarm_runtime.h"
#include "fake_wake_lock.h"
#include "services/sender_client.h"
#include "store_fixture.h"
#include "theme/message_bar.h"
#include "theme/theme_controller.h"
#include "ui/alarm_overlay.h"
#include "ui/home_screen.h"
#include "ui/pair_screen.h"
#include "ui/sender_sheet.h"
#include "virtual_clock.h"

// Text from the hub, a trigger's answer, the store or the person, carrying markup, on every
// screen: shown as written. Read as markup, the image would load (and from /dev/zero, never end).
namespace {

const char *kChildEnv = "VORNELL_OUTSIDE_TEXT_IMAGE";

QString markup(const QString &image)
{
    return QStringLiteral("<img src=\"%1\" width=300 height=200><b>x</b>").arg(image);
}

// The same text with nothing a renderer could take for a tag.
QString defanged(QString text)
{
    return text.replace(QLatin1Char('<'), QLatin1Char('(')).replace(QLatin1Char('>'), QLatin1Char(')'));
}

Store::Json chime(const QString &name)
{
    return {{"slug", "door"}, {"name", name.toStdString()}, {"version", 1},
            {"spec", {{"audio", {{"source", "builtin:" + name.toStdString()}}}, {"priority", "high"}}}};
}

} // namespace

class TstOutsideText : public QObject {
    Q_OBJECT

    ThemeController m_theme;
    VirtualClock m_clock;
    FakeWakeLock m_wakeLock;

    QCoro::Task<> noop() { co_return; }

    // Every label under root shows its text as plain text at the size of plain text, no tooltip
    // can load an image, and the outside text did reach some of them.
    static void checkInert(QWidget *root, const QString &text, const char *where)
    {
        int reached = 0;
        for (QLabel *label : root->findChildren<QLabel *>()) {
            const QString what = QStringLiteral("%1: \"%2\"").arg(QLatin1String(where), label->text());
            QVERIFY2(label->textFormat() == Qt::PlainText, qPrintable(what));
            if (label->text().contains(QStringLiteral("<b>x</b>")))
                ++reached;
            // An image read from the markup would take 200 pixels on its own.
            const int height = label->wordWrap() ? label->heightForWidth(qMax(label->width(), 200))
                                                 : label->sizeHint().height();
            QVERIFY2(height < 200, qPrintable(what));
        }
        for (QWidget *widget : root->findChildren<QWidget *>()) {
            QVERIFY2(!widget->toolTip().contains(QStringLiteral("<img")), qPrintable(widget->toolTip()));
            QVERIFY2(!widget->accessibleName().contains(QStringLiteral("<img")) ||
                         widget->accessibleName().contains(text),
                     qPrintable(widget->accessibleName()));
        }
        QVERIFY2(reached > 0, where);
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_theme.apply(Brightness::dark, false);
    }

    void everyScreenShowsOutsideTextAsWritten_data()
    {
        QTest::addColumn<bool>("inChild");
        QTest::newRow("local image") << false;
        // Read as markup this one allocates until the process dies: it runs in a child.
        QTest::newRow("/dev/zero") << true;
    }

    void everyScreenShowsOutsideTextAsWritten()
    {
        QFETCH(bool, inChild);
        QTemporaryDir dir;
        QString image;
        if (inChild && qEnvironmentVariableIsEmpty(kChildEnv)) {
            QProcess child;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QString::fromLatin1(kChildEnv), QStringLiteral("/dev/zero"));
            child.setProcessEnvironment(env);
            child.setProcessChannelMode(QProcess::MergedChannels);
            child.start(QCoreApplication::applicationFilePath(),
                        {QStringLiteral("everyScreenShowsOutsideTextAsWritten:/dev/zero")});
            QVERIFY(child.waitForFinished(240'000));
            const QByteArray out = child.readAll();
            QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, out.constData());
            QVERIFY2(out.contains("PASS   : TstOutsideText::everyScreenShowsOutsideTextAsWritten(/dev/zero)"),
                     out.constData());
            return;
        }
        if (inChild) {
            image = qEnvironmentVariable(kChildEnv);
        } else {
            // A real picture, so markup would show at 300 by 200.
            image = dir.filePath(QStringLiteral("LOCAL.png"));
            QImage picture(300, 200, QImage::Format_RGB32);
            picture.fill(Qt::red);
            QVERIFY(picture.save(image));
        }
        const QString text = markup(image);

        StoreFixture fixture;
        Store store = runTask(Store::open());
        runTask(store.savePairing(text, text, QStringLiteral("tok")));
        runTask(store.saveChimes(Store::Json::array({chime(text)})));
        AlertRecord alert;
        alert.id = QStringLiteral("a1");
        alert.chime = text;
        alert.title = text;
        alert.body = text;
        alert.at = m_clock.now();
        alert.outcome = QStringLiteral("rang");
        runTask(store.addAlert(alert));
        Sender sender;
        sender.id = QStringLiteral("s1");
        sender.name = text;
        sender.url = QStringLiteral("https://hub.test/t/1");
        sender.title = text;
        runTask(store.saveSenders({sender}));

        // Pair screen with an error from the hub.
        PairScreen pair(store, [this] { return noop(); }, m_clock);
        pair.resize(600, 800);
        pair.show();
        pair.showError(text);
        QCoreApplication::processEvents();
        checkInert(&pair, text, "pair screen");

        // Home screen with every card filled, a status error, a trigger's answer in the message
        // bar, the sender sheet and the unpair question.
        FakeAlarmRuntime runtime;
        HomeScreen home(store, &runtime, m_clock, [this] { return noop(); }, ThemeMode::system, [](ThemeMode) {});
        home.resize(1100, 1400);
        home.show();
        LinkStatus status;
        status.state = QStringLiteral("error");
        status.error = text;
        home.setStatus(status);
        const SendResult answer = SenderClient::decide(418, QByteArray::fromStdString(
                                                                Store::Json({{"error", text.toStdString()}}).dump()));
        QCOMPARE(answer.message, text);
        MessageBar::showMessage(&home, answer.message, {}, m_clock);
        QCoreApplication::processEvents();
        checkInert(&home, text, "home screen");

        SenderSheet *sheet = SenderSheet::open(&home, sender, m_clock);
        QCoreApplication::processEvents();
        QCOMPARE(sheet->heading(), QStringLiteral("Edit ") + text);
        checkInert(sheet, text, "sender sheet");
        sheet->cancel();

        HomeScreen::setNextUnpairAnswer(std::nullopt);
        bool done = false;
        auto asking = tracked(home._unpair(), done);
        QDialog *dialog = home.unpairDialog();
        QVERIFY(dialog);
        for (QLabel *label : dialog->findChildren<QLabel *>())
            QCOMPARE(label->textFormat(), Qt::PlainText);
        dialog->reject();
        QTRY_VERIFY(done);

        // The alarm card: no label at all, and its text takes the room of the same text without
        // anything that looks like a tag.
        const auto cardSize = [this](const QString &outside) {
            ActiveAlarm alarm;
            alarm.event.id = QStringLiteral("e1");
            alarm.event.chime = outside;
            alarm.event.title = outside;
            alarm.event.body = outside;
            alarm.event.sourceName = outside;
            alarm.spec.visual.mode = QStringLiteral("flash");
            alarm.spec.visual.durationMs = 4000;
            AlarmOverlay overlay(alarm, true, m_clock, m_wakeLock);
            overlay.resize(640, 720);
            overlay.show();
            QCoreApplication::processEvents();
            return std::pair(overlay.card()->sizeHint(), overlay.headlineText());
        };
        const auto [withMarkup, headline] = cardSize(text);
        QCOMPARE(headline, text);
        // Wrapped a little differently ("<" and "(" differ in width), never by an image's height.
        const QSize plain = cardSize(defanged(text)).first;
        QCOMPARE(withMarkup.width(), plain.width());
        QVERIFY2(qAbs(withMarkup.height() - plain.height()) < 100,
                 qPrintable(QStringLiteral("%1 against %2").arg(withMarkup.height()).arg(plain.height())));
    }
};

QTEST_MAIN(TstOutsideText)
#include "tst_outside_text.moc"
