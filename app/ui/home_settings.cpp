/*
 * Builds the settings cards of the home screen and keeps them in step with the settings: local
 * overrides for volume, sound, visual alert and mute, a desktop notice, theme chips and check-in
 * interval chips. Each builder stores its controls in members and wires them to handlers that make
 * an altered copy of settings() and pass it to _changeSettings, which starts the save through
 * runInBackground. _showSettings later pushes a settings value back into those same controls, so
 * the builders must have run before it is called. Volume drags alone go through _onVolumeMoved,
 * which changes only m_settings and the label until the handle is released.
 */
#include "ui/home_screen.h"

#include <algorithm>
#include <cmath>

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "platform/clock.h"
#include "services/background.h"
#include "services/dnd_access.h"
#include "services/host_platform.h"
#include "theme/card.h"
#include "theme/chip.h"
#include "theme/divider.h"
#include "theme/flow_layout.h"
#include "theme/switch.h"
#include "theme/theme.h"
#include "ui/home_screen_parts.h"
#include "ui/screen_icons.h"

// ---- Settings: "This device", the platform card, appearance, check-in interval ----

namespace {

// Preset mute lengths in minutes, one button per entry, labelled through _muteLabel as 30m, 2h and
// 8h.
constexpr int kMuteMinutes[] = {30, 120, 480};
// Preset check-in intervals in seconds; _showSettings indexes this array by chip position, so the
// chips are created in this same order.
constexpr qint64 kIntervalSeconds[] = {15, 30, 60, 120, 300, 900};

// The page scrolls under the pointer: a wheel turned over the slider on the way down must not
// quietly turn the alarm volume down. It follows the wheel only once it has the focus.
class VolumeSlider : public QSlider {
public:
    explicit VolumeSlider(QWidget *parent) : QSlider(Qt::Horizontal, parent) {}

protected:
    void wheelEvent(QWheelEvent *event) override
    {
        // An ignored wheel event goes on to the parent widget, so the page keeps scrolling instead
        // of the slider moving.
        if (!hasFocus()) {
            event->ignore();
            return;
        }
        QSlider::wheelEvent(event);
    }
};

} // namespace

using home_screen_detail::textLabel;

// Maps a 0..1 volume to a whole percent; for example 0.125 gives 12.5, rounded to 13 and shown as
// "13%".
QString HomeScreen::_percent(double volume)
{
    // lround rounds halves away from zero.
    return QString::number(std::lround(volume * 100.0)) + QLatin1Char('%');
}

QString HomeScreen::_muteLabel(int minutes)
{
    // Whole hours with the remainder dropped: 120 gives "2h" and 480 gives "8h", while 90 would
    // show "1h"; below an hour, 30 gives "30m".
    if (minutes > 59)
        return QString::number(minutes / 60) + QLatin1Char('h');
    return QString::number(minutes) + QLatin1Char('m');
}

QString HomeScreen::_intervalLabel(qint64 seconds)
{
    // The same scheme in minutes and seconds: 15 gives "15s", 60 gives "1m" and 900 gives "15m".
    if (seconds > 59)
        return QString::number(seconds / 60) + QLatin1Char('m');
    return QString::number(seconds) + QLatin1Char('s');
}

