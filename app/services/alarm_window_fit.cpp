#include "services/alarm_window_fit.h"

#include <cmath>
#include <limits>

#include <QLocale>

#include "platform/diagnostics.h"
#include "services/background.h"
#include "services/desktop_window.h"

namespace {

// The shortest decimal that reads back as the same number, always with a fractional part.
QString realText(double value)
{
    QString text = QString::number(value, 'f', QLocale::FloatingPointShortest);
    if (std::isfinite(value) && !text.contains(QLatin1Char('.')))
        text += QStringLiteral(".0");
    return text;
}

int wholeUnits(double cardSide)
{
    // The card's margin on both sides; a card never reports a size outside int, but keep the
    // arithmetic defined if one does.
    const double side = std::ceil(cardSide + 2 * AlarmWindowFit::kCardMargin);
    if (!(side >= 1))
        return 1;
    if (side >= double(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    return int(side);
}

} // namespace

AlarmWindowFit::AlarmWindowFit(FitCallback onFit) : _onFit(std::move(onFit)) {}

void AlarmWindowFit::newCardComing()
{
    _cardSize.reset();
    _fitted = false;
}

void AlarmWindowFit::raisedForAlarm()
{
    _raised = true;
    _maybe();
}

void AlarmWindowFit::measured(QSizeF size)
{
    if (!std::isfinite(size.width()) || !std::isfinite(size.height()))
        return;
    _cardSize = size;
    _maybe();
}

void AlarmWindowFit::reset()
{
    _raised = false;
    _cardSize.reset();
    _fitted = false;
}

void AlarmWindowFit::_maybe()
{
    if (_fitted || !_raised || !_cardSize)
        return;
    _fitted = true;
    if (_onFit)
        _onFit(*_cardSize);
}

QSize AlarmWindowFit::windowSizeFor(QSizeF card)
{
    return {wholeUnits(card.width()), wholeUnits(card.height())};
}

QString AlarmWindowFit::logLine(QSizeF card, QSize window)
{
    return QStringLiteral("window fit: card %1x%2 -> window %3x%4")
        .arg(realText(card.width()), realText(card.height()))
        .arg(window.width())
        .arg(window.height());
}

void AlarmWindowFit::fitWindowToCard(QSizeF card)
{
    const QSize window = windowSizeFor(card);
    diag::line(logLine(card, window));
    diag::mark("window-fit");
    // fitTo logs its own failures; nobody waits for the host.
    runInBackground(DesktopWindow::fitTo(window.width(), window.height()), QStringLiteral("window fit failed: "));
}
