/*
 * The home screen: an app bar with a refresh button over a scrollable page of cards laid out in
 * one or two columns by width. The constructor builds the cards in reading order and wires their
 * buttons. _rebuild then fills every card from the cached settings, the link status and the store,
 * and a clock timer reloads the store and rebuilds again and again. Store writes run as background
 * coroutines that guard the screen with QPointer, because it may be destroyed during an await. The
 * focus chain is rebuilt from the layouts whenever columns or rows change, an event filter lets
 * Enter press buttons, and unpairing asks through a modal dialog whose answer comes back through a
 * DialogAnswer.
 */
#include "ui/home_screen.h"

#include <algorithm>
#include <memory>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QToolButton>
#include <QVBoxLayout>

#include <QCoro/QCoroSignal>

#include "platform/clock.h"
#include "platform/diagnostics.h"
#include "services/alarm_runtime.h"
#include "services/background.h"
#include "theme/accessibility.h"
#include "theme/card.h"
#include "theme/chip.h"
#include "theme/enter_key.h"
#include "theme/pill.h"
#include "theme/stat.h"
#include "theme/theme.h"
#include "ui/home_screen_parts.h"
#include "ui/screen_icons.h"
#include "ui/sender_sheet.h"

namespace {

// Durations in microseconds: one minute, one hour and one day.
constexpr qint64 kMinuteUs = 60'000'000;
constexpr qint64 kHourUs = 3'600'000'000;
constexpr qint64 kDayUs = 86'400'000'000;

const QString kRefreshTip = QStringLiteral("Re-sync and refresh status");
const QString kUnpairLabel = QStringLiteral("Unpair this device");
// Shown in the device id fact when the store has no id.
const QString kNoDeviceId = QStringLiteral("\u2014");

// A one-shot answer for the next unpair question, shared by every screen: _confirmUnpair takes it
// and clears it without showing a dialog.
std::optional<bool> s_nextUnpairAnswer;

struct StateLook {
    AppColorRole colour;
    QString label;
    QString explanation;
};

// Maps the link state string to dot colour, label and explanation. Any state not named here, an
// empty one included, shows "Not connected" with the waiting text for the hub address.
StateLook lookOf(const LinkStatus &status, const QString &hubAddress)
{
    const QString waiting = QStringLiteral("Waiting for a connection to %1.").arg(hubAddress);
    if (status.state == QLatin1String("live"))
        return {AppColorRole::success, QStringLiteral("Listening"),
                QStringLiteral("Alerts arrive within a second, even with this app closed.")};
    if (status.state == QLatin1String("stopped"))
        return {AppColorRole::danger, QStringLiteral("Stopped"),
                QStringLiteral("No alarms will arrive. Start again from the tray icon, or by restarting the app.")};
    if (status.state == QLatin1String("connecting"))
        return {AppColorRole::warning, QStringLiteral("Connecting\u2026"), waiting};
    if (status.state == QLatin1String("retrying"))
        return {AppColorRole::warning, QStringLiteral("Reconnecting"),
                status.retryIn ? QStringLiteral("Retrying in %1s.").arg(*status.retryIn)
                               : QStringLiteral("Retrying\u2026")};
    return {AppColorRole::textMuted, QStringLiteral("Not connected"), waiting};
}

// Carries a dialog's answer to a waiting step. It lives in that step, not in the dialog, so the
// step hears "no" even when the dialog is destroyed with its screen.
class DialogAnswer : public QObject {
    Q_OBJECT
public:
    void answer(bool yes) { Q_EMIT answered(yes); }
    // For a dialog destroyed with its screen: the screen is still being taken apart at that
    // moment, so the waiting step hears "no" only once that is over.
    void answerNoLater()
    {
        // Queued, so the answer is sent from the event loop after the screen's teardown has
        // finished.
        QMetaObject::invokeMethod(this, [this] { answer(false); }, Qt::QueuedConnection);
    }
Q_SIGNALS:
    void answered(bool yes);
};

} // namespace

