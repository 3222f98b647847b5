#include "ui/alarm_mark.h"

#include <algorithm>
#include <cmath>

#include <QPainter>
#include <QPaintEvent>
#include <QVariantAnimation>

#include "theme/accessibility.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kAreaWidth = 126.0 / 72.0; // of the height
// Where the waves reach beyond the area, as a share of its height: the largest radius (1.05 h)
// at the arc's end angle (5/22 pi off the horizontal) plus half the stroke, against the centre
// at 0.55 h.
const double kWaveReach = 1.05 * std::sin(5 * kPi / 22) + 0.075 / 2;
const double kOverflowTop = kWaveReach - 0.55;
const double kOverflowBottom = 0.55 + kWaveReach - 1.0;

} // namespace

RingingMark::RingingMark(const QColor &colour, int size, QWidget *parent)
    : QWidget(parent)
    , m_colour(colour)
    , m_size(qMax(1, size))
    , m_waves(new QVariantAnimation(this))
{
    a11y::setRole(this, QAccessible::Animation);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(QStringLiteral("Ringing"));
    m_waves->setStartValue(0.0);
    m_waves->setEndValue(1.0);
    m_waves->setDuration(wavePeriodMs);
    m_waves->setLoopCount(-1);
    connect(m_waves, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
        // At 60 ticks a second the waves move a third of a pixel a tick: half as many steps look
        // the same, and each step is a repaint of the mark and a frame sent to the screen.
        const double t = v.toDouble();
        const int step = int(std::floor(t * wavePeriodMs / waveStepMs));
        if (step == m_waveStep)
            return;
        m_waveStep = step;
        setPhase(t);
    });
}

RingingMark::~RingingMark() = default;

void RingingMark::setColor(const QColor &colour)
{
    if (colour == m_colour)
        return;
    m_colour = colour;
    m_markCache = QPixmap();
    update();
}

void RingingMark::setAnimate(bool animate)
{
    if (animate == m_animate)
        return;
    m_animate = animate;
    _updateTicking();
    update();
}

void RingingMark::setBackground(const QColor &colour, int cornerRadius)
{
    if (colour == m_background && cornerRadius == m_cornerRadius)
        return;
    m_background = colour;
    m_cornerRadius = cornerRadius;
    _updateOpaque();
    update();
}

void RingingMark::_updateOpaque()
{
    bool flat = m_background.isValid() && m_background.alpha() == 255 && parentWidget();
    if (flat) {
        // Clear of the parent's rounded corners: inset from its sides by their radius.
        const QRect inner = parentWidget()->rect().adjusted(m_cornerRadius, 0, -m_cornerRadius, 0);
        flat = inner.contains(geometry());
    }
    setAttribute(Qt::WA_OpaquePaintEvent, flat);
}

void RingingMark::moveEvent(QMoveEvent *event)
{
    QWidget::moveEvent(event);
    _updateOpaque();
}

void RingingMark::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    _updateOpaque();
}

void RingingMark::setPhase(double t)
{
    if (!std::isfinite(t))
        return;
    t = t - std::floor(t);
    if (t == m_t)
        return;
    m_t = t;
    if (m_animate)
        update();
}

bool RingingMark::isTicking() const
{
    return m_waves->state() == QAbstractAnimation::Running;
}

void RingingMark::_updateTicking()
{
    const bool tick = m_animate && isVisible();
    if (tick && !isTicking()) {
        m_waveStep = -1;
        m_waves->start();
    }
    else if (!tick && isTicking())
        m_waves->stop();
}

void RingingMark::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    _updateTicking();
}

void RingingMark::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    _updateTicking();
}

QMargins RingingMark::overflowMargins() const
{
    return QMargins(0, int(std::ceil(kOverflowTop * m_size)), 0,
                    int(std::ceil(kOverflowBottom * m_size)));
}

QRect RingingMark::area() const
{
    const QMargins m = overflowMargins();
    return QRect(0, m.top(), int(std::lround(kAreaWidth * m_size)), m_size);
}

QSize RingingMark::sizeHint() const
{
    const QMargins m = overflowMargins();
    return QSize(int(std::lround(kAreaWidth * m_size)), m_size + m.top() + m.bottom());
}

