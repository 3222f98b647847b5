/*
 * Builds and keeps the senders card of the home screen: one row per stored sender with its name, a
 * second line, an Edit button and a Ring button. Adding and editing open a sender sheet and loop
 * until the save succeeds or the sheet closes with nothing, offering the typed sender again with
 * the error after each failed save. Ringing marks the sender in m_ringingSender so its row shows a
 * spinner, sends through a SenderClient, stores the time it rang and shows a message bar. Every
 * change goes through the store and then _rebuild, and the store is always read again before a
 * save.
 */
#include "ui/home_screen.h"

#include <algorithm>
#include <memory>

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QPixmap>
#include <QPushButton>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <QCoro/QCoroSignal>

#include "models/display_text.h"
#include "platform/clock.h"
#include "platform/diagnostics.h"
#include "services/background.h"
#include "services/sender_client.h"
#include "theme/busy_indicator.h"
#include "theme/card.h"
#include "theme/message_bar.h"
#include "theme/theme.h"
#include "ui/home_screen_parts.h"
#include "ui/screen_icons.h"
#include "ui/sender_sheet.h"

namespace {

// Carries the sender sheet's result to the step that opened it; like DialogAnswer (in
// home_screen.cpp) it also answers (with none) when the sheet is destroyed without closing.
class SheetAnswer : public QObject {
    Q_OBJECT
public:
    // Only the first answer counts, so a sheet that finishes and is then destroyed answers exactly
    // once.
    void answer(std::optional<Sender> result)
    {
        if (m_done)
            return;
        m_done = true;
        Q_EMIT answered(result);
    }
    // For a sheet destroyed with its screen (see DialogAnswer::answerNoLater).
    void answerNoneLater()
    {
        // Queued, so the empty answer is emitted later from the event loop rather than during the
        // sheet's destruction; if the sheet already finished, m_done turns it into nothing.
        QMetaObject::invokeMethod(this, [this] { answer(std::nullopt); }, Qt::QueuedConnection);
    }
Q_SIGNALS:
    void answered(std::optional<Sender> result);

private:
    // Set by the first answer; every later call returns at once.
    bool m_done = false;
};

const QString kAddSenderTip = QStringLiteral("Add a sender");
const QString kRingLabel = QStringLiteral("Ring");
constexpr int kRingIconSize = 18;
// How long the success message stays up; failures stay twice as long, and a revoked sender's
// message uses 0, which keeps it up.
constexpr qint64 kRangMessageMs = 3000;
constexpr qint64 kFailureMessageMs = 6000;

} // namespace

namespace home_screen_detail {

// A one-line label that ends in an ellipsis when its text is wider than its room.
class ElidingLabel : public PlainLabel {
public:
    explicit ElidingLabel(QWidget *parent)
        : PlainLabel(parent)
    {
        // Ignored width lets the layout give the label any width, so a long name never widens the
        // row; the text is elided to fit instead.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setMinimumWidth(1);
    }
    void setFullText(const QString &text)
    {
        m_full = text;
        // The accessible name and tool tip keep the full text even when the shown text is cut
        // short.
        setAccessibleName(text);
        setToolTip(plainToolTip(text));
        _elide();
    }
    QString fullText() const { return m_full; }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        PlainLabel::resizeEvent(event);
        _elide();
    }

private:
    // Recomputed from m_full on every text change and resize; the width passed in is at least 1
    // pixel.
    void _elide() { setText(fontMetrics().elidedText(m_full, Qt::ElideRight, std::max(width(), 1))); }

    QString m_full;
};

