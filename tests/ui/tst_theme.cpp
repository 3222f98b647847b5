/*
 * Checks the theme layer: the two fixed palettes, the QPalette and style sheet built from each,
 * colour blending, and how a widget finds the palette in force. It also covers the controller that
 * switches themes with a 200 ms blend, and the shared widgets painted from these colours. Most
 * cases paint widgets through render or grab and compare sampled pixels with palette roles.
 * cleanup detaches the application palette and clears the style sheet, so each case starts with
 * nothing attached. The message-bar cases pass a VirtualClock, so their timeouts are advanced by
 * hand instead of waited out.
 */
#include <QtTest>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "theme/app_colors.h"
#include "theme/card.h"
#include "theme/chip.h"
#include "theme/divider.h"
#include "theme/section_title.h"
#include "theme/stat.h"
#include "theme/flow_layout.h"
#include "theme/message_bar.h"
#include "theme/pill.h"
#include "theme/theme.h"
#include "theme/theme_controller.h"
#include "virtual_clock.h"

namespace {

QImage render(QWidget *w)
{
    // Polishing and activating the layout first give the children their styled sizes and
    // positions, so sampled pixels land on the intended widget even when it was never shown.
    w->ensurePolished();
    if (w->layout())
        w->layout()->activate();
    // The image starts transparent, so any pixel the widget does not paint reads as transparent
    // rather than as a leftover colour.
    QImage img(w->size(), QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    w->render(&img, QPoint(), QRegion(), QWidget::DrawChildren);
    return img;
}

QColor at(const QImage &img, int x, int y)
{
    return img.pixelColor(x, y);
}

} // namespace

class TstTheme : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void cleanup()
    {
        // Each case starts without a palette attached to the application.
        AppTheme::detach(nullptr);
        // A controller in an earlier case may have set the application style sheet; clearing it
        // stops that styling from reaching the next case.
        qApp->setStyleSheet(QString());
    }

    void palettes_data()
    {
        // Each row names a colour role with its expected value in the dark and the light palette.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QColor>("dark");
        QTest::addColumn<QColor>("light");
        QTest::newRow("background") << "background" << QColor("#0B0F14") << QColor("#F4F6F9");
        QTest::newRow("surface") << "surface" << QColor("#121821") << QColor("#FFFFFF");
        QTest::newRow("border") << "border" << QColor("#243040") << QColor("#D6DDE5");
        QTest::newRow("text") << "text" << QColor("#DBE4EF") << QColor("#16202C");
        QTest::newRow("textMuted") << "textMuted" << QColor("#8B9BB0") << QColor("#566678");
        QTest::newRow("accent") << "accent" << QColor("#4C9AFF") << QColor("#0B5FD0");
        QTest::newRow("onAccent") << "onAccent" << QColor("#06101D") << QColor("#FFFFFF");
        QTest::newRow("success") << "success" << QColor("#34D399") << QColor("#0A7150");
        QTest::newRow("warning") << "warning" << QColor("#FBBF24") << QColor("#8A5209");
        QTest::newRow("danger") << "danger" << QColor("#F87171") << QColor("#B52424");
        QTest::newRow("alarm") << "alarm" << QColor("#F0453F") << QColor("#E02424");
    }
    void palettes()
    {
        QFETCH(QString, name);
        QFETCH(QColor, dark);
        QFETCH(QColor, light);
        static const QMap<QString, AppColorRole> roles = {
            {"background", AppColorRole::background}, {"surface", AppColorRole::surface},
            {"border", AppColorRole::border},         {"text", AppColorRole::text},
            {"textMuted", AppColorRole::textMuted},   {"accent", AppColorRole::accent},
            {"onAccent", AppColorRole::onAccent},     {"success", AppColorRole::success},
            {"warning", AppColorRole::warning},       {"danger", AppColorRole::danger},
            {"alarm", AppColorRole::alarm},
        };
        // Turns the row name into the role looked up in both palettes and in each built theme.
        const AppColorRole role = roles.value(name);
        QCOMPARE(AppColors::dark().get(role), dark);
        QCOMPARE(AppColors::light().get(role), light);
        // The dark palette's colour for this role is fully opaque.
        QCOMPARE(AppColors::dark().get(role).alpha(), 255);
        // buildTheme must carry the same colours as the palettes it is built from.
        QCOMPARE(buildTheme(Brightness::dark).colors.get(role), dark);
        QCOMPARE(buildTheme(Brightness::light).colors.get(role), light);
    }

