/*
 * Builds the modal sheet for adding or editing a sender. It is a full-host overlay that paints a
 * scrim and holds a rounded panel at the bottom; the panel scrolls a column of four fields, a
 * note, an error label and Cancel/Save. open builds and shows it and records where focus returns.
 * _save checks the fields and builds a Sender. Save, Cancel, Escape and a click on the scrim all
 * end in _close, which m_closed guards so finished fires once before the sheet deletes itself
 * later. A filter on the host re-runs _place on every resize.
 */
#include "ui/sender_sheet.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "platform/clock.h"
#include "theme/accessibility.h"
#include "theme/app_colors.h"
#include "theme/message_bar.h"
#include "theme/plain_label.h"
#include "theme/theme.h"
#include "ui/screen_icons.h"

namespace {

// Shown by _save when the name is empty after trimming.
const QString kNameMissing = QStringLiteral("Give them a name \u2014 it is the only thing you will read in the list.");
const QString kExampleUrl = QStringLiteral("https://hub.example.com/t/6f1c2a9e");

QLabel *fieldLabel(const QString &text, QLineEdit *field, QWidget *parent)
{
    auto *label = new PlainLabel(text, parent);
    label->setFont(AppFonts::sized(12.5, QFont::Medium));
    label->setProperty("tone", QStringLiteral("muted"));
    // The buddy lets the label's mnemonic focus the field; the field also takes the label text as
    // its accessible name.
    label->setBuddy(field);
    field->setAccessibleName(text);
    return label;
}

// Whitespace-only text counts as absent: "  " gives nullopt, " hi " gives "hi".
std::optional<QString> orNone(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

// The bordered note about what the URL is worth.
class CredentialNote : public QWidget {
public:
    explicit CredentialNote(QWidget *parent)
        : QWidget(parent)
    {
        a11y::setRole(this, QAccessible::Note);
        const QString text = QStringLiteral(
            "Treat this URL like a password. Anyone holding it can ring them, and only they can take it back, "
            "by deleting the trigger at their end.");
        auto *layout = new QHBoxLayout(this);
        layout->setContentsMargins(12, 10, 12, 10);
        layout->setSpacing(10);
        // Aligned to the top so the icon stays beside the first line when the text wraps.
        layout->addWidget(new IconView(ScreenIcons::Kind::info, AppColorRole::textMuted, 18, this), 0, Qt::AlignTop);
        auto *label = new PlainLabel(text, this);
        label->setFont(AppFonts::sized(12.5));
        label->setWordWrap(true);
        layout->addWidget(label, 1);
        // The whole text becomes the accessible name, so a reader announces the note as one piece.
        setAccessibleName(text);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(AppTheme::c(this).border, 1));
        p.setBrush(Qt::NoBrush);
        // The half-pixel inset puts the 1-pixel border on pixel centres, so no edge is clipped.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    }
};

// The sheet itself: the surface colour with its top corners rounded.
class SheetPanel : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        const AppColors &c = AppTheme::c(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(c.border, 1));
        p.setBrush(c.surface);
        // The bottom is pushed 16 past the widget. The lower corners, of radius 16, fall outside
        // and are clipped, leaving only the top corners rounded.
        const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, 16);
        p.drawRoundedRect(r, 16, 16);
    }
};

} // namespace

SenderSheet *SenderSheet::open(QWidget *host, std::optional<Sender> sender, Clock &clock, QWidget *returnFocus)
{
    auto *sheet = new SenderSheet(host, std::move(sender), clock);
    // The current focus is read before show, so it is still what had the keyboard before the
    // sheet. m_returnFocus is a QPointer, so a widget deleted meanwhile is skipped in _close.
    sheet->m_returnFocus = returnFocus ? returnFocus : QApplication::focusWidget();
    sheet->show();
    sheet->raise();
    sheet->m_name->setFocus(Qt::PopupFocusReason);
    return sheet;
}

