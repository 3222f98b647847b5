/*
 * Builds and refreshes the home screen's lists of cached chimes and recent alerts. Each record is
 * first turned into a plain look value, and rows are rebuilt only when the new list of looks
 * differs from the one last shown, so a refresh that changes nothing leaves the widgets alone.
 * Alert rows whose only change is their meta text are updated in place, which keeps keyboard focus
 * on their buttons. Old rows are retired with a deferred delete, so a button that started a
 * rebuild outlives its own click. Acknowledging and clearing run as coroutines that work on a
 * local Store and rebuild only if the screen still exists.
 */
#include "ui/home_screen.h"

#include <algorithm>

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "platform/clock.h"
#include "services/alarm_runtime.h"
#include "services/background.h"
#include "theme/accessibility.h"
#include "theme/card.h"
#include "theme/clamped_label.h"
#include "theme/flow_layout.h"
#include "theme/message_bar.h"
#include "theme/pill.h"
#include "theme/theme.h"
#include "ui/home_screen_parts.h"
#include "ui/screen_icons.h"

// ---- What the device holds: chimes and recent alerts ----

namespace home_screen_detail {

ChimeRow::ChimeRow(const ChimeLook &look, QWidget *parent)
    : QWidget(parent)
{
    a11y::setRole(this, QAccessible::Grouping);
    setAccessibleName(look.name);
    setAccessibleDescription(look.detail);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    // The icon shape follows silence and its colour follows criticality, each on its own, so a
    // silent critical chime gets the bell-off icon in the danger colour.
    m_icon = new IconView(look.silent ? ScreenIcons::Kind::bellOff : ScreenIcons::Kind::soundWave,
                          look.critical ? AppColorRole::danger : AppColorRole::textMuted, 18, this);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(1);
    m_name = textLabel(14, nullptr, this);
    m_name->setText(look.name);
    m_detail = new PlainLabel(look.detail, this);
    m_detail->setFont(AppFonts::mono(11.5));
    m_detail->setProperty("tone", QStringLiteral("muted"));
    m_detail->setWordWrap(true);
    // Slugs have no spaces; let a long one break rather than widen the card.
    m_detail->setMinimumWidth(1);
    texts->addWidget(m_name);
    texts->addWidget(m_detail);
    row->addWidget(m_icon, 0, Qt::AlignVCenter);
    row->addLayout(texts, 1);
    // The critical pill is made only for critical chimes; other rows get no pill widget at all.
    if (look.critical) {
        m_critical = new Pill(QStringLiteral("critical"), AppColorRole::danger, this);
        row->addWidget(m_critical, 0, Qt::AlignVCenter);
    }
}

AlertRow::AlertRow(const AlertLook &look, QWidget *parent)
    : QWidget(parent)
    , m_id(look.id)
{
    a11y::setRole(this, QAccessible::Grouping);
    setAccessibleName(look.title);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);

