/*
 * Spins a 270° arc once a second while the widget is visible. An endlessly looping animation from
 * 0 to 360 asks for a repaint on every step, and paintEvent turns the current value into the arc's
 * start angle. The animation runs only between show and hide.
 */
#include "theme/busy_indicator.h"

#include <QPainter>
#include <QVariantAnimation>

#include "theme/accessibility.h"
#include "theme/app_colors.h"

BusyIndicator::BusyIndicator(int size, const QString &accessibleName, QWidget *parent)
    : QWidget(parent)
    , m_spin(new QVariantAnimation(this))
{
    a11y::setRole(this, QAccessible::ProgressBar);
    setFixedSize(size, size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAccessibleName(accessibleName);
    m_spin->setStartValue(0.0);
    m_spin->setEndValue(360.0);
    m_spin->setDuration(1000);
    m_spin->setLoopCount(-1);
    connect(m_spin, &QVariantAnimation::valueChanged, this, [this] { update(); });
}

void BusyIndicator::showEvent(QShowEvent *)
{
    m_spin->start();
}

void BusyIndicator::hideEvent(QHideEvent *)
{
    m_spin->stop();
}

void BusyIndicator::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The disabled button's label colour: the indicator stands where the label or icon was.
    p.setPen(QPen(AppTheme::c(this).textMuted, 2.2, Qt::SolidLine, Qt::RoundCap));
    const QRectF ring = QRectF(rect()).adjusted(2, 2, -2, -2);
    // QPainter angles are in sixteenths of a degree and run counter-clockwise, so the negated
    // value turns the arc clockwise; a value of 90 gives a start of -1440.
    const int start = int(-m_spin->currentValue().toDouble() * 16);
    p.drawArc(ring, start, 270 * 16);
}
