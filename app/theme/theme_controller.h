#pragma once

#include <optional>

#include <QColor>
#include <QObject>

#include "theme/app_colors.h"
#include "theme/theme.h"

class QVariantAnimation;

// Puts a theme on the application (Fusion style, QPalette, style sheet, the attached AppColors)
// and blends from one brightness to the other when asked to animate.
class ThemeController : public QObject {
    Q_OBJECT
public:
    static constexpr int animationMs = 200;

    explicit ThemeController(QObject *parent = nullptr);
    ~ThemeController() override;

    // Makes brightness the theme in force: at once, or blended from the colours on screen over
    // animationMs. The first call is always immediate; asking for the brightness already in
    // force (or on its way) changes nothing.
    void apply(Brightness brightness, bool animated = true);

    // The brightness asked for last (the one an animation is heading to).
    std::optional<Brightness> brightness() const { return m_target; }
    // The colours on screen now; between the two palettes while animating.
    const AppColors &colors() const { return m_shown; }
    bool isAnimating() const;
    // The blend's animation, for tests that step it (value 0 = where it started, 1 = target).
    QVariantAnimation *animation() const { return m_animation; }

Q_SIGNALS:
    // The colours on screen changed (every animation step, and once for an immediate apply).
    void colorsChanged();

private:
    void _show(const AppColors &colors, const QColor &fill, bool withStyleSheet);
    void _onStep(double t);

    QVariantAnimation *m_animation;
    std::optional<Brightness> m_target;
    AppColors m_shown = AppColors::dark();
    QColor m_shownFill;
    AppColors m_from;
    QColor m_fromFill;
    int m_styleStep = -1;
};
