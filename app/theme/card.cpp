/*
 * Builds a card from an outer vertical layout, with a header row (a SectionTitle plus an optional
 * trailing widget) above the body layout, and paints the rounded surface box behind them.
 * _updateHeader() runs after each change of title, subtitle or trailing widget. It hides the
 * heading when both texts are empty, hides the whole row when there is no trailing widget either,
 * and keeps the accessible name equal to the title.
 */
#include "theme/card.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "theme/accessibility.h"
#include "theme/app_colors.h"
#include "theme/section_title.h"

Card::Card(QWidget *parent)
    : Card(QString(), QString(), parent)
{
}

Card::Card(const QString &title, const QString &subtitle, QWidget *parent)
    : QWidget(parent)
    , m_header(new QWidget(this))
    , m_headerLayout(new QHBoxLayout(m_header))
    , m_heading(new SectionTitle(title, subtitle, m_header))
    , m_body(new QVBoxLayout)
{
    a11y::setRole(this, QAccessible::Grouping);
    setAttribute(Qt::WA_StyledBackground, false);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    auto *outer = new QVBoxLayout(this);
    // The space below belongs to the card, outside its box, as the margin of a card does.
    outer->setContentsMargins(padding, padding, padding, padding + marginBelow);
    outer->setSpacing(12);
    m_headerLayout->setContentsMargins(0, 0, 0, 0);
    m_headerLayout->setSpacing(12);
    m_headerLayout->addWidget(m_heading, 1);
    outer->addWidget(m_header);
    m_body->setContentsMargins(0, 0, 0, 0);
    m_body->setSpacing(10);
    outer->addLayout(m_body);
    // A card made taller than its content keeps the content at its top.
    outer->addStretch(1);
    _updateHeader();
}

void Card::setTitle(const QString &title)
{
    m_heading->setTitle(title);
    _updateHeader();
}

void Card::setSubtitle(const QString &subtitle)
{
    m_heading->setSubtitle(subtitle);
    _updateHeader();
}

void Card::setTrailing(QWidget *widget)
{
    // Returning early keeps a second call with the current widget from deleting it.
    if (m_trailing == widget)
        return;
    delete m_trailing;
    m_trailing = widget;
    if (widget)
        m_headerLayout->addWidget(widget, 0, Qt::AlignTop);
    _updateHeader();
}

void Card::_updateHeader()
{
    const bool any = !m_heading->title().isEmpty() || !m_heading->subtitle().isEmpty() || m_trailing;
    m_heading->setVisible(!m_heading->title().isEmpty() || !m_heading->subtitle().isEmpty());
    m_header->setVisible(any);
    setAccessibleName(m_heading->title());
}

void Card::paintEvent(QPaintEvent *)
{
    const AppColors &c = AppTheme::c(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset puts the one-pixel border on whole pixels. The bottom also leaves out
    // marginBelow, which matches the extra bottom margin of the layout.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5 - marginBelow);
    p.setPen(QPen(c.border, 1));
    p.setBrush(c.surface);
    p.drawRoundedRect(box, radius, radius);
}