Card *HomeScreen::_overridesCard()
{
    auto *card = new Card(QStringLiteral("This device"),
                          QStringLiteral("Local overrides. They never change the chime on the server."), m_columns);

    auto *volume = new QHBoxLayout;
    volume->setSpacing(12);
    m_volumeIcon = new IconView(ScreenIcons::Kind::speaker, AppColorRole::textMuted, 20, card);
    m_volumeSlider = new VolumeSlider(card);
    // The slider works in integer steps from 0 to volumeSteps; every handler divides the position
    // by volumeSteps to get the stored 0..1 volume.
    m_volumeSlider->setRange(0, volumeSteps);
    m_volumeSlider->setPageStep(volumeSteps / 10);
    m_volumeSlider->setSingleStep(volumeSteps / 100);
    m_volumeSlider->setAccessibleName(QStringLiteral("Volume"));
    // StrongFocus lets a click or Tab give the slider focus, which VolumeSlider requires before it
    // accepts wheel turns.
    m_volumeSlider->setFocusPolicy(Qt::StrongFocus);
    m_volumeLabel = textLabel(13.5, nullptr, card);
    m_volumeLabel->setWordWrap(false);
    m_volumeLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // Sized for the widest text, "100%", so the label keeps its width and the slider does not
    // shift as the percentage changes.
    m_volumeLabel->setMinimumWidth(QFontMetrics(m_volumeLabel->font()).horizontalAdvance(QStringLiteral("100%")) + 2);
    volume->addWidget(m_volumeIcon, 0, Qt::AlignVCenter);
    volume->addWidget(m_volumeSlider, 1);
    volume->addWidget(m_volumeLabel, 0, Qt::AlignVCenter);
    card->body()->addLayout(volume);

    // Lays out one row with a title, an optional muted subtitle that is left out when empty, and
    // the switch on the right, then appends it to the card body.
    auto switchRow = [card](const QString &title, const QString &subtitle, Switch *toggle) {
        auto *row = new QHBoxLayout;
        row->setSpacing(12);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto *label = textLabel(14, nullptr, card);
        label->setText(title);
        texts->addWidget(label);
        if (!subtitle.isEmpty()) {
            auto *sub = textLabel(12.5, "muted", card);
            sub->setText(subtitle);
            texts->addWidget(sub);
        }
        row->addLayout(texts, 1);
        row->addWidget(toggle, 0, Qt::AlignVCenter);
        card->body()->addLayout(row);
    };
    m_soundSwitch = new Switch(QStringLiteral("Play sound"), card);
    m_soundSwitch->setAccessibleDescription(QStringLiteral("Off makes every chime visual-only here."));
    switchRow(QStringLiteral("Play sound"), QStringLiteral("Off makes every chime visual-only here."), m_soundSwitch);
    m_visualSwitch = new Switch(QStringLiteral("Show visual alert"), card);
    switchRow(QStringLiteral("Show visual alert"), QString(), m_visualSwitch);

    card->body()->addWidget(new Divider(card));
    auto *mute = new QHBoxLayout;
    mute->setSpacing(8);
    auto *muteLabel = textLabel(14, nullptr, card);
    muteLabel->setText(QStringLiteral("Mute non-critical alerts"));
    mute->addWidget(muteLabel, 1, Qt::AlignVCenter);
    mute->addWidget(_muteButtons(card), 0, Qt::AlignVCenter);
    card->body()->addLayout(mute);

    // While dragged only the working copy follows; the drag's end saves once.
    connect(m_volumeSlider, &QSlider::valueChanged, this, [this](int position) {
        // Keyboard steps and clicks on the track arrive while the slider is not down and are saved
        // at once; during a drag only the working copy changes.
        if (m_volumeSlider->isSliderDown())
            _onVolumeMoved(position);
        else
            _changeSettings(settings().copyWith({.masterVolume = double(position) / volumeSteps}));
    });
    // Saves the final position of a drag once, reading the slider's value afresh rather than
    // relying on the last valueChanged.
    connect(m_volumeSlider, &QSlider::sliderReleased, this, [this] {
        _changeSettings(settings().copyWith({.masterVolume = double(m_volumeSlider->value()) / volumeSteps}));
    });
    connect(m_soundSwitch, &Switch::clicked, this,
            [this](bool on) { _changeSettings(settings().copyWith({.audioEnabled = on})); });
    connect(m_visualSwitch, &Switch::clicked, this,
            [this](bool on) { _changeSettings(settings().copyWith({.visualEnabled = on})); });
    return card;
}

QWidget *HomeScreen::_muteButtons(QWidget *parent)
{
    auto *box = new QWidget(parent);
    auto *row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    // minutes is captured by value, so each button mutes for its own length.
    for (int minutes : kMuteMinutes) {
        const QString label = _muteLabel(minutes);
        auto *button = new QPushButton(label, box);
        button->setProperty("variant", QStringLiteral("outlined"));
        button->setProperty("size", QStringLiteral("small"));
        button->setAccessibleName(QStringLiteral("Mute for %1").arg(label));
        button->setCursor(Qt::PointingHandCursor);
        connect(button, &QPushButton::clicked, this, [this, minutes] { _mute(minutes); });
        row->addWidget(button);
        // Kept so that _showSettings can hide these buttons while muted and show Unmute in their
        // place.
        m_muteButtons << button;
    }
    m_unmuteButton = new QPushButton(QStringLiteral("Unmute"), box);
    m_unmuteButton->setProperty("variant", QStringLiteral("text"));
    m_unmuteButton->setProperty("size", QStringLiteral("small"));
    m_unmuteButton->setAccessibleName(QStringLiteral("Unmute"));
    m_unmuteButton->setCursor(Qt::PointingHandCursor);
    connect(m_unmuteButton, &QPushButton::clicked, this,
            [this] { _changeSettings(settings().copyWith({.mutedUntilMs = 0})); });
    row->addWidget(m_unmuteButton);
    return box;
}

