/*
 * Exercises the alarm card widget under QtTest in two layers. The first calls its static rules
 * directly: card colour per visual mode, padding of the colour list, the flash period and its
 * limits, and the text and mark contrast. The second shows live overlays at set sizes and steps
 * them by pausing the animation and seeking its time. A virtual clock drives the dismiss timer and
 * the key-arming wait, and a fake wake lock counts releases, so only one test waits on real time.
 * Grabbed cards are saved to a screenshots folder, and two whole-window pictures are compared
 * against kept reference images with a small tolerance.
 */
#include <QtTest>

#include <QAbstractButton>
#include <QDir>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include "fake_wake_lock.h"
#include "platform/clock.h"
#include "theme/app_colors.h"
#include "theme/card.h"
#include "theme/theme_controller.h"
#include "ui/alarm_mark.h"
#include "ui/alarm_overlay.h"
#include "virtual_clock.h"

namespace {

// Colours shared by the data rows and the live tests: kInk is the text colour the contrast rule
// picks on light cards, and kRed is the mark colour on dark and yellow cards in the dark palette.
const QColor kYellow("#FFD400");
const QColor kRed("#F0453F");
const QColor kInk("#06101D");

// Builds an alarm with a fixed chime slug, title and body and a 4000 ms visual duration, so only
// the id, mode, colours and rate vary. The default 2 Hz gives the 500 ms period most live tests
// expect, and dismissTimer's 3999 ms then 1 ms steps hinge on the 4000 ms duration.
ActiveAlarm makeAlarm(const QString &id, const QString &mode, std::vector<QColor> colours,
                      double hz = 2.0)
{
    ActiveAlarm a;
    a.event.id = id;
    a.event.chime = QStringLiteral("door-bell");
    a.event.title = QStringLiteral("Someone is at the door");
    a.event.body = QStringLiteral("Front gate camera");
    a.spec.visual.mode = mode;
    a.spec.visual.colors = std::move(colours);
    a.spec.visual.hz = hz;
    a.spec.visual.durationMs = 4000;
    return a;
}

// Where the card shows its own colour: inside its top-left corner, clear of the rounding.
QColor cardPixel(const QImage &card)
{
    // Read from the grabbed image rather than from cardColor(), so this checks what was painted,
    // not what the overlay stored.
    return card.pixelColor(20, 20);
}

// The "Acknowledge" button is filled with the text colour.
QColor buttonPixel(AlarmOverlay &o, const QImage &card)
{
    QAbstractButton *b = o.acknowledgeButton();
    // The point is 6 px in from the button's left edge at half its height, mapped into card
    // coordinates because the image is a grab of the card alone, not of the overlay window.
    const QPoint p = b->mapTo(o.card(), QPoint(6, b->height() / 2));
    return card.pixelColor(p);
}

QImage grabCard(AlarmOverlay &o)
{
    o.mark()->setPhase(0.15); // the same waves in every picture
    // Only the card widget is grabbed, so every pixel position taken from this image must be
    // card-relative.
    return o.card()->grab().toImage();
}

QString grabDir()
{
    // The folder comes from the environment variable if it is set, otherwise a screens folder
    // under the working directory; mkpath is called each time and leaves an existing folder as it
    // is.
    const QString dir = qEnvironmentVariable("VORNELL_GRAB_DIR", QDir::currentPath() + "/screens");
    QDir().mkpath(dir);
    return dir;
}

} // namespace

// One theme controller, virtual clock and fake wake lock serve the whole run. Nothing here resets
// the clock or the lock between tests, which is why wakeLockReleasedWhenTheCardGoes zeroes its
// counter first.
class TstAlarmOverlay : public QObject {
    Q_OBJECT

    ThemeController m_theme;
    VirtualClock m_clock;
    FakeWakeLock m_wakeLock;

    // Makes a top-level overlay for the alarm, sizes and shows it, then waits for exposure so that
    // grabs and layout reflect a real first frame. A timeout only warns, leaving the comparisons
    // that follow to report what actually went wrong.
    std::unique_ptr<AlarmOverlay> shown(ActiveAlarm alarm, bool visual = true, QSize size = {640, 720})
    {
        auto o = std::make_unique<AlarmOverlay>(std::move(alarm), visual, m_clock, m_wakeLock);
        o->resize(size);
        o->show();
        if (!QTest::qWaitForWindowExposed(o.get()))
            qWarning("overlay not exposed");
        return o;
    }

private Q_SLOTS:
    void init()
    {
        // Dark theme before every test, so the dark background and white text expected below still
        // hold after a test that switched to light.
        m_theme.apply(Brightness::dark, false);
    }

    // ---- the rules -----------------------------------------------------------------------