    void builtPalette_data()
    {
        QTest::addColumn<int>("brightness");
        QTest::newRow("dark") << int(Brightness::dark);
        QTest::newRow("light") << int(Brightness::light);
    }
    // Checks how the built QPalette maps palette roles onto QPalette roles, and that the style
    // sheet contains no '@' but does contain the accent's #rrggbb name.
    void builtPalette()
    {
        QFETCH(int, brightness);
        const auto b = Brightness(brightness);
        const Theme theme = buildTheme(b);
        const AppColors &c = theme.colors;
        const QPalette &p = theme.palette;
        QCOMPARE(p.color(QPalette::Window), c.background);
        QCOMPARE(p.color(QPalette::WindowText), c.text);
        QCOMPARE(p.color(QPalette::Text), c.text);
        QCOMPARE(p.color(QPalette::Highlight), c.accent);
        QCOMPARE(p.color(QPalette::HighlightedText), c.onAccent);
        QCOMPARE(p.color(QPalette::PlaceholderText), c.textMuted);
        // Inputs are filled with the page background in dark and the card surface in light.
        QCOMPARE(p.color(QPalette::Base), b == Brightness::dark ? c.background : c.surface);
        QVERIFY(!theme.styleSheet.contains('@'));
        QVERIFY(theme.styleSheet.contains(c.accent.name()));
    }

    void lerp_data()
    {
        QTest::addColumn<double>("t");
        QTest::addColumn<QColor>("background");
        QTest::newRow("0 is this") << 0.0 << QColor("#0B0F14");
        QTest::newRow("1 is the other") << 1.0 << QColor("#F4F6F9");
        // (0x0B + 0xF4) / 2 = 127.5, (0x0F + 0xF6) / 2 = 130.5, (0x14 + 0xF9) / 2 = 134.5
        QTest::newRow("half way") << 0.5 << QColor(128, 131, 135);
    }
    // Besides the background sample, the whole blend must equal one endpoint exactly when t is 0
    // or 1.
    void lerp()
    {
        QFETCH(double, t);
        QFETCH(QColor, background);
        // lerp takes the other palette by pointer and blends each role from this palette towards
        // it by t.
        const AppColors mixed = AppColors::dark().lerp(&AppColors::light(), t);
        QCOMPARE(mixed.background, background);
        if (t == 0.0)
            QCOMPARE(mixed, AppColors::dark());
        if (t == 1.0)
            QCOMPARE(mixed, AppColors::light());
    }
    void lerpWithoutOtherIsUnchanged()
    {
        // A null other returns the palette unchanged, whatever t is.
        QCOMPARE(AppColors::light().lerp(nullptr, 0.7), AppColors::light());
    }

    // The lookup order is the nearest ancestor with an attached palette, then the one attached to
    // the application with nullptr, then dark.
    void paletteInForce()
    {
        // Nothing attached anywhere: the dark palette.
        QCOMPARE(AppTheme::c(), AppColors::dark());
        QWidget outer;
        auto *inner = new QWidget(&outer);
        auto *leaf = new QWidget(inner);
        QCOMPARE(AppTheme::c(leaf), AppColors::dark());

        AppTheme::attach(nullptr, AppColors::light());
        QCOMPARE(AppTheme::c(leaf), AppColors::light());
        QCOMPARE(AppTheme::c(), AppColors::light());

        // The nearest attached palette wins over the application's.
        const AppColors half = AppColors::dark().lerp(&AppColors::light(), 0.5);
        AppTheme::attach(inner, half);
        QCOMPARE(AppTheme::c(leaf), half);
        // outer is above inner, so inner's palette does not reach it and the application's light
        // palette does.
        QCOMPARE(AppTheme::c(&outer), AppColors::light());
    }

