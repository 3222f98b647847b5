#pragma once

#include <array>

#include <QColor>
#include <QPixmap>
#include <QPainterPath>
#include <QWidget>

class QVariantAnimation;

// The application's mark (a triangular frame with a stroke across it) and, while animated, three
// arcs travelling out from it like sound waves. The widget takes the 1.75:1 area of the design
// (126 x 72 for size 72) plus room above and below for the waves, which reach past that area:
// overflowMargins() says how much, so a layout can count the area alone.
class RingingMark : public QWidget {
    Q_OBJECT
public:
    static constexpr int wavePeriodMs = 1600;
    // The waves move on in steps of this many milliseconds while animated.
    static constexpr int waveStepMs = 33;

    // One wave at one moment, in units of the area's height h.
    struct Wave {
        double phase;   // 0..1 through its cycle
        double fade;    // 0..1
        double opacity; // 0.85 x fade
        double radius;  // x h
    };

    explicit RingingMark(const QColor &colour = Qt::white, int size = 72, QWidget *parent = nullptr);
    ~RingingMark() override;

    void setColor(const QColor &colour);
    QColor color() const { return m_colour; }
    void setAnimate(bool animate);
    bool animates() const { return m_animate; }
    // The flat colour the mark sits on, in a parent whose corners are rounded by cornerRadius.
    // Where the whole widget lies on that flat part, the mark paints the colour itself and a
    // tick of its waves repaints nothing beneath it. An invalid colour: see-through.
    void setBackground(const QColor &colour, int cornerRadius = 0);
    // The mark paints its own background now.
    bool paintsBackground() const { return testAttribute(Qt::WA_OpaquePaintEvent); }
    int markSize() const { return m_size; }

    // The waves' animation value t (0..1). It advances by itself while the mark is animated and
    // visible; setting it shows that moment until the next tick.
    void setPhase(double t);
    double phase() const { return m_t; }
    bool isTicking() const;

    QMargins overflowMargins() const;
    // The design area (size x 1.75 wide, size high) inside the widget.
    QRect area() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    // The mark's closed outline for a box of height h, in that box's coordinates.
    static QPainterPath markOutline(qreal h);
    // The waves k = 0, 1, 2 at animation value t.
    static std::array<Wave, 3> waves(double t);
    // Paints the mark (outline filled, stroke) in the square box.
    static void paintMark(QPainter &painter, const QRectF &box, const QColor &colour);
    // Paints the three waves for an area of height h whose top left is origin.
    static void paintWaves(QPainter &painter, const QPointF &origin, qreal h, const QColor &colour,
                           double t);

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void moveEvent(QMoveEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void _updateTicking();
    void _updateOpaque();

    QColor m_colour;
    QColor m_background;
    int m_cornerRadius = 0;
    int m_size;
    bool m_animate = true;
    double m_t = 0;
    int m_waveStep = -1;
    QVariantAnimation *m_waves;
    // The mark changes only with its colour; the waves repaint on every step over this copy.
    QPixmap m_markCache;
};