QPainterPath RingingMark::markOutline(qreal h)
{
    const qreal s = h / 48.0;
    auto pt = [s](qreal x, qreal y) { return QPointF(x * s, y * s); };
    QPainterPath path;
    path.moveTo(pt(24, 0));
    path.lineTo(pt(2.236, 43.528));
    path.quadTo(pt(0, 48), pt(5, 48));
    path.lineTo(pt(43, 48));
    path.quadTo(pt(48, 48), pt(45.764, 43.528));
    path.lineTo(pt(31, 14));
    path.lineTo(pt(24.6, 17.2));
    path.lineTo(pt(35.606, 39.211));
    path.quadTo(pt(36.5, 41), pt(34.5, 41));
    path.lineTo(pt(13.5, 41));
    path.quadTo(pt(11.5, 41), pt(12.394, 39.211));
    path.lineTo(pt(28, 8));
    path.closeSubpath();
    path.setFillRule(Qt::WindingFill);
    return path;
}

std::array<RingingMark::Wave, 3> RingingMark::waves(double t)
{
    std::array<Wave, 3> out{};
    for (int k = 0; k < 3; ++k) {
        double p = std::fmod(k / 3.0 + t, 1.0);
        if (p < 0)
            p += 1.0;
        const double fade = std::clamp(p < 0.15 ? p / 0.15 : (1.0 - p) / 0.85, 0.0, 1.0);
        out[k] = {p, fade, 0.85 * fade, 0.62 + 0.43 * p};
    }
    return out;
}

void RingingMark::paintMark(QPainter &painter, const QRectF &box, const QColor &colour)
{
    const qreal h = box.height();
    const qreal s = h / 48.0;
    painter.save();
    painter.translate(box.topLeft());
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawPath(markOutline(h));
    painter.setPen(QPen(colour, 3.4 * s, Qt::SolidLine, Qt::FlatCap));
    painter.drawLine(QPointF(23 * s, 34 * s), QPointF(46 * s, 21 * s));
    painter.restore();
}

void RingingMark::paintWaves(QPainter &painter, const QPointF &origin, qreal h,
                             const QColor &colour, double t)
{
    const QPointF centre = origin + QPointF(0.5 * h, 0.55 * h);
    // Qt counts degrees anticlockwise; the arc starts 5/22 pi above the horizontal and sweeps
    // 5/11 pi clockwise to as far below it.
    const double startDeg = 5.0 / 22.0 * 180.0;
    const double sweepDeg = -5.0 / 11.0 * 180.0;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    for (const Wave &w : waves(t)) {
        if (w.opacity <= 0)
            continue;
        QColor c = colour;
        c.setAlphaF(w.opacity);
        painter.setPen(QPen(c, 0.075 * h, Qt::SolidLine, Qt::RoundCap));
        const qreal r = w.radius * h;
        const QRectF circle(centre.x() - r, centre.y() - r, 2 * r, 2 * r);
        QPainterPath arc;
        arc.arcMoveTo(circle, startDeg);
        arc.arcTo(circle, startDeg, sweepDeg);
        painter.drawPath(arc);
    }
    painter.restore();
}

void RingingMark::paintEvent(QPaintEvent *event)
{
    QPainter p(this);
    if (paintsBackground())
        p.fillRect(event->rect(), m_background);
    const QRect a = area();
    if (m_animate)
        paintWaves(p, a.topLeft(), m_size, m_colour, m_t);

    // The cached mark is drawn at the scale the painter ends up at on its device (the screen's
    // pixel ratio, or a grab's); anything but plain scaling gets the mark painted directly.
    const QTransform device = p.deviceTransform();
    if (device.type() > QTransform::TxScale || device.m11() != device.m22()) {
        paintMark(p, QRectF(a.topLeft(), QSizeF(m_size, m_size)), m_colour);
        return;
    }
    const qreal scale = device.m11();
    if (m_markCache.isNull() || m_markCache.devicePixelRatio() != scale) {
        m_markCache = QPixmap(QSize(qCeil(m_size * scale), qCeil(m_size * scale)));
        m_markCache.setDevicePixelRatio(scale);
        m_markCache.fill(Qt::transparent);
        QPainter mp(&m_markCache);
        paintMark(mp, QRectF(0, 0, m_size, m_size), m_colour);
    }
    p.drawPixmap(a.topLeft(), m_markCache);
}
