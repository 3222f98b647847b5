#include "ui/alarm_overlay.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>

#include <QAbstractButton>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QTextLayout>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "platform/clock.h"
#include "platform/diagnostics.h"
#include "platform/wake_lock.h"
#include "theme/accessibility.h"
#include "theme/flow_layout.h"
#include "theme/pill.h"
#include "theme/theme.h"
#include "ui/alarm_mark.h"

namespace {

QColor faded(QColor c, double opacity)
{
    c.setAlphaF(c.alphaF() * opacity);
    return c;
}

// Three box blurs in a row come close to a Gaussian of this sigma; blurs the alpha channel.
void blurAlpha(QImage &img, double sigma)
{
    const int n = 3;
    const double ideal = std::sqrt(12.0 * sigma * sigma / n + 1);
    int lower = int(std::floor(ideal));
    if (lower % 2 == 0)
        --lower;
    const int upper = lower + 2;
    const double m = std::round((12 * sigma * sigma - n * lower * lower - 4 * n * lower - 3 * n) /
                                (-4 * lower - 4));
    const int w = img.width(), h = img.height();
    // Straight through the pixels: QImage::scanLine() checks for sharing on every call, which
    // made this blur most of the time a ring's first frame took.
    uchar *const bits = img.bits();
    const qsizetype stride = img.bytesPerLine();
    std::vector<int> line(std::max(w, h));
    auto pass = [&](int box, bool horizontal) {
        const int r = box / 2;
        const int count = horizontal ? h : w;
        const int len = horizontal ? w : h;
        const qsizetype step = horizontal ? 1 : stride;
        for (int i = 0; i < count; ++i) {
            uchar *const start = horizontal ? bits + i * stride : bits + i;
            for (int j = 0; j < len; ++j)
                line[j] = start[j * step];
            int sum = 0;
            for (int j = -r; j <= r; ++j)
                sum += (j >= 0 && j < len) ? line[j] : 0;
            for (int j = 0; j < len; ++j) {
                start[j * step] = uchar(sum / box);
                const int out = j - r, in = j + r + 1;
                sum += (in < len ? line[in] : 0) - (out >= 0 ? line[out] : 0);
            }
        }
    };
    for (int k = 0; k < n; ++k) {
        const int box = k < m ? lower : upper;
        pass(box, true);
        pass(box, false);
    }
}

} // namespace

namespace alarm_overlay_detail {

// Wrapped, centred text with a line height of its own.
class WrappedText : public QWidget {
public:
    WrappedText(const QFont &font, qreal lineHeight, QWidget *parent)
        : QWidget(parent)
        , m_lineHeight(lineHeight)
    {
        a11y::setRole(this, QAccessible::StaticText);
        setFont(font);
        QSizePolicy sp(QSizePolicy::Preferred, QSizePolicy::Preferred);
        sp.setHeightForWidth(true);
        setSizePolicy(sp);
    }

    void setText(const QString &text)
    {
        if (text == m_text)
            return;
        m_text = text;
        setAccessibleName(text);
        updateGeometry();
        update();
    }
    QString text() const { return m_text; }
    void setColor(const QColor &c)
    {
        if (c != m_colour) {
            m_colour = c;
            update();
        }
    }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override
    {
        QTextLayout layout;
        return int(std::ceil(_layout(layout, width)));
    }
    QSize sizeHint() const override
    {
        const int w = QFontMetrics(font()).horizontalAdvance(m_text) + 1;
        return QSize(w, heightForWidth(w));
    }
    QSize minimumSizeHint() const override { return QSize(0, heightForWidth(width() > 0 ? width() : 1)); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QTextLayout layout;
        _layout(layout, width());
        QPainter p(this);
        p.setPen(m_colour);
        layout.draw(&p, QPointF(0, 0));
    }

private:
    qreal _layout(QTextLayout &layout, int width) const
    {
        layout.setText(m_text);
        layout.setFont(font());
        QTextOption option(Qt::AlignHCenter);
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        qreal y = 0;
        for (;;) {
            QTextLine line = layout.createLine();
            if (!line.isValid())
                break;
            line.setLineWidth(qMax(1, width));
            const qreal lh = m_lineHeight > 0 ? m_lineHeight : line.height();
            // The line's own height centred in the line box, as a taller line spreads its extra
            // space above and below.
            line.setPosition(QPointF(0, y + (lh - line.height()) / 2));
            y += lh;
        }
        layout.endLayout();
        return y;
    }

