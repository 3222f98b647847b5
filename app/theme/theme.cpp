/*
 * Turns a set of AppColors into what the application draws with: a QPalette for each colour group
 * and one style sheet whose @name placeholders are replaced by CSS colour strings. buildTheme
 * picks the dark or light colours and works out the input fill from them. It then bundles the
 * palette and sheet built from both with the brightness. buildPalette and buildStyleSheet take any
 * colours, so a blend between the two palettes can use them too. setForeground and the AppFonts
 * helpers work on single widgets and on fonts sized in logical pixels.
 */
#include "theme/theme.h"

#include <QApplication>
#include <QFontDatabase>
#include <QWidget>

namespace {

// Opaque colours become "#rrggbb"; any other alpha is written out as rgba with the 0..255 alpha
// QColor keeps, e.g. (255, 0, 0, 128) gives "rgba(255, 0, 0, 128)".
QString css(const QColor &c)
{
    if (c.alpha() == 255)
        return c.name(QColor::HexRgb);
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(c.red())
        .arg(c.green())
        .arg(c.blue())
        .arg(c.alpha());
}

QColor withAlpha(QColor c, double opacity)
{
    // The opacity scales the alpha already there rather than replacing it: opaque text at 0.08
    // ends near alpha 20, and a colour already at half alpha would end at 4 %.
    c.setAlphaF(c.alphaF() * opacity);
    return c;
}

// A state layer: the foreground laid over the background at the given strength.
QColor overlay(const QColor &base, const QColor &fg, double strength)
{
    return AppTheme::lerpColor(base, fg, strength);
}

} // namespace

QColor inputFill(const AppColors &colors, Brightness brightness)
{
    return brightness == Brightness::dark ? colors.background : colors.surface;
}

QPalette buildPalette(const AppColors &c, const QColor &fill)
{
    QPalette p;
    // All three groups get the same roles. Only Disabled swaps the foreground to textMuted and the
    // highlight to border and textMuted, so disabled text and selections read as greyed.
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        const bool disabled = group == QPalette::Disabled;
        const QColor fg = disabled ? c.textMuted : c.text;
        p.setColor(group, QPalette::Window, c.background);
        p.setColor(group, QPalette::WindowText, fg);
        // Base is the same input fill the sheet writes as @fill, so inputs painted by the style
        // alone match the ones the sheet styles.
        p.setColor(group, QPalette::Base, fill);
        p.setColor(group, QPalette::AlternateBase, c.surface);
        p.setColor(group, QPalette::ToolTipBase, c.surface);
        p.setColor(group, QPalette::ToolTipText, c.text);
        p.setColor(group, QPalette::PlaceholderText, c.textMuted);
        p.setColor(group, QPalette::Text, fg);
        p.setColor(group, QPalette::Button, c.surface);
        p.setColor(group, QPalette::ButtonText, fg);
        p.setColor(group, QPalette::BrightText, c.onAccent);
        // Light and Dark are derived from the border: Light moves it 15 % towards the text, Dark
        // halfway towards the background, so the style's bevels stay shades of the border.
        p.setColor(group, QPalette::Light, overlay(c.border, c.text, 0.15));
        p.setColor(group, QPalette::Midlight, c.border);
        p.setColor(group, QPalette::Mid, c.border);
        p.setColor(group, QPalette::Dark, overlay(c.border, c.background, 0.5));
        // The shadow is the same translucent black in both brightnesses.
        p.setColor(group, QPalette::Shadow, QColor(0, 0, 0, 96));
        p.setColor(group, QPalette::Highlight, disabled ? c.border : c.accent);
        p.setColor(group, QPalette::HighlightedText, disabled ? c.textMuted : c.onAccent);
        p.setColor(group, QPalette::Link, c.accent);
        p.setColor(group, QPalette::LinkVisited, c.accent);
    }
    return p;
}