    auto *left = new QVBoxLayout;
    left->setSpacing(3);
    m_title = textLabel(13.5, nullptr, this, QFont::DemiBold);
    m_title->setText(look.title);
    m_title->setMinimumWidth(1);
    left->addWidget(m_title);
    // The body label is made only when there is body text, which is why the size-policy loop below
    // skips a null entry.
    if (!look.body.isEmpty()) {
        m_body = new ClampedLabel(look.body, 2, this);
        m_body->setFont(AppFonts::sized(12));
        m_body->setRole(AppColorRole::textMuted);
        left->addWidget(m_body);
    }
    m_meta = textLabel(11, "muted", this);
    m_meta->setMinimumWidth(1);
    // Going through setMeta keeps the accessible name equal to the visible text from the start, as
    // it is on every later update.
    setMeta(look.meta);
    left->addWidget(m_meta);
    // Shown only when lookOf found the alert waiting; the click itself is wired by
    // HomeScreen::_alertRow, which owns the acknowledge step.
    if (look.acknowledge) {
        m_acknowledge = new QPushButton(QStringLiteral("Acknowledge"), this);
        m_acknowledge->setProperty("variant", QStringLiteral("outlined"));
        m_acknowledge->setProperty("tone", QStringLiteral("warning"));
        m_acknowledge->setProperty("size", QStringLiteral("small"));
        m_acknowledge->setFont(AppFonts::sized(12.5, QFont::DemiBold));
        m_acknowledge->setAccessibleName(QStringLiteral("Acknowledge"));
        // With several waiting alerts on screen, the title in the description tells a screen
        // reader which alert this button answers.
        m_acknowledge->setAccessibleDescription(look.title);
        m_acknowledge->setCursor(Qt::PointingHandCursor);
        left->addSpacing(4);
        left->addWidget(m_acknowledge, 0, Qt::AlignLeft);
    }
    // The texts take what the pills leave; the pills wrap only when even one row does not fit.
    for (QWidget *text : std::initializer_list<QWidget *>{m_title, m_body, m_meta}) {
        if (!text)
            continue;
        QSizePolicy policy = text->sizePolicy();
        // An Ignored horizontal policy means a long title or meta line never asks for more width,
        // so the row cannot push the card wider than its column.
        policy.setHorizontalPolicy(QSizePolicy::Ignored);
        text->setSizePolicy(policy);
    }
    row->addLayout(left, 1);

    auto *pillBox = new QWidget(this);
    auto *pills = new FlowLayout(pillBox, 4, 4);
    pills->setRightAligned(true);
    // Pills appear in the order pillsOf built them: the state pill first, then any outcome pill.
    for (const PillLook &p : look.pills) {
        auto *pill = new Pill(p.text, p.role, pillBox);
        pills->addWidget(pill);
        m_pills << pill;
    }
    // Aligned to the top so the pills sit beside the title, however tall the text column grows.
    row->addWidget(pillBox, 0, Qt::AlignTop);
}

// Called again by _showAlerts when only the times have moved on; the accessible name follows so a
// screen reader hears the new time too.
void AlertRow::setMeta(const QString &meta)
{
    m_meta->setText(meta);
    m_meta->setAccessibleName(meta);
}

} // namespace home_screen_detail

using home_screen_detail::AlertLook;
using home_screen_detail::ChimeLook;
using home_screen_detail::PillLook;
using home_screen_detail::textLabel;