    QString m_text;
    QColor m_colour = Qt::white;
    qreal m_lineHeight; // 0: the font's own
};

// One line, cut with an ellipsis when there is not enough room.
class ElidedText : public QWidget {
public:
    ElidedText(const QFont &font, QWidget *parent)
        : QWidget(parent)
    {
        a11y::setRole(this, QAccessible::StaticText);
        setFont(font);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    }
    void setText(const QString &text)
    {
        if (text == m_text)
            return;
        m_text = text;
        setAccessibleName(text);
        updateGeometry();
        update();
    }
    QString text() const { return m_text; }
    void setColor(const QColor &c)
    {
        if (c != m_colour) {
            m_colour = c;
            update();
        }
    }
    QSize sizeHint() const override
    {
        const QFontMetrics fm(font());
        return QSize(fm.horizontalAdvance(m_text) + 1, fm.height());
    }
    QSize minimumSizeHint() const override
    {
        const QFontMetrics fm(font());
        return QSize(qMin(sizeHint().width(), fm.horizontalAdvance(QStringLiteral("W…"))), fm.height());
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setPen(m_colour);
        p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter,
                   QFontMetrics(font()).elidedText(m_text, Qt::ElideRight, width()));
    }

private:
    QString m_text;
    QColor m_colour = Qt::white;
};

// One of the event's variables: "key: value" in a monospace face inside a thin rounded border.
class VarChip : public QWidget {
public:
    static constexpr int padX = 10, padY = 5;

    explicit VarChip(QWidget *parent)
        : QWidget(parent)
    {
        a11y::setRole(this, QAccessible::StaticText);
        setFont(AppFonts::mono(12));
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    void setText(const QString &text)
    {
        m_text = text;
        setAccessibleName(text);
        updateGeometry();
        update();
    }
    QString text() const { return m_text; }
    void setColor(const QColor &text)
    {
        if (text != m_colour) {
            m_colour = text;
            update();
        }
    }
    QSize sizeHint() const override
    {
        const QFontMetrics fm(font());
        return QSize(fm.horizontalAdvance(m_text) + 2 * (padX + 1) + 1, fm.height() + 2 * (padY + 1));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(faded(m_colour, 0.30), 1));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
        p.setPen(faded(m_colour, 0.90));
        const QRect inner = rect().adjusted(padX + 1, 0, -padX - 1, 0);
        p.drawText(inner, Qt::AlignCenter,
                   QFontMetrics(font()).elidedText(m_text, Qt::ElideRight, inner.width()));
    }

private:
    QString m_text;
    QColor m_colour = Qt::white;
};

// The one button: filled with the text colour, its label in the card colour, as wide as the card.
class AcknowledgeButton : public QPushButton {
public:
    explicit AcknowledgeButton(QWidget *parent)
        : QPushButton(QStringLiteral("Acknowledge"), parent)
    {
        setFont(AppFonts::sized(15, QFont::Bold));
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setFocusPolicy(Qt::StrongFocus);
        setCursor(Qt::PointingHandCursor);
        setAccessibleName(QStringLiteral("Acknowledge"));
        setAccessibleDescription(QStringLiteral("Stops the alarm"));
    }
    void setColors(const QColor &fill, const QColor &label)
    {
        if (fill != m_fill || label != m_label) {
            m_fill = fill;
            m_label = label;
            update();
        }
    }
    QSize sizeHint() const override
    {
        const QFontMetrics fm(font());
        return QSize(fm.horizontalAdvance(text()) + 48, fm.height() + 28);
    }
    QSize minimumSizeHint() const override { return QSize(fm().horizontalAdvance(text()), sizeHint().height()); }