// A sender's Ring button. While its request runs, a spinner stands where the bell was and the
// label stays where it is.
class RingButton : public QPushButton {
public:
    explicit RingButton(QWidget *parent)
        : QPushButton(kRingLabel, parent)
        , m_spinner(new BusyIndicator(kRingIconSize, QStringLiteral("Ringing"), this))
    {
        m_spinner->hide();
        // The icon's width includes kIconGap, and the bell is drawn with the same gap, so the room
        // between bell and label is part of the icon.
        setIconSize(QSize(kRingIconSize + kIconGap, kRingIconSize));
        setCursor(Qt::PointingHandCursor);
        setAutoDefault(false);
    }
    BusyIndicator *spinner() const { return m_spinner; }
    void setBusy(bool busy)
    {
        // setBusy runs on every rebuild with the same value; only a real change may record or
        // restore focus.
        const bool changed = busy != m_busy;
        m_busy = busy;
        // Disabling the focused button pushes focus on to the next control; a keyboard user
        // who rang from here gets it back when the ring is done, unless they moved on.
        const bool hadFocus = changed && busy && hasFocus();
        setEnabled(!busy);
        if (hadFocus) {
            // Remembers where focus landed once the button was disabled, to tell later whether the
            // person moved on.
            m_focusMovedTo = QApplication::focusWidget();
            m_returnFocus = true;
        } else if (changed && !busy && m_returnFocus) {
            m_returnFocus = false;
            // Focus comes back only if it is still where disabling put it.
            if (QApplication::focusWidget() == m_focusMovedTo.data())
                setFocus(Qt::OtherFocusReason);
        }
        m_spinner->setVisible(busy);
        _applyIcon();
        _placeSpinner();
    }
    void setIconColour(const QColor &colour)
    {
        m_colour = colour;
        _applyIcon();
    }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QPushButton::resizeEvent(event);
        _placeSpinner();
    }

private:
    void _applyIcon()
    {
        if (!m_busy) {
            setIcon(ScreenIcons::icon(ScreenIcons::Kind::ringingBell, m_colour, kRingIconSize, kIconGap));
            return;
        }
        // An empty icon of the bell's size keeps the label in its place.
        QPixmap blank(iconSize() * 2);
        blank.fill(Qt::transparent);
        blank.setDevicePixelRatio(2);
        setIcon(QIcon(blank));
    }
    void _placeSpinner()
    {
        // The style centres icon and label together; the spinner takes the icon's place.
        const int content = iconSize().width() + fontMetrics().horizontalAdvance(text());
        m_spinner->move((width() - content) / 2, (height() - m_spinner->height()) / 2);
    }

    BusyIndicator *m_spinner;
    QColor m_colour;
    bool m_busy = false;
    QPointer<QWidget> m_focusMovedTo;
    bool m_returnFocus = false;
};

} // namespace home_screen_detail

using home_screen_detail::ElidingLabel;
using home_screen_detail::RingButton;
using home_screen_detail::textLabel;

Card *HomeScreen::_sendersCard()
{
    // The card is parented to the columns widget; the add button goes in its trailing place.
    auto *card = new Card(QStringLiteral("Senders"),
                          QStringLiteral("Shared alarms \u2014 people you can ring. Their alarm goes off, not yours."),
                          m_columns);
    card->setAccessibleName(QStringLiteral("Senders"));
    m_addSenderButton = new QToolButton(card);
    m_addSenderButton->setToolTip(kAddSenderTip);
    m_addSenderButton->setAccessibleName(kAddSenderTip);
    m_addSenderButton->setIconSize(QSize(22, 22));
    m_addSenderButton->setFocusPolicy(Qt::StrongFocus);
    m_addSenderButton->setCursor(Qt::PointingHandCursor);
    card->setTrailing(m_addSenderButton);

    // Shown only while the store holds no senders; _rebuildSenders sets that.
    m_sendersEmpty = textLabel(13, "muted", card);
    m_sendersEmpty->setText(
        QStringLiteral("Nobody yet. Ask someone to share one of their trigger URLs and add it here."));
    card->body()->addWidget(m_sendersEmpty);
    // One row widget per sender goes here; _rebuildSenders empties and refills it.
    m_senderRows = new QVBoxLayout;
    m_senderRows->setContentsMargins(0, 0, 0, 0);
    m_senderRows->setSpacing(4);
    card->body()->addLayout(m_senderRows);
    return card;
}