Card *HomeScreen::_platformCard()
{
    // Only the phone build on a Chromebook would differ; the desktop always has its own card.
    return _desktopCard();
}

Card *HomeScreen::_desktopCard()
{
    auto *card = new Card(QStringLiteral("On this computer"),
                          QStringLiteral("This is the same app your phone runs, but a desktop changes what it can promise."),
                          m_columns);
    auto *awake = textLabel(13, "muted", card);
#ifdef Q_OS_WIN
    awake->setText(QStringLiteral("While the machine is awake it rings normally \u2014 sound, notification and the "
                                  "on-screen alert \u2014 including when the window is closed to the notification area."));
#else
    // Linux desktops call the place of the program's icon the tray; their notification area is
    // where notifications pile up.
    awake->setText(QStringLiteral("While the machine is awake it rings normally \u2014 sound, notification and the "
                                  "on-screen alert \u2014 including when the window is closed to the tray."));
#endif
    card->body()->addWidget(awake);

    auto *asleep = new QHBoxLayout;
    asleep->setSpacing(10);
    auto *icon = new IconView(ScreenIcons::Kind::info, AppColorRole::warning, 18, card);
    auto *warning = textLabel(13, "warning", card);
    warning->setText(QStringLiteral(
        "It cannot wake a machine that is asleep. Nothing rings until you wake it yourself \u2014 the alert is still "
        "waiting and arrives then, as a missed-alert notification if it has expired by that point. Keep your phone "
        "as the device that has to wake you."));
    asleep->addWidget(icon, 0, Qt::AlignTop);
    asleep->addWidget(warning, 1);
    card->body()->addLayout(asleep);
    return card;
}

Card *HomeScreen::_appearanceCard()
{
    auto *card = new Card(
        QStringLiteral("Appearance"),
        QStringLiteral("Applies to this app only. A chime's own colours are set on the server and look the same either way."),
        m_columns);
    auto *box = new QWidget(card);
    auto *flow = new FlowLayout(box, 8, 8);
    flow->setCentred(false);
    // The order here must match the modes array in _showSettings, which highlights chips by
    // position.
    const std::pair<QString, ThemeMode> modes[] = {
        {QStringLiteral("Light"), ThemeMode::light},
        {QStringLiteral("Dark"), ThemeMode::dark},
        {QStringLiteral("Match device"), ThemeMode::system},
    };
    for (const auto &[label, mode] : modes) {
        auto *chip = new Chip(label, box);
        chip->setAccessibleName(label);
        // The mode is copied into the lambda, so each chip keeps its own value after the loop
        // ends.
        connect(chip, &Chip::clicked, this, [this, mode = mode] { _chooseThemeMode(mode); });
        flow->addWidget(chip);
        m_appearanceChips << chip;
    }
    card->body()->addWidget(box);
    return card;
}

Card *HomeScreen::_intervalCard()
{
    auto *card = new Card(QStringLiteral("Check-in interval"),
                          QStringLiteral("How often to prove the connection is alive. Alerts still arrive instantly "
                                         "over the live link \u2014 this is the fallback that notices when that link "
                                         "has quietly died."),
                          m_columns);
    auto *box = new QWidget(card);
    auto *flow = new FlowLayout(box, 8, 8);
    flow->setCentred(false);
    for (qint64 seconds : kIntervalSeconds) {
        auto *chip = new Chip(_intervalLabel(seconds), box);
        chip->setAccessibleName(QStringLiteral("Check in every %1").arg(_intervalLabel(seconds)));
        // Each chip saves its own seconds value; _showSettings marks the chip equal to
        // checkInSeconds, so a value not in kIntervalSeconds leaves no chip selected.
        connect(chip, &Chip::clicked, this,
                [this, seconds] { _changeSettings(settings().copyWith({.checkInSeconds = seconds})); });
        flow->addWidget(chip);
        m_intervalChips << chip;
    }
    card->body()->addWidget(box);
    return card;
}

