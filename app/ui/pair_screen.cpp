/*
 * Shows the pairing form, with server address, device name and pairing code, and runs the pairing
 * against the hub. The button or Enter in the code field starts _pair through runInBackground.
 * _pair checks the input, saves the address, calls ApiClient::pair, reads device_token and
 * device_id from the reply, saves the pairing and then calls onPaired. All visible state comes
 * from m_busy and m_error through _render, which is called after each change to them. The
 * coroutine works from local copies of the store and callback and checks a QPointer after each
 * wait, because the screen may be destroyed in the meantime.
 */
#include "ui/pair_screen.h"

#include <memory>

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSysInfo>
#include <QVBoxLayout>

#include "platform/clock.h"
#include "platform/diagnostics.h"
#include "services/api_client.h"
#include "services/background.h"
#include "theme/accessibility.h"
#include "theme/app_colors.h"
#include "theme/busy_indicator.h"
#include "theme/plain_label.h"
#include "theme/theme.h"
#include "ui/screen_icons.h"
#include "ui/upper_case_formatter.h"

namespace {

// Shown when either the trimmed server address or the pairing code is empty.
const QString kMissingInput = QStringLiteral("Enter the server address and your pairing code.");
const QString kPairLabel = QStringLiteral("Pair this device");

// Reads a required string member of the hub's reply; a missing or non-string member throws, which
// ends the pairing attempt and lands in _pair's catch clauses.
QString replyString(const Json &reply, const char *key)
{
    const Json *value = json_util::member(reply, key);
    if (!value || !value->is_string())
        throw TypeError(std::string("the hub's \"") + key + "\" is not a string");
    return json_util::toQString(value->get<std::string>());
}

QLabel *fieldLabel(const QString &text, QWidget *field, QWidget *parent)
{
    auto *label = new PlainLabel(text, parent);
    label->setFont(AppFonts::sized(12.5, QFont::Medium));
    label->setProperty("tone", QStringLiteral("muted"));
    // The buddy lets the label's mnemonic move focus to the field, and the field takes the same
    // text as its accessible name.
    label->setBuddy(field);
    field->setAccessibleName(text);
    return label;
}

} // namespace

namespace pair_screen_detail {

// The error under the fields: a rounded box tinted and bordered with the danger colour.
class ErrorBox : public QWidget {
public:
    explicit ErrorBox(QWidget *parent)
        : QWidget(parent)
        , m_label(new PlainLabel(this))
    {
        // The AlertMessage role lets assistive technology announce the box as an alert.
        a11y::setRole(this, QAccessible::AlertMessage);
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(12, 10, 12, 10);
        m_label->setFont(AppFonts::sized(13));
        m_label->setWordWrap(true);
        // The text is selectable so a person can copy the error.
        m_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        layout->addWidget(m_label);
        setAccessibleName(QStringLiteral("Error"));
        _applyColors();
    }

    // The message is also set as the accessible name and description, so screen readers read the
    // error itself and not only the generic "Error" name.
    void setText(const QString &text)
    {
        m_label->setText(text);
        m_label->setAccessibleName(text);
        setAccessibleDescription(text);
    }
    QString text() const { return m_label->text(); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const QColor danger = AppTheme::c(this).danger;
        QColor tint = danger;
        // A fill of the danger colour at 12% alpha sits under a full-strength 1 px border.
        tint.setAlphaF(0.12);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(danger, 1));
        p.setBrush(tint);
        // The rectangle is inset by half a pixel so the 1 px pen falls on pixel centres and the
        // border is not clipped at the widget's edges.
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        p.drawRoundedRect(box, 8, 8);
    }
    void changeEvent(QEvent *event) override
    {
        QWidget::changeEvent(event);
        // Re-applies the text colour when a theme change alters the palette or style; the border
        // and fill read the colour again at each paint.
        if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange)
            _applyColors();
    }

private:
    void _applyColors() { setForeground(m_label, AppTheme::c(this).danger); }

    QLabel *m_label;
};

} // namespace pair_screen_detail

using pair_screen_detail::ErrorBox;