    void attachRepaintsTheWidgetsItReaches()
    {
        // Counts PaletteChange events so the test can see which widgets an attach reaches.
        struct Counter : QWidget {
            int changes = 0;
            void changeEvent(QEvent *e) override
            {
                if (e->type() == QEvent::PaletteChange)
                    ++changes;
                QWidget::changeEvent(e);
            }
        };
        QWidget outer;
        auto *child = new Counter;
        child->setParent(&outer);
        Counter other;
        // Attaching to outer sends one palette change to its child and none to the unrelated
        // widget; attaching to the application then reaches that top-level widget.
        AppTheme::attach(&outer, AppColors::light());
        QCOMPARE(child->changes, 1);
        QCOMPARE(other.changes, 0);
        AppTheme::attach(nullptr, AppColors::light());
        QCOMPARE(other.changes, 1);
    }

    void controllerAppliesAtOnceThenBlends()
    {
        ThemeController controller;
        QSignalSpy changed(&controller, &ThemeController::colorsChanged);
        // The first theme is never animated.
        controller.apply(Brightness::dark);
        QVERIFY(!controller.isAnimating());
        QCOMPARE(changed.count(), 1);
        QCOMPARE(AppTheme::c(), AppColors::dark());
        QCOMPARE(qApp->palette().color(QPalette::Window), QColor("#0B0F14"));
        QCOMPARE(qApp->styleSheet(), buildTheme(Brightness::dark).styleSheet);

        controller.apply(Brightness::light);
        QVERIFY(controller.isAnimating());
        // The second apply starts a 200 ms blend. Pausing it and setting the time to 100 puts the
        // blend exactly half way, where the controller, the lookup and the application palette all
        // agree.
        QCOMPARE(controller.animation()->duration(), 200);
        controller.animation()->pause();
        controller.animation()->setCurrentTime(100);
        const AppColors half = AppColors::dark().lerp(&AppColors::light(), 0.5);
        QCOMPARE(controller.colors(), half);
        QCOMPARE(AppTheme::c(), half);
        QCOMPARE(qApp->palette().color(QPalette::Window), half.background);
        // The input fill moves from dark's background to light's surface.
        QCOMPARE(qApp->palette().color(QPalette::Base),
                 AppTheme::lerpColor(QColor("#0B0F14"), QColor("#FFFFFF"), 0.5));

        // Turning back half way blends from what is on screen, not from the light end.
        controller.apply(Brightness::dark);
        // Reversing mid-blend starts a fresh animation from the colours now shown. At time 0 that
        // is still the half blend, and at 200 it is dark with dark's style sheet.
        controller.animation()->pause();
        controller.animation()->setCurrentTime(0);
        QCOMPARE(controller.colors(), half);
        controller.animation()->setCurrentTime(200);
        QCOMPARE(controller.colors(), AppColors::dark());
        QCOMPARE(qApp->styleSheet(), buildTheme(Brightness::dark).styleSheet);
    }

    void controllerFinishesWithinItsTime()
    {
        ThemeController controller;
        controller.apply(Brightness::dark);
        QElapsedTimer timer;
        timer.start();
        controller.apply(Brightness::light);
        QTRY_VERIFY_WITH_TIMEOUT(!controller.isAnimating(), 2000);
        // Runs in real time: the blend takes at least 190 ms, then leaves the light palette,
        // Window colour and style sheet in place.
        QVERIFY(timer.elapsed() >= 190);
        QCOMPARE(AppTheme::c(), AppColors::light());
        QCOMPARE(qApp->palette().color(QPalette::Window), QColor("#F4F6F9"));
        QCOMPARE(qApp->styleSheet(), buildTheme(Brightness::light).styleSheet);
        // Asking for the brightness in force changes nothing.
        QSignalSpy changed(&controller, &ThemeController::colorsChanged);
        controller.apply(Brightness::light);
        QVERIFY(!controller.isAnimating());
        QCOMPARE(changed.count(), 0);
        // Not animated on request.
        controller.apply(Brightness::dark, false);
        QVERIFY(!controller.isAnimating());
        QCOMPARE(AppTheme::c(), AppColors::dark());
    }

