#include <QtTest>

#include <QPainter>

#include "ui/alarm_mark.h"

namespace {

const QColor kColour("#F0453F");

// The widget drawn on transparent pixels, so coverage shows as alpha.
QImage render(RingingMark &mark)
{
    QImage img(mark.size(), QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    mark.render(&img, QPoint(), QRegion(), QWidget::DrawChildren);
    return img;
}

// A point given in the mark's 48-unit design space, in widget pixels.
QPoint design(const RingingMark &mark, double x, double y)
{
    const double s = mark.markSize() / 48.0;
    return mark.area().topLeft() + QPoint(int(x * s), int(y * s));
}

// The rightmost point of wave k's arc (on the horizontal through the centre).
QPoint waveTip(const RingingMark &mark, double radius)
{
    const double h = mark.markSize();
    return mark.area().topLeft() + QPoint(qRound(0.5 * h + radius * h), qRound(0.55 * h));
}

} // namespace

class TstAlarmMark : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void waves_data()
    {
        QTest::addColumn<double>("t");
        QTest::addColumn<int>("k");
        QTest::addColumn<double>("phase");
        QTest::addColumn<double>("opacity");
        QTest::addColumn<double>("radius");
        QTest::newRow("t0 first: invisible") << 0.0 << 0 << 0.0 << 0.0 << 0.62;
        QTest::newRow("t0 second") << 0.0 << 1 << 1 / 3.0 << 0.85 * (2 / 3.0) / 0.85 << 0.62 + 0.43 / 3;
        QTest::newRow("t0 third") << 0.0 << 2 << 2 / 3.0 << 0.85 * (1 / 3.0) / 0.85 << 0.62 + 0.43 * 2 / 3;
        QTest::newRow("t0.15 first: full") << 0.15 << 0 << 0.15 << 0.85 << 0.6845;
        QTest::newRow("half way in") << 0.075 << 0 << 0.075 << 0.425 << 0.62 + 0.43 * 0.075;
        QTest::newRow("third wraps round") << 0.5 << 2 << 1 / 6.0 << 0.85 * (5 / 6.0) / 0.85 << 0.62 + 0.43 / 6;
        QTest::newRow("t1 is t0") << 1.0 << 1 << 1 / 3.0 << (2 / 3.0) << 0.62 + 0.43 / 3;
    }
    void waves()
    {
        QFETCH(double, t);
        QFETCH(int, k);
        QFETCH(double, phase);
        QFETCH(double, opacity);
        QFETCH(double, radius);
        const RingingMark::Wave w = RingingMark::waves(t)[k];
        QVERIFY2(qAbs(w.phase - phase) < 1e-9, qPrintable(QString::number(w.phase)));
        QVERIFY2(qAbs(w.opacity - opacity) < 1e-9, qPrintable(QString::number(w.opacity)));
        QVERIFY2(qAbs(w.radius - radius) < 1e-9, qPrintable(QString::number(w.radius)));
        QCOMPARE(w.opacity, 0.85 * w.fade);
    }

    void geometry()
    {
        RingingMark mark(kColour, 72);
        // A 126 x 72 area; the widget adds room for the waves above and below it.
        QCOMPARE(mark.area().size(), QSize(126, 72));
        QCOMPARE(mark.sizeHint(), QSize(126, 72 + mark.overflowMargins().top() + mark.overflowMargins().bottom()));
        // The largest wave (1.05 h at 40.9 degrees, half a 5.4 stroke) must fit in that room.
        QCOMPARE(mark.overflowMargins(), QMargins(0, 13, 0, 20));
        // The outline fills the 48-unit square scaled to 72, rounded at the lower corners.
        const QRectF outline = RingingMark::markOutline(72).boundingRect();
        QCOMPARE(outline.top(), 0.0);
        QCOMPARE(outline.bottom(), 72.0);
        QVERIFY(outline.left() > 2 && outline.left() < 2.5);
        QCOMPARE(outline.right(), 72 - outline.left());
    }

    void markWithoutWaves()
    {
        RingingMark mark(kColour, 72);
        mark.setAnimate(false);
        mark.resize(mark.sizeHint());
        mark.setPhase(0.15);
        const QImage img = render(mark);
        auto alphaAt = [&](QPoint p) { return qAlpha(img.pixel(p)); };
        // The frame's left arm near the apex is filled, in the colour.
        QCOMPARE(img.pixelColor(design(mark, 22, 11.5)).rgb(), kColour.rgb());
        // The right arm is cut below the apex, and the middle is hollow.
        QCOMPARE(alphaAt(design(mark, 28.5, 11.5)), 0);
        QCOMPARE(alphaAt(design(mark, 24, 30)), 0);
        // The stroke crosses the hollow and reaches past the frame on the right.
        QCOMPARE(alphaAt(design(mark, 25, 34 - 13 * 2 / 23.0)), 255);
        QCOMPARE(alphaAt(design(mark, 25, 29.5)), 0);
        QCOMPARE(alphaAt(design(mark, 45, 21.6)), 255);
        // Nothing to the right of the 72 x 72 square: no waves.
        for (int x = 73; x < img.width(); ++x) {
            for (int y = 0; y < img.height(); ++y)
                QCOMPARE(alphaAt(QPoint(x, y)), 0);
        }
    }

