#include "theme/theme_controller.h"

#include <cmath>

#include <QApplication>
#include <QStyle>
#include <QStyleFactory>
#include <QVariantAnimation>

namespace {

// Setting an application style sheet re-polishes every widget (tens of milliseconds on a full
// screen), so a blend changes it only at these many points; the palette and the attached colours,
// which are cheap, follow every frame.
constexpr int kStyleSheetSteps = 4;

const AppColors &paletteFor(Brightness b)
{
    return b == Brightness::dark ? AppColors::dark() : AppColors::light();
}

} // namespace

ThemeController::ThemeController(QObject *parent)
    : QObject(parent)
    , m_animation(new QVariantAnimation(this))
{
    m_animation->setStartValue(0.0);
    m_animation->setEndValue(1.0);
    m_animation->setDuration(animationMs);
    connect(m_animation, &QVariantAnimation::valueChanged, this,
            [this](const QVariant &v) { _onStep(v.toDouble()); });
}

ThemeController::~ThemeController() = default;

bool ThemeController::isAnimating() const
{
    return m_animation->state() == QAbstractAnimation::Running;
}

void ThemeController::apply(Brightness brightness, bool animated)
{
    const bool first = !m_target.has_value();
    if (!first && *m_target == brightness)
        return;
    m_target = brightness;
    m_animation->stop();

    auto *app = qobject_cast<QApplication *>(QCoreApplication::instance());
    if (first && app && app->style()->name().compare(QLatin1String("fusion"), Qt::CaseInsensitive) != 0)
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    if (first) {
        QFont f = QApplication::font();
        f.setPointSizeF(AppFonts::bodyPixels * 0.75);
        QApplication::setFont(f);
    }

    const AppColors &to = paletteFor(brightness);
    if (first || !animated) {
        _show(to, inputFill(to, brightness), true);
        return;
    }
    m_from = m_shown;
    m_fromFill = m_shownFill;
    m_styleStep = 0;
    m_animation->start();
}

void ThemeController::_onStep(double t)
{
    if (!m_target)
        return;
    const AppColors &to = paletteFor(*m_target);
    const QColor toFill = inputFill(to, *m_target);
    const int step = t >= 1.0 ? kStyleSheetSteps : int(std::floor(t * kStyleSheetSteps));
    const bool sheet = step != m_styleStep;
    m_styleStep = step;
    _show(m_from.lerp(&to, t), AppTheme::lerpColor(m_fromFill, toFill, t), sheet);
}

void ThemeController::_show(const AppColors &colors, const QColor &fill, bool withStyleSheet)
{
    m_shown = colors;
    m_shownFill = fill;
    // The colours first: the palette change below makes widgets repaint, and they read them.
    AppTheme::attachSilently(nullptr, colors);
    if (auto *app = qobject_cast<QApplication *>(QCoreApplication::instance())) {
        QApplication::setPalette(buildPalette(colors, fill));
        if (withStyleSheet) {
            app->setStyleSheet(buildStyleSheet(colors, fill));
            // Re-polishing under the new sheet puts back palettes the widgets had earlier, so
            // the colours widgets set on their labels by hand are handed out again after it.
            AppTheme::attach(nullptr, colors);
        }
    }
    Q_EMIT colorsChanged();
}
