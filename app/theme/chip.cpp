/*
 * Paints a choice chip by hand and sizes it from its label and its optional icon. Selection is the
 * QAbstractButton checked state, which only setSelected() changes, because nextCheckState() does
 * nothing. Enter and leave events trigger the repaint that shows the hover tint. Enter keys go
 * first to pressOnEnter, and only the keys it does not take reach the base class. The icon is
 * redrawn in one flat colour that follows the selected state.
 */
#include "theme/chip.h"

#include <QKeyEvent>
#include <QPainter>
#include <QStyle>

#include "theme/app_colors.h"
#include "theme/enter_key.h"
#include "theme/theme.h"

namespace {
constexpr int kPadX = 12;
constexpr int kPadY = 7;
constexpr int kIcon = 18;
constexpr int kIconGap = 8;
constexpr qreal kRadius = 8;

// The icon's shape in one colour, whatever colours it was drawn in.
QPixmap tinted(const QIcon &icon, const QSize &size, qreal dpr, const QColor &colour)
{
    QPixmap pm = icon.pixmap(size, dpr);
    if (pm.isNull())
        return pm;
    QPainter p(&pm);
    // SourceIn keeps the pixmap's alpha and replaces its colour, so only the icon's shape
    // survives. A null pixmap comes back unchanged.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(QRect(QPoint(0, 0), pm.size()), colour);
    return pm;
}
} // namespace

Chip::Chip(const QString &text, QWidget *parent)
    : QAbstractButton(parent)
{
    // Checkable so assistive technology can tell the selected chip; nextCheckState() keeps a
    // click from changing it.
    setCheckable(true);
    setFont(AppFonts::sized(13, QFont::Medium));
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setIconSize(QSize(kIcon, kIcon));
    setText(text);
}

void Chip::setSelected(bool selected)
{
    setChecked(selected);
    update();
}

QSize Chip::sizeHint() const
{
    const QFontMetrics fm(font());
    int w = fm.horizontalAdvance(text()) + 2 * kPadX;
    int h = fm.height();
    if (!icon().isNull()) {
        w += kIcon + kIconGap;
        h = qMax(h, kIcon);
    }
    return QSize(w, h + 2 * kPadY);
}

QSize Chip::minimumSizeHint() const
{
    return sizeHint();
}

bool Chip::event(QEvent *event)
{
    // Schedules a repaint so the underMouse() tint in paintEvent follows the pointer in and out.
    if (event->type() == QEvent::Enter || event->type() == QEvent::Leave)
        update();
    return QAbstractButton::event(event);
}

void Chip::keyPressEvent(QKeyEvent *event)
{
    if (pressOnEnter(this, event))
        return;
    QAbstractButton::keyPressEvent(event);
}

void Chip::paintEvent(QPaintEvent *)
{
    const AppColors &c = AppTheme::c(this);
    const bool selected = isSelected();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);

    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor fill = selected ? c.accent : c.background;
    // Pressed and hovered chips blend the fill 12 % and 6 % towards the label colour; for example,
    // a pressed unselected chip mixes background with text at t = 0.12.
    if (isDown())
        fill = AppTheme::lerpColor(fill, selected ? c.onAccent : c.text, 0.12);
    else if (underMouse())
        fill = AppTheme::lerpColor(fill, selected ? c.onAccent : c.text, 0.06);
    if (!isEnabled())
        fill.setAlphaF(0.5);
    p.setBrush(fill);
    p.setPen(selected ? QPen(c.accent, 1) : QPen(c.border, 1));
    p.drawRoundedRect(box, kRadius, kRadius);
    if (hasFocus()) {
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(selected ? c.onAccent : c.accent, 1.5));
        p.drawRoundedRect(box.adjusted(2, 2, -2, -2), kRadius - 2, kRadius - 2);
    }

    const QColor label = !isEnabled() ? c.textMuted : selected ? c.onAccent : c.text;
    const QColor iconColour = selected ? c.onAccent : c.textMuted;
    const QFontMetrics fm(font());
    const int textWidth = fm.horizontalAdvance(text());
    const bool hasIcon = !icon().isNull();
    const int contentWidth = textWidth + (hasIcon ? kIcon + kIconGap : 0);
    // The icon and label are centred together as one block. A 60 px label with an icon gives 60 +
    // 18 + 8 = 86 px, so in a 110 px chip the block starts at x = 12.
    int x = (width() - contentWidth) / 2;
    if (hasIcon) {
        const QPixmap pm = tinted(icon(), QSize(kIcon, kIcon), devicePixelRatioF(), iconColour);
        p.drawPixmap(QRect(x, (height() - kIcon) / 2, kIcon, kIcon), pm);
        x += kIcon + kIconGap;
    }
    p.setPen(label);
    p.drawText(QRect(x, 0, width() - x, height()), Qt::AlignLeft | Qt::AlignVCenter, text());
}