HomeScreen::SenderRow HomeScreen::_senderRow(const Sender &sender)
{
    SenderRow view;
    view.id = sender.id;
    view.row = new QWidget(m_sendersCard);
    auto *layout = new QHBoxLayout(view.row);
    layout->setContentsMargins(0, 6, 0, 6);
    layout->setSpacing(8);

    auto *text = new QVBoxLayout;
    text->setSpacing(2);
    view.name = new ElidingLabel(view.row);
    view.name->setFont(AppFonts::sized(14.5, QFont::DemiBold));
    view.line = new ElidingLabel(view.row);
    view.line->setFont(AppFonts::sized(12));
    view.line->setProperty("tone", QStringLiteral("muted"));
    text->addWidget(view.name);
    text->addWidget(view.line);
    // Stretch 1 gives the text all the room the buttons leave, so the name and line elide rather
    // than push the buttons out.
    layout->addLayout(text, 1);

    view.edit = new QToolButton(view.row);
    view.edit->setToolTip(QStringLiteral("Edit"));
    view.edit->setIconSize(QSize(20, 20));
    view.edit->setFocusPolicy(Qt::StrongFocus);
    view.edit->setCursor(Qt::PointingHandCursor);
    layout->addWidget(view.edit, 0, Qt::AlignVCenter);

    view.ring = new RingButton(view.row);
    view.spinner = view.ring->spinner();
    layout->addWidget(view.ring, 0, Qt::AlignVCenter);

    // Only the id is captured: a click looks the sender up in the store, so it acts on the stored
    // version, and does nothing if the sender is gone.
    const QString id = sender.id;
    connect(view.edit, &QToolButton::clicked, this, [this, id] {
        for (const Sender &stored : m_store.senders()) {
            if (stored.id == id) {
                runInBackground(_editSender(stored), QStringLiteral("could not edit a sender: "));
                return;
            }
        }
    });
    connect(view.ring, &QPushButton::clicked, this, [this, id] {
        for (const Sender &stored : m_store.senders()) {
            if (stored.id == id) {
                runInBackground(_ring(stored), QStringLiteral("could not ring a sender: "));
                return;
            }
        }
    });
    return view;
}

void HomeScreen::_rebuildSenders()
{
    // Read fresh from the store on each rebuild.
    const std::vector<Sender> senders = m_store.senders();
    QStringList ids;
    for (const Sender &sender : senders)
        ids << sender.id;
    // Rows are made again only when the list itself changed, so a focused button keeps its focus.
    if (ids != senderRowIds()) {
        for (SenderRow &view : m_senderRowViews)
            delete view.row;
        m_senderRowViews.clear();
        for (const Sender &sender : senders) {
            m_senderRowViews.push_back(_senderRow(sender));
            m_senderRows->addWidget(m_senderRowViews.back().row);
        }
        _applySenderIcons();
        _applyTabOrder();
    }
    m_sendersEmpty->setVisible(senders.empty());

    const QDateTime now = m_clock.now();
    // After the step above the rows match the senders one for one and in order, so index i fits
    // both.
    for (std::size_t i = 0; i < senders.size(); ++i) {
        const Sender &sender = senders[i];
        SenderRow &view = m_senderRowViews[i];
        view.name->setFullText(sender.name);
        QString line;
        // The line prefers the last ring time ("last rung 5m ago"), then the sender's title, then
        // the host of its trimmed URL.
        if (sender.lastSentAt)
            line = QStringLiteral("last rung ") + _when(*sender.lastSentAt, now);
        else if (sender.title)
            line = *sender.title;
        else
            line = display_text::asciiHost(QUrl(sender.url.trimmed()));
        view.line->setFullText(line);
        view.edit->setAccessibleName(QStringLiteral("Edit ") + sender.name);
        view.ring->setAccessibleName(kRingLabel + QLatin1Char(' ') + sender.name);
        // Only the sender in m_ringingSender shows the spinner; every other row is set not busy on
        // each rebuild.
        const bool ringing = m_ringingSender == sender.id;
        view.ring->setBusy(ringing);
    }
}

void HomeScreen::_applySenderIcons()
{
    // Icons take the colours of the theme in force.
    const AppColors &c = AppTheme::c(this);
    m_addSenderButton->setIcon(ScreenIcons::icon(ScreenIcons::Kind::plus, c.text, 22));
    for (SenderRow &view : m_senderRowViews) {
        view.edit->setIcon(ScreenIcons::icon(ScreenIcons::Kind::pencil, c.textMuted, 20));
        view.ring->setIconColour(c.onAccent);
    }
}

