#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>

#include "theme/app_colors.h"

enum class Brightness { light, dark };

// Everything the application needs to look one way: the palette, the QPalette made from it for
// the Fusion style and one style sheet for the standard controls.
//
// Names the style sheet gives the screens:
//  - QPushButton: filled (accent) by default; property variant = "outlined" or "text" for the
//    quieter kinds; property tone = "danger" or "warning" draws the label in that colour (an
//    outlined warning button also gets a warning border at 60 %); property size = "small" is
//    a compact button for rows.
//  - QLabel property tone = "muted", "success", "warning", "danger" or "accent".
//  - QFrame property card = true: a card box (the Card widget paints itself the same way).
//  - QFrame property divider = true: a one-pixel line in the border colour.
//  - QWidget property appBar = true: the top bar (page background, text colour).
// Text inputs (QLineEdit, QPlainTextEdit, QTextEdit, QSpinBox, QComboBox) are filled and
// outlined, accent when focused; scroll areas are transparent over the page background.
struct Theme {
    Brightness brightness = Brightness::dark;
    AppColors colors;
    QPalette palette;
    QString styleSheet;
};

Theme buildTheme(Brightness brightness);

// Text inputs are filled with the page background in dark, with the card surface in light.
QColor inputFill(const AppColors &colors, Brightness brightness);
// The parts of a theme for any palette, also one blended between dark and light.
QPalette buildPalette(const AppColors &colors, const QColor &inputFill);
QString buildStyleSheet(const AppColors &colors, const QColor &inputFill);

class QWidget;

// Gives a widget (a QLabel, say) its text colour in every colour group.
void setForeground(QWidget *widget, const QColor &colour);

// Fonts sized in logical pixels like the rest of the layout (fractional sizes allowed).
namespace AppFonts {
QFont sized(qreal pixels, int weight = QFont::Normal);
QFont mono(qreal pixels, int weight = QFont::Normal);
// The application's body text size.
constexpr qreal bodyPixels = 14;
} // namespace AppFonts