    // Titles and values colour their labels by hand; a switch while they are shown must reach them.
    void handColouredLabelsFollowASwitch()
    {
        ThemeController controller;
        // The label is built while light is in force; the switch to dark happens while it is
        // shown, and its WindowText must change once the blend ends.
        controller.apply(Brightness::light);
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        auto *title = new SectionTitle(QStringLiteral("This device"), QStringLiteral("Local overrides"));
        layout->addWidget(title);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Takes the first QLabel child as the heading whose colour is checked.
        auto *heading = title->findChildren<QLabel *>().value(0);
        QVERIFY(heading);
        QCOMPARE(heading->palette().color(QPalette::WindowText), AppColors::light().text);

        controller.apply(Brightness::dark);
        QTRY_VERIFY_WITH_TIMEOUT(!controller.isAnimating(), 2000);
        QCOMPARE(heading->palette().color(QPalette::WindowText), AppColors::dark().text);
    }

    void styledControls_data()
    {
        QTest::addColumn<int>("brightness");
        QTest::newRow("dark") << int(Brightness::dark);
        QTest::newRow("light") << int(Brightness::light);
    }
    void styledControls()
    {
        QFETCH(int, brightness);
        ThemeController controller;
        // Applied without animation so the grabbed pixels show final colours at once.
        controller.apply(Brightness(brightness), false);
        const AppColors &c = AppTheme::c();

        QWidget page;
        auto *layout = new QVBoxLayout(&page);
        auto *filled = new QPushButton("Pair this device");
        auto *outlined = new QPushButton("Unpair");
        outlined->setProperty("variant", "outlined");
        auto *edit = new QLineEdit("hub.example");
        auto *card = new Card("Account", "Where this device is paired");
        layout->addWidget(filled);
        layout->addWidget(outlined);
        layout->addWidget(edit);
        layout->addWidget(card);
        page.resize(320, 400);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        const QImage img = page.grab().toImage();

        // Samples the pixel dx in from w's left edge at its vertical middle, mapped into page
        // coordinates.
        auto inside = [&](QWidget *w, int dx) {
            const QPoint p = w->mapTo(&page, QPoint(dx, w->height() / 2));
            return at(img, p.x(), p.y());
        };
        // The page's own corner shows the background colour.
        QCOMPARE(at(img, 2, 2), c.background);
        QCOMPARE(inside(filled, 6), c.accent);
        QCOMPARE(inside(outlined, 6), c.background); // transparent over the page
        // inputFill gives the field fill for this brightness, the same choice builtPalette checks
        // for Base.
        QCOMPARE(inside(edit, 4), inputFill(c, Brightness(brightness)));
        QCOMPARE(inside(card, 4), c.surface);
        // The card's border, and the 12 below it that belong to the card but stay page.
        const QPoint cardLeft = card->mapTo(&page, QPoint(0, card->height() / 2));
        QCOMPARE(at(img, cardLeft.x(), cardLeft.y()), c.border);
        // Six pixels above the card's bottom edge lies inside that 12-pixel band, so it reads as
        // page background.
        const QPoint below = card->mapTo(&page, QPoint(card->width() / 2, card->height() - 6));
        QCOMPARE(at(img, below.x(), below.y()), c.background);
        // Filled buttons: 20 by 14 of insets around the label (the toolkit may add a pixel).
        const QFontMetrics fm(filled->font());
        // 28 is two 14-pixel insets and 40 two 20-pixel insets, checked within one and two pixels.
        QVERIFY(qAbs(filled->sizeHint().height() - (fm.height() + 28)) <= 1);
        QVERIFY(qAbs(filled->sizeHint().width() - (fm.horizontalAdvance(filled->text()) + 40)) <= 2);
    }