namespace home_screen_detail {

// The filled 10 x 10 dot in front of the link's state.
class StatusDot : public QWidget {
public:
    // Draws a filled dot in a colour role; _rebuild sets the role from the link state, and
    // stateColor reads it back.
    explicit StatusDot(QWidget *parent)
        : QWidget(parent)
    {
        a11y::setRole(this, QAccessible::Graphic);
        setFixedSize(10, 10);
    }
    void setRole(AppColorRole role)
    {
        m_role = role;
        // Asks for a repaint; the colour itself is looked up from the theme on each paint, so a
        // theme change also shows on the next repaint.
        update();
    }
    AppColorRole role() const { return m_role; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(AppTheme::c(this).get(m_role));
        p.drawEllipse(QRectF(rect()));
    }

private:
    AppColorRole m_role = AppColorRole::textMuted;
};

} // namespace home_screen_detail

using home_screen_detail::kIconGap;
using home_screen_detail::StatusDot;
using home_screen_detail::textLabel;

// Card builders store the widgets they make in members, and the connects below use those members,
// so the cards must exist before the connects run.
HomeScreen::HomeScreen(Store store, AlarmRuntime *runtime, Clock &clock, OnUnpaired onUnpaired,
                       ThemeMode themeMode, OnThemeMode onThemeMode, QWidget *parent)
    : QWidget(parent)
    , m_store(std::move(store))
    , m_runtime(runtime)
    , m_clock(clock)
    , m_onUnpaired(std::move(onUnpaired))
    , m_themeMode(themeMode)
    , m_onThemeMode(std::move(onThemeMode))
{
    a11y::setRole(this, QAccessible::Pane);
    setAccessibleName(QStringLiteral("Home"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto *appBar = new QWidget(this);
    appBar->setProperty("appBar", true);
    appBar->setAttribute(Qt::WA_StyledBackground, true);
    appBar->setFixedHeight(56);
    auto *barLayout = new QHBoxLayout(appBar);
    barLayout->setContentsMargins(16, 0, 12, 0);
    auto *title = new PlainLabel(QStringLiteral("Vornell"), appBar);
    title->setFont(AppFonts::sized(20, QFont::DemiBold));
    barLayout->addWidget(title);
    barLayout->addStretch(1);
    m_refreshButton = new QToolButton(appBar);
    m_refreshButton->setToolTip(kRefreshTip);
    m_refreshButton->setAccessibleName(kRefreshTip);
    m_refreshButton->setIconSize(QSize(22, 22));
    m_refreshButton->setFocusPolicy(Qt::StrongFocus);
    m_refreshButton->setCursor(Qt::PointingHandCursor);
    barLayout->addWidget(m_refreshButton);
    outer->addWidget(appBar);

    m_scroll = new QScrollArea(this);
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    // No horizontal scrolling: cards get no wider than the viewport, and long texts wrap or break
    // instead.
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setAccessibleName(QStringLiteral("Home"));
    // Not a stop of its own for Tab: focusing a control scrolls it into view, and Page Up and
    // Down reach the area from any control inside it.
    m_scroll->setFocusPolicy(Qt::NoFocus);
    outer->addWidget(m_scroll, 1);

    // Made without a parent; setWidget below hands it to the scroll area.
    auto *page = new QWidget;
    auto *pageLayout = new QHBoxLayout(page);
    pageLayout->setContentsMargins(16, 8, 16, 16);
    pageLayout->setSpacing(0);
    m_columns = new QWidget(page);
    m_columns->setMaximumWidth(columnsMaxWidth);
    pageLayout->addStretch(1);
    // The columns' stretch of 1000 against 1 on each side gives them almost all the width up to
    // columnsMaxWidth; beyond that the two side stretches split the rest and centre the columns.
    pageLayout->addWidget(m_columns, 1000);
    pageLayout->addStretch(1);

    // Both columns are layouts of one widget, so a card changes column without changing parent.
    m_columnsLayout = new QHBoxLayout(m_columns);
    m_columnsLayout->setContentsMargins(0, 0, 0, 0);
    m_left = new QVBoxLayout;
    m_right = new QVBoxLayout;
    for (QVBoxLayout *column : {m_left, m_right}) {
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        // Each column ends in a stretch, which _applyColumns keeps last by inserting cards in
        // front of it.
        column->addStretch(1);
        m_columnsLayout->addLayout(column);
    }

    // Made in the one-column reading order, which is also the order focus moves in.
    m_statusCard = _statusCard();
    m_sendersCard = _sendersCard();
    m_recentAlertsCard = _recentAlertsCard();
    m_overridesCard = _overridesCard();
    m_platformCard = _platformCard();
    m_appearanceCard = _appearanceCard();
    m_intervalCard = _intervalCard();
    m_chimesCard = _chimesCard();
    m_accountCard = _accountCard();
    m_scroll->setWidget(page);

    connect(m_refreshButton, &QToolButton::clicked, this,
            [this] { runInBackground(_refresh(), QStringLiteral("could not refresh the home screen: ")); });
    connect(m_unpairButton, &QPushButton::clicked, this,
            [this] { runInBackground(_unpair(), QStringLiteral("could not unpair: ")); });
    connect(m_addSenderButton, &QToolButton::clicked, this,
            [this] { runInBackground(_addSender(), QStringLiteral("could not add a sender: ")); });
    // Anywhere in the window, even with nothing focused (as after an alarm card went away),
    // but not while something over the screen (a card, a dialog) has the keyboard.
    auto *addShortcut = new QShortcut(QKeySequence::New, this);
    addShortcut->setContext(Qt::WindowShortcut);
    // The screen must be visible and no sheet open, and focus must be nowhere, on the screen
    // itself, or inside it. It clicks the button, so the shortcut takes the same path as a press.
    connect(addShortcut, &QShortcut::activated, this, [this] {
        QWidget *focus = QApplication::focusWidget();
        if (!isVisible() || m_sheet || (focus && focus != this && !isAncestorOf(focus)))
            return;
        m_addSenderButton->click();
    });

    // Icons need the buttons made above; _rebuild makes rows after the columns are placed, so the
    // tab order is applied once more after it.
    _applyIcons();
    _applyColumns();
    _rebuild();
    _applyTabOrder();

    runInBackground(_refreshDndAccess(), QStringLiteral("could not ask for do-not-disturb access: "));
    runInBackground(_refreshHostPlatform(), QStringLiteral("could not ask which platform this is: "));
    m_refreshTimer = m_clock.createTimer(this);
    connect(m_refreshTimer, &ClockTimer::timeout, this, [this] {
        runInBackground(_reloadAndRebuild(), QStringLiteral("could not refresh the home screen: "));
    });
    m_refreshTimer->start(refreshIntervalMs, false);
    // One reload right away, so the first view does not wait a whole interval for fresh data.
    runInBackground(_reloadAndRebuild(), QStringLiteral("could not refresh the home screen: "));
}

HomeScreen::~HomeScreen()
{
    // Stopped here so no timeout fires into a screen that is being destroyed.
    if (m_refreshTimer)
        m_refreshTimer->stop();
}

// Rounds down to whole hours, or to whole minutes under an hour; negative input counts as zero.
// For example 5,400,000,000 us (90 minutes) gives "1h" and 30 seconds gives "0m".
QString HomeScreen::_short(qint64 remainingUs)
{
    const qint64 remaining = std::max<qint64>(remainingUs, 0);
    const qint64 hours = remaining / kHourUs;
    if (hours >= 1)
        return QString::number(hours) + QLatin1Char('h');
    return QString::number(remaining / kMinuteUs) + QLatin1Char('m');
}

// Any invalid time reads "just now". The millisecond gap is turned into microseconds with
// saturating arithmetic, so huge gaps cannot overflow. A past time in the future gives a negative
// gap, and that too reads "just now". Traced: 90 minutes gives "1h ago", 25 hours gives "1d ago".
QString HomeScreen::_when(const QDateTime &past, const QDateTime &now)
{
    if (!past.isValid() || !now.isValid())
        return QStringLiteral("just now");
    const qint64 differenceUs = json_util::saturatingMul(
        json_util::saturatingSub(now.toMSecsSinceEpoch(), past.toMSecsSinceEpoch()), 1000);
    const qint64 minutes = differenceUs / kMinuteUs;
    if (minutes < 1)
        return QStringLiteral("just now");
    if (minutes < 60)
        return QStringLiteral("%1m ago").arg(minutes);
    const qint64 hours = differenceUs / kHourUs;
    if (hours < 24)
        return QStringLiteral("%1h ago").arg(hours);
    return QStringLiteral("%1d ago").arg(differenceUs / kDayUs);
}

void HomeScreen::setNextUnpairAnswer(std::optional<bool> answer)
{
    s_nextUnpairAnswer = answer;
}

// Every status change refreshes the whole screen through _rebuild, not just the status card.
void HomeScreen::setStatus(const LinkStatus &status)
{
    m_status = status;
    _rebuild();
}

void HomeScreen::setThemeMode(ThemeMode mode)
{
    m_themeMode = mode;
    _rebuild();
}

// Loaded from the store on first use and then served from m_settings; _update writes a new value
// in here before saving, so the screen shows it at once.
const DeviceSettings &HomeScreen::settings()
{
    if (!m_settings)
        m_settings = m_store.settings();
    return *m_settings;
}

AppColorRole HomeScreen::stateColor() const
{
    // Reads the colour that _rebuild last gave the dot.
    return m_dot->role();
}

Card *HomeScreen::_statusCard()
{
    // The state label, explanation, error, mute pill and stats start empty; _rebuild fills them
    // and shows or hides the pill and error.
    auto *card = new Card(m_columns);
    card->setAccessibleName(QStringLiteral("Status"));
    auto *content = new QVBoxLayout;
    content->setSpacing(0);

    auto *head = new QHBoxLayout;
    head->setSpacing(10);
    m_dot = new StatusDot(card);
    m_stateLabel = textLabel(17, nullptr, card, QFont::DemiBold);
    m_stateLabel->setWordWrap(false);
    m_mutePill = new Pill(QString(), AppColorRole::warning, card);
    head->addWidget(m_dot, 0, Qt::AlignVCenter);
    head->addWidget(m_stateLabel, 0, Qt::AlignVCenter);
    head->addStretch(1);
    head->addWidget(m_mutePill, 0, Qt::AlignVCenter);
    content->addLayout(head);
    content->addSpacing(6);

    m_explanation = textLabel(13, "muted", card);
    content->addWidget(m_explanation);
    m_errorLabel = textLabel(12.5, "danger", card);
    // Selectable so a connection error can be copied out.
    m_errorLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    content->addSpacing(6);
    content->addWidget(m_errorLabel);
    content->addSpacing(16);

    auto *stats = new QHBoxLayout;
    stats->setSpacing(24);
    m_deviceStat = new Stat(QStringLiteral("Device"), QString(), card);
    m_eventsStat = new Stat(QStringLiteral("Events seen"), QString(), card);
    stats->addWidget(m_deviceStat, 1);
    stats->addWidget(m_eventsStat, 1);
    content->addLayout(stats);

    card->body()->addLayout(content);
    return card;
}

Card *HomeScreen::_accountCard()
{
    auto *card = new Card(QStringLiteral("Account"),
                          QStringLiteral("Where this device is paired, and how that pairing names it."),
                          m_columns);
    m_serverFact = new Stat(QStringLiteral("Server"), QString(), card);
    m_serverFact->setValueFont(AppFonts::sized(13.5));
    m_serverFact->setValueSelectable(true);
    m_deviceIdFact = new Stat(QStringLiteral("Device id"), QString(), card);
    m_deviceIdFact->setValueFont(AppFonts::mono(12.5));
    m_deviceIdFact->setValueSelectable(true);
    for (Stat *fact : {m_serverFact, m_deviceIdFact}) {
        // Hub addresses and ids have no spaces; let them break anywhere rather than widen the card.
        fact->valueLabel()->setMinimumWidth(1);
        card->body()->addWidget(fact);
    }
    card->body()->addSpacing(4);

    m_unpairButton = new QPushButton(kUnpairLabel, card);
    m_unpairButton->setProperty("variant", QStringLiteral("outlined"));
    m_unpairButton->setProperty("tone", QStringLiteral("danger"));
    m_unpairButton->setAccessibleName(kUnpairLabel);
    // The width includes kIconGap because _applyIcons draws the icon with that gap built in, which
    // spaces it from the label.
    m_unpairButton->setIconSize(QSize(18 + kIconGap, 18));
    m_unpairButton->setCursor(Qt::PointingHandCursor);
    card->body()->addWidget(m_unpairButton, 0, Qt::AlignLeft);
    return card;
}

// The one place that fills the screen: the status and account cards here, then senders, settings,
// chimes and alerts. Setters, the timer and every task call it.
void HomeScreen::_rebuild()
{
    const DeviceSettings &working = settings();
    const QString hub = m_store.baseUrl();

    const StateLook look = lookOf(m_status, hub);
    m_dot->setRole(look.colour);
    m_dot->setAccessibleName(look.label);
    m_stateLabel->setText(look.label);
    m_explanation->setText(look.explanation);
    // A stored error is hidden once the link is live, and is passed through diag::redact before it
    // is shown.
    const bool showError = m_status.error && !m_status.isLive();
    m_errorLabel->setText(showError ? diag::redact(*m_status.error) : QString());
    m_errorLabel->setVisible(showError);
    if (working.isMuted(m_clock)) {
        const qint64 remainingMs = working.muteRemaining(m_clock).count();
        // The remaining mute time is in milliseconds; scaled to microseconds with saturation for
        // _short, e.g. 5,400,000 ms gives "muted 1h".
        m_mutePill->setText(QStringLiteral("muted ") + _short(json_util::saturatingMul(remainingMs, 1000)));
        // The pill measures its text in whole pixels and elides one a fraction wider.
        m_mutePill->setMinimumWidth(m_mutePill->sizeHint().width() + 2);
        m_mutePill->show();
    } else {
        m_mutePill->hide();
    }
    m_deviceStat->setValue(m_store.deviceName());
    m_eventsStat->setValue(QString::number(m_status.cursor));

    m_serverFact->setValue(hub);
    m_deviceIdFact->setValue(m_store.deviceId().value_or(kNoDeviceId));

    _rebuildSenders();
    _showSettings(working);
    _showChimes();
    _showAlerts();
}

void HomeScreen::_applyColumns()
{
    // Columns are placed on the first call and after that only when the width crosses
    // twoColumnMinWidth, so ordinary resizes do nothing.
    const bool two = width() >= twoColumnMinWidth;
    if (m_columnsPlaced && two == m_twoColumns)
        return;
    m_columnsPlaced = true;
    m_twoColumns = two;
    // An empty slot (the senders card before it exists) is skipped.
    auto present = [](std::initializer_list<QWidget *> cards) {
        QList<QWidget *> list;
        for (QWidget *card : cards)
            if (card)
                list << card;
        return list;
    };
    const QList<QWidget *> left = present({m_statusCard, m_sendersCard, m_recentAlertsCard});
    const QList<QWidget *> right = present(
        {m_overridesCard, m_platformCard, m_appearanceCard, m_intervalCard, m_chimesCard, m_accountCard});
    // The one-column order is the left list followed by the right, and m_cardOrder keeps it for
    // the focus chain whatever the layout.
    const QList<QWidget *> narrow = left + right;
    // Every card is taken out of both columns before placing, so none can end up in two places.
    for (QWidget *card : narrow) {
        m_left->removeWidget(card);
        m_right->removeWidget(card);
    }
    // Each column ends in its stretch; cards go in front of it.
    auto place = [](QVBoxLayout *column, const QList<QWidget *> &cards) {
        for (QWidget *card : cards)
            column->insertWidget(column->count() - 1, card);
    };
    if (two) {
        place(m_left, left);
        place(m_right, right);
    } else {
        place(m_left, narrow);
    }
    m_cardOrder = narrow;
    m_columnsLayout->setSpacing(two ? columnGap : 0);
    m_columnsLayout->setStretch(0, 1);
    // In one column the right column is empty and gets no stretch, so the left one takes the full
    // width.
    m_columnsLayout->setStretch(1, two ? 1 : 0);
    _applyTabOrder();
}

namespace {

// The widgets that take focus with Tab under a layout, in the layout's order (which is the
// order they show in), hidden ones included so they keep their place.
void collectFocusable(const QLayout *layout, QList<QWidget *> &out)
{
    // Walks nested layouts, and a widget's own layout inside it, so buttons inside cards and
    // inside rows are all found.
    if (!layout)
        return;
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem *item = layout->itemAt(i);
        if (QWidget *w = item->widget()) {
            if (w->focusPolicy() & Qt::TabFocus)
                out << w;
            collectFocusable(w->layout(), out);
        } else {
            collectFocusable(item->layout(), out);
        }
    }
}

} // namespace

// The chain starts at the refresh button and then follows each card in m_cardOrder, linking every
// widget to the next.
void HomeScreen::_applyTabOrder()
{
    // Rows made later join the end of the focus chain; put everything back in reading order.
    QList<QWidget *> chain{m_refreshButton};
    for (QWidget *card : std::as_const(m_cardOrder))
        collectFocusable(card->layout(), chain);
    for (qsizetype i = 1; i < chain.size(); ++i)
        setTabOrder(chain[i - 1], chain[i]);
    for (QWidget *w : std::as_const(chain)) {
        if (qobject_cast<QAbstractButton *>(w)) {
            w->removeEventFilter(this); // rows come and go; a button is watched once
            w->installEventFilter(this);
        }
    }
}

// Watches the buttons that _applyTabOrder installed it on; other events go on unchanged.
bool HomeScreen::eventFilter(QObject *watched, QEvent *event)
{
    // Qt's plain buttons outside a dialog take only Space; on this screen Enter presses the
    // focused one too, as people who use the keyboard expect.
    if (event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        auto *button = qobject_cast<QAbstractButton *>(watched);
        // The keypad flag is masked out, so the number-pad Enter counts, while any other modifier
        // lets the key pass. Returning true consumes the key.
        if (button && button->isEnabled() && (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier
            && pressOnEnter(button, key))
            return true;
    }
    return QWidget::eventFilter(watched, event);
}

// Icons are drawn in the current theme's colours, so they are made again whenever the palette or
// style changes.
void HomeScreen::_applyIcons()
{
    const AppColors &c = AppTheme::c(this);
    m_refreshButton->setIcon(ScreenIcons::icon(ScreenIcons::Kind::refresh, c.text, 22));
    m_unpairButton->setIcon(ScreenIcons::icon(ScreenIcons::Kind::brokenLink, c.danger, 18, kIconGap));
    _applySenderIcons();
    // The chips tint their icons themselves.
    const ScreenIcons::Kind modes[] = {ScreenIcons::Kind::sun, ScreenIcons::Kind::moon,
                                       ScreenIcons::Kind::autoBrightness};
    // modes holds three kinds in chip order, so m_appearanceChips must hold no more than three
    // chips.
    for (int i = 0; i < m_appearanceChips.size(); ++i)
        m_appearanceChips[i]->setIcon(ScreenIcons::icon(modes[i], c.text, 18));
}

void HomeScreen::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    _applyColumns();
}

void HomeScreen::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange)
        _applyIcons();
}