    // The focus ring shows once the person uses the keyboard, not merely because the button
    // took the focus when the card appeared.
    void showFocusRing()
    {
        if (!m_keyboardFocus) {
            m_keyboardFocus = true;
            update();
        }
    }

    // Whether a key may acknowledge now: false while the card is new on screen.
    std::function<bool()> keysArmed;

protected:
    static bool isActivationKey(const QKeyEvent *e)
    {
        return e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter || e->key() == Qt::Key_Space
               || e->key() == Qt::Key_Select;
    }
    // The window takes the focus when an alarm comes, so a key meant for another program can
    // land here: only a whole press and release, begun once the card has been seen, counts.
    void keyPressEvent(QKeyEvent *e) override
    {
        showFocusRing();
        if (!isActivationKey(e)) {
            QPushButton::keyPressEvent(e);
            return;
        }
        e->accept();
        if (e->isAutoRepeat())
            return;
        m_pressedKey = keysArmed && !keysArmed() ? 0 : e->key();
    }
    void keyReleaseEvent(QKeyEvent *e) override
    {
        if (!isActivationKey(e)) {
            QPushButton::keyReleaseEvent(e);
            return;
        }
        e->accept();
        if (e->isAutoRepeat() || e->key() != m_pressedKey)
            return;
        m_pressedKey = 0;
        click();
    }
    void focusOutEvent(QFocusEvent *e) override
    {
        m_pressedKey = 0;
        QPushButton::focusOutEvent(e);
    }
    bool event(QEvent *e) override
    {
        if (e->type() == QEvent::Enter || e->type() == QEvent::Leave)
            update();
        if (e->type() == QEvent::ShortcutOverride || e->type() == QEvent::KeyPress)
            showFocusRing();
        return QPushButton::event(e);
    }
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QColor fill = m_fill;
        if (isDown())
            fill = AppTheme::lerpColor(m_fill, m_label, 0.16);
        else if (underMouse())
            fill = AppTheme::lerpColor(m_fill, m_label, 0.08);
        const QRectF box = QRectF(rect());
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawRoundedRect(box, 8, 8);
        if (hasFocus() && m_keyboardFocus) {
            // A ring in the card's colour just inside the edge, once the keyboard is in use.
            p.setPen(QPen(m_label, 2));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(box.adjusted(4, 4, -4, -4), 5, 5);
        }
        p.setPen(m_label);
        p.setFont(font());
        p.drawText(rect(), Qt::AlignCenter, text());
    }

private:
    QFontMetrics fm() const { return QFontMetrics(font()); }
    bool m_keyboardFocus = false;
    int m_pressedKey = 0;
    QColor m_fill = Qt::white;
    QColor m_label = Qt::black;
};

// The card box: its colour with rounded corners. Says when it has been painted.
class CardBox : public QWidget {
public:
    explicit CardBox(QWidget *parent)
        : QWidget(parent)
    {
        a11y::setRole(this, QAccessible::Grouping);
        QSizePolicy sp(QSizePolicy::Preferred, QSizePolicy::Preferred);
        sp.setHeightForWidth(true);
        setSizePolicy(sp);
    }
    std::function<void()> onPainted;

    void setColor(const QColor &c)
    {
        if (c != m_colour) {
            m_colour = c;
            update();
        }
    }
    QSize sizeHint() const override
    {
        const int w = AlarmOverlay::cardMaxWidth;
        return QSize(w, heightForWidth(w));
    }
    QSize minimumSizeHint() const override
    {
        const int w = qMin(AlarmOverlay::cardMaxWidth, qMax(120, width()));
        return QSize(120, heightForWidth(w));
    }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int w) const override { return layout() ? layout()->totalHeightForWidth(w) : 0; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(m_colour);
        p.drawRoundedRect(QRectF(rect()), AlarmOverlay::cardRadius, AlarmOverlay::cardRadius);
        if (onPainted)
            onPainted();
    }

