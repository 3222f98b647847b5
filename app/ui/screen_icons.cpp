#include "ui/screen_icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace ScreenIcons {

namespace {

void ringingBell(QPainter &p, const QColor &colour)
{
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
    clapper.arcTo(QRectF(10, 16.6, 4, 4), 180, 180);
    clapper.closeSubpath();
    p.drawPath(clapper);

    // Two waves either side of the crown.
    QPen wave(colour, 1.7, Qt::SolidLine, Qt::RoundCap);
    p.setPen(wave);
    p.setBrush(Qt::NoBrush);
    const QRectF inner(12 - 8.6, 11.5 - 8.6, 17.2, 17.2);
    const QRectF outer(12 - 11.2, 11.5 - 11.2, 22.4, 22.4);
    for (const QRectF &r : {inner, outer}) {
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
    QPainterPath left;
    left.moveTo(10, 8);
    left.lineTo(7, 8);
    left.arcTo(QRectF(3, 8, 8, 8), 90, 180);
    left.lineTo(10, 16);
    QPainterPath right;
    right.moveTo(14, 8);
    right.lineTo(17, 8);
    right.arcTo(QRectF(13, 8, 8, 8), 90, -180);
    right.lineTo(14, 16);
    p.drawPath(left);
    p.drawPath(right);
    p.drawLine(QPointF(4, 4), QPointF(20, 20));
}

} // namespace

void paint(QPainter &painter, Kind kind, const QRectF &square, const QColor &colour)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(square.topLeft());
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
    }
    painter.restore();
}

QIcon icon(Kind kind, const QColor &colour, int size, int gapAfter)
{
    QPixmap pixmap((size + gapAfter) * 2, size * 2);
    pixmap.fill(Qt::transparent);
    {
        QPainter p(&pixmap);
        paint(p, kind, QRectF(0, 0, size * 2, size * 2), colour);
    }
    pixmap.setDevicePixelRatio(2);
    return QIcon(pixmap);
}

} // namespace ScreenIcons

IconView::IconView(ScreenIcons::Kind kind, AppColorRole role, int size, QWidget *parent)
    : QWidget(parent)
    , m_kind(kind)
    , m_role(role)
{
    setFixedSize(size, size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void IconView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    ScreenIcons::paint(p, m_kind, QRectF(rect()), AppTheme::c(this).get(m_role));
}
