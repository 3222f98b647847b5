/*
 * Shows a message bar as a child of a host widget, with at most one live bar per host: showMessage
 * dismisses the current bar before creating a new one. The bar filters its host's events so it can
 * re-place itself on resize and when children come and go, and it sits above any visible widget
 * marked by keepClear. dismiss is the single way out. It stops the timer, drops the filter, hides
 * the bar, emits closed and schedules deletion, and m_closing makes it run once. Colours come from
 * the theme and are pushed to the label and both buttons again on palette or style changes.
 */
#include "theme/message_bar.h"

#include <QAbstractButton>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>

#include "platform/clock.h"
#include "theme/accessibility.h"
#include "theme/app_colors.h"
#include "theme/enter_key.h"
#include "theme/plain_label.h"
#include "theme/theme.h"

namespace {

// Padding inside the bar. When an action shows, the right padding drops by 8, because the action's
// own sizeHint already adds 8 px beside its text.
constexpr int kPadX = 16;
constexpr int kPadY = 12;

// The bar's action: its label in the bar's text colour, bold, underlined on hover.
class BarAction : public QAbstractButton {
public:
    using QAbstractButton::QAbstractButton;

    // Set by _applyColors and used for the text, the cross and the focus outline.
    QColor colour;

    QSize sizeHint() const override
    {
        const QFontMetrics fm(font());
        // 8 px either side of the text and 4 above and below.
        return QSize(fm.horizontalAdvance(text()) + 16, fm.height() + 8);
    }

protected:
    bool event(QEvent *e) override
    {
        // Hover toggles the underline, which paintEvent reads from underMouse, so entering or
        // leaving must repaint.
        if (e->type() == QEvent::Enter || e->type() == QEvent::Leave)
            update();
        return QAbstractButton::event(e);
    }
    void keyPressEvent(QKeyEvent *e) override
    {
        if (pressOnEnter(this, e))
            return;
        QAbstractButton::keyPressEvent(e);
    }
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QFont f = font();
        // Underlined while hovered or held down.
        f.setUnderline(underMouse() || isDown());
        p.setFont(f);
        if (hasFocus()) {
            p.setPen(QPen(colour, 1));
            p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
        }
        p.setPen(colour);
        p.drawText(rect(), Qt::AlignCenter, text());
    }
};

// The bar's close button: a cross in the bar's text colour.
class BarClose : public BarAction {
public:
    using BarAction::BarAction;

    // A fixed 28 px square. The cross below is inset 9 on each side, leaving a 10 px cross.
    QSize sizeHint() const override { return QSize(28, 28); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (hasFocus() || underMouse()) {
            p.setPen(QPen(colour, 1));
            p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
        }
        p.setPen(QPen(colour, 1.8, Qt::SolidLine, Qt::RoundCap));
        const QRectF cross = QRectF(rect()).adjusted(9, 9, -9, -9);
        p.drawLine(cross.topLeft(), cross.bottomRight());
        p.drawLine(cross.topRight(), cross.bottomLeft());
    }
};

// What a message must leave visible: the buttons of a sheet open over the same screen.
const char *const kKeepClear = "keepClearOfMessages";

} // namespace

void MessageBar::keepClear(QWidget *widget)
{
    // _place scans the host's descendants for this property.
    widget->setProperty(kKeepClear, true);
    // Every bar anywhere in the widget's window is re-placed, queued, so the widget's geometry has
    // settled by then.
    if (QWidget *host = widget->window()) {
        for (MessageBar *bar : host->findChildren<MessageBar *>())
            bar->_placeLater();
    }
}

MessageBar *MessageBar::showMessage(QWidget *host, const QString &text, const Options &options)
{
    // Uses the system clock. The other overload takes the clock that times the bar.
    return showMessage(host, text, options, Clock::system());
}

MessageBar *MessageBar::showMessage(QWidget *host, const QString &text, const Options &options,
                                    Clock &clock)
{
    if (!host)
        return nullptr;
    // Only a bar not already closing counts as current, so it is dismissed exactly once.
    if (MessageBar *old = current(host))
        old->dismiss();
    auto *bar = new MessageBar(host, text, options, clock);
    bar->show();
    // Above the host's other children, so it is not hidden behind them.
    bar->raise();
    return bar;
}

MessageBar *MessageBar::current(const QWidget *host)
{
    if (!host)
        return nullptr;
    // Direct children only. A closing bar is hidden and waiting for deleteLater, so it is skipped.
    for (MessageBar *bar : host->findChildren<MessageBar *>(Qt::FindDirectChildrenOnly)) {
        if (!bar->m_closing)
            return bar;
    }
    return nullptr;
}