SenderSheet::SenderSheet(QWidget *host, std::optional<Sender> sender, Clock &clock)
    : QWidget(host)
    , m_sender(std::move(sender))
    , m_clock(clock)
{
    // Modal within its host, as a dialog is.
    a11y::setRole(this, QAccessible::Dialog);
    // The accessible name, heading and Save label all depend on whether a sender was given.
    setAccessibleName(m_sender ? QStringLiteral("Edit sender") : QStringLiteral("Add a sender"));
    // Clicks on the dimmed screen stay here: the sheet is modal within its host.
    setAttribute(Qt::WA_NoMousePropagation);
    // The overlay itself never takes focus; the fields and buttons do.
    setFocusPolicy(Qt::NoFocus);

    m_panel = new SheetPanel(this);
    // A message that comes while the sheet is open (a ring's result) shows above it.
    MessageBar::keepClear(m_panel);
    auto *panelLayout = new QVBoxLayout(m_panel);
    panelLayout->setContentsMargins(0, 8, 0, 0);
    m_scroll = new QScrollArea(m_panel);
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Not a stop of its own for Tab: focusing a field scrolls it into view.
    m_scroll->setFocusPolicy(Qt::NoFocus);
    panelLayout->addWidget(m_scroll);

    auto *content = new QWidget;
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(24, 16, 24, bottomMargin);
    column->setSpacing(0);

    m_heading = new PlainLabel(m_sender ? QStringLiteral("Edit ") + m_sender->name : QStringLiteral("Add a sender"), content);
    m_heading->setFont(AppFonts::sized(19, QFont::Bold));
    m_heading->setWordWrap(true);
    column->addWidget(m_heading);
    column->addSpacing(6);
    auto *explanation = new PlainLabel(
        QStringLiteral("A sender is someone who shared one of their trigger URLs with you. Ringing it sets off the "
                       "alarm on their devices."),
        content);
    explanation->setProperty("tone", QStringLiteral("muted"));
    explanation->setFont(AppFonts::sized(13));
    explanation->setWordWrap(true);
    column->addWidget(explanation);
    column->addSpacing(16);

    // The field pointer is taken by reference, so each call sets the member passed in. Every field
    // gets its label above it, 6 pixels between them and 14 after the field.
    auto addField = [&](QLineEdit *&field, const QString &label, const QString &hint, const QString &value,
                        Qt::InputMethodHints hints) {
        field = new QLineEdit(value, content);
        field->setPlaceholderText(hint);
        field->setInputMethodHints(hints);
        column->addWidget(fieldLabel(label, field, content));
        column->addSpacing(6);
        column->addWidget(field);
        column->addSpacing(14);
    };
    addField(m_name, QStringLiteral("Name"), QStringLiteral("Dad, the workshop, on-call"),
             m_sender ? m_sender->name : QString(), Qt::ImhNone);
    addField(m_url, QStringLiteral("Their trigger URL"), kExampleUrl, m_sender ? m_sender->url : QString(),
             Qt::ImhUrlCharactersOnly | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    addField(m_title, QStringLiteral("Default message (optional)"), QStringLiteral("What their alarm says"),
             m_sender ? m_sender->title.value_or(QString()) : QString(), Qt::ImhNone);
    addField(m_body, QStringLiteral("Second line (optional)"), QString(),
             m_sender ? m_sender->body.value_or(QString()) : QString(), Qt::ImhNone);

    column->addWidget(new CredentialNote(content));
    column->addSpacing(12);

    m_error = new PlainLabel(content);
    m_error->setProperty("tone", QStringLiteral("danger"));
    m_error->setFont(AppFonts::sized(13));
    m_error->setWordWrap(true);
    m_error->hide();
    column->addWidget(m_error);
    column->addSpacing(12);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    m_cancel = new QPushButton(QStringLiteral("Cancel"), content);
    m_cancel->setProperty("variant", QStringLiteral("outlined"));
    m_cancel->setAccessibleName(QStringLiteral("Cancel"));
    // Neither button is auto-default; Enter reaches _save through the returnPressed connections
    // below.
    m_cancel->setAutoDefault(false);
    const QString saveLabel = m_sender ? QStringLiteral("Save") : QStringLiteral("Add");
    m_save = new QPushButton(saveLabel, content);
    m_save->setAccessibleName(saveLabel);
    m_save->setAutoDefault(false);
    // Equal stretch, so the two buttons share the row's width.
    buttons->addWidget(m_cancel, 1);
    buttons->addWidget(m_save, 1);
    column->addLayout(buttons);
    // With widgetResizable set, the content follows the viewport's width and scrolls only
    // vertically.
    m_scroll->setWidget(content);

    connect(m_cancel, &QPushButton::clicked, this, &SenderSheet::cancel);
    connect(m_save, &QPushButton::clicked, this, &SenderSheet::_save);
    // Enter in any field saves, as the filled button is the sheet's default action.
    for (QLineEdit *field : {m_name, m_url, m_title, m_body})
        connect(field, &QLineEdit::returnPressed, this, &SenderSheet::_save);
    // The same order as the chain in focusNextPrevChild.
    setTabOrder(m_name, m_url);
    setTabOrder(m_url, m_title);
    setTabOrder(m_title, m_body);
    setTabOrder(m_body, m_cancel);
    setTabOrder(m_cancel, m_save);

    // The filter lets host resizes reach eventFilter. _place sizes the sheet once now.
    host->installEventFilter(this);
    _place();
}

QString SenderSheet::heading() const
{
    return m_heading->text();
}

QString SenderSheet::errorText() const
{
    // isVisibleTo asks whether the label is shown relative to the sheet, so the answer does not
    // depend on the sheet itself being visible. The const_cast is only because isVisibleTo takes a
    // non-const pointer.
    return m_error->isVisibleTo(const_cast<SenderSheet *>(this)) ? m_error->text() : QString();
}

void SenderSheet::_save()
{
    // A Save click or Enter arriving after close, before deleteLater has run, is ignored.
    if (m_closed)
        return;
    const QString name = m_name->text().trimmed();
    if (name.isEmpty()) {
        _showError(kNameMissing);
        return;
    }
    const QString url = m_url->text().trimmed();
    // problemWith gives a message for an unusable URL and nullopt otherwise. The name is checked
    // first, so only the first problem is shown.
    if (const std::optional<QString> problem = Sender::problemWith(url)) {
        _showError(*problem);
        return;
    }
    Sender result;
    // An edit keeps the sender's id. A new one gets the clock's microseconds in base 36; for
    // example 1000000 becomes "lfls".
    result.id = m_sender ? m_sender->id : QString::number(m_clock.nowUs(), 36);
    result.name = name;
    result.url = url;
    result.title = orNone(m_title->text());
    result.body = orNone(m_body->text());
    // An edited sender keeps its last send time; a new one starts with none.
    result.lastSentAt = m_sender ? m_sender->lastSentAt : std::nullopt;
    _close(result);
}

void SenderSheet::fill(const Sender &input)
{
    // Only the field texts change; an error already shown stays.
    m_name->setText(input.name);
    m_url->setText(input.url);
    m_title->setText(input.title.value_or(QString()));
    m_body->setText(input.body.value_or(QString()));
}

void SenderSheet::cancel()
{
    _close(std::nullopt);
}

void SenderSheet::_showError(const QString &text)
{
    // Each error replaces the one before, and the text also becomes the label's accessible name.
    m_error->setText(text);
    m_error->setAccessibleName(text);
    m_error->show();
}

void SenderSheet::_close(std::optional<Sender> result)
{
    if (m_closed)
        return;
    // The flag is set first, so any call back into _close during the steps below returns at once.
    m_closed = true;
    if (parentWidget())
        parentWidget()->removeEventFilter(this);
    hide();
    if (m_returnFocus)
        m_returnFocus->setFocus(Qt::OtherFocusReason);
    // deleteLater rather than delete: _close usually runs inside a signal from one of the sheet's
    // own children. The sheet stays valid while finished is emitted just after.
    deleteLater();
    Q_EMIT finished(result);
}

void SenderSheet::_place()
{
    QWidget *host = parentWidget();
    if (!host)
        return;
    setGeometry(host->rect());
    // The panel is at most maxWidth wide and centred horizontally in the host.
    const int width = std::min(maxWidth, host->width());
    const int wanted = m_panel->sizeHint().height() + m_scroll->widget()->sizeHint().height();
    // Leave some of the screen visible above the sheet, so it reads as lying over it.
    const int height = std::min(wanted, std::max(host->height() - 48, host->height() * 9 / 10));
    // The panel's bottom edge sits on the host's bottom edge.
    m_panel->setGeometry((host->width() - width) / 2, host->height() - height, width, height);
}

bool SenderSheet::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        _place();
    // The base result is returned, so the host still handles its own resize.
    return QWidget::eventFilter(watched, event);
}

