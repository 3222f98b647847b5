/*
 * A checkable button drawn as a rounded track with a round thumb; its text is never painted and
 * only names it. The whole widget rectangle is the hit area. Enter or Return toggles it once per
 * press through pressOnEnter, and entering or leaving repaints it for hover shading. paintEvent
 * reads the theme each time. The track is accent when on and border when off, mixed toward the
 * text colour when pressed or hovered, and drawn at half alpha when disabled. Focus adds a ring
 * just outside the track.
 */
#include "theme/switch.h"

#include <QKeyEvent>
#include <QPainter>

#include "theme/app_colors.h"
#include "theme/enter_key.h"

namespace {
// Room around the track for the focus ring.
constexpr int kMargin = 3;
// Gap between the thumb and the track's edge.
constexpr qreal kThumbInset = 3;
} // namespace

Switch::Switch(const QString &accessibleName, QWidget *parent)
    : QAbstractButton(parent)
{
    setCheckable(true);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The text is not drawn (the row beside it shows the label), but it names the switch.
    setText(accessibleName);
    setAccessibleName(accessibleName);
}

QSize Switch::sizeHint() const
{
    // The track plus kMargin on every side for the focus ring.
    return QSize(trackWidth + 2 * kMargin, trackHeight + 2 * kMargin);
}

QSize Switch::minimumSizeHint() const
{
    return sizeHint();
}

bool Switch::hitButton(const QPoint &pos) const
{
    // Clicks in the margin around the track count too, not only on the track.
    return rect().contains(pos);
}

bool Switch::event(QEvent *event)
{
    if (event->type() == QEvent::Enter || event->type() == QEvent::Leave)
        update();
    return QAbstractButton::event(event);
}

void Switch::keyPressEvent(QKeyEvent *event)
{
    if (pressOnEnter(this, event))
        return;
    QAbstractButton::keyPressEvent(event);
}

void Switch::paintEvent(QPaintEvent *)
{
    const AppColors &c = AppTheme::c(this);
    const bool on = isChecked();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);

    const QRectF track((width() - trackWidth) / 2.0, (height() - trackHeight) / 2.0, trackWidth, trackHeight);
    const qreal r = track.height() / 2;
    QColor fill = on ? c.accent : c.border;
    // Pressed mixes in 15% of the text colour, hover 8%.
    if (isDown())
        fill = AppTheme::lerpColor(fill, c.text, 0.15);
    else if (underMouse())
        fill = AppTheme::lerpColor(fill, c.text, 0.08);
    if (!isEnabled())
        fill.setAlphaF(0.5);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(track, r, r);

    // A track 20 tall gives a thumb 14 across.
    const qreal d = track.height() - 2 * kThumbInset;
    // On puts the thumb at the right end, off at the left.
    const qreal x = on ? track.right() - kThumbInset - d : track.left() + kThumbInset;
    p.setBrush(on ? c.onAccent : c.textMuted);
    p.drawEllipse(QRectF(x, track.top() + kThumbInset, d, d));

    if (hasFocus()) {
        p.setBrush(Qt::NoBrush);
        // Text colour over the accent track when on, accent over the border track when off, so the
        // ring stands out.
        p.setPen(QPen(on ? c.text : c.accent, 1.5));
        const QRectF ring = track.adjusted(-2, -2, 2, 2);
        p.drawRoundedRect(ring, ring.height() / 2, ring.height() / 2);
    }
}