private:
    QColor m_colour;
};

// The scrolled content: the card centred with 24 around it, and its shadow.
class CardStage : public QWidget {
public:
    static constexpr double shadowBlur = 32;   // blur radius; sigma = 0.57735 x radius + 0.5
    static constexpr int shadowOffsetY = 10;
    static constexpr double shadowOpacity = 0.25;

    CardStage(CardBox *card, QWidget *parent)
        : QWidget(parent)
        , m_card(card)
    {
        auto *grid = new QGridLayout(this);
        grid->setContentsMargins(AlarmOverlay::outerMargin, AlarmOverlay::outerMargin,
                                 AlarmOverlay::outerMargin, AlarmOverlay::outerMargin);
        grid->addWidget(card, 0, 0, Qt::AlignCenter);
        QSizePolicy sp(QSizePolicy::Preferred, QSizePolicy::Preferred);
        sp.setHeightForWidth(true);
        setSizePolicy(sp);
    }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int w) const override { return layout() ? layout()->totalHeightForWidth(w) : 0; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const QSize size = m_card->size();
        if (size.isEmpty())
            return;
        const int extent = shadowExtent();
        QPainter p(this);
        if (m_shadowFor != size) {
            m_shadow = shadowImage(size);
            m_shadowFor = size;
        }
        p.drawImage(m_card->pos() + QPoint(-extent, shadowOffsetY - extent), m_shadow);
    }

private:
    static double shadowSigma() { return shadowBlur * 0.57735 + 0.5; }
    static int shadowExtent() { return int(std::ceil(3 * shadowSigma())); }

    // Premultiplied, as the window is: drawn as it was blurred, every frame of the card's
    // animation would convert it all again. The blur is the dearest part of a card's first
    // frame, and cards come in few sizes (a card laid out before and after its window is fitted
    // to it is two), so the last two are kept.
    static QImage shadowImage(QSize size)
    {
        struct Blurred {
            QSize size;
            QImage image;
        };
        static std::array<Blurred, 2> kept;
        if (kept[0].size != size || kept[0].image.isNull()) {
            if (kept[1].size == size && !kept[1].image.isNull()) {
                std::swap(kept[0], kept[1]);
            } else {
                const int extent = shadowExtent();
                QImage img(size + QSize(2 * extent, 2 * extent), QImage::Format_Alpha8);
                img.fill(0);
                {
                    QPainter p(&img);
                    p.setRenderHint(QPainter::Antialiasing);
                    p.setPen(Qt::NoPen);
                    p.setBrush(QColor(0, 0, 0, int(std::lround(255 * shadowOpacity))));
                    p.drawRoundedRect(QRectF(extent, extent, size.width(), size.height()),
                                      AlarmOverlay::cardRadius, AlarmOverlay::cardRadius);
                }
                blurAlpha(img, shadowSigma());
                kept[1] = std::move(kept[0]);
                kept[0] = Blurred{size, std::move(img)};
            }
        }
        return kept[0].image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    }

private:
    CardBox *m_card;
    QImage m_shadow;
    QSize m_shadowFor;
};

} // namespace alarm_overlay_detail

using namespace alarm_overlay_detail;

// ---------------------------------------------------------------------------------------------
// The rules

std::vector<QColor> AlarmOverlay::colourList(const ChimeVisual &visual, const AppColors &palette)
{
    std::vector<QColor> colours = visual.colors;
    while (colours.size() < 2)
        colours.push_back(palette.background);
    return colours;
}

