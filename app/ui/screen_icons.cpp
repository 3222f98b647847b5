/*
 * Draws a small set of line icons with QPainter on a 24-unit grid. Each private drawing function
 * assumes the painter is already translated and scaled so that 0..24 spans the target square.
 * paint sets up that transform inside a save/restore pair and picks the drawing function by kind.
 * icon renders through paint into a transparent pixmap at twice the size and marks it as 2x.
 * IconView calls paint on every repaint with its palette colour and gives assistive readers a name
 * for the icon.
 */
#include "ui/screen_icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include "theme/accessibility.h"

namespace ScreenIcons {

namespace {

void ringingBell(QPainter &p, const QColor &colour)
{
    // The body is filled with no pen. It has a flat rim at y 17.5, shoulders slanting in to x 6.4
    // and 17.6, and two cubic curves meeting at the crown (12, 5.3). The disc drawn at y 4.6 sits
    // just above the crown.
    QPainterPath body;
    body.moveTo(4.5, 17.5);
    body.lineTo(19.5, 17.5);
    body.lineTo(17.6, 15.6);
    body.lineTo(17.6, 11.2);
    body.cubicTo(17.6, 7.8, 15.3, 5.3, 12, 5.3);
    body.cubicTo(8.7, 5.3, 6.4, 7.8, 6.4, 11.2);
    body.lineTo(6.4, 15.6);
    body.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawPath(body);
    p.drawEllipse(QPointF(12, 4.6), 1.4, 1.4);
    // The clapper: the lower half of a small disc under the rim.
    QPainterPath clapper;
    clapper.moveTo(10, 18.6);
    // arcTo starting at 180 degrees with a 180-degree sweep traces the lower half of the 4-unit
    // disc centred at (12, 18.6); closeSubpath adds the flat top.
    clapper.arcTo(QRectF(10, 16.6, 4, 4), 180, 180);
    clapper.closeSubpath();
    p.drawPath(clapper);

    // Two waves either side of the crown.
    QPen wave(colour, 1.7, Qt::SolidLine, Qt::RoundCap);
    p.setPen(wave);
    p.setBrush(Qt::NoBrush);
    // Both rectangles are centred on (12, 11.5), the bell's middle, with radii 8.6 and 11.2, so
    // the two waves on each side are concentric.
    const QRectF inner(12 - 8.6, 11.5 - 8.6, 17.2, 17.2);
    const QRectF outer(12 - 11.2, 11.5 - 11.2, 22.4, 22.4);
    for (const QRectF &r : {inner, outer}) {
        // drawArc takes sixteenths of a degree, counter-clockwise from 3 o'clock. 108..150 degrees
        // is the upper left wave and 30..72 the upper right, mirror images about the vertical at
        // 90.
        p.drawArc(r, 108 * 16, 42 * 16);
        p.drawArc(r, 30 * 16, 42 * 16);
    }
}

void refresh(QPainter &p, const QColor &colour)
{
    const QRectF circle(5, 5, 14, 14);
    p.setPen(QPen(colour, 2, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    // Open at the upper right, where the arrow head turns it into a clockwise motion.
    p.drawArc(circle, 70 * 16, 280 * 16);
    // The head is a filled right triangle with its square corner at (19.6, 10.4). It is drawn
    // after the pen is cleared, so it gets no stroke.
    QPainterPath head;
    head.moveTo(19.6, 4.2);
    head.lineTo(19.6, 10.4);
    head.lineTo(13.4, 10.4);
    head.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawPath(head);
}

void brokenLink(QPainter &p, const QColor &colour)
{
    p.setPen(QPen(colour, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    // Each half is an open U: from the inner end at x 10 out to x 7, a half turn of radius 4 round
    // the outside, and back in to x 10 at y 16.
    QPainterPath left;
    left.moveTo(10, 8);
    left.lineTo(7, 8);
    left.arcTo(QRectF(3, 8, 8, 8), 90, 180);
    left.lineTo(10, 16);
    QPainterPath right;
    right.moveTo(14, 8);
    right.lineTo(17, 8);
    // A negative sweep runs clockwise from the top, so this half bulges to the right, mirroring
    // the left one.
    right.arcTo(QRectF(13, 8, 8, 8), 90, -180);
    right.lineTo(14, 16);
    p.drawPath(left);
    p.drawPath(right);
    // The slash is drawn last, over both halves.
    p.drawLine(QPointF(4, 4), QPointF(20, 20));
}

void plus(QPainter &p, const QColor &colour)
{
    p.setPen(QPen(colour, 2, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(12, 5), QPointF(12, 19));
    p.drawLine(QPointF(5, 12), QPointF(19, 12));
}

void pencil(QPainter &p, const QColor &colour)
{
    p.setPen(QPen(colour, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    QPainterPath body;
    // The outline starts and ends at the tip (4.5, 19.5); the two cubics round off the far end.
    body.moveTo(4.5, 19.5);
    body.lineTo(5.5, 15.5);
    body.lineTo(15.8, 5.2);
    body.cubicTo(16.6, 4.4, 17.9, 4.4, 18.7, 5.2);
    body.cubicTo(19.5, 6.0, 19.5, 7.3, 18.7, 8.1);
    body.lineTo(8.5, 18.5);
    body.closeSubpath();
    p.drawPath(body);
    // A short stroke across the shaft near the rounded end.
    p.drawLine(QPointF(14, 7), QPointF(17, 10));
}


void speaker(QPainter &p, const QColor &colour)
{
    QPainterPath cone;
    cone.moveTo(4, 9.5);
    cone.lineTo(7.5, 9.5);
    cone.lineTo(12, 5.5);
    cone.lineTo(12, 18.5);
    cone.lineTo(7.5, 14.5);
    cone.lineTo(4, 14.5);
    cone.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    // The cone is filled without a pen; the pen is set only afterwards, for the arcs.
    p.drawPath(cone);
    p.setPen(QPen(colour, 1.8, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    // Both arcs are centred on y 12 (at x 13 and x 14) and symmetric about the horizontal,
    // spanning -50..50 and -55..55 degrees on the cone's open side.
    p.drawArc(QRectF(9.5, 8.5, 7, 7), -50 * 16, 100 * 16);
    p.drawArc(QRectF(7.5, 5, 13, 14), -55 * 16, 110 * 16);
}

void info(QPainter &p, const QColor &colour)
{
    p.setPen(QPen(colour, 1.8));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QPointF(12, 12), 8.5, 8.5);
    p.setPen(QPen(colour, 2, Qt::SolidLine, Qt::RoundCap));
    // The round caps make the stem reach about a unit past each end point.
    p.drawLine(QPointF(12, 11), QPointF(12, 16.5));
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawEllipse(QPointF(12, 7.6), 1.25, 1.25);
}

void sun(QPainter &p, const QColor &colour)
{
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawEllipse(QPointF(12, 12), 4.2, 4.2);
    p.setPen(QPen(colour, 1.8, Qt::SolidLine, Qt::RoundCap));
    for (int i = 0; i < 8; ++i) {
        // save/restore around each ray undoes its translate and rotate, so the eight 45-degree
        // turns do not pile up. Rays run from radius 7 to 9.5, leaving a gap outside the 4.2 disc.
        p.save();
        p.translate(12, 12);
        p.rotate(45 * i);
        p.drawLine(QPointF(0, -7), QPointF(0, -9.5));
        p.restore();
    }
}

void moon(QPainter &p, const QColor &colour)
{
    // A disc with a smaller disc taken out at its upper right.
    QPainterPath disc;
    disc.addEllipse(QPointF(12, 12), 8, 8);
    QPainterPath bite;
    bite.addEllipse(QPointF(16.5, 8), 6.5, 6.5);
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    // Only the part of the disc outside the bite is filled; the bite's centre is up and to the
    // right of the disc's.
    p.drawPath(disc.subtracted(bite));
}

void autoBrightness(QPainter &p, const QColor &colour)
{
    // Half a sun filled, half outlined: light or dark, whichever the device says.
    p.setPen(QPen(colour, 1.8, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QPointF(12, 12), 5, 5);
    QPainterPath half;
    half.moveTo(12, 7);
    // From 90 degrees a 180-degree sweep covers the top, left and bottom of the radius-5 circle.
    // closeSubpath runs back up the vertical diameter, so only the left half is filled.
    half.arcTo(QRectF(7, 7, 10, 10), 90, 180);
    half.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawPath(half);
    p.setPen(QPen(colour, 1.8, Qt::SolidLine, Qt::RoundCap));
    // Same ray construction as sun, pushed out to radii 7.8..9.8 to clear the outlined circle.
    for (int i = 0; i < 8; ++i) {
        p.save();
        p.translate(12, 12);
        p.rotate(45 * i);
        p.drawLine(QPointF(0, -7.8), QPointF(0, -9.8));
        p.restore();
    }
}

void bellOff(QPainter &p, const QColor &colour)
{
    QPainterPath body;
    body.moveTo(5, 17.5);
    body.lineTo(19, 17.5);
    body.lineTo(17.2, 15.6);
    body.lineTo(17.2, 11.2);
    body.cubicTo(17.2, 7.9, 15, 5.6, 12, 5.6);
    body.cubicTo(9, 5.6, 6.8, 7.9, 6.8, 11.2);
    body.lineTo(6.8, 15.6);
    body.closeSubpath();
    // Nearly the same outline as ringingBell, slightly narrower, and stroked rather than filled.
    p.setPen(QPen(colour, 1.7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(body);
    p.drawLine(QPointF(12, 3.6), QPointF(12, 5.6));
    // The rectangle spans y 17.2..20.8; starting at 180 degrees and sweeping 180 draws its lower
    // half as the clapper.
    p.drawArc(QRectF(10, 17.2, 4, 3.6), 180 * 16, 180 * 16);
    p.setPen(QPen(colour, 2, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(4, 4), QPointF(20, 20));
}

void soundWave(QPainter &p, const QColor &colour)
{
    // Bars of a level meter, tallest in the middle.
    p.setPen(QPen(colour, 2, Qt::SolidLine, Qt::RoundCap));
    // Five bars 4 units apart at x 4, 8, 12, 16 and 20, each centred on y 12. The middle one spans
    // y 5..19.
    const qreal heights[] = {4, 9, 14, 9, 4};
    for (int i = 0; i < 5; ++i) {
        const qreal x = 4 + i * 4;
        const qreal h = heights[i];
        p.drawLine(QPointF(x, 12 - h / 2), QPointF(x, 12 + h / 2));
    }
}

} // namespace

void paint(QPainter &painter, Kind kind, const QRectF &square, const QColor &colour)
{
    // The whole transform lives between save and restore, so the caller's painter comes back
    // unchanged.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(square.topLeft());
    // For a 40-unit square at (10, 10), grid point 12 lands at 10 + 12 × 40/24 = 30. Pen widths
    // scale too. A non-square rectangle stretches the icon.
    painter.scale(square.width() / 24.0, square.height() / 24.0);
    switch (kind) {
    case Kind::ringingBell:
        ringingBell(painter, colour);
        break;
    case Kind::refresh:
        refresh(painter, colour);
        break;
    case Kind::brokenLink:
        brokenLink(painter, colour);
        break;
    case Kind::speaker:
        speaker(painter, colour);
        break;
    case Kind::info:
        info(painter, colour);
        break;
    case Kind::sun:
        sun(painter, colour);
        break;
    case Kind::moon:
        moon(painter, colour);
        break;
    case Kind::autoBrightness:
        autoBrightness(painter, colour);
        break;
    case Kind::bellOff:
        bellOff(painter, colour);
        break;
    case Kind::soundWave:
        soundWave(painter, colour);
        break;
    case Kind::plus:
        plus(painter, colour);
        break;
    case Kind::pencil:
        pencil(painter, colour);
        break;
    }
    painter.restore();
}

QIcon icon(Kind kind, const QColor &colour, int size, int gapAfter)
{
    // gapAfter widens only the pixmap, not the drawn square. With size 20 and gapAfter 4 the
    // pixmap is 48 × 40, the icon fills its left 40 × 40, and at ratio 2 it reports 24 × 20
    // logical pixels.
    QPixmap pixmap((size + gapAfter) * 2, size * 2);
    // A new QPixmap's contents are undefined, so it is cleared before drawing.
    pixmap.fill(Qt::transparent);
    {
        QPainter p(&pixmap);
        paint(p, kind, QRectF(0, 0, size * 2, size * 2), colour);
    }
    pixmap.setDevicePixelRatio(2);
    return QIcon(pixmap);
}

} // namespace ScreenIcons

namespace {

// What each icon means, for a reader that cannot see it.
QString iconName(ScreenIcons::Kind kind)
{
    using K = ScreenIcons::Kind;
    switch (kind) {
    case K::ringingBell: return QStringLiteral("Bell");
    case K::refresh: return QStringLiteral("Refresh");
    case K::brokenLink: return QStringLiteral("Unlink");
    case K::speaker: return QStringLiteral("Volume");
    case K::info: return QStringLiteral("Information");
    case K::sun: return QStringLiteral("Light");
    case K::moon: return QStringLiteral("Dark");
    case K::autoBrightness: return QStringLiteral("Match device");
    case K::bellOff: return QStringLiteral("Silent");
    case K::soundWave: return QStringLiteral("Sound");
    case K::plus: return QStringLiteral("Add");
    case K::pencil: return QStringLiteral("Edit");
    }
    // Reached only for a value outside the enumerators.
    return {};
}

} // namespace

IconView::IconView(ScreenIcons::Kind kind, AppColorRole role, int size, QWidget *parent)
    : QWidget(parent)
    , m_kind(kind)
    , m_role(role)
{
    a11y::setRole(this, QAccessible::Graphic);
    setAccessibleName(iconName(kind));
    setFixedSize(size, size);
    // Mouse events pass through to whatever lies under the icon.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void IconView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    // The colour is looked up on each paint, so a theme change shows at the next repaint.
    ScreenIcons::paint(p, m_kind, QRectF(rect()), AppTheme::c(this).get(m_role));
}
