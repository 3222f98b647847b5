#pragma once

#include <QColor>
#include <QIcon>
#include <QRectF>
#include <QWidget>

#include "theme/app_colors.h"

class QPainter;

// The few line icons the screens draw themselves (no icon theme exists on Windows), on a
// 24-unit grid scaled to the square they are given.
namespace ScreenIcons {

enum class Kind {
    ringingBell,
    refresh,
    brokenLink,
    speaker,
    info,
    sun,
    moon,
    autoBrightness,
    bellOff,
    soundWave,
    plus,
    pencil,
};

void paint(QPainter &painter, Kind kind, const QRectF &square, const QColor &colour);
// A crisp icon for buttons: drawn at twice the size for high-density screens. gapAfter leaves
// that much room at its right, for buttons that put their label too close.
QIcon icon(Kind kind, const QColor &colour, int size = 20, int gapAfter = 0);

} // namespace ScreenIcons

// An icon drawn in a palette colour, looked up when it paints, so it follows the theme.
class IconView : public QWidget {
    Q_OBJECT
public:
    IconView(ScreenIcons::Kind kind, AppColorRole role, int size, QWidget *parent = nullptr);

    ScreenIcons::Kind kind() const { return m_kind; }
    AppColorRole role() const { return m_role; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    ScreenIcons::Kind m_kind;
    AppColorRole m_role;
};
