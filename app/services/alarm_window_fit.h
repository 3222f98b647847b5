#pragma once

#include <functional>
#include <optional>

#include <QSize>
#include <QSizeF>
#include <QString>

// Decides when the window is fitted to the alarm card: only when the window was hidden and
// raised for the alarm, only once the card's size is known, and only once per card. The two
// may come in either order.
class AlarmWindowFit {
public:
    // Receives the card's size in logical units.
    using FitCallback = std::function<void(QSizeF card)>;

    // The card keeps a 24-unit margin on every side inside the window.
    static constexpr double kCardMargin = 24;

    explicit AlarmWindowFit(FitCallback onFit);

    // A new card is about to be shown: forget the old size (the window stays raised).
    void newCardComing();
    // The window was hidden and this alarm showed it.
    void raisedForAlarm();
    // The card reported its size. A size that is not finite is ignored.
    void measured(QSizeF size);
    // The alarm is over.
    void reset();

    bool isRaised() const { return _raised; }
    bool isFitted() const { return _fitted; }
    std::optional<QSizeF> cardSize() const { return _cardSize; }

    // The window's client size for a card: the card plus the margins, rounded up.
    static QSize windowSizeFor(QSizeF card);
    // "window fit: card 412.0x387.5 -> window 460x436"
    static QString logLine(QSizeF card, QSize window);
    // The shell's fit callback: logs the line and asks the host to fit, without waiting.
    static void fitWindowToCard(QSizeF card);

private:
    void _maybe();

    FitCallback _onFit;
    bool _raised = false;
    std::optional<QSizeF> _cardSize;
    bool _fitted = false;
};
