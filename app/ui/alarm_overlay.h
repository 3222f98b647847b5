#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <QColor>
#include <QPixmap>
#include <QSize>
#include <QStringList>
#include <QWidget>

#include "services/ringer.h"
#include "theme/app_colors.h"

class Clock;
class ClockTimer;
class QAbstractButton;
class QLabel;
class QScrollArea;
class QVariantAnimation;
class RingingMark;
class WakeLock;

namespace alarm_overlay_detail {
class CardBox;
class CardStage;
class ElidedText;
class WrappedText;
class VarChip;
} // namespace alarm_overlay_detail

class Pill;

// The full-window alarm card: where the alarm came from, its headline and detail, up to six of
// the event's variables, the ringing mark and one "Acknowledge" button, on a card whose colour
// follows the chime's visual mode. Laid over the whole window by the shell.
//
// It asks for the alarm's end through dismissRequested(byUser): true when "Acknowledge" is
// clicked, or pressed and released with Enter or Space once the card has been on screen for
// keyArmingMs (a held key's repeats never count; Escape leaves the alarm ringing), false when its
// dismiss timer runs out for a chime that needs no acknowledgement. Once per alarm, right after the card has
// been laid out and painted, measured() gives the card box's size in logical pixels (the 24 of
// margin around it not included). Destroying it ends the timer and the animation and lets the
// wake lock go.
class AlarmOverlay : public QWidget {
    Q_OBJECT
public:
    static constexpr int cardMaxWidth = 420;
    static constexpr int outerMargin = 24;
    static constexpr int cardRadius = 16;
    static constexpr int maxChips = 6;
    static constexpr int markSize = 72;
    // How long the card is on screen before a key can acknowledge it.
    static constexpr qint64 keyArmingMs = 600;

    // clock runs the dismiss timer; wakeLock is released when the card goes. Both must outlive
    // the card.
    AlarmOverlay(ActiveAlarm alarm, bool visualEnabled, Clock &clock, WakeLock &wakeLock,
                 QWidget *parent = nullptr);
    ~AlarmOverlay() override;

    const ActiveAlarm &alarm() const { return m_alarm; }
    // Shows another alarm in this card. Texts, colours and the mark follow it, and its dismiss
    // timer starts afresh from its own chime; the animation's period and mode stay as they were
    // set up. An alarm with another event id is measured again after the next frame.
    void setAlarm(ActiveAlarm alarm);
    bool visualEnabled() const { return m_visualEnabled; }
    void setVisualEnabled(bool enabled);
    // What lies under the card, painted beneath the scrim: the screen underneath can then stay
    // hidden, neither laid out again when the window is fitted to the card nor repainted with
    // every frame of its animation. source is asked again after a palette or style change.
    void setBackdrop(std::function<QPixmap()> source);

    // What the card shows now.
    QColor cardColor() const { return m_cardColour; }
    QColor textColor() const { return m_textColour; }
    QColor markColor() const { return m_markColour; }
    double animationValue() const { return m_value; }
    int periodMs() const { return m_periodMs; }
    bool sizeReported() const { return m_sizeReported; }
    bool keysArmed() const;
    QStringList chipTexts() const;
    QString headlineText() const;
    QString detailText() const;
    QStringList provenanceTexts() const;

    // The colour animation, for tests that step it (setCurrentTime in milliseconds).
    QVariantAnimation *animation() const { return m_animation; }
    QWidget *card() const;
    RingingMark *mark() const { return m_mark; }
    QAbstractButton *acknowledgeButton() const;

    // The rules the card follows, for any inputs.
    // Colours 0 and 1: the visual's colours, the palette background appended when fewer than two.
    static std::vector<QColor> colourList(const ChimeVisual &visual, const AppColors &palette);
    // 1000 / hz milliseconds, rounded, clamped to 50..5000.
    static int periodFor(double hz);
    static QColor cardColourFor(const ChimeVisual &visual, bool visualEnabled, double value,
                                const AppColors &palette);
    // #06101D on a light card (relative luminance above 0.45), else white.
    static QColor contrastFor(const QColor &card);
    // The palette's alarm colour, or the text colour when that is too close to the card's.
    static QColor markColourFor(const QColor &card, const QColor &text, const AppColors &palette);
    static double relativeLuminance(const QColor &colour);

Q_SIGNALS:
    void dismissRequested(bool byUser);
    void measured(QSize cardSize);

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool focusNextPrevChild(bool next) override;

private:
    void _build();
    void _showAlarm(bool forceColours);
    void _onValue(double value);
    void _applyColours(bool force);
    void _scheduleMeasure();
    void _onCardPainted();
    void _measureCard();
    void _armDismissTimer();
    void _onDismissTimer();

    ActiveAlarm m_alarm;
    bool m_visualEnabled;
    WakeLock &m_wakeLock;
    Clock &m_clock;

    QVariantAnimation *m_animation;
    ClockTimer *m_dismissTimer = nullptr;
    // The alarm the running dismiss timer was started for: it ends that alarm and no other.
    QString m_timerFor;
    // When the card (or the alarm it swapped to) was first shown; keys wait keyArmingMs from then.
    std::optional<qint64> m_shownAtMs;
    int m_periodMs = 500;
    double m_value = 0;
    bool m_sizeReported = false;
    bool m_measurePending = false;

    QColor m_cardColour;
    QColor m_textColour;
    QColor m_markColour;
    std::function<QPixmap()> m_backdropSource;
    QPixmap m_backdrop;

    QScrollArea *m_scroll = nullptr;
    alarm_overlay_detail::CardStage *m_stage = nullptr;
    alarm_overlay_detail::CardBox *m_card = nullptr; // the card box whose size is reported
    RingingMark *m_mark = nullptr;
    QWidget *m_provenance = nullptr;
    alarm_overlay_detail::ElidedText *m_source = nullptr;
    alarm_overlay_detail::ElidedText *m_slug = nullptr;
    Pill *m_replayPill = nullptr;
    alarm_overlay_detail::WrappedText *m_headline = nullptr;
    QWidget *m_detailBox = nullptr;
    alarm_overlay_detail::WrappedText *m_detail = nullptr;
    QWidget *m_chipsBox = nullptr;
    std::vector<alarm_overlay_detail::VarChip *> m_chips;
    QAbstractButton *m_acknowledge = nullptr;
};