namespace {

const QString kMiddleDot = QStringLiteral(" \u00b7 ");

// Builds the state pill, then an outcome pill unless the outcome is a plain "rang" next to a state
// pill. Traced: waiting and "rang" gives only "waiting"; acknowledged and "silent" gives
// "acknowledged", "late"; no state and "rang" gives just "rang". Any outcome other than "silent"
// or "suppressed", an empty one included, falls to the green "rang" pill.
std::vector<PillLook> pillsOf(const AlertRecord &alert)
{
    std::vector<PillLook> pills;
    switch (alert.state()) {
    case AlertState::waiting:
        pills.push_back({QStringLiteral("waiting"), AppColorRole::warning});
        break;
    case AlertState::acknowledged:
        pills.push_back({QStringLiteral("acknowledged"), AppColorRole::success});
        break;
    case AlertState::dismissed:
        pills.push_back({QStringLiteral("dismissed"), AppColorRole::textMuted});
        break;
    case AlertState::none:
        break;
    }
    // A plain "rang" says nothing a state pill does not already say.
    if (pills.empty() || alert.outcome != QLatin1String("rang")) {
        if (alert.outcome == QLatin1String("silent"))
            pills.push_back({QStringLiteral("late"), AppColorRole::warning});
        else if (alert.outcome == QLatin1String("suppressed"))
            pills.push_back({QStringLiteral("muted"), AppColorRole::danger});
        else
            pills.push_back({QStringLiteral("rang"), AppColorRole::success});
    }
    return pills;
}

// The meta line reads like "5m ago · door-bell · replayed · answered 2m ago". It holds times
// measured from now, so a look changes as minutes pass even when the alert does not.
AlertLook lookOf(const AlertRecord &alert, const QDateTime &now)
{
    AlertLook look;
    look.id = alert.id;
    // An alert with no title of its own is named after its chime.
    look.title = alert.title.isEmpty() ? alert.chime : alert.title;
    look.body = alert.body;
    look.meta = HomeScreen::_when(alert.at, now) + kMiddleDot + alert.chime;
    if (alert.replay)
        look.meta += kMiddleDot + QStringLiteral("replayed");
    if (alert.acknowledgedAt)
        look.meta += kMiddleDot + QStringLiteral("answered ") + HomeScreen::_when(*alert.acknowledgedAt, now);
    look.acknowledge = alert.state() == AlertState::waiting;
    look.pills = pillsOf(alert);
    return look;
}

// Builds the detail line as slug, version and sound source, e.g. "door-bell · v3 · chime" when the
// source is "builtin:chime".
ChimeLook lookOf(const CachedChime &chime)
{
    QString source = chime.spec.audio.source;
    // The first "builtin:" is cut wherever it occurs, not only at the start; 8 is that marker's
    // length.
    const qsizetype builtin = source.indexOf(QLatin1String("builtin:"));
    if (builtin >= 0)
        source.remove(builtin, 8);
    ChimeLook look;
    look.name = chime.name;
    look.detail = chime.slug + kMiddleDot + QLatin1Char('v') + QString::number(chime.version) + kMiddleDot + source;
    look.silent = chime.spec.audio.isSilent();
    look.critical = chime.spec.isCritical();
    return look;
}

// Takes a widget out of its layout now and deletes it once the event loop is back, so a row
// whose own button started this rebuild is not deleted under that button's click.
void retire(QLayout *layout, QWidget *widget)
{
    // Removing it first stops the layout from placing it; hiding it keeps it from showing until
    // the deferred delete runs.
    layout->removeWidget(widget);
    widget->hide();
    widget->deleteLater();
}

} // namespace

// Only the empty label and a rows layout are made here; _showChimes fills the rows and decides
// whether the empty label shows.
Card *HomeScreen::_chimesCard()
{
    auto *card = new Card(QStringLiteral("Chimes on this device"),
                          QStringLiteral("Cached from the server. Edit them in the web console."), m_columns);
    m_chimesEmpty = textLabel(13, "muted", card);
    m_chimesEmpty->setText(QStringLiteral("Nothing synced yet."));
    card->body()->addWidget(m_chimesEmpty);
    // Rows get their own layout, so retiring all of them leaves the empty label where it is.
    m_chimeRowsLayout = new QVBoxLayout;
    m_chimeRowsLayout->setSpacing(12);
    card->body()->addLayout(m_chimeRowsLayout);
    return card;
}

// Rows are rebuilt only when the sorted list of looks differs from m_chimeLooks; otherwise the
// existing rows stay untouched.
void HomeScreen::_showChimes()
{
    std::vector<CachedChime> chimes;
    for (const auto &[slug, chime] : m_store.chimes())
        chimes.push_back(chime);
    // Plain code-unit order: capitals before lower case.
    std::sort(chimes.begin(), chimes.end(),
              [](const CachedChime &a, const CachedChime &b) { return a.slug < b.slug; });
    std::vector<ChimeLook> looks;
    looks.reserve(chimes.size());
    for (const CachedChime &chime : chimes)
        looks.push_back(lookOf(chime));

    // Set before the early return, so the empty label is right even when no row changes.
    m_chimesEmpty->setVisible(looks.empty());
    if (looks == m_chimeLooks)
        return;
    // Every old row goes, and new ones are made from the new looks; m_chimeRows and m_chimeLooks
    // stay in step because both are replaced together.
    for (ChimeRow *row : std::as_const(m_chimeRows))
        retire(m_chimeRowsLayout, row);
    m_chimeRows.clear();
    for (const ChimeLook &look : looks) {
        auto *row = new ChimeRow(look, m_chimesCard);
        m_chimeRowsLayout->addWidget(row);
        m_chimeRows << row;
    }
    m_chimeLooks = std::move(looks);
}