void HomeScreen::_showSettings(const DeviceSettings &working)
{
    // A rebuild in the middle of a drag leaves the handle where the pointer has it.
    if (!m_volumeSlider->isSliderDown()) {
        // Signals are blocked so that moving the handle to the stored value does not emit
        // valueChanged and save the settings again.
        const QSignalBlocker block(m_volumeSlider);
        // The volume is clamped before scaling: a stored 1.3 puts the handle at volumeSteps and
        // -0.2 puts it at 0.
        m_volumeSlider->setValue(int(std::lround(std::clamp(working.masterVolume, 0.0, 1.0) * volumeSteps)));
    }
    m_volumeLabel->setText(_percent(working.masterVolume));
    m_soundSwitch->setChecked(working.audioEnabled);
    m_visualSwitch->setChecked(working.visualEnabled);

    // Worked out afresh each time, so the buttons come back by themselves when the mute ends.
    const bool muted = working.isMuted(m_clock);
    // Focus is read before the visibility changes, because hiding a focused button moves the focus
    // elsewhere.
    const bool muteHadFocus = std::any_of(m_muteButtons.begin(), m_muteButtons.end(),
                                          [](QPushButton *b) { return b->hasFocus(); });
    const bool unmuteHadFocus = m_unmuteButton->hasFocus();
    m_unmuteButton->setVisible(muted);
    for (QPushButton *button : std::as_const(m_muteButtons))
        button->setVisible(!muted);
    // Focus stays on the control that took the place of the one pressed.
    if (muted && muteHadFocus)
        m_unmuteButton->setFocus(Qt::OtherFocusReason);
    else if (!muted && unmuteHadFocus)
        m_muteButtons.first()->setFocus(Qt::OtherFocusReason);

    for (int i = 0; i < m_intervalChips.size(); ++i)
        m_intervalChips[i]->setSelected(working.checkInSeconds == kIntervalSeconds[i]);
    // Same order as the chips created in _appearanceCard.
    const ThemeMode modes[] = {ThemeMode::light, ThemeMode::dark, ThemeMode::system};
    for (int i = 0; i < m_appearanceChips.size(); ++i)
        m_appearanceChips[i]->setSelected(m_themeMode == modes[i]);
}

void HomeScreen::_changeSettings(DeviceSettings settings)
{
    // Starts _update as a background task; the prefix labels any failure that runInBackground
    // reports.
    runInBackground(_update(std::move(settings)), QStringLiteral("could not save the settings: "));
}

void HomeScreen::_onVolumeMoved(int position)
{
    // Only the in-memory copy changes, so a drag does not save on every step; the release handler
    // saves the result.
    m_settings = settings().copyWith({.masterVolume = double(position) / volumeSteps});
    m_volumeLabel->setText(_percent(m_settings->masterVolume));
}

void HomeScreen::_mute(int minutes)
{
    // Converts minutes to milliseconds with saturatingMul and adds the current time; 30 minutes
    // gives now plus 1,800,000 ms.
    const qint64 until = json_util::saturatingMul(minutes, 60'000) + m_clock.nowMs();
    _changeSettings(settings().copyWith({.mutedUntilMs = until}));
}

void HomeScreen::_chooseThemeMode(ThemeMode mode)
{
    // The callback may destroy this screen; the guard lets the method return without touching its
    // members if that happens.
    QPointer<HomeScreen> self(this);
    if (m_onThemeMode)
        m_onThemeMode(mode);
    if (!self)
        return;
    // The shell passes the mode back too; showing it here does not wait for that.
    m_themeMode = mode;
    // Passes the current settings unchanged through _changeSettings, the same path every other
    // control uses.
    _changeSettings(settings());
}

QCoro::Task<> HomeScreen::_refreshDndAccess()
{
    // The await can outlast the screen, so members are touched afterwards only if self is still
    // set.
    QPointer<HomeScreen> self(this);
    const bool granted = co_await DndAccess::isGranted();
    if (!self)
        co_return;
    // The result is kept and the screen rebuilt, so the cards reflect it.
    m_dndGranted = granted;
    _rebuild();
}

QCoro::Task<> HomeScreen::_refreshHostPlatform()
{
    QPointer<HomeScreen> self(this);
    const bool chromeOS = co_await HostPlatform::isChromeOS();
    if (!self)
        co_return;
    // Same guarded pattern as _refreshDndAccess.
    m_onChromeOS = chromeOS;
    _rebuild();
}
