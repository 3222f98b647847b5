/*
 * A heading made of two plain labels stacked vertically, the title over the subtitle, with a
 * stretch below that keeps both at the top. The setters copy each text into its label and into the
 * widget's own accessible name or description. The subtitle label is hidden while its text is
 * empty. Colours come from the theme and are applied again on palette or style changes.
 */
#include "theme/section_title.h"

#include <QEvent>
#include <QLabel>
#include <QVBoxLayout>

#include "theme/accessibility.h"
#include "theme/app_colors.h"
#include "theme/plain_label.h"
#include "theme/theme.h"

SectionTitle::SectionTitle(const QString &title, const QString &subtitle, QWidget *parent)
    : QWidget(parent)
    , m_title(new PlainLabel(this))
    , m_subtitle(new PlainLabel(this))
{
    a11y::setRole(this, QAccessible::Heading);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    m_title->setFont(AppFonts::sized(15, QFont::DemiBold));
    m_title->setWordWrap(true);
    m_subtitle->setFont(AppFonts::sized(12.5));
    m_subtitle->setWordWrap(true);
    layout->addWidget(m_title);
    layout->addWidget(m_subtitle);
    // When the widget is taller than its labels, the extra space goes below them.
    layout->addStretch(1);
    setTitle(title);
    setSubtitle(subtitle);
    // Runs after both labels exist, since it sets their foreground.
    _applyColors();
}

void SectionTitle::setTitle(const QString &title)
{
    m_title->setText(title);
    m_title->setAccessibleName(title);
    // The Heading role reads the widget's name, so it carries the title too.
    setAccessibleName(title);
}

void SectionTitle::setSubtitle(const QString &subtitle)
{
    m_subtitle->setText(subtitle);
    m_subtitle->setAccessibleName(subtitle);
    // A hidden label takes no layout space, so a lone title gets no trailing spacing.
    m_subtitle->setVisible(!subtitle.isEmpty());
    setAccessibleDescription(subtitle);
}

QString SectionTitle::title() const
{
    return m_title->text();
}

QString SectionTitle::subtitle() const
{
    return m_subtitle->text();
}

void SectionTitle::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // The theme's colours are read again for both labels.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange)
        _applyColors();
}

void SectionTitle::_applyColors()
{
    const AppColors &c = AppTheme::c(this);
    setForeground(m_title, c.text);
    setForeground(m_subtitle, c.textMuted);
}