// The pointer points into m_senderRowViews and is good only until the rows are made again.
const HomeScreen::SenderRow *HomeScreen::_findSenderRow(const QString &id) const
{
    for (const SenderRow &view : m_senderRowViews) {
        if (view.id == id)
            return &view;
    }
    return nullptr;
}

QStringList HomeScreen::senderRowIds() const
{
    QStringList ids;
    for (const SenderRow &view : m_senderRowViews)
        ids << view.id;
    return ids;
}

QString HomeScreen::senderLine(const QString &id) const
{
    const SenderRow *view = _findSenderRow(id);
    // An unknown id gives an empty string, as the other lookups below give none.
    return view ? view->line->fullText() : QString();
}

QToolButton *HomeScreen::editSenderButton(const QString &id) const
{
    const SenderRow *view = _findSenderRow(id);
    return view ? view->edit : nullptr;
}

QPushButton *HomeScreen::ringButton(const QString &id) const
{
    const SenderRow *view = _findSenderRow(id);
    return view ? view->ring : nullptr;
}

BusyIndicator *HomeScreen::ringSpinner(const QString &id) const
{
    const SenderRow *view = _findSenderRow(id);
    return view ? view->spinner : nullptr;
}

SenderSheet *HomeScreen::senderSheet() const
{
    return m_sheet;
}

QCoro::Task<std::optional<Sender>> HomeScreen::_openSheet(std::optional<Sender> sender, QWidget *returnFocus,
                                                          std::optional<Sender> input, QString error)
{
    // One sheet at a time: a second press brings the open one forward.
    if (m_sheet && !m_sheet->isClosed()) {
        m_sheet->raise();
        // The second caller gets no sender, so its add or edit loop ends there.
        co_return std::nullopt;
    }
    // returnFocus is handed to the sheet along with the clock.
    SenderSheet *sheet = SenderSheet::open(this, std::move(sender), m_clock, returnFocus);
    m_sheet = sheet;
    if (input)
        sheet->fill(*input);
    if (!error.isEmpty())
        sheet->showError(error);
    // The relay lives as long as this step; it is the context of both connections, so they end
    // when the step does.
    auto relay = std::make_unique<SheetAnswer>();
    SheetAnswer *answer = relay.get();
    connect(sheet, &SenderSheet::finished, answer, [answer](std::optional<Sender> result) { answer->answer(result); });
    connect(sheet, &QObject::destroyed, answer, [answer] { answer->answerNoneLater(); });
    // An empty result is treated like a sheet closed without a sender.
    const std::optional<std::optional<Sender>> result = co_await qCoro(answer, &SheetAnswer::answered);
    if (!result)
        co_return std::nullopt;
    std::optional<Sender> chosen = *result;
    co_return chosen;
}

QCoro::Task<> HomeScreen::_addSender()
{
    // The screen may be gone after any wait, so self is checked after each; the store copy stays
    // usable either way.
    QPointer<HomeScreen> self(this);
    Store store = m_store;
    std::optional<Sender> input;
    QString error;
    // Until it is saved or given up: a failed save opens the sheet again with what was typed.
    for (;;) {
        // The first pass opens an empty sheet; after a failed save, input and error carry what was
        // typed and why it failed.
        const std::optional<Sender> added = co_await _openSheet(std::nullopt, m_addSenderButton, input, error);
        if (!self || !added)
            co_return;
        // Read, change and save without a wait in between, so no other change is lost.
        std::vector<Sender> list = store.senders();
        list.push_back(*added);
        const QString failure = co_await _saveSenders(store, std::move(list));
        if (!self)
            co_return;
        // Rebuilt even when the save failed, so the card shows what the store actually holds.
        _rebuild();
        if (failure.isEmpty())
            co_return;
        input = *added;
        error = failure;
    }
}

