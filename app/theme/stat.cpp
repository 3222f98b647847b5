/*
 * Stacks a caption label over a value label, both plain text, with the caption in a small
 * uppercase, letter-spaced font. Each setter copies its text into its label and into the widget's
 * accessible name (caption) or description (value), so the Grouping is read as a pair.
 * setValueFont and setValueSelectable change only the value label. Colours come from the theme and
 * are applied again on palette or style changes.
 */
#include "theme/stat.h"

#include <QEvent>
#include <QLabel>
#include <QVBoxLayout>

#include "theme/accessibility.h"
#include "theme/app_colors.h"
#include "theme/plain_label.h"
#include "theme/theme.h"

Stat::Stat(const QString &label, const QString &value, QWidget *parent)
    : QWidget(parent)
    , m_label(new PlainLabel(this))
    , m_value(new PlainLabel(this))
{
    a11y::setRole(this, QAccessible::Grouping);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    QFont caption = AppFonts::sized(10.5, QFont::DemiBold);
    // Capitals come from the font, so label() returns the text as it was given.
    caption.setCapitalization(QFont::AllUppercase);
    // Adds 0.4 px between letters.
    caption.setLetterSpacing(QFont::AbsoluteSpacing, 0.4);
    m_label->setFont(caption);
    m_value->setFont(AppFonts::sized(14));
    // Only the value wraps. The caption stays on one line.
    m_value->setWordWrap(true);
    layout->addWidget(m_label);
    layout->addWidget(m_value);
    setLabel(label);
    setValue(value);
    _applyColors();
}

void Stat::setLabel(const QString &label)
{
    m_label->setText(label);
    m_label->setAccessibleName(label);
    setAccessibleName(label);
}

void Stat::setValue(const QString &value)
{
    m_value->setText(value);
    m_value->setAccessibleName(value);
    setAccessibleDescription(value);
}

QString Stat::label() const
{
    return m_label->text();
}

QString Stat::value() const
{
    return m_value->text();
}

void Stat::setValueFont(const QFont &font)
{
    m_value->setFont(font);
}

void Stat::setValueSelectable(bool selectable)
{
    // Selectable by both mouse and keyboard, or by neither.
    m_value->setTextInteractionFlags(selectable ? Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard
                                                : Qt::NoTextInteraction);
    // The I-beam shows that the text can be selected.
    m_value->setCursor(selectable ? Qt::IBeamCursor : Qt::ArrowCursor);
}

void Stat::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange)
        _applyColors();
}

void Stat::_applyColors()
{
    // Caption muted, value in the normal text colour.
    const AppColors &c = AppTheme::c(this);
    setForeground(m_label, c.textMuted);
    setForeground(m_value, c.text);
}