    void wavesPainted_data()
    {
        QTest::addColumn<double>("t");
        QTest::newRow("t0") << 0.0;
        QTest::newRow("t0.15") << 0.15;
        QTest::newRow("t0.6") << 0.6;
    }
    void wavesPainted()
    {
        QFETCH(double, t);
        RingingMark mark(kColour, 72);
        mark.resize(mark.sizeHint());
        mark.setPhase(t);
        const QImage img = render(mark);
        for (const RingingMark::Wave &w : RingingMark::waves(t)) {
            // At the middle of the stroke the arc covers the pixel fully; its alpha is the
            // wave's opacity.
            const QPoint tip = waveTip(mark, w.radius);
            const int alpha = qAlpha(img.pixel(tip));
            QVERIFY2(qAbs(alpha - w.opacity * 255) <= 3,
                     qPrintable(QStringLiteral("phase %1: alpha %2, expected %3")
                                    .arg(w.phase).arg(alpha).arg(w.opacity * 255)));
            if (w.opacity > 0.1) {
                const QColor c = QColor::fromRgba(img.pixel(tip));
                QVERIFY(qAbs(c.red() - kColour.red()) <= 3 && qAbs(c.green() - kColour.green()) <= 3);
            }
        }
        // The arc ends 5/22 pi above the horizontal; nothing on the far side of the centre.
        QCOMPARE(qAlpha(img.pixel(waveTip(mark, -0.8))), 0);
    }

    void pictures()
    {
        // For a person to look at: the mark on the dark card colour, three times the size.
        QDir().mkpath(QDir::currentPath() + "/screens");
        RingingMark mark(kColour, 72);
        mark.resize(mark.sizeHint());
        for (double t : {0.0, 0.15}) {
            mark.setPhase(t);
            QImage img(mark.size() * 3, QImage::Format_ARGB32);
            img.setDevicePixelRatio(3);
            img.fill(QColor("#0B0F14"));
            mark.render(&img, QPoint(), QRegion(), QWidget::DrawChildren);
            QVERIFY(img.save(QDir::currentPath() + QStringLiteral("/screens/mark-t%1.png").arg(t)));
        }
    }

    void colourChangeRepaintsTheMark()
    {
        RingingMark mark(kColour, 72);
        mark.setAnimate(false);
        mark.resize(mark.sizeHint());
        QCOMPARE(render(mark).pixelColor(design(mark, 22, 11.5)).rgb(), kColour.rgb());
        mark.setColor(Qt::white);
        QCOMPARE(render(mark).pixelColor(design(mark, 22, 11.5)).rgb(), QColor(Qt::white).rgb());
    }

    void ticksOnlyWhileShownAndAnimated()
    {
        RingingMark mark(kColour, 72);
        QVERIFY(!mark.isTicking()); // not on screen
        mark.show();
        QVERIFY(QTest::qWaitForWindowExposed(&mark));
        QVERIFY(mark.isTicking());
        // Real time moves the waves.
        QTRY_VERIFY_WITH_TIMEOUT(mark.phase() > 0.05, 2000);
        mark.setAnimate(false);
        QVERIFY(!mark.isTicking());
        mark.setAnimate(true);
        QVERIFY(mark.isTicking());
        mark.hide();
        QVERIFY(!mark.isTicking());
    }

    // The animation ticks at 60 Hz; the waves step every waveStepMs, and only a step repaints.
    void wavesRepaintOnlyOnTheirSteps()
    {
        struct PaintCounter : QObject {
            int count = 0;
            bool eventFilter(QObject *, QEvent *e) override
            {
                if (e->type() == QEvent::Paint)
                    ++count;
                return false;
            }
        } paints;
        RingingMark mark(kColour, 72);
        mark.installEventFilter(&paints);
        mark.show();
        QVERIFY(QTest::qWaitForWindowExposed(&mark));
        const int before = paints.count;
        QTest::qWait(1000);
        const int repaints = paints.count - before;
        QVERIFY2(repaints >= 5 && repaints <= 1000 / RingingMark::waveStepMs + 2, qPrintable(QString::number(repaints)));
    }
};

QTEST_MAIN(TstAlarmMark)
#include "tst_alarm_mark.moc"