void HomeScreen::_send(const char *type)
{
    // Does nothing when there is no runtime.
    if (m_runtime)
        m_runtime->toAlarm(Json{{"t", type}});
}

// Works on a local Store and checks self after the await, because the screen may be gone once the
// reload finishes.
QCoro::Task<> HomeScreen::_reloadAndRebuild()
{
    QPointer<HomeScreen> self(this);
    Store store = m_store;
    co_await store.reload();
    if (self)
        _rebuild();
}

// The new settings are shown at once, before the save, and the screen is rebuilt again after it.
// The runtime is told only once the save has finished.
QCoro::Task<> HomeScreen::_update(DeviceSettings settings)
{
    QPointer<HomeScreen> self(this);
    QPointer<AlarmRuntime> runtime = m_runtime;
    Store store = m_store;
    m_settings = settings;
    _rebuild();
    co_await store.saveSettings(settings);
    // The core reads the saved settings again, whether or not this screen is still there.
    if (runtime)
        runtime->toAlarm(Json{{"t", "settings"}});
    if (self)
        _rebuild();
}

// Asks the runtime to re-sync and report status, then reloads the store and rebuilds the screen.
QCoro::Task<> HomeScreen::_refresh()
{
    _send("resync");
    _send("status");
    co_await _reloadAndRebuild();
}