void SenderSheet::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        cancel();
        return;
    }
    QWidget::keyPressEvent(event);
}

void SenderSheet::paintEvent(QPaintEvent *)
{
    // The scrim over the screen below.
    QPainter p(this);
    // Black at alpha 110 of 255 over the whole host.
    p.fillRect(rect(), QColor(0, 0, 0, 110));
}

void SenderSheet::mousePressEvent(QMouseEvent *event)
{
    // A click on the dimmed screen closes the sheet like Cancel, as sheets do.
    if (!m_panel->geometry().contains(event->position().toPoint())) {
        cancel();
        return;
    }
    QWidget::mousePressEvent(event);
}

bool SenderSheet::focusNextPrevChild(bool next)
{
    // Tab goes round the sheet's own controls; the screen under the scrim is out of reach.
    const QList<QWidget *> chain = {m_name, m_url, m_title, m_body, m_cancel, m_save};
    // indexOf gives -1 when focus is outside the chain, which sends Tab to the name field.
    const qsizetype at = chain.indexOf(focusWidget());
    const qsizetype count = chain.size();
    // Stepping back adds count - 1 to avoid a negative remainder. From Save (5) forward gives (5 +
    // 1) % 6 = 0, Name; from Name back gives (0 + 5) % 6 = 5, Save.
    const qsizetype to = at < 0 ? 0 : (at + (next ? 1 : count - 1)) % count;
    chain[to]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    // Returning true tells Qt focus was moved, so it does not look for another widget itself.
    return true;
}