    void sampler_data()
    {
        // Uses the same dark and light rows as styledControls.
        styledControls_data();
    }
    void sampler()
    {
        // Every shared piece on one page, for a person to look at.
        QFETCH(int, brightness);
        // Applied without animation so the saved image shows final colours.
        ThemeController controller;
        controller.apply(Brightness(brightness), false);
        QWidget page;
        page.resize(460, 640);
        auto *layout = new QVBoxLayout(&page);
        auto *status = new Card("Listening", "Alerts arrive within a second, even with this app closed.");
        // The pill sits in the card's trailing slot, using the warning role for its colours.
        status->setTrailing(new Pill("muted 29m", AppColorRole::warning));
        auto *stats = new QHBoxLayout;
        stats->addWidget(new Stat("Device", "Windows PC"));
        stats->addWidget(new Stat("Events seen", "42"));
        status->body()->addLayout(stats);
        layout->addWidget(status);
        auto *interval = new Card("Check-in interval", "How often to prove the connection is alive.");
        auto *chips = new FlowLayout(nullptr, 8, 8);
        // Chips start at the left of each row instead of being centred.
        chips->setCentred(false);
        for (const char *label : {"15s", "30s", "1m", "2m", "5m", "15m"}) {
            auto *chip = new Chip(label);
            // Only the "1m" chip is shown selected.
            chip->setSelected(QString(label) == "1m");
            chips->addWidget(chip);
        }
        interval->body()->addLayout(chips);
        interval->body()->addWidget(new Divider);
        auto *row = new QHBoxLayout;
        auto *edit = new QLineEdit("https://hub.example");
        row->addWidget(edit, 1);
        row->addWidget(new QPushButton("Pair this device"));
        auto *outlined = new QPushButton("Unpair");
        outlined->setProperty("variant", "outlined");
        outlined->setProperty("tone", "danger");
        row->addWidget(outlined);
        interval->body()->addLayout(row);
        layout->addWidget(interval);
        layout->addStretch(1);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        MessageBarOptions options;
        options.actionLabel = "Undo";
        // The bar shows an Undo label with no onAction set, only to be seen in the image.
        MessageBar::showMessage(&page, "Settings saved", options);
        const QString dir = QDir::currentPath() + "/screens";
        QDir().mkpath(dir);
        const QString name = Brightness(brightness) == Brightness::dark ? "dark" : "light";
        // Unlike the other shots, a failed save fails the case.
        QVERIFY(page.grab().save(dir + "/shared-widgets-" + name + ".png"));
    }

    void chipShowsWhatItWasTold()
    {
        AppTheme::attach(nullptr, AppColors::dark());
        const AppColors &c = AppColors::dark();
        Chip chip("1m");
        chip.resize(chip.sizeHint());
        QSignalSpy clicked(&chip, &QAbstractButton::clicked);
        // An unselected chip is filled with the background colour, and a selected one with the
        // accent.
        QCOMPARE(at(render(&chip), 4, chip.height() / 2), c.background);

        chip.setSelected(true);
        QCOMPARE(at(render(&chip), 4, chip.height() / 2), c.accent);
        // Pressing the selected chip reports the press and leaves it selected.
        QTest::mouseClick(&chip, Qt::LeftButton);
        QCOMPARE(clicked.count(), 1);
        QVERIFY(chip.isSelected());
        chip.setSelected(false);
        QTest::mouseClick(&chip, Qt::LeftButton);
        QVERIFY(!chip.isSelected());
        // Return activates the chip like a click, making three presses in all.
        QTest::keyClick(&chip, Qt::Key_Return);
        QCOMPARE(clicked.count(), 3);
    }