PairScreen::PairScreen(Store store, OnPaired onPaired, Clock &clock, QWidget *parent)
    : QWidget(parent)
    , m_store(std::move(store))
    , m_onPaired(std::move(onPaired))
    , m_clock(clock)
{
    a11y::setRole(this, QAccessible::Pane);
    setAccessibleName(QStringLiteral("Pair this device"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);

    m_scroll = new QScrollArea(this);
    // Resizable so the page fills the viewport width; with the horizontal bar off, only vertical
    // scrolling remains.
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Not a stop of its own for Tab: focusing a field scrolls it into view.
    m_scroll->setFocusPolicy(Qt::NoFocus);
    outer->addWidget(m_scroll);

    auto *page = new QWidget;
    auto *pageLayout = new QHBoxLayout(page);
    pageLayout->setContentsMargins(24, 32, 24, 32);
    m_column = new QWidget(page);
    m_column->setMaximumWidth(columnMaxWidth);
    pageLayout->addStretch(1);
    // The stretches of 1, 100 and 1 centre the column, whose width is capped at columnMaxWidth.
    pageLayout->addWidget(m_column, 100);
    pageLayout->addStretch(1);

    auto *column = new QVBoxLayout(m_column);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // Paired with the stretch at the end, this centres the content vertically when the viewport is
    // taller than the form.
    column->addStretch(1);

    auto *bell = new IconView(ScreenIcons::Kind::ringingBell, AppColorRole::accent, 64, m_column);
    column->addWidget(bell, 0, Qt::AlignHCenter);
    column->addSpacing(12);

    auto *title = new PlainLabel(QStringLiteral("Vornell"), m_column);
    title->setFont(AppFonts::sized(28, QFont::Bold));
    title->setAlignment(Qt::AlignCenter);
    column->addWidget(title);
    column->addSpacing(8);

    auto *intro = new PlainLabel(
        QStringLiteral("Open the web console, generate a pairing code, and type it below."), m_column);
    intro->setProperty("tone", QStringLiteral("muted"));
    intro->setFont(AppFonts::sized(14));
    intro->setAlignment(Qt::AlignCenter);
    intro->setWordWrap(true);
    column->addWidget(intro);
    column->addSpacing(28);

    // Prefilled with the store's current address; _pair saves each attempted address before asking
    // the hub.
    m_server = new QLineEdit(m_store.baseUrl(), m_column);
    m_server->setPlaceholderText(QStringLiteral("https://hub.example.com"));
    m_server->setInputMethodHints(Qt::ImhUrlCharactersOnly | Qt::ImhNoPredictiveText
                                  | Qt::ImhNoAutoUppercase);
    column->addWidget(fieldLabel(QStringLiteral("Server address"), m_server, m_column));
    column->addSpacing(6);
    column->addWidget(m_server);
    column->addSpacing(16);

    m_name = new QLineEdit(defaultDeviceName(), m_column);
    column->addWidget(fieldLabel(QStringLiteral("Name this device"), m_name, m_column));
    column->addSpacing(6);
    column->addWidget(m_name);
    column->addSpacing(16);

    m_code = new QLineEdit(m_column);
    m_code->setPlaceholderText(QStringLiteral("ABCD-1234"));
    QFont codeFont = AppFonts::mono(20);
    codeFont.setLetterSpacing(QFont::AbsoluteSpacing, 3);
    m_code->setFont(codeFont);
    m_code->setAlignment(Qt::AlignCenter);
    m_code->setInputMethodHints(Qt::ImhUppercaseOnly | Qt::ImhNoPredictiveText);
    // Parented to m_code, so the validator is deleted with the field.
    m_code->setValidator(new UpperCaseFormatter(m_code));
    column->addWidget(fieldLabel(QStringLiteral("Pairing code"), m_code, m_column));
    column->addSpacing(6);
    column->addWidget(m_code);

    m_errorBox = new ErrorBox(m_column);
    column->addSpacing(16);
    column->addWidget(m_errorBox);

    column->addSpacing(20);
    m_pairButton = new QPushButton(kPairLabel, m_column);
    m_pairButton->setAccessibleName(kPairLabel);
    m_pairButton->setDefault(true);
    m_pairButton->setAutoDefault(true);
    m_pairButton->setCursor(Qt::PointingHandCursor);
    // The busy indicator sits inside the button; _render clears the button's text while busy so
    // that only the indicator shows.
    auto *buttonLayout = new QHBoxLayout(m_pairButton);
    buttonLayout->setContentsMargins(0, 0, 0, 0);
    m_busyIndicator = new BusyIndicator(busyIndicatorSize, QStringLiteral("Pairing"), m_pairButton);
    buttonLayout->addWidget(m_busyIndicator, 0, Qt::AlignCenter);
    column->addWidget(m_pairButton);
    column->addStretch(1);

    m_scroll->setWidget(page);

    // Enter moves down the form; in the code field it pairs.
    connect(m_server, &QLineEdit::returnPressed, m_name, [this] { m_name->setFocus(Qt::TabFocusReason); });
    connect(m_name, &QLineEdit::returnPressed, m_code, [this] { m_code->setFocus(Qt::TabFocusReason); });
    // Both Enter in the code field and the button start pairing; _pair's m_busy check ignores a
    // second start while one is running.
    connect(m_code, &QLineEdit::returnPressed, this, &PairScreen::_startPairing);
    connect(m_pairButton, &QPushButton::clicked, this, &PairScreen::_startPairing);
    setTabOrder(m_server, m_name);
    setTabOrder(m_name, m_code);
    setTabOrder(m_code, m_pairButton);
    // The code is what a person comes here to type.
    setFocusProxy(m_code);

    _render();
}

PairScreen::~PairScreen() = default;

QString PairScreen::defaultDeviceName()
{
#ifdef Q_OS_WIN
    return QStringLiteral("Windows PC");
#else
    const QString host = QSysInfo::machineHostName().trimmed();
    // Falls back to a fixed name when the host name is blank.
    return host.isEmpty() ? QStringLiteral("Linux PC") : host;
#endif
}

bool PairScreen::isErrorShown() const
{
    // isHidden reflects the box's own hidden flag, so this answers correctly even before the
    // screen itself is shown.
    return !m_errorBox->isHidden();
}

void PairScreen::_startPairing()
{
    runInBackground(_pair(), QStringLiteral("pairing failed: "));
}

void PairScreen::showError(const QString &text)
{
    // Redacted on the way in, like the failures that _pair stores.
    m_error = diag::redact(text);
    _render();
}

void PairScreen::_render()
{
    m_errorBox->setText(errorText());
    // The box is shown exactly when an error is set; errorText() supplies its text.
    m_errorBox->setVisible(m_error.has_value());
    m_pairButton->setEnabled(!m_busy);
    m_pairButton->setText(m_busy ? QString() : kPairLabel);
    m_busyIndicator->setVisible(m_busy);
}

QCoro::Task<> PairScreen::_pair()
{
    if (m_busy)
        co_return;
    const QString server = m_server->text().trimmed();
    // Trimmed and upper-cased, so "abcd-1234 " is sent as "ABCD-1234".
    const QString code = m_code->text().trimmed().toUpper();
    if (server.isEmpty() || code.isEmpty()) {
        m_error = kMissingInput;
        _render();
        co_return;
    }

    // Everything the steps after a wait need, taken while the screen is certainly there.
    QPointer<PairScreen> self(this);
    // The local Store and OnPaired values are used after each wait, so the steps that follow do
    // not read members of a screen that may be gone; the clock is held by reference.
    Store store = m_store;
    OnPaired onPaired = m_onPaired;
    Clock &clock = m_clock;
    // Set before the first wait, so a second start returns at once.
    m_busy = true;
    m_error.reset();
    _render();

    // Declared outside the try so the client can be closed whether the request succeeded or threw.
    std::unique_ptr<ApiClient> api;
    std::optional<QString> failure;
    try {
        // Saved before the hub is asked, so a failed attempt still remembers the address.
        co_await store.setBaseUrl(server);
        if (!self)
            co_return;
        QString typedName = m_name->text().trimmed();
        api = std::make_unique<ApiClient>(store.baseUrl(), std::nullopt, clock);
        // A named value: a temporary argument of an awaited call is destroyed twice by g++ 12.
        const QString sentName = typedName.isEmpty() ? defaultDeviceName() : typedName;
        const Json reply = co_await api->pair(code, sentName);
        const QString token = replyString(reply, "device_token");
        const QString deviceId = replyString(reply, "device_id");
        // The hub has granted the pairing: keep it even if the screen has gone meanwhile. The
        // name is the field's at this moment; the hub's own name replaces it at the next sync.
        if (self)
            typedName = m_name->text().trimmed();
        co_await store.savePairing(deviceId, typedName, token);
        // Only a screen that is still shown hands over to the shell.
        if (self)
            co_await onPaired();
    } catch (const ApiException &e) {
        failure = e.message();
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    } catch (...) {
        // Anything not derived from std::exception gets a fixed message.
        failure = QStringLiteral("Pairing failed.");
    }
    // Closed on every path that got past creating the client, on success and on failure.
    if (api)
        api->close();
    // If the screen is gone, its members are left alone.
    if (!self)
        co_return;
    m_busy = false;
    if (failure)
        m_error = diag::redact(*failure);
    _render();
}