// The subtitle, the "older" line and the visibility of the note and clear button are all set later
// by _showAlerts from the stored count.
Card *HomeScreen::_recentAlertsCard()
{
    auto *card = new Card(QStringLiteral("Recent alerts"), QString(), m_columns);
    m_alertsEmpty = textLabel(12.5, "muted", card);
    m_alertsEmpty->setText(QStringLiteral("Nothing yet."));
    card->body()->addWidget(m_alertsEmpty);
    m_alertRowsLayout = new QVBoxLayout;
    m_alertRowsLayout->setSpacing(16);
    card->body()->addLayout(m_alertRowsLayout);
    m_olderAlerts = textLabel(11.5, "muted", card);
    card->body()->addWidget(m_olderAlerts);
    m_alertsNote = textLabel(11.5, "muted", card);
    m_alertsNote->setText(QStringLiteral("This list lives on this device. Your account keeps its own alarm history on "
                                         "the server \u2014 clear that from the console, under Account."));
    card->body()->addWidget(m_alertsNote);
    m_clearAlertsButton = new QPushButton(QStringLiteral("Clear on this device"), card);
    m_clearAlertsButton->setProperty("variant", QStringLiteral("text"));
    m_clearAlertsButton->setAccessibleName(QStringLiteral("Clear on this device"));
    m_clearAlertsButton->setCursor(Qt::PointingHandCursor);
    card->body()->addWidget(m_clearAlertsButton, 0, Qt::AlignRight);
    // The clear runs as a background task; its failure text names what could not be done.
    connect(m_clearAlertsButton, &QPushButton::clicked, this, [this] {
        runInBackground(_clearAlerts(), QStringLiteral("could not clear the alerts on this device: "));
    });
    return card;
}

// Makes the row and wires its acknowledge button, if it has one, to the background acknowledge
// step for that alert's id.
HomeScreen::AlertRow *HomeScreen::_alertRow(const AlertLook &look, QWidget *parent)
{
    auto *row = new AlertRow(look, parent);
    if (QPushButton *button = row->acknowledgeButton()) {
        // The id is captured by value, so the handler still names the right alert after the look
        // it came from is gone.
        const QString id = look.id;
        connect(button, &QPushButton::clicked, this, [this, id] {
            // One receipt per alert, however quickly the button is pressed again.
            if (m_acknowledging.contains(id))
                return;
            // The id stays in m_acknowledging until _acknowledge finishes, so presses in between
            // do nothing.
            m_acknowledging.insert(id);
            runInBackground(_acknowledge(id), QStringLiteral("could not acknowledge %1: ").arg(id));
        });
    }
    return row;
}