int AlarmOverlay::periodFor(double hz)
{
    if (std::isnan(hz))
        return 500; // the default chime's 2 Hz
    const double ms = 1000.0 / hz;
    if (!(ms > 0) || ms > 5000)
        return 5000;
    return std::clamp(int(std::lround(ms)), 50, 5000);
}

QColor AlarmOverlay::cardColourFor(const ChimeVisual &visual, bool visualEnabled, double value,
                                   const AppColors &palette)
{
    if (!visualEnabled || visual.mode == QLatin1String("none"))
        return palette.background;
    const std::vector<QColor> colours = colourList(visual, palette);
    if (visual.mode == QLatin1String("solid"))
        return colours[0];
    if (visual.mode == QLatin1String("pulse"))
        return AppTheme::lerpColor(colours[0], colours[1], std::clamp(value, 0.0, 1.0));
    return value < 0.5 ? colours[0] : colours[1];
}

double AlarmOverlay::relativeLuminance(const QColor &colour)
{
    const QColor c = colour.toRgb();
    auto lin = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
}

QColor AlarmOverlay::contrastFor(const QColor &card)
{
    return relativeLuminance(card) > 0.45 ? QColor(0x06, 0x10, 0x1D) : QColor(Qt::white);
}

QColor AlarmOverlay::markColourFor(const QColor &card, const QColor &text, const AppColors &palette)
{
    const QColor a = palette.alarm.toRgb(), b = card.toRgb();
    const double dr = a.redF() - b.redF(), dg = a.greenF() - b.greenF(), db = a.blueF() - b.blueF();
    const double distance = std::sqrt(dr * dr + dg * dg + db * db) / std::sqrt(3.0);
    return distance < 0.25 ? text : palette.alarm;
}

// ---------------------------------------------------------------------------------------------

AlarmOverlay::AlarmOverlay(ActiveAlarm alarm, bool visualEnabled, Clock &clock, WakeLock &wakeLock,
                           QWidget *parent)
    : QWidget(parent)
    , m_alarm(std::move(alarm))
    , m_visualEnabled(visualEnabled)
    , m_wakeLock(wakeLock)
    , m_clock(clock)
    , m_animation(new QVariantAnimation(this))
{
    // To assistive technology the whole card is one alert, named by its headline.
    a11y::setRole(this, QAccessible::AlertMessage);
    _build();

    // The animation is set up once, from the alarm the card appeared with.
    const ChimeVisual &visual = m_alarm.spec.visual;
    m_periodMs = periodFor(visual.hz);
    m_animation->setStartValue(0.0);
    m_animation->setLoopCount(-1);
    if (visual.mode == QLatin1String("pulse")) {
        // There and back: 0 to 1 in one period, 1 to 0 in the next.
        m_animation->setDuration(2 * m_periodMs);
        m_animation->setKeyValueAt(0.5, 1.0);
        m_animation->setEndValue(0.0);
    } else {
        m_animation->setDuration(m_periodMs);
        m_animation->setEndValue(1.0);
    }
    connect(m_animation, &QVariantAnimation::valueChanged, this,
            [this](const QVariant &v) { _onValue(v.toDouble()); });
    if (visual.mode == QLatin1String("flash") || visual.mode == QLatin1String("pulse"))
        m_animation->start();

    _armDismissTimer();
    _showAlarm(true);
    _scheduleMeasure();
}

AlarmOverlay::~AlarmOverlay()
{
    if (m_dismissTimer)
        m_dismissTimer->stop();
    m_animation->stop();
    m_card->onPainted = nullptr;
    try {
        m_wakeLock.release();
    } catch (...) {
        // Letting the screen sleep again is best effort.
    }
}