    void pillFollowsThePalette()
    {
        QWidget host;
        auto *pill = new Pill("muted 29m", AppColorRole::warning, &host);
        // Attaching to the host reaches the pill. Its text takes the warning colour of the palette
        // in force, and its outline the same colour at half alpha.
        AppTheme::attach(&host, AppColors::dark());
        QCOMPARE(pill->textColor(), QColor("#FBBF24"));
        QColor half("#FBBF24");
        half.setAlphaF(0.5);
        QCOMPARE(pill->outlineColor(), half);
        AppTheme::attach(&host, AppColors::light());
        QCOMPARE(pill->textColor(), QColor("#8A5209"));
        QCOMPARE(pill->accessibleName(), QStringLiteral("muted 29m"));
        // setColors overrides the palette: the text now reports the colour given here.
        pill->setColors(Qt::white, Qt::red);
        QCOMPARE(pill->textColor(), QColor(Qt::white));
    }

    void flowLayoutWrapsCentredRows()
    {
        QWidget host;
        auto *flow = new FlowLayout(&host, 8, 8);
        QList<QWidget *> items;
        for (int i = 0; i < 3; ++i) {
            auto *w = new QWidget;
            w->setFixedSize(100, 20);
            flow->addWidget(w);
            items << w;
        }
        // Three 100-wide items with 8 between them need 316 pixels, so at 316 they fit one row 20
        // high. At 300 only two fit, the third wraps, and the height is 20 + 8 + 20 = 48.
        QCOMPARE(flow->heightForWidth(316), 20);
        QCOMPARE(flow->heightForWidth(300), 48); // two rows, 8 apart
        flow->setGeometry(QRect(0, 0, 300, 48));
        // First row: two items, 208 wide, centred in 300.
        QCOMPARE(items[0]->geometry(), QRect(46, 0, 100, 20));
        QCOMPARE(items[1]->geometry(), QRect(154, 0, 100, 20));
        QCOMPARE(items[2]->geometry(), QRect(100, 28, 100, 20));
    }

    void messageBarComesAndGoes()
    {
        AppTheme::attach(nullptr, AppColors::dark());
        VirtualClock clock;
        QWidget host;
        host.resize(800, 600);
        host.show();
        QPointer<MessageBar> bar = MessageBar::showMessage(&host, "Saved", {}, clock);
        QVERIFY(bar);
        // current returns the bar now showing on this host; with no action label set, no action
        // button is created.
        QCOMPARE(MessageBar::current(&host), bar.data());
        QVERIFY(!bar->actionButton());
        QCOMPARE(bar->width(), MessageBar::maxWidth);
        QCOMPARE(bar->geometry().bottom(), 600 - MessageBar::margin - 1);
        // A bar maxWidth wide centred on the 800-wide host ends one pixel before its mirror point,
        // because a QRect's right edge is left + width - 1, so its centre reads 399.
        QCOMPARE(bar->geometry().center().x(), 400 - 1);
        host.resize(400, 300);
        // On a host narrower than maxWidth plus margins, the bar shrinks to the host width less
        // both margins and stays pinned to the bottom as the host resizes.
        QCOMPARE(bar->width(), 400 - 2 * MessageBar::margin);
        QCOMPARE(bar->geometry().bottom(), 300 - MessageBar::margin - 1);

        QSignalSpy closed(bar.data(), &MessageBar::closed);
        // The default duration is 4000 ms: at 3999 nothing happens, and one more millisecond
        // closes the bar.
        clock.advance(3999);
        QCOMPARE(closed.count(), 0);
        clock.advance(1);
        QCOMPARE(closed.count(), 1);
        // After closed is emitted the bar is destroyed later, so the QPointer is polled until it
        // turns null and current reports no bar.
        QTRY_VERIFY(!bar);
        QCOMPARE(MessageBar::current(&host), nullptr);
    }