// Only the first alertRowsShown alerts become rows, while the full stored count drives the
// subtitle and the "older" line. With 23 stored and a limit of 10, ten rows show and the line
// reads "13 older, kept on this device".
void HomeScreen::_showAlerts()
{
    const std::vector<AlertRecord> alerts = m_store.recentAlerts();
    const int stored = int(alerts.size());
    const QDateTime now = m_clock.now();
    std::vector<AlertLook> looks;
    for (int i = 0; i < std::min(stored, alertRowsShown); ++i)
        looks.push_back(lookOf(alerts[size_t(i)], now));

    m_recentAlertsCard->setSubtitle(
        stored == 0 ? QStringLiteral("Alerts this device handled will appear here.")
                    : QStringLiteral("The last %1 this device handled, newest first.").arg(stored));
    // These visibility changes happen before the comparison below, so they hold even when the rows
    // stay as they are.
    m_alertsEmpty->setVisible(stored == 0);
    m_olderAlerts->setVisible(stored > alertRowsShown);
    if (stored > alertRowsShown)
        m_olderAlerts->setText(QStringLiteral("%1 older, kept on this device").arg(stored - alertRowsShown));
    m_alertsNote->setVisible(stored > 0);
    m_clearAlertsButton->setVisible(stored > 0);

    // Equal looks mean nothing changed, so the rows and any focus inside them stay as they are.
    if (looks == m_alertLooks)
        return;
    // Only the times moved on: the rows stay, and so does focus on their buttons.
    const bool sameShape = looks.size() == m_alertLooks.size()
        && std::equal(looks.begin(), looks.end(), m_alertLooks.begin(),
                      [](const AlertLook &a, const AlertLook &b) { return a.sameShape(b); });
    if (sameShape) {
        for (size_t i = 0; i < looks.size(); ++i)
            m_alertRows[qsizetype(i)]->setMeta(looks[i].meta);
        m_alertLooks = std::move(looks);
        return;
    }

    // Focus in a row that goes returns to the same alert's row, or else to the clear button.
    QString focusedId;
    const QWidget *focused = QApplication::focusWidget();
    // The focused alert's id is read before its row is retired, because once removed the row can
    // no longer be found in the layout.
    for (AlertRow *row : std::as_const(m_alertRows)) {
        if (focused && row->isAncestorOf(focused))
            focusedId = row->alertId();
        retire(m_alertRowsLayout, row);
    }
    m_alertRows.clear();
    for (const AlertLook &look : looks) {
        AlertRow *row = _alertRow(look, m_recentAlertsCard);
        m_alertRowsLayout->addWidget(row);
        m_alertRows << row;
    }
    m_alertLooks = std::move(looks);
    // New rows join the end of the focus chain, so the reading order is put back before focus
    // moves.
    _applyTabOrder();
    if (!focusedId.isEmpty()) {
        // The refresh button is the last fallback, used when the list is now empty and the clear
        // button hidden. isVisibleTo(this) judges the button even while the screen itself is
        // hidden.
        QWidget *next = m_refreshButton;
        if (m_clearAlertsButton->isVisibleTo(this))
            next = m_clearAlertsButton;
        for (AlertRow *row : std::as_const(m_alertRows))
            if (row->alertId() == focusedId && row->acknowledgeButton())
                next = row->acknowledgeButton();
        next->setFocus(Qt::OtherFocusReason);
    }
}

// Works on a local Store and runtime pointer and takes its time before the await, because the
// screen can be destroyed while the write is pending.
QCoro::Task<> HomeScreen::_acknowledge(QString id)
{
    QPointer<HomeScreen> self(this);
    QPointer<AlarmRuntime> runtime = m_runtime;
    Store store = m_store;
    const QDateTime at = m_clock.now();
    bool found = false;
    // A failure is held rather than thrown at once, so the id is removed from m_acknowledging
    // first; otherwise that alert's button would stay blocked.
    std::exception_ptr failure;
    try {
        found = co_await store.markAlertAcknowledged(id, at);
    } catch (...) {
        failure = std::current_exception();
    }
    // The core passes it on to the hub whether or not this screen is still there.
    if (found && runtime)
        runtime->toAlarm(Json{{"t", "ack"}, {"id", json_util::toStd(id)}, {"at", at.toMSecsSinceEpoch()}});
    // If the screen has gone, nothing of it is touched and a held failure is not rethrown.
    if (!self)
        co_return;
    m_acknowledging.remove(id);
    if (failure)
        std::rethrow_exception(failure);
    _rebuild();
    // A false result means the alert had left the stored history before the write, so no receipt
    // was sent.
    MessageBar::showMessage(this,
                            found ? QStringLiteral("Acknowledged.") : QStringLiteral("That alert is no longer in history."),
                            {}, m_clock);
}

// Clears the stored alerts and rebuilds only if the screen still exists once the store is done.
QCoro::Task<> HomeScreen::_clearAlerts()
{
    QPointer<HomeScreen> self(this);
    Store store = m_store;
    co_await store.clearAlerts();
    if (self)
        _rebuild();
}