QString buildStyleSheet(const AppColors &c, const QColor &fill)
{
    // Every @name in this sheet must have an entry in the list below; one without an entry stays
    // in the sheet as literal text.
    QString s = QStringLiteral(R"(
QWidget[appBar="true"] { background: @background; color: @text; }
QToolBar { background: @background; border: none; spacing: 4px; }

QFrame[card="true"] { background: @surface; border: 1px solid @border; border-radius: 10px; }
QFrame[divider="true"] { background: @border; border: none; min-height: 1px; max-height: 1px; }

QScrollArea { background: transparent; border: none; }
QScrollArea > QWidget#qt_scrollarea_viewport { background: transparent; }

QLabel[tone="muted"] { color: @textMuted; }
QLabel[tone="success"] { color: @success; }
QLabel[tone="warning"] { color: @warning; }
QLabel[tone="danger"] { color: @danger; }
QLabel[tone="accent"] { color: @accent; }

QLineEdit, QPlainTextEdit, QTextEdit, QSpinBox, QComboBox {
    background: @fill; color: @text; border: 1px solid @border; border-radius: 8px;
    padding: 10px 12px; selection-background-color: @accent; selection-color: @onAccent;
}
QLineEdit:focus, QPlainTextEdit:focus, QTextEdit:focus, QSpinBox:focus, QComboBox:focus {
    border: 1px solid @accent;
}
QLineEdit:disabled, QPlainTextEdit:disabled, QTextEdit:disabled { color: @textMuted; }

QPushButton {
    background: @accent; color: @onAccent; border: 2px solid transparent; border-radius: 8px;
    padding: 12px 18px; font-weight: 600;
}
QPushButton:hover { background: @accentHover; }
QPushButton:pressed { background: @accentPressed; }
QPushButton:focus { border-color: @text; }
QPushButton:disabled { background: @border; color: @textMuted; }
QPushButton[variant="outlined"] {
    background: transparent; color: @text; border: 1px solid @border; padding: 9px 16px;
}
QPushButton[variant="text"] {
    background: transparent; color: @accent; border: 1px solid transparent; padding: 7px 12px;
}
QPushButton[variant="outlined"]:hover, QPushButton[variant="text"]:hover { background: @hover; }
QPushButton[variant="outlined"]:pressed, QPushButton[variant="text"]:pressed { background: @pressed; }
QPushButton[variant="outlined"]:focus, QPushButton[variant="text"]:focus { border-color: @accent; }
QPushButton[variant="outlined"]:disabled, QPushButton[variant="text"]:disabled {
    background: transparent; color: @textMuted;
}
QPushButton[tone="danger"] { color: @danger; }
QPushButton[tone="warning"] { color: @warning; }
QPushButton[variant="outlined"][tone="warning"] { border-color: @warningEdge; }
QPushButton[variant="outlined"][tone="warning"]:focus { border-color: @warning; }
QPushButton[size="small"] { padding: 4px 10px; border-radius: 6px; }

QSlider:horizontal { min-height: 22px; }
QSlider::groove:horizontal { height: 4px; background: @border; border-radius: 2px; }
QSlider::sub-page:horizontal { height: 4px; background: @accent; border-radius: 2px; }
QSlider::handle:horizontal {
    background: @accent; width: 16px; height: 16px; margin: -6px 0; border-radius: 8px;
    border: 2px solid transparent;
}
QSlider::handle:horizontal:focus { border-color: @text; }
QSlider::handle:horizontal:disabled, QSlider::sub-page:horizontal:disabled { background: @textMuted; }

QToolButton { background: transparent; color: @text; border: 1px solid transparent; border-radius: 8px; padding: 6px; }
QToolButton:hover { background: @hover; }
QToolButton:pressed { background: @pressed; }
QToolButton:focus { border-color: @accent; }

QMenu { background: @surface; color: @text; border: 1px solid @border; padding: 4px; }
QMenu::item { padding: 6px 20px; border-radius: 4px; }
QMenu::item:selected { background: @accent; color: @onAccent; }
QMenu::separator { height: 1px; background: @border; margin: 4px 8px; }
QToolTip { background: @surface; color: @text; border: 1px solid @border; padding: 4px 6px; }
)");
    // The filled button's padding is 20 x 14 with the 2 px focus border counted in.
    const QList<std::pair<QString, QColor>> values = {
        {QStringLiteral("@accentHover"), overlay(c.accent, c.onAccent, 0.08)},
        {QStringLiteral("@accentPressed"), overlay(c.accent, c.onAccent, 0.12)},
        {QStringLiteral("@hover"), withAlpha(c.text, 0.08)},
        {QStringLiteral("@pressed"), withAlpha(c.text, 0.12)},
        {QStringLiteral("@warningEdge"), withAlpha(c.warning, 0.6)},
        {QStringLiteral("@background"), c.background},
        {QStringLiteral("@surface"), c.surface},
        {QStringLiteral("@border"), c.border},
        {QStringLiteral("@textMuted"), c.textMuted},
        {QStringLiteral("@text"), c.text},
        {QStringLiteral("@accent"), c.accent},
        {QStringLiteral("@onAccent"), c.onAccent},
        {QStringLiteral("@success"), c.success},
        {QStringLiteral("@warning"), c.warning},
        {QStringLiteral("@danger"), c.danger},
        {QStringLiteral("@fill"), fill},
    };
    // Longer names first, so "@accentHover" is not read as "@accent" + "Hover".
    for (const auto &[name, colour] : values)
        s.replace(name, css(colour));
    // Each placeholder is replaced everywhere it occurs, so one colour feeds every rule that names
    // it.
    return s;
}

Theme buildTheme(Brightness brightness)
{
    // The reference is to the shared palette; the Theme returned holds its own AppColors value.
    const AppColors &colors = brightness == Brightness::dark ? AppColors::dark() : AppColors::light();
    // Worked out once and handed to both builders, so the palette's Base and the sheet's @fill
    // cannot disagree.
    const QColor fill = inputFill(colors, brightness);
    return {brightness, colors, buildPalette(colors, fill), buildStyleSheet(colors, fill)};
}

void setForeground(QWidget *widget, const QColor &colour)
{
    // A null widget is ignored.
    if (!widget)
        return;
    // Starting from the widget's own palette keeps every other role. Setting a role without naming
    // a group sets it in all groups, disabled included.
    QPalette p = widget->palette();
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(role, colour);
    widget->setPalette(p);
}

namespace AppFonts {

QFont sized(qreal pixels, int weight)
{
    // Starting from the application font keeps its family and other settings; only size and weight
    // change.
    QFont f = QApplication::font();
    // Point sizes take fractions; at the logical 96 dpi a point is 4/3 of a logical pixel.
    f.setPointSizeF(pixels * 0.75);
    // The weight is cast straight to QFont::Weight, so callers pass QFont's values, such as
    // QFont::Bold.
    f.setWeight(QFont::Weight(weight));
    return f;
}

QFont mono(qreal pixels, int weight)
{
    // The system's fixed-width family, with the same pixel-to-point conversion as sized(): 12 px
    // becomes 9 pt.
    QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    f.setPointSizeF(pixels * 0.75);
    f.setWeight(QFont::Weight(weight));
    return f;
}

} // namespace AppFonts