    void cardColour_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("visual");
        QTest::addColumn<double>("value");
        QTest::addColumn<QColor>("expected");
        // The dark palette's background and a second card colour, each paired with kYellow in the
        // rows below.
        const QColor bg("#0B0F14");
        const QColor blue("#2050FF");
        // Flash switches at value 0.5, showing the first colour below it and the second from it;
        // pulse blends linearly between the two; solid shows the first at any value. None, and any
        // row with the visual off, gives the theme background. An unrecognised mode falls back to
        // flash, so 0.7 gives the second colour.
        QTest::newRow("flash before half") << "flash" << true << 0.49 << kYellow;
        QTest::newRow("flash from half") << "flash" << true << 0.5 << blue;
        QTest::newRow("pulse start") << "pulse" << true << 0.0 << kYellow;
        QTest::newRow("pulse middle") << "pulse" << true << 0.5 << AppTheme::lerpColor(kYellow, blue, 0.5);
        QTest::newRow("pulse end") << "pulse" << true << 1.0 << blue;
        QTest::newRow("solid ignores the value") << "solid" << true << 0.9 << kYellow;
        QTest::newRow("none: theme background") << "none" << true << 0.9 << bg;
        QTest::newRow("unknown mode flashes") << "strobe" << true << 0.7 << blue;
        QTest::newRow("visual off: background") << "flash" << false << 0.0 << bg;
        QTest::newRow("visual off, solid") << "solid" << false << 0.0 << bg;
    }
    void cardColour()
    {
        QFETCH(QString, mode);
        QFETCH(bool, visual);
        QFETCH(double, value);
        QFETCH(QColor, expected);
        ChimeVisual v;
        v.mode = mode;
        v.colors = {kYellow, QColor("#2050FF")};
        // The static rule is called with the dark palette directly, so no widget or theme state
        // takes part.
        QCOMPARE(AlarmOverlay::cardColourFor(v, visual, value, AppColors::dark()), expected);
    }

    void colourListFillsWithTheBackground()
    {
        ChimeVisual v;
        v.colors = {kYellow};
        // A single colour is padded with the palette background to make a pair, here the light
        // background. An empty list still yields two entries.
        QCOMPARE(AlarmOverlay::colourList(v, AppColors::light()),
                 (std::vector<QColor>{kYellow, QColor("#F4F6F9")}));
        v.colors = {};
        QCOMPARE(AlarmOverlay::colourList(v, AppColors::dark()).size(), size_t(2));
    }

    void period_data()
    {
        QTest::addColumn<double>("hz");
        QTest::addColumn<int>("ms");
        // The period is 1000/hz in whole milliseconds, kept within 50..5000 ms. For example, 3 Hz
        // gives 333; 100 Hz would give 10 but gives 50; 0.01 Hz would give 100000 but gives 5000.
        // Zero and negative rates take the slow end, while NaN gives 500, the 2 Hz default.
        QTest::newRow("2 Hz") << 2.0 << 500;
        QTest::newRow("3 Hz rounds") << 3.0 << 333;
        QTest::newRow("0.2 Hz") << 0.2 << 5000;
        QTest::newRow("10 Hz") << 10.0 << 100;
        QTest::newRow("too fast") << 100.0 << 50;
        QTest::newRow("too slow") << 0.01 << 5000;
        QTest::newRow("zero") << 0.0 << 5000;
        QTest::newRow("negative") << -1.0 << 5000;
        QTest::newRow("not a number") << qQNaN() << 500;
    }
    void period()
    {
        QFETCH(double, hz);
        QFETCH(int, ms);
        QCOMPARE(AlarmOverlay::periodFor(hz), ms);
    }

    void contrastAndMark_data()
    {
        QTest::addColumn<QColor>("card");
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QColor>("text");
        QTest::addColumn<QColor>("mark");
        // Text is kInk on light cards and white on dark or red ones. The mark takes the palette's
        // alarm red, which differs between dark and light, unless the card is that red or close to
        // it; then the mark takes the text colour.
        QTest::newRow("yellow") << kYellow << true << kInk << kRed;
        QTest::newRow("dark background") << QColor("#0B0F14") << true << QColor(Qt::white) << kRed;
        QTest::newRow("light background") << QColor("#F4F6F9") << false << kInk << QColor("#E02424");
        // The alarm red on a red card would vanish: the mark takes the text colour.
        QTest::newRow("red card, dark theme") << kRed << true << QColor(Qt::white) << QColor(Qt::white);
        // This colour is not the palette red itself, yet it still counts as red enough to switch
        // the mark to the text colour.
        QTest::newRow("near red") << QColor("#E8503F") << true << QColor(Qt::white) << QColor(Qt::white);
        QTest::newRow("light theme red") << QColor("#E02424") << false << QColor(Qt::white) << QColor(Qt::white);
        QTest::newRow("white") << QColor(Qt::white) << true << kInk << kRed;
    }
    void contrastAndMark()
    {
        QFETCH(QColor, card);
        QFETCH(bool, dark);
        QFETCH(QColor, text);
        QFETCH(QColor, mark);
        QCOMPARE(AlarmOverlay::contrastFor(card), text);
        const AppColors &palette = dark ? AppColors::dark() : AppColors::light();
        // The two rules are chained, with the contrast result fed in as the mark's fallback
        // colour.
        QCOMPARE(AlarmOverlay::markColourFor(card, AlarmOverlay::contrastFor(card), palette), mark);
    }

    // ---- the card on screen ---------------------------------------------------------------

    void yellowFlash()
    {
        auto o = shown(makeAlarm("e1", "flash", {kYellow}));
        // At the default 2 Hz, a flash animation lasts exactly one 500 ms period.
        QCOMPARE(o->periodMs(), 500);
        QCOMPARE(o->animation()->duration(), 500);
        // Pausing stops the free-running animation, so each setCurrentTime below alone decides the
        // value and the card follows every seek.
        o->animation()->pause();

        o->animation()->setCurrentTime(0);
        // At time 0 the first colour shows. The checks go both through the accessors and through
        // painted pixels, so a card that stored the right colour but painted another would fail.
        QImage card = grabCard(*o);
        QCOMPARE(cardPixel(card), kYellow);
        QCOMPARE(o->textColor(), kInk);
        QCOMPARE(buttonPixel(*o, card), kInk);
        QCOMPARE(o->markColor(), kRed);
        QCOMPARE(o->mark()->color(), kRed);
        card.save(grabDir() + "/card-flash-dark-yellow.png");

        // Each colour for half of the 500 ms period.
        o->animation()->setCurrentTime(249);
        QCOMPARE(o->cardColor(), kYellow);
        o->animation()->setCurrentTime(250);
        card = grabCard(*o);
        // The single given colour was padded with the background, so the second half shows the
        // dark background with white text and a white button.
        QCOMPARE(cardPixel(card), QColor("#0B0F14"));
        QCOMPARE(o->textColor(), QColor(Qt::white));
        QCOMPARE(buttonPixel(*o, card), QColor(Qt::white));
        card.save(grabDir() + "/card-flash-dark-background.png");
        // The flash jumps back to the first colour at each new period.
        o->animation()->setCurrentTime(510);
        // 510 ms lies 10 ms into the second period.
        QCOMPARE(o->cardColor(), kYellow);
    }

    void pulseGoesThereAndBack()
    {
        const QColor blue("#2050FF");
        auto o = shown(makeAlarm("e1", "pulse", {kYellow, blue}));
        o->animation()->pause();
        QCOMPARE(o->animation()->duration(), 1000); // 500 up, 500 down
        // Each pair is a time and the expected value: the value rises linearly to 1 at 500 ms and
        // falls back to 0. The 1000 ms entry is folded to 0, so the last step checks the start of
        // the next loop.
        const QList<std::pair<int, double>> steps = {{0, 0}, {250, 0.5}, {500, 1}, {750, 0.5}, {1000, 0}};
        for (const auto &[ms, t] : steps) {
            o->animation()->setCurrentTime(ms % 1000);
            QCOMPARE(o->animationValue(), t);
            QCOMPARE(o->cardColor(), AppTheme::lerpColor(kYellow, blue, t));
        }
        o->animation()->setCurrentTime(250);
        // The same midpoint, checked in the painted pixels.
        QCOMPARE(cardPixel(grabCard(*o)), AppTheme::lerpColor(kYellow, blue, 0.5));
        grabCard(*o).save(grabDir() + "/card-pulse-dark-middle.png");
    }

    void solidAndNoneDoNotAnimate_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QColor>("colour");
        QTest::newRow("solid") << "solid" << kRed;
        QTest::newRow("none") << "none" << QColor("#0B0F14");
    }
    void solidAndNoneDoNotAnimate()
    {
        QFETCH(QString, mode);
        QFETCH(QColor, colour);
        // The first colour is red, so solid paints kRed, while none ignores the colours and shows
        // the dark background.
        auto o = shown(makeAlarm("e1", mode, {kRed, kYellow}));
        // Neither mode starts the animation, and its value stays at 0.
        QCOMPARE(o->animation()->state(), QAbstractAnimation::Stopped);
        QCOMPARE(o->animationValue(), 0.0);
        const QImage card = grabCard(*o);
        QCOMPARE(cardPixel(card), colour);
        if (mode == "solid") {
            // The red card draws its mark in the text colour (white), not the alarm red.
            QCOMPARE(o->markColor(), QColor(Qt::white));
            RingingMark *mark = o->mark();
            // A fixed point inside the mark's area, named arm here. It must be painted white, the
            // mark colour, not the red of the card.
            const QPoint arm = mark->mapTo(o->card(), mark->area().topLeft() + QPoint(33, 17));
            QCOMPARE(card.pixelColor(arm), QColor(Qt::white));
            card.save(grabDir() + "/card-solid-dark-red.png");
        }
    }

    void visualOff()
    {
        // With the visual flag false, the mark neither animates nor ticks and the card holds the
        // background at every animation time, yet the headline and the button still show.
        auto o = shown(makeAlarm("e1", "flash", {kYellow, kRed}), false);
        QVERIFY(!o->mark()->animates());
        QVERIFY(!o->mark()->isTicking());
        o->animation()->pause();
        for (int ms : {0, 300}) {
            o->animation()->setCurrentTime(ms);
            QCOMPARE(o->cardColor(), QColor("#0B0F14"));
        }
        QCOMPARE(o->headlineText(), QStringLiteral("Someone is at the door"));
        QCOMPARE(o->acknowledgeButton()->isVisible(), true);
        // Turning it on again brings the colours and the waves back.
        o->setVisualEnabled(true);
        QVERIFY(o->mark()->animates());
        // The card shows kRed, the second colour, because the paused animation still sits at 300
        // ms, past the 250 ms switch.
        QCOMPARE(o->cardColor(), kRed);
    }

    void lightTheme()
    {
        m_theme.apply(Brightness::light, false);
        auto o = shown(makeAlarm("e1", "flash", {kYellow}));
        o->animation()->pause();
        // 300 ms falls in the second half, where the padded colour is the light background, shown
        // with ink text.
        o->animation()->setCurrentTime(300);
        QCOMPARE(o->cardColor(), QColor("#F4F6F9"));
        QCOMPARE(o->textColor(), kInk);
        // The window around the card: the page background at 82 %.
        const QImage all = o->grab().toImage();
        QColor expected("#F4F6F9");
        // rgb() drops the alpha channel from the comparison.
        QCOMPARE(all.pixelColor(2, 2).rgb(), expected.rgb());
        grabCard(*o).save(grabDir() + "/card-flash-light-background.png");
        o->animation()->setCurrentTime(0);
        grabCard(*o).save(grabDir() + "/card-flash-light-yellow.png");
        // A theme change while the card is up recolours it.
        m_theme.apply(Brightness::dark, false);
        // After the switch back to dark, a fresh seek shows the dark palette's background on the
        // same overlay.
        o->animation()->setCurrentTime(300);
        QCOMPARE(o->cardColor(), QColor("#0B0F14"));
    }

    // The card on its page, shadow and scrim included, against the picture kept with the tests
    // (VORNELL_RECORD_PICTURES=1 writes them anew, under the offscreen platform CTest uses): a
    // change to how it is drawn shows here.
    void matchesItsPicture_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("dark") << true;
        QTest::newRow("light") << false;
    }
    void matchesItsPicture()
    {
        QFETCH(bool, dark);
        m_theme.apply(dark ? Brightness::dark : Brightness::light, false);
        auto o = shown(makeAlarm("e1", "flash", {kYellow}));
        // The animation is paused at 0 and the wave phase fixed, so every run paints the same
        // frame.
        o->animation()->pause();
        o->animation()->setCurrentTime(0);
        o->mark()->setPhase(0.15);
        // The whole window is grabbed, scrim and shadow included, and converted to RGB32 so that
        // both images compare as plain 32-bit pixels.
        const QImage now = o->grab().toImage().convertToFormat(QImage::Format_RGB32);
        const QString name = QStringLiteral("card-%1.png").arg(dark ? "dark" : "light");
        // The folder comes from a compile-time definition.
        const QString folder = QStringLiteral(VORNELL_TEST_PICTURES);
        // In record mode the new picture replaces the kept one and the test ends without
        // comparing.
        if (qEnvironmentVariableIsSet("VORNELL_RECORD_PICTURES")) {
            QVERIFY(now.save(folder + QLatin1Char('/') + name));
            return;
        }
        // A missing file gives a null image, whose size then fails the next comparison.
        const QImage kept = QImage(folder + QLatin1Char('/') + name).convertToFormat(QImage::Format_RGB32);
        QCOMPARE(now.size(), kept.size());
        // differing counts pixels where any channel changed; worst is the largest single-channel
        // difference anywhere in the image.
        qsizetype differing = 0;
        int worst = 0;
        for (int y = 0; y < now.height(); ++y) {
            const QRgb *a = reinterpret_cast<const QRgb *>(now.constScanLine(y));
            const QRgb *b = reinterpret_cast<const QRgb *>(kept.constScanLine(y));
            for (int x = 0; x < now.width(); ++x) {
                const int d = std::max({std::abs(qRed(a[x]) - qRed(b[x])), std::abs(qGreen(a[x]) - qGreen(b[x])),
                                        std::abs(qBlue(a[x]) - qBlue(b[x]))});
                differing += d > 0;
                worst = std::max(worst, d);
            }
        }
        // A glyph's edge may move by a shade with another font build; the card may not.
        if (worst > 8 || differing > now.width() * now.height() / 1000) {
            // The failing picture is saved to the grab folder so it can be compared by eye.
            now.save(grabDir() + QLatin1Char('/') + name);
            QFAIL(qPrintable(QStringLiteral("%1 pixels differ from %2, by up to %3; this one is in %4")
                                 .arg(differing)
                                 .arg(name)
                                 .arg(worst)
                                 .arg(grabDir())));
        }
    }

    void texts_data()
    {
        QTest::addColumn<bool>("named");
        QTest::addColumn<bool>("replay");
        QTest::addColumn<QStringList>("provenance");
        // Provenance lists the sender name if there is one, then the chime slug, then the replay
        // pill text when the event is a replay.
        QTest::newRow("plain") << false << false << QStringList{"door-bell"};
        QTest::newRow("named") << true << false << QStringList{"Mum", "door-bell"};
        QTest::newRow("replay") << false << true << QStringList{"door-bell", "missed while offline"};
        QTest::newRow("named replay") << true << true << QStringList{"Mum", "door-bell", "missed while offline"};
    }
    void texts()
    {
        QFETCH(bool, named);
        QFETCH(bool, replay);
        QFETCH(QStringList, provenance);
        ActiveAlarm a = makeAlarm("e1", "solid", {QColor("#1F3A8A")});
        if (named)
            a.event.sourceName = QStringLiteral("Mum");
        a.event.replay = replay;
        auto o = shown(a);
        QCOMPARE(o->provenanceTexts(), provenance);
        QCOMPARE(o->headlineText(), QStringLiteral("Someone is at the door"));
        QCOMPARE(o->detailText(), QStringLiteral("Front gate camera"));
        // The event has no vars, so there are no chips.
        QVERIFY(o->chipTexts().isEmpty());
    }

    void emptyTemplates()
    {
        ActiveAlarm a = makeAlarm("e1", "solid", {QColor("#1F3A8A")});
        // An empty visual text, and a body template made only of the body placeholder, with the
        // body itself removed.
        a.spec.visual.text = QString();
        a.spec.notify.body = QStringLiteral("{{body}}");
        a.event.body.reset();
        auto o = shown(a);
        // No visual text: the chime slug. No body: no detail line.
        QCOMPARE(o->headlineText(), QStringLiteral("door-bell"));
        // With no body the placeholder renders empty, and the detail line is empty rather than
        // showing the template.
        QCOMPARE(o->detailText(), QString());
    }

    void replayFromNamedSenderWithSixChips()
    {
        ActiveAlarm a = makeAlarm("e1", "solid", {QColor("#1F3A8A")});
        a.event.sourceName = QStringLiteral("Mum");
        a.event.replay = true;
        // Eight vars in a deliberately unsorted order; only six become chips, each formatted as
        // key, colon, value.
        a.event.vars = {{"zone", "front"}, {"camera", "gate-2"}, {"battery", "81%"},
                        {"at", "07:42"}, {"alpha", "1"}, {"door", "open"},
                        {"hidden1", "x"}, {"hidden2", "y"}};
        auto o = shown(a, true, {560, 820});
        // The first six, in the event's order (not sorted).
        QCOMPARE(o->chipTexts(), (QStringList{"zone: front", "camera: gate-2", "battery: 81%",
                                              "at: 07:42", "alpha: 1", "door: open"}));
        // Name, slug and pill in one centred row.
        QWidget *card = o->card();
        QList<QWidget *> row;
        // Widgets are found by accessible name, so each provenance label must carry its text as
        // its accessible name.
        for (QWidget *w : card->findChildren<QWidget *>()) {
            const QString name = w->accessibleName();
            if (w->isVisible() && (name == "Mum" || name == "door-bell" || name == "missed while offline"))
                row << w;
        }
        // Exactly one visible widget for each of the three texts.
        QCOMPARE(row.size(), 3);
        int left = INT_MAX, right = 0;
        // All three must share a vertical centre, within 1 px of the first one's.
        const int centreY = row[0]->mapTo(card, row[0]->rect().center()).y();
        for (QWidget *w : row) {
            const QRect r(w->mapTo(card, QPoint(0, 0)), w->size());
            QVERIFY(qAbs(r.center().y() - centreY) <= 1);
            left = qMin(left, r.left());
            right = qMax(right, r.right());
        }
        // Centring check: the gap from the card's left edge to the row must equal the gap from the
        // row to the card's right edge, within 1 px. right() is inclusive, hence width - 1 -
        // right.
        QVERIFY2(qAbs(left - (card->width() - 1 - right)) <= 1,
                 qPrintable(QStringLiteral("%1 .. %2 of %3").arg(left).arg(right).arg(card->width())));
        grabCard(*o).save(grabDir() + "/card-replay-named-six-chips-dark.png");
        // The light grab reuses the same overlay, so the theme change must repaint the open card.
        m_theme.apply(Brightness::light, false);
        grabCard(*o).save(grabDir() + "/card-replay-named-six-chips-light.png");
    }

    void longTextsStayInsideTheCard()
    {
        ActiveAlarm a = makeAlarm("e1", "solid", {QColor("#1F3A8A")});
        // A 60-character name, a headline long enough to wrap and a 200-character chip value, all
        // of which must stay within the card.
        a.event.sourceName = QString(60, QChar('M'));
        a.event.replay = true;
        a.event.title = QString("A very long headline that has to wrap over several lines of the card");
        a.event.vars = {{"k", QString(200, QChar('v'))}};
        auto o = shown(a, true, {560, 900});
        QWidget *card = o->card();
        // A 560 px window leaves the card at its maximum width.
        QCOMPARE(card->width(), AlarmOverlay::cardMaxWidth);
        for (QWidget *w : card->findChildren<QWidget *>()) {
            if (!w->isVisible())
                continue;
            const QRect r(w->mapTo(card, QPoint(0, 0)), w->size());
            // Every visible child, at any depth, must keep its left edge at 28 or more and its
            // right edge within width - 28.
            QVERIFY2(r.left() >= 28 && r.right() < card->width() - 28 + 1,
                     qPrintable(w->accessibleName().left(20) + QStringLiteral(" at %1..%2").arg(r.left()).arg(r.right())));
        }
    }

    void layoutMetrics()
    {
        ActiveAlarm a = makeAlarm("e1", "solid", {QColor("#1F3A8A")});
        a.event.vars = {{"zone", "front"}};
        auto o = shown(a);
        QWidget *card = o->card();
        // Returns the first visible child with that accessible name, in card coordinates, or an
        // empty rect if none matches, which then fails the spacing checks.
        auto rectOf = [&](const QString &name) {
            for (QWidget *w : card->findChildren<QWidget *>()) {
                if (w->isVisible() && w->accessibleName() == name)
                    return QRect(w->mapTo(card, QPoint(0, 0)), w->size());
            }
            return QRect();
        };
        RingingMark *mark = o->mark();
        const QRect markArea(mark->mapTo(card, mark->area().topLeft()), mark->area().size());
        const QRect from = rectOf("From");
        const QRect headline = rectOf("Someone is at the door");
        const QRect detail = rectOf("Front gate camera");
        // From and Details are the accessible names of the provenance row and the chip area.
        const QRect chips = rectOf("Details");
        const QRect chip = rectOf("zone: front");
        const QRect button(o->acknowledgeButton()->mapTo(card, QPoint(0, 0)), o->acknowledgeButton()->size());

        // Each gap below is edge to edge: top minus the inclusive bottom minus 1 counts the blank
        // rows between, so 20 means twenty empty pixel rows under the mark.
        QCOMPARE(card->width(), 420);
        QCOMPARE(markArea.size(), QSize(126, 72));
        QCOMPARE(markArea.top(), 32);
        QCOMPARE(markArea.center().x(), card->rect().center().x());
        QCOMPARE(from.top() - markArea.bottom() - 1, 20);
        QCOMPARE(headline.top() - from.bottom() - 1, 14);
        QCOMPARE(headline.left(), 28);
        QCOMPARE(headline.right(), 420 - 28 - 1);
        QCOMPARE(detail.top() - headline.bottom() - 1, 10);
        QCOMPARE(chip.top() - detail.bottom() - 1, 14);
        QCOMPARE(chips.bottom(), chip.bottom());
        // 24 px from the chips to the button and 24 px from the button to the card's bottom. The
        // button spans the content width, 420 - 2 * 28 = 364, and is one line of its font plus 28
        // px tall.
        QCOMPARE(button.top() - chip.bottom() - 1, 24);
        QCOMPARE(card->height() - button.bottom() - 1, 24);
        QCOMPARE(button.left(), 28);
        QCOMPARE(button.width(), 420 - 56);
        QCOMPARE(button.height(), QFontMetrics(o->acknowledgeButton()->font()).height() + 28);
        // One headline line is 1.15 times its 26 px.
        QCOMPARE(headline.height(), qCeil(26 * 1.15));
    }

    void dismissTimer_data()
    {
        QTest::addColumn<bool>("requireAck");
        QTest::addColumn<qint64>("durationMs");
        QTest::addColumn<int>("dismissals");
        // Auto-dismiss needs a positive duration and no acknowledgement requirement; a zero
        // duration never dismisses.
        QTest::newRow("4 s, no ack needed") << false << qint64(4000) << 1;
        QTest::newRow("4 s, ack needed") << true << qint64(4000) << 0;
        QTest::newRow("no duration") << false << qint64(0) << 0;
    }
    void dismissTimer()
    {
        QFETCH(bool, requireAck);
        QFETCH(qint64, durationMs);
        QFETCH(int, dismissals);
        ActiveAlarm a = makeAlarm("e1", "flash", {kYellow});
        a.spec.visual.durationMs = durationMs;
        a.spec.notify.requireAck = requireAck;
        // Built without being shown: the timer counts on the virtual clock from construction.
        AlarmOverlay o(a, true, m_clock, m_wakeLock);
        QSignalSpy dismiss(&o, &AlarmOverlay::dismissRequested);
        // 3999 ms is one short of the 4000 ms duration.
        m_clock.advance(3999);
        QCOMPARE(dismiss.count(), 0);
        m_clock.advance(1);
        // A further minute checks that the timer fires no more than once.
        m_clock.advance(60000);
        QCOMPARE(dismiss.count(), dismissals);
        if (dismissals)
            QCOMPARE(dismiss.first().first().toBool(), false);
    }

    void dismissTimerOnTheRealClock()
    {
        ActiveAlarm a = makeAlarm("e1", "flash", {kYellow});
        a.spec.visual.durationMs = 60;
        // The system clock drives a real timer here.
        AlarmOverlay o(a, true, Clock::system(), m_wakeLock);
        QSignalSpy dismiss(&o, &AlarmOverlay::dismissRequested);
        QElapsedTimer t;
        t.start();
        // Waits up to 2 s for the 60 ms timer; the elapsed check allows 5 ms of slack for coarse
        // timers.
        QVERIFY(dismiss.wait(2000));
        QVERIFY(t.elapsed() >= 55);
        QCOMPARE(dismiss.first().first().toBool(), false);
    }

    void measuredOncePerAlarm()
    {
        std::unique_ptr<AlarmOverlay> o = std::make_unique<AlarmOverlay>(
            makeAlarm("e1", "flash", {kYellow}), true, m_clock, m_wakeLock);
        QSignalSpy measured(o.get(), &AlarmOverlay::measured);
        QCoreApplication::processEvents();
        QCOMPARE(measured.count(), 0); // not on screen: nothing laid out
        o->resize(900, 700);
        o->show();
        // QTRY_COMPARE keeps the event loop running until the single report arrives.
        QTRY_COMPARE(measured.count(), 1);
        // The report carries the card's size; in a 900 px wide window the card is at its maximum
        // width.
        const QSize size = measured.first().first().toSize();
        QCOMPARE(size, o->card()->size());
        QCOMPARE(size.width(), AlarmOverlay::cardMaxWidth);
        QVERIFY(o->sizeReported());

        // More frames, a resize, the same alarm again: no second report.
        o->resize(400, 700);
        o->animation()->setCurrentTime(300);
        // The same id counts as the same alarm, so it brings no new report.
        o->setAlarm(makeAlarm("e1", "flash", {kYellow}));
        QTest::qWait(50);
        QCOMPARE(measured.count(), 1);
        // The window narrower than the card and its margins: the card takes what there is.
        QCOMPARE(o->card()->width(), 400 - 2 * AlarmOverlay::outerMargin);

        // Another alarm is measured again, after its first frame.
        ActiveAlarm other = makeAlarm("e2", "flash", {kYellow});
        other.event.vars = {{"zone", "front"}};
        // A new id with a chip row. Its report waits for a painted frame, so the count is still 1
        // right after setAlarm and reaches 2 once the event loop has run.
        o->setAlarm(other);
        QCOMPARE(measured.count(), 1);
        QTRY_COMPARE(measured.count(), 2);
        QCOMPARE(measured.last().first().toSize(), o->card()->size());
        QVERIFY(measured.last().first().toSize().height() > size.height()); // the chip row
    }

    void fitsTheMeasuredWindow()
    {
        // The shell fits the window to the card plus its margins; the card then shows whole.
        auto o = shown(makeAlarm("e1", "flash", {kYellow}), true, {1000, 1000});
        QSignalSpy measured(o.get(), &AlarmOverlay::measured);
        QTRY_COMPARE(measured.count(), 1);
        const QSize card = measured.first().first().toSize();
        // The window takes the measured card plus outerMargin on each side; after a short wait the
        // card keeps its measured size and sits exactly outerMargin in from the top-left.
        o->resize(card + QSize(2 * AlarmOverlay::outerMargin, 2 * AlarmOverlay::outerMargin));
        QTest::qWait(20);
        QCOMPARE(o->card()->size(), card);
        QCOMPARE(o->card()->mapTo(o.get(), QPoint(0, 0)),
                 QPoint(AlarmOverlay::outerMargin, AlarmOverlay::outerMargin));
    }

    void swapKeepsTheAnimationAndRestartsTheTimer()
    {
        ActiveAlarm first = makeAlarm("e1", "flash", {kYellow}, 2.0);
        first.spec.visual.durationMs = 4000;
        auto o = shown(first);
        QSignalSpy dismiss(o.get(), &AlarmOverlay::dismissRequested);
        // 3900 ms of the first alarm's 4000 are used up, leaving 100 ms.
        m_clock.advance(3900);

        // A 0.5 Hz pulse would have its own slower period, but the period stays the first alarm's
        // 500 ms.
        ActiveAlarm second = makeAlarm("e2", "pulse", {kRed, QColor("#2050FF")}, 0.5);
        second.spec.visual.durationMs = 2000;
        second.event.title = QStringLiteral("Water leak");
        second.event.sourceName = QStringLiteral("Basement");
        o->setAlarm(second);
        // The texts and colours follow the new alarm; the period stays the first one's.
        QCOMPARE(o->headlineText(), QStringLiteral("Water leak"));
        QCOMPARE(o->provenanceTexts().first(), QStringLiteral("Basement"));
        QCOMPARE(o->periodMs(), 500);
        QCOMPARE(o->animation()->duration(), 500);
        o->animation()->pause();
        o->animation()->setCurrentTime(250);
        // The new colours, under the new mode's rule, at the running animation's value.
        QCOMPARE(o->cardColor(), AppTheme::lerpColor(kRed, QColor("#2050FF"), 0.5));
        // The second alarm's own time from when it came, not what was left of the first's.
        m_clock.advance(1999);
        // The count is still 0 at 1999 ms, so the 100 ms left on the first timer did not fire
        // either, and the second fires at exactly its own 2000 ms.
        QCOMPARE(dismiss.count(), 0);
        m_clock.advance(1);
        QCOMPARE(dismiss.count(), 1);
        m_clock.advance(60000);
        QCOMPARE(dismiss.count(), 1);
    }

    void swapToAnAlarmThatNeedsAcknowledgement()
    {
        auto o = shown(makeAlarm("e1", "flash", {kYellow}));
        QSignalSpy dismiss(o.get(), &AlarmOverlay::dismissRequested);
        ActiveAlarm second = makeAlarm("e2", "flash", {kYellow});
        second.spec.notify.requireAck = true;
        // Swapping in an alarm that needs acknowledgement drops the first alarm's 4000 ms timer,
        // so ten seconds pass with no dismissal.
        o->setAlarm(second);
        m_clock.advance(10000);
        QCOMPARE(dismiss.count(), 0);
    }

    void keyboard_data()
    {
        QTest::addColumn<int>("key");
        QTest::newRow("Enter") << int(Qt::Key_Return);
        QTest::newRow("keypad Enter") << int(Qt::Key_Enter);
        QTest::newRow("Space") << int(Qt::Key_Space);
    }
    void keyboard()
    {
        QFETCH(int, key);
        auto o = shown(makeAlarm("e1", "flash", {kYellow}));
        // Activating the overlay window lets the button receive keyboard focus.
        QApplication::setActiveWindow(o.get());
        QVERIFY(QTest::qWaitForWindowActive(o.get()));
        QAbstractButton *button = o->acknowledgeButton();
        // The button takes focus by itself once the window is active.
        QTRY_COMPARE(QApplication::focusWidget(), button);
        QSignalSpy dismiss(o.get(), &AlarmOverlay::dismissRequested);
        // Tab stays on the card's one control.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), button);

        // Typed into another program as the card came up: nothing.
        QTest::keyClick(button, Qt::Key(key));
        // keyArmingMs - 1 after showing is still inside the arming wait, so clicks there are
        // ignored.
        m_clock.advance(AlarmOverlay::keyArmingMs - 1);
        QTest::keyClick(button, Qt::Key(key));
        QCOMPARE(dismiss.count(), 0);
        // A key held down from before: its repeats and its release do nothing.
        m_clock.advance(1);
        // A fresh, non-repeating press once armed. The auto-repeat presses and the auto-repeat
        // release that follow (last constructor argument true) must not count.
        QTest::sendKeyEvent(QTest::KeyAction::Press, button, Qt::Key(key), QString(), Qt::NoModifier);
        for (int i = 0; i < 3; ++i) {
            QKeyEvent repeat(QEvent::KeyPress, key, Qt::NoModifier, QString(), true);
            QApplication::sendEvent(button, &repeat);
        }
        QKeyEvent repeatUp(QEvent::KeyRelease, key, Qt::NoModifier, QString(), true);
        QApplication::sendEvent(button, &repeatUp);
        QCOMPARE(dismiss.count(), 0);
        // Its real release, after a press made once the card was seen: that is a deliberate press.
        QTest::sendKeyEvent(QTest::KeyAction::Release, button, Qt::Key(key), QString(), Qt::NoModifier);
        QCOMPARE(dismiss.count(), 1);
        // true marks a dismissal made by the person.
        QCOMPARE(dismiss.first().first().toBool(), true);
    }

    // A key pressed before the card could be seen and let go after: not an acknowledgement.
    void pressBeforeArmingReleasedAfter()
    {
        auto o = shown(makeAlarm("e1", "flash", {kYellow}));
        QAbstractButton *button = o->acknowledgeButton();
        QSignalSpy dismiss(o.get(), &AlarmOverlay::dismissRequested);
        QTest::sendKeyEvent(QTest::KeyAction::Press, button, Qt::Key_Return, QString(), Qt::NoModifier);
        // The press came inside the arming wait, so its release is ignored even well after arming.
        m_clock.advance(AlarmOverlay::keyArmingMs * 2);
        QTest::sendKeyEvent(QTest::KeyAction::Release, button, Qt::Key_Return, QString(), Qt::NoModifier);
        QCOMPARE(dismiss.count(), 0);
        // A new alarm onto the card starts the wait again.
        o->setAlarm(makeAlarm("e2", "flash", {kYellow}));
        QTest::keyClick(button, Qt::Key_Return);
        QCOMPARE(dismiss.count(), 0);
        // Until keyArmingMs has passed after setAlarm the click is ignored, even though the
        // earlier wait had long ended, so the new alarm restarted the wait.
        m_clock.advance(AlarmOverlay::keyArmingMs);
        QTest::keyClick(button, Qt::Key_Return);
        QCOMPARE(dismiss.count(), 1);
    }

    void escapeLeavesTheAlarmRinging()
    {
        auto o = shown(makeAlarm("e1", "flash", {kYellow}));
        QSignalSpy dismiss(o.get(), &AlarmOverlay::dismissRequested);
        // Armed first, so a missing dismissal comes from the key, not the wait. Escape is sent
        // both to the button and to the window.
        m_clock.advance(AlarmOverlay::keyArmingMs);
        QTest::keyClick(o->acknowledgeButton(), Qt::Key_Escape);
        QTest::keyClick(o.get(), Qt::Key_Escape);
        QCOMPARE(dismiss.count(), 0);
    }

    void mouseAcknowledges()
    {
        auto o = shown(makeAlarm("e1", "flash", {kYellow}));
        QSignalSpy dismiss(o.get(), &AlarmOverlay::dismissRequested);
        // The click comes right after showing, inside the key-arming wait, and still acknowledges.
        QTest::mouseClick(o->acknowledgeButton(), Qt::LeftButton);
        QCOMPARE(dismiss.count(), 1);
        QCOMPARE(dismiss.first().first().toBool(), true);
    }

    void wakeLockReleasedWhenTheCardGoes()
    {
        m_wakeLock.releases = 0;
        {
            // Construction alone releases nothing; destroying the overlay releases once.
            AlarmOverlay o(makeAlarm("e1", "flash", {kYellow}), true, m_clock, m_wakeLock);
            QCOMPARE(m_wakeLock.releases, 0);
        }
        QCOMPARE(m_wakeLock.releases, 1);
        QCOMPARE(m_clock.activeTimers(), 0); // the dismiss timer went with it

        // A failing release does not reach the caller.
        m_wakeLock.failRelease = true;
        { AlarmOverlay o(makeAlarm("e2", "flash", {kYellow}), true, m_clock, m_wakeLock); }
        QCOMPARE(m_wakeLock.releases, 2);
        // Reset so that later tests see a working lock.
        m_wakeLock.failRelease = false;
    }

    void overScreen()
    {
        // The card over a screen, for a person to look at: the screen shows through at 18 %.
        for (Brightness b : {Brightness::dark, Brightness::light}) {
            m_theme.apply(b, false);
            QWidget window;
            window.resize(640, 760);
            // A parent window of four Cards plays the screen under the overlay; the overlay
            // becomes a child widget covering the whole window.
            auto *layout = new QVBoxLayout(&window);
            Card *screenCard = nullptr;
            for (const char *title : {"Listening", "Senders", "Recent alerts", "This device"}) {
                auto *card = new Card(title, "Something the screen under the card shows.");
                card->setMinimumHeight(150);
                layout->addWidget(card);
                // The first Card is kept so the scrim over it can be sampled.
                if (!screenCard)
                    screenCard = card;
            }
            ActiveAlarm a = makeAlarm("e1", "flash", {kYellow});
            a.event.vars = {{"zone", "front"}, {"camera", "gate-2"}};
            AlarmOverlay o(a, true, m_clock, m_wakeLock, &window);
            o.setGeometry(window.rect());
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
            o.animation()->pause();
            o.animation()->setCurrentTime(0);
            o.mark()->setPhase(0.15);
            // On the card's flat colour the mark paints that colour itself: its waves' steps
            // repaint nothing under it.
            QVERIFY(o.mark()->paintsBackground());
            const QString name = b == Brightness::dark ? "dark" : "light";
            window.grab().save(grabDir() + "/overlay-over-screen-" + name + ".png");
            // Away from the card: the page background at 82 % over the screen's own card.
            const QImage img = window.grab().toImage();
            const AppColors &c = AppTheme::c();
            const QColor under = img.pixelColor(screenCard->mapTo(&window, QPoint(8, 100)));
            // The scrim blends the Card's surface colour toward the page background by 0.82; each
            // channel may differ by 1 for rounding.
            const QColor expected = AppTheme::lerpColor(c.surface, c.background, 0.82);
            QVERIFY2(qAbs(under.red() - expected.red()) <= 1 && qAbs(under.green() - expected.green()) <= 1
                         && qAbs(under.blue() - expected.blue()) <= 1,
                     qPrintable(under.name() + " vs " + expected.name()));

            // The screen hidden under a picture of itself, as the shell lays a card: not a pixel
            // of the window changes.
            o.hide();
            // A picture of the window with the overlay hidden, then the live view with the overlay
            // shown.
            const QPixmap picture = window.grab();
            o.show();
            o.mark()->setPhase(0.15);
            const QImage live = window.grab().toImage();
            for (QWidget *card : window.findChildren<Card *>(QString(), Qt::FindDirectChildrenOnly))
                card->hide();
            // With the real Cards hidden and a backdrop that returns the earlier picture, the grab
            // must match the live view pixel for pixel.
            o.setBackdrop([picture] { return picture; });
            QCOMPARE(window.grab().toImage(), live);
        }
    }
};

// QTEST_MAIN builds the application object and runs every private slot. The moc include supplies
// the Q_OBJECT code for a class defined in a .cpp file.
QTEST_MAIN(TstAlarmOverlay)
#include "tst_alarm_overlay.moc"