QCoro::Task<> HomeScreen::_editSender(Sender sender)
{
    QPointer<HomeScreen> self(this);
    Store store = m_store;
    std::optional<Sender> input;
    QString error;
    for (;;) {
        // Focus returns to this sender's Edit button, looked up on each pass because a rebuild may
        // have made a new one.
        const std::optional<Sender> edited = co_await _openSheet(sender, editSenderButton(sender.id), input, error);
        if (!self || !edited)
            co_return;
        std::vector<Sender> list = store.senders();
        // The edited sender keeps its id, which finds its entry in the fresh list.
        for (Sender &entry : list) {
            if (entry.id != edited->id)
                continue;
            // A ring that finished while the sheet was open has stored its time since.
            const std::optional<QDateTime> lastSentAt = entry.lastSentAt;
            entry = *edited;
            entry.lastSentAt = lastSentAt;
        }
        const QString failure = co_await _saveSenders(store, std::move(list));
        if (!self)
            co_return;
        _rebuild();
        if (failure.isEmpty())
            co_return;
        input = *edited;
        error = failure;
    }
}

// Static and given the store by value, so it needs no screen. An exception becomes a logged,
// redacted reason and a shortened message; success gives an empty string.
QCoro::Task<QString> HomeScreen::_saveSenders(Store store, std::vector<Sender> list)
{
    try {
        co_await store.saveSenders(std::move(list));
    } catch (const std::exception &e) {
        const QString why = diag::redact(QString::fromUtf8(e.what()));
        diag::line(QStringLiteral("could not save the senders: ") + why);
        co_return QStringLiteral("The sender could not be saved: ") + display_text::cut(why);
    }
    co_return QString();
}

QCoro::Task<> HomeScreen::_removeSender(Sender sender)
{
    QPointer<HomeScreen> self(this);
    Store store = m_store;
    std::vector<Sender> list = store.senders();
    std::erase_if(list, [&sender](const Sender &entry) { return entry.id == sender.id; });
    // Failures are not caught here; they leave through the returned task.
    co_await store.saveSenders(list);
    if (self)
        _rebuild();
}

QCoro::Task<> HomeScreen::_ring(Sender sender)
{
    QPointer<HomeScreen> self(this);
    Store store = m_store;
    Clock &clock = m_clock;
    // Set before the rebuild so the row shows its spinner while the request runs.
    m_ringingSender = sender.id;
    _rebuild();

    // The client and its manager belong to this step, not to the screen: closing the screen
    // leaves the request to finish (or time out) on its own.
    QNetworkAccessManager manager;
    SenderClient client(&manager, clock, devTriggerCaCertificates());
    const SendResult result = co_await client.ring(sender);
    if (!self)
        co_return;
    // The spinner stops as soon as the reply arrives, before the time is saved.
    m_ringingSender.reset();
    _rebuild();
    bool timeNotSaved = false;

    if (result.outcome == SendOutcome::rang) {
        // The list as stored now, not as it was when the ring started: other rings and edits
        // may have finished meanwhile.
        std::vector<Sender> list = store.senders();
        // The stored time is in UTC.
        const QDateTime now = clock.now().toUTC();
        for (Sender &entry : list) {
            if (entry.id == sender.id)
                entry = entry.withLastSentAt(now);
        }
        // A non-empty answer from the save means the ring time was not stored.
        timeNotSaved = !(co_await _saveSenders(store, std::move(list))).isEmpty();
        if (!self)
            co_return;
        _rebuild();
    }

    // Success shows briefly; anything else is shown as danger for longer.
    MessageBar::Options options;
    if (result.outcome == SendOutcome::rang) {
        options.durationMs = kRangMessageMs;
    } else {
        options.danger = true;
        options.durationMs = kFailureMessageMs;
    }
    if (result.outcome == SendOutcome::revoked) {
        // Stays until the person removes the sender or closes the message.
        options.durationMs = 0;
        options.actionLabel = QStringLiteral("Remove");
        // Runs later from the message bar; the copied sender and the self check keep it valid if
        // the screen has gone.
        options.onAction = [self, sender] {
            if (self)
                runInBackground(self->_removeSender(sender), QStringLiteral("could not remove a sender: "));
        };
    }
    // The ring happened whatever the keyring did; the person still learns that.
    const QString message =
        timeNotSaved ? result.message + QStringLiteral(" The time it rang could not be saved.") : result.message;
    MessageBar::showMessage(this, message, options, clock);
}

#include "home_senders.moc"