MessageBar::MessageBar(QWidget *host, const QString &text, Options options, Clock &clock)
    : QWidget(host)
    , m_options(std::move(options))
    , m_label(new PlainLabel(text, this))
{
    // Read out as it appears, like a notification.
    a11y::setRole(this, QAccessible::Notification);
    // The background is painted in paintEvent, not by the style.
    setAttribute(Qt::WA_StyledBackground, false);
    setAccessibleName(text);
    // Danger bars are also described as an error to screen readers.
    setAccessibleDescription(m_options.danger ? QStringLiteral("Error") : QString());
    auto *layout = new QHBoxLayout(this);
    // With an action the right margin is 8, without one 16.
    layout->setContentsMargins(kPadX, kPadY, kPadX - (m_options.actionLabel.isEmpty() ? 0 : 8), kPadY);
    layout->setSpacing(12);
    m_label->setFont(AppFonts::sized(14));
    m_label->setWordWrap(true);
    m_label->setAccessibleName(text);
    // Stretch 1 gives the label the leftover width, so the buttons keep their size hints.
    layout->addWidget(m_label, 1);
    if (!m_options.actionLabel.isEmpty()) {
        auto *action = new BarAction(this);
        action->setObjectName(QStringLiteral("messageAction"));
        action->setText(m_options.actionLabel);
        action->setAccessibleName(m_options.actionLabel);
        action->setFont(AppFonts::sized(14, QFont::Bold));
        action->setCursor(Qt::PointingHandCursor);
        action->setFocusPolicy(Qt::StrongFocus);
        m_action = action;
        layout->addWidget(action, 0, Qt::AlignVCenter);
        // The signal and the callback run while the bar is still shown. dismiss only schedules
        // deletion, so the bar outlives this handler.
        connect(action, &QAbstractButton::clicked, this, [this] {
            Q_EMIT actionTriggered();
            if (m_options.onAction)
                m_options.onAction();
            dismiss();
        });
    }
    auto *close = new BarClose(this);
    close->setAccessibleName(QStringLiteral("Dismiss message"));
    close->setCursor(Qt::PointingHandCursor);
    close->setFocusPolicy(Qt::StrongFocus);
    m_close = close;
    layout->addWidget(close, 0, Qt::AlignVCenter);
    connect(close, &QAbstractButton::clicked, this, &MessageBar::dismiss);
    _applyColors();
    // Host resizes and child changes re-place the bar (see eventFilter).
    host->installEventFilter(this);
    // A bar that asks for something waits for the answer.
    if (m_options.durationMs > 0 && m_options.actionLabel.isEmpty()) {
        // When the timer fires, the bar dismisses itself.
        m_timer = clock.createTimer(this);
        connect(m_timer, &ClockTimer::timeout, this, &MessageBar::dismiss);
        m_timer->start(m_options.durationMs, true);
    }
    // Placed before the caller shows it, so the bar never flashes at the host's top-left.
    _place();
}

QString MessageBar::text() const
{
    return m_label->text();
}

void MessageBar::dismiss()
{
    // dismiss can be reached from the timer, Escape, the close button, the action or a replacing
    // bar. Only the first call acts.
    if (m_closing)
        return;
    m_closing = true;
    if (m_timer)
        m_timer->stop();
    if (parentWidget())
        parentWidget()->removeEventFilter(this);
    hide();
    Q_EMIT closed();
    // Deferred deletion, because dismiss may run inside a signal from the bar's own button or
    // timer.
    deleteLater();
}

int MessageBar::heightForWidth(int width) const
{
    // The layout gives the wrapped label's height at that width, plus padding.
    return layout() ? layout()->heightForWidth(width) : QWidget::heightForWidth(width);
}

void MessageBar::_place()
{
    // Cleared first so a later _placeLater can queue again.
    m_placePending = false;
    QWidget *host = parentWidget();
    if (!host)
        return;
    // Host 400 wide gives min(560, 368) = 368. Host 200 gives 168. Host 100 gives 168 - 200 < 120,
    // so 120.
    const int w = qMax(120, qMin(maxWidth, host->width() - 2 * margin));
    // The taller of the wrapped height and the size hint.
    const int h = qMax(heightForWidth(w), sizeHint().height());
    // Above whatever must stay clear (an open sheet's panel), else at the bottom.
    int bottom = host->height() - margin;
    // All descendants are searched, but only visible marked ones count. Their top edge in host
    // coordinates, less the margin, lowers the bar's bottom limit.
    for (QWidget *clear : host->findChildren<QWidget *>()) {
        if (clear->property(kKeepClear).toBool() && clear->isVisible())
            bottom = qMin(bottom, clear->mapTo(host, QPoint(0, 0)).y() - margin);
    }
    // Centred horizontally. The top never goes above the margin, even if that means overlapping a
    // kept-clear widget.
    setGeometry((host->width() - w) / 2, qMax(margin, bottom - h), w, h);
    raise();
}

void MessageBar::_placeLater()
{
    // Coalesces several requests in one pass of the event loop into a single _place.
    if (m_placePending)
        return;
    m_placePending = true;
    // Queued, so it runs after the current event, once a newly added or removed child has its
    // geometry.
    QMetaObject::invokeMethod(this, &MessageBar::_place, Qt::QueuedConnection);
}

bool MessageBar::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget()) {
        // A resize re-places the bar at once.
        if (event->type() == QEvent::Resize)
            _place();
        // A sheet opening or closing over the host moves the bar, once it is laid out.
        else if (event->type() == QEvent::ChildAdded || event->type() == QEvent::ChildRemoved)
            _placeLater();
    }
    return QWidget::eventFilter(watched, event);
}

void MessageBar::keyPressEvent(QKeyEvent *event)
{
    // Reaches the bar only while it or one of its buttons has focus.
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        dismiss();
        return;
    }
    QWidget::keyPressEvent(event);
}

void MessageBar::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange)
        _applyColors();
}

QColor MessageBar::_background() const
{
    // Inverted against the page, so the bar stands out from either theme.
    const AppColors &c = AppTheme::c(this);
    // Danger bars use the danger colour instead of the text colour.
    return m_options.danger ? c.danger : c.text;
}

QColor MessageBar::_foreground() const
{
    // Text in the page background colour contrasts with the text-coloured or danger-coloured bar.
    return AppTheme::c(this).background;
}

void MessageBar::_applyColors()
{
    setForeground(m_label, _foreground());
    for (QAbstractButton *button : {m_action, m_close}) {
        // A missing action is null after the cast and is skipped. Both buttons are BarAction,
        // since BarClose derives from it.
        if (auto *b = static_cast<BarAction *>(button)) {
            b->colour = _foreground();
            b->update();
        }
    }
    update();
}

void MessageBar::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(_background());
    // Filled with 8 px rounded corners and no outline.
    p.drawRoundedRect(QRectF(rect()), 8, 8);
}