// Unpairs only when the screen still exists, the answer is yes and a callback was given.
QCoro::Task<> HomeScreen::_unpair()
{
    QPointer<HomeScreen> self(this);
    OnUnpaired onUnpaired = m_onUnpaired;
    const bool yes = co_await _confirmUnpair();
    if (!self || !yes || !onUnpaired)
        co_return;
    co_await onUnpaired();
}

// Answers with a preset answer if one was set, false if a dialog is already open, or else whatever
// the person picks, with a closed or destroyed dialog counting as no.
QCoro::Task<bool> HomeScreen::_confirmUnpair()
{
    if (s_nextUnpairAnswer) {
        const bool answer = *s_nextUnpairAnswer;
        s_nextUnpairAnswer.reset();
        co_return answer;
    }
    // One question at a time: a second press brings the open one forward.
    if (m_dialog) {
        m_dialog->raise();
        m_dialog->activateWindow();
        co_return false;
    }

    auto *dialog = new QDialog(this);
    dialog->setWindowTitle(QStringLiteral("Unpair this device?"));
    dialog->setAccessibleName(QStringLiteral("Unpair this device?"));
    dialog->setModal(true);
    dialog->setMinimumWidth(360);
    dialog->setMaximumWidth(560);
    QPalette pal = dialog->palette();
    pal.setColor(QPalette::Window, AppTheme::c(this).surface);
    dialog->setPalette(pal);
    dialog->setAutoFillBackground(true);
    auto *layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(24, 24, 24, 16);
    layout->setSpacing(12);
    auto *heading = textLabel(19, nullptr, dialog, QFont::DemiBold);
    heading->setText(QStringLiteral("Unpair this device?"));
    auto *text = textLabel(14, nullptr, dialog);
    text->setText(QStringLiteral("It will stop receiving alerts until you pair it again with a new code."));
    layout->addWidget(heading);
    layout->addWidget(text);
    layout->addSpacing(8);
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    auto *cancel = new QPushButton(QStringLiteral("Cancel"), dialog);
    cancel->setProperty("variant", QStringLiteral("text"));
    cancel->setObjectName(QStringLiteral("cancel"));
    auto *unpair = new QPushButton(QStringLiteral("Unpair"), dialog);
    unpair->setProperty("variant", QStringLiteral("text"));
    unpair->setProperty("tone", QStringLiteral("danger"));
    unpair->setObjectName(QStringLiteral("unpair"));
    // Enter keeps the pairing; unpairing takes a deliberate choice.
    cancel->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(unpair);
    layout->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    connect(unpair, &QPushButton::clicked, dialog, &QDialog::accept);

    QPointer<HomeScreen> self(this);
    m_dialog = dialog;
    // The relay lives in this coroutine, not in the dialog, so it is still there to hear from a
    // dialog that is destroyed.
    auto relay = std::make_unique<DialogAnswer>();
    DialogAnswer *answer = relay.get();
    // The relay is the context object, so these connections are dropped when it goes.
    connect(dialog, &QDialog::finished, answer, [answer](int result) { answer->answer(result == QDialog::Accepted); });
    connect(dialog, &QObject::destroyed, answer, [answer] { answer->answerNoLater(); });
    dialog->open();
    cancel->setFocus();

    // The awaited signal carries no value when none arrives, and value_or turns that into a no.
    const std::optional<bool> result = co_await qCoro(answer, &DialogAnswer::answered);
    // Only a dialog that still exists on a living screen is deleted here; a screen being destroyed
    // takes its dialog with it.
    if (self && m_dialog) {
        m_dialog->deleteLater();
        m_dialog.clear();
    }
    co_return result.value_or(false);
}

#include "home_screen.moc"
