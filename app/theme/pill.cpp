/*
 * Draws a short text in a fully rounded outline. The colour comes from the palette at paint time,
 * unless setColors fixes both colours; clearColors returns to the palette. The size hint is the
 * text's fractional advance rounded up, plus padding and one pixel each side for the outline. The
 * minimum equals it, and with a fixed size policy the pill does not shrink in a layout. The text
 * is still elided if it is given less room.
 */
#include "theme/pill.h"

#include <cmath>

#include <QEvent>
#include <QPainter>

#include "theme/accessibility.h"
#include "theme/theme.h"

namespace {
constexpr int kPadX = 10;
constexpr int kPadY = 4;
} // namespace

Pill::Pill(const QString &text, AppColorRole role, QWidget *parent)
    : QWidget(parent)
    , m_role(role)
{
    a11y::setRole(this, QAccessible::StaticText);
    // The font is set before setText, so the first geometry uses it.
    setFont(AppFonts::sized(11));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setText(text);
}

void Pill::setText(const QString &text)
{
    m_text = text;
    setAccessibleName(text);
    updateGeometry();
    update();
}

void Pill::setRole(AppColorRole role)
{
    m_role = role;
    update();
}

void Pill::setColors(const QColor &text, const QColor &outline)
{
    m_fixed = std::make_pair(text, outline);
    update();
}

void Pill::clearColors()
{
    m_fixed.reset();
    update();
}

QColor Pill::textColor() const
{
    return m_fixed ? m_fixed->first : AppTheme::c(this).get(m_role);
}

QColor Pill::outlineColor() const
{
    if (m_fixed)
        return m_fixed->second;
    QColor c = AppTheme::c(this).get(m_role);
    // Half of the colour's own alpha: 0.8 becomes 0.4.
    c.setAlphaF(c.alphaF() * 0.5);
    return c;
}

QSize Pill::sizeHint() const
{
    // Fractional font sizes draw text a fraction wider than its whole-pixel advance.
    const QFontMetricsF fm(font());
    // An advance of 30.4 gives 31 + 20 + 2 = 53 px wide.
    return QSize(int(std::ceil(fm.horizontalAdvance(m_text))) + 2 * kPadX + 2,
                 int(std::ceil(fm.height())) + 2 * kPadY + 2);
}

QSize Pill::minimumSizeHint() const
{
    return sizeHint();
}

void Pill::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // A half-pixel inset puts the 1 px outline on whole pixels.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(outlineColor(), 1));
    p.setBrush(Qt::NoBrush);
    // A radius of half the height makes both ends semicircles.
    p.drawRoundedRect(box, box.height() / 2, box.height() / 2);
    p.setPen(textColor());
    // The horizontal padding plus the outline pixel on each side.
    const QRectF inner = QRectF(rect()).adjusted(kPadX + 1, 0, -kPadX - 1, 0);
    p.drawText(inner, Qt::AlignCenter,
               QFontMetricsF(font()).elidedText(m_text, Qt::ElideRight, inner.width() + 0.5));
}

void Pill::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        updateGeometry();
}