void AlarmOverlay::_build()
{
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_scroll = new QScrollArea(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setFocusPolicy(Qt::NoFocus);
    m_scroll->setAutoFillBackground(false);
    m_scroll->viewport()->setAutoFillBackground(false);
    m_scroll->setAccessibleName(QStringLiteral("Alarm"));
    outer->addWidget(m_scroll);

    m_card = new CardBox(nullptr);
    m_card->setAccessibleName(QStringLiteral("Alarm card"));
    m_card->onPainted = [this] { _onCardPainted(); };

    m_mark = new RingingMark(Qt::white, markSize, m_card);
    const QMargins overflow = m_mark->overflowMargins();

    auto *column = new QVBoxLayout(m_card);
    // The mark's widget carries room for its waves above and below its area; that room counts
    // towards the card's top inset and the gap under the mark.
    column->setContentsMargins(28, qMax(0, 32 - overflow.top()), 28, 24);
    column->setSpacing(0);
    column->addWidget(m_mark, 0, Qt::AlignHCenter);
    column->addSpacing(qMax(0, 20 - overflow.bottom()));

    m_provenance = new QWidget(m_card);
    a11y::setRole(m_provenance, QAccessible::Grouping);
    m_provenance->setAccessibleName(QStringLiteral("From"));
    auto *row = new QHBoxLayout(m_provenance);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    m_source = new ElidedText(AppFonts::sized(15, QFont::DemiBold), m_provenance);
    m_slug = new ElidedText(AppFonts::sized(13), m_provenance);
    m_replayPill = new Pill(QStringLiteral("missed while offline"), AppColorRole::text, m_provenance);
    row->addWidget(m_source, 0, Qt::AlignVCenter);
    row->addWidget(m_slug, 0, Qt::AlignVCenter);
    row->addWidget(m_replayPill, 0, Qt::AlignVCenter);
    column->addWidget(m_provenance, 0, Qt::AlignHCenter);
    column->addSpacing(14);

    m_headline = new WrappedText(AppFonts::sized(26, QFont::Bold), 26 * 1.15, m_card);
    column->addWidget(m_headline);

    m_detailBox = new QWidget(m_card);
    a11y::setRole(m_detailBox, QAccessible::Grouping);
    m_detailBox->setAccessibleName(QStringLiteral("Detail"));
    auto *detailLayout = new QVBoxLayout(m_detailBox);
    detailLayout->setContentsMargins(0, 10, 0, 0);
    m_detail = new WrappedText(AppFonts::sized(15), 0, m_detailBox);
    detailLayout->addWidget(m_detail);
    column->addWidget(m_detailBox);

    m_chipsBox = new QWidget(m_card);
    a11y::setRole(m_chipsBox, QAccessible::Grouping);
    m_chipsBox->setAccessibleName(QStringLiteral("Details"));
    auto *flow = new FlowLayout(m_chipsBox, 8, 8);
    flow->setContentsMargins(0, 14, 0, 0);
    for (int i = 0; i < maxChips; ++i) {
        auto *chip = new VarChip(m_chipsBox);
        flow->addWidget(chip);
        m_chips.push_back(chip);
    }
    column->addWidget(m_chipsBox);

    column->addSpacing(24);
    auto *button = new AcknowledgeButton(m_card);
    button->keysArmed = [this] { return keysArmed(); };
    m_acknowledge = button;
    column->addWidget(button);
    connect(button, &QAbstractButton::clicked, this, [this] { Q_EMIT dismissRequested(true); });
    setFocusProxy(button);

    m_stage = new CardStage(m_card, nullptr);
    m_scroll->setWidget(m_stage);
    // setWidget() makes the content opaque; the screen has to show through the scrim.
    m_stage->setAutoFillBackground(false);

}

void AlarmOverlay::_showAlarm(bool forceColours)
{
    const RingEvent &event = m_alarm.event;
    const bool named = event.sourceName.has_value() && !event.sourceName->isEmpty();
    m_source->setText(named ? *event.sourceName : event.chime);
    m_slug->setText(event.chime);
    m_slug->setVisible(named);
    m_replayPill->setVisible(event.replay);

    const QString headline = m_alarm.headline();
    m_headline->setText(headline);
    setAccessibleName(headline);
    const QString detail = m_alarm.detail();
    m_detail->setText(detail);
    m_detailBox->setVisible(!detail.isEmpty());
    setAccessibleDescription(detail);

    // The event keeps its variables in the frame's order; the first six are shown.
    size_t n = 0;
    for (const auto &[key, value] : event.vars) {
        if (n == m_chips.size())
            break;
        m_chips[n]->setText(key + QStringLiteral(": ") + value);
        m_chips[n]->setVisible(true);
        ++n;
    }
    for (size_t i = n; i < m_chips.size(); ++i) {
        m_chips[i]->setText(QString());
        m_chips[i]->setVisible(false);
    }
    m_chipsBox->setVisible(n > 0);

    m_mark->setAnimate(m_visualEnabled);
    _applyColours(forceColours);
}

void AlarmOverlay::setAlarm(ActiveAlarm alarm)
{
    const bool other = alarm.event.id != m_alarm.event.id;
    m_alarm = std::move(alarm);
    // Keys pressed for the card that was there do not reach the new alarm.
    if (other && m_shownAtMs)
        m_shownAtMs = m_clock.nowMs();
    // A second ring gets its own time on screen, not what was left of the first one's.
    _armDismissTimer();
    // The same alarm again (the core sends it once more when the window is activated): its
    // colours follow from what changed, if anything, and the card is not repainted for nothing.
    _showAlarm(other);
    if (other) {
        m_sizeReported = false;
        _scheduleMeasure();
        if (isVisible())
            a11y::announce(this, m_alarm.headline());
    }
}

void AlarmOverlay::setVisualEnabled(bool enabled)
{
    if (enabled == m_visualEnabled)
        return;
    m_visualEnabled = enabled;
    m_mark->setAnimate(enabled);
    _applyColours(false);
}

void AlarmOverlay::_onValue(double value)
{
    const bool sameHalf = (value < 0.5) == (m_value < 0.5);
    m_value = value;
    // A flash shows one colour a half period: the ticks in between change nothing, and finding
    // the theme's palette is not free.
    if (sameHalf && m_alarm.spec.visual.mode == QLatin1String("flash"))
        return;
    _applyColours(false);
}

void AlarmOverlay::_applyColours(bool force)
{
    const AppColors &palette = AppTheme::c(this);
    const QColor card = cardColourFor(m_alarm.spec.visual, m_visualEnabled, m_value, palette);
    if (!force && card == m_cardColour)
        return; // a flash changes colour twice a period; the ticks in between change nothing
    m_cardColour = card;
    m_textColour = contrastFor(card);
    m_markColour = markColourFor(card, m_textColour, palette);

    m_card->setColor(card);
    m_mark->setColor(m_markColour);
    m_mark->setBackground(card, cardRadius);
    const QColor base = faded(m_textColour, 0.75);
    m_source->setColor(base);
    m_slug->setColor(faded(m_textColour, 0.60));
    m_replayPill->setColors(base, faded(m_textColour, 0.40));
    m_headline->setColor(m_textColour);
    m_detail->setColor(faded(m_textColour, 0.85));
    for (VarChip *chip : m_chips)
        chip->setColor(m_textColour);
    static_cast<AcknowledgeButton *>(m_acknowledge)->setColors(m_textColour, card);
    update();
}

void AlarmOverlay::_scheduleMeasure()
{
    m_measurePending = true;
    m_card->update();
}

void AlarmOverlay::_onCardPainted()
{
    if (!m_measurePending)
        return;
    diag::mark("card-painted");
    m_measurePending = false;
    // Right after the frame, when the layout that was painted is in place.
    QMetaObject::invokeMethod(this, &AlarmOverlay::_measureCard, Qt::QueuedConnection);
}

void AlarmOverlay::_measureCard()
{
    if (m_sizeReported)
        return;
    const QSize size = m_card->size();
    if (!m_card->isVisible() || size.isEmpty())
        return;
    m_sizeReported = true;
    Q_EMIT measured(size);
}

void AlarmOverlay::_armDismissTimer()
{
    if (m_dismissTimer)
        m_dismissTimer->stop();
    m_timerFor.clear();
    const qint64 duration = m_alarm.spec.visual.durationMs;
    if (duration <= 0)
        return;
    if (!m_dismissTimer) {
        m_dismissTimer = m_clock.createTimer(this);
        connect(m_dismissTimer, &ClockTimer::timeout, this, &AlarmOverlay::_onDismissTimer);
    }
    m_timerFor = m_alarm.event.id;
    m_dismissTimer->start(duration, true);
}

void AlarmOverlay::_onDismissTimer()
{
    if (m_timerFor != m_alarm.event.id || m_alarm.spec.notify.requireAck)
        return;
    Q_EMIT dismissRequested(false);
}

QStringList AlarmOverlay::chipTexts() const
{
    QStringList out;
    for (const VarChip *chip : m_chips) {
        if (!chip->isHidden())
            out << chip->text();
    }
    return out;
}

QString AlarmOverlay::headlineText() const
{
    return m_headline->text();
}

QString AlarmOverlay::detailText() const
{
    return m_detailBox->isHidden() ? QString() : m_detail->text();
}

QStringList AlarmOverlay::provenanceTexts() const
{
    QStringList out{m_source->text()};
    if (!m_slug->isHidden())
        out << m_slug->text();
    if (!m_replayPill->isHidden())
        out << m_replayPill->text();
    return out;
}

QWidget *AlarmOverlay::card() const
{
    return m_card;
}

QAbstractButton *AlarmOverlay::acknowledgeButton() const
{
    return m_acknowledge;
}

void AlarmOverlay::setBackdrop(std::function<QPixmap()> source)
{
    m_backdropSource = std::move(source);
    m_backdrop = m_backdropSource ? m_backdropSource() : QPixmap();
    // Everything under the card is painted here now; nothing beneath needs a repaint.
    setAttribute(Qt::WA_OpaquePaintEvent, bool(m_backdropSource));
    update();
}

void AlarmOverlay::paintEvent(QPaintEvent *event)
{
    QPainter p(this);
    const QColor background = AppTheme::c(this).background;
    if (m_backdropSource) {
        if (m_backdrop.isNull())
            m_backdrop = m_backdropSource();
        for (const QRect &r : event->region())
            p.fillRect(r, background);
        p.drawPixmap(0, 0, m_backdrop);
    }
    for (const QRect &r : event->region())
        p.fillRect(r, faded(background, 0.82));
}

void AlarmOverlay::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) {
        m_backdrop = QPixmap(); // the screen beneath changed its colours too
        _applyColours(true);
    }
}

void AlarmOverlay::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Qt's AT-SPI bridge passes no alert on, but a reader speaks an alert that shows and takes
    // the focus: the alert's name is the headline, the focus lands on its one button.
    a11y::announce(this, m_alarm.headline());
    m_acknowledge->setFocus(Qt::OtherFocusReason);
    m_shownAtMs = m_clock.nowMs();
}

void AlarmOverlay::keyPressEvent(QKeyEvent *event)
{
    // Escape is too easily pressed for something else to stop an alarm: it leaves it ringing,
    // and goes no further than the card.
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool AlarmOverlay::keysArmed() const
{
    return m_shownAtMs && m_clock.nowMs() - *m_shownAtMs >= keyArmingMs;
}

bool AlarmOverlay::focusNextPrevChild(bool)
{
    // The card covers the screen; Tab must not wander to the controls hidden under it.
    m_acknowledge->setFocus(Qt::TabFocusReason);
    static_cast<AcknowledgeButton *>(m_acknowledge)->showFocusRing();
    return true;
}