    void messageBarActionAndReplacement()
    {
        AppTheme::attach(nullptr, AppColors::dark());
        VirtualClock clock;
        QWidget host;
        host.resize(600, 400);
        int actions = 0;
        MessageBarOptions options;
        options.actionLabel = "Retry";
        options.onAction = [&actions] { ++actions; };
        options.danger = true;
        // Zero duration gives no timer, so this danger bar stays until it is closed; its left side
        // is painted in the danger colour.
        options.durationMs = 0;
        QPointer<MessageBar> first = MessageBar::showMessage(&host, "Could not reach the hub", options, clock);
        QVERIFY(first->isDanger());
        QCOMPARE(clock.activeTimers(), 0); // stays until closed
        const QImage img = render(first);
        QCOMPARE(at(img, 10, img.height() / 2), AppColors::dark().danger);

        // A second message replaces the first.
        QPointer<MessageBar> second = MessageBar::showMessage(&host, "Saved", {}, clock);
        // Showing a second message destroys the first, and current moves to the new bar, which
        // uses the text colour at its left.
        QTRY_VERIFY(!first);
        QCOMPARE(MessageBar::current(&host), second.data());
        QCOMPARE(at(render(second), 10, second->height() / 2), AppColors::dark().text);

        QPointer<MessageBar> third = MessageBar::showMessage(&host, "Unpaired", options, clock);
        QVERIFY(third->actionButton());
        QCOMPARE(third->actionButton()->accessibleName(), QStringLiteral("Retry"));
        // Clicking the action runs onAction once and then closes the bar.
        QTest::mouseClick(third->actionButton(), Qt::LeftButton);
        QCOMPARE(actions, 1);
        QTRY_VERIFY(!third);
    }

    // Every bar can be closed (its button, read out by name, or Escape); one with an action
    // outlives any duration; none covers what must stay clear.
    void messageBarClosesAndKeepsClear()
    {
        AppTheme::attach(nullptr, AppColors::dark());
        VirtualClock clock;
        QWidget host;
        host.resize(600, 400);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));

        QPointer<MessageBar> bar = MessageBar::showMessage(&host, "Saved", {}, clock);
        QVERIFY(bar->closeButton());
        // The close button carries an accessible name, and clicking it destroys the bar.
        QCOMPARE(bar->closeButton()->accessibleName(), QStringLiteral("Dismiss message"));
        QTest::mouseClick(bar->closeButton(), Qt::LeftButton);
        QTRY_VERIFY(!bar);

        MessageBarOptions withAction;
        withAction.actionLabel = "Remove";
        withAction.onAction = [] {};
        withAction.durationMs = 4000;
        bar = MessageBar::showMessage(&host, "This trigger no longer exists.", withAction, clock);
        // A bar with an action outlives its 4000 ms duration: a full minute later it is still
        // current.
        clock.advance(60'000);
        QVERIFY(bar && MessageBar::current(&host) == bar);
        bar->closeButton()->setFocus();
        // Escape on the focused close button closes the bar just as a click does.
        QTest::keyClick(bar->closeButton(), Qt::Key_Escape);
        QTRY_VERIFY(!bar);

        // A sheet's panel at the bottom: the bar sits above it, and goes back down once it closes.
        auto *panel = new QWidget(&host);
        panel->setGeometry(0, 250, 600, 150);
        panel->show();
        // keepClear registers the panel, so the bar rests a margin above the panel's top at 250.
        // Deleting the panel lets the bar return to the host's bottom at 400.
        MessageBar::keepClear(panel);
        bar = MessageBar::showMessage(&host, "Could not reach them.", {}, clock);
        QTRY_COMPARE(bar->geometry().bottom(), 250 - MessageBar::margin - 1);
        delete panel;
        QTRY_COMPARE(bar->geometry().bottom(), 400 - MessageBar::margin - 1);
    }
};

QTEST_MAIN(TstTheme)
#include "tst_theme.moc"
