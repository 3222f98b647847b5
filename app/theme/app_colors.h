#pragma once

#include <QColor>
#include <QMetaType>

class QObject;
class QWidget;

// Names one of the eleven colours, for widgets that are told which colour to use and must look
// it up in the palette in force when they paint.
enum class AppColorRole {
    background,
    surface,
    border,
    text,
    textMuted,
    accent,
    onAccent,
    success,
    warning,
    danger,
    alarm,
};

// The eleven colours every screen names. Two constant instances, dark and light; a palette in
// between exists only while the theme animates from one to the other.
struct AppColors {
    QColor background;
    QColor surface;
    QColor border;
    QColor text;
    QColor textMuted;
    QColor accent;
    QColor onAccent;
    QColor success;
    QColor warning;
    QColor danger;
    QColor alarm;

    const QColor &get(AppColorRole role) const;

    static const AppColors &dark();
    static const AppColors &light();

    // Every colour blended linearly towards other's at t (0 = this, 1 = other). Without another
    // palette this one comes back unchanged.
    AppColors lerp(const AppColors *other, double t) const;

    bool operator==(const AppColors &o) const;
    bool operator!=(const AppColors &o) const { return !(*this == o); }
};

Q_DECLARE_METATYPE(AppColors)

// The palette in force for a widget: the nearest one attached to it or an ancestor, else the
// application's, else the dark palette.
namespace AppTheme {
const AppColors &c(const QWidget *widget = nullptr);
// Attaches a palette to a widget (nullptr: to the application) for c() to find. The widgets that
// now see another palette get a PaletteChange event, so they repaint with it.
void attach(QObject *target, const AppColors &colors);
// The same without the events, for a caller that changes the QPalette right after (which sends
// them anyway).
void attachSilently(QObject *target, const AppColors &colors);
// Takes the palette off again (nullptr: off the application); c() looks further up.
void detach(QObject *target);
// The toolkit's linear blend of two colours, channel by channel in RGB, alpha included.
QColor lerpColor(const QColor &a, const QColor &b, double t);
} // namespace AppTheme
