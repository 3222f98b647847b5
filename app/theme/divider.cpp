/*
 * A one-pixel horizontal rule that stretches across its layout and fills itself with the theme's
 * border colour. Accessibility tools see it as a separator.
 */
#include "theme/divider.h"

#include <QPainter>

#include "theme/accessibility.h"
#include "theme/app_colors.h"

Divider::Divider(QWidget *parent)
    : QWidget(parent)
{
    a11y::setRole(this, QAccessible::Separator);
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibleName(QStringLiteral("Divider"));
}

void Divider::paintEvent(QPaintEvent *)
{
    QPainter(this).fillRect(rect(), AppTheme::c(this).border);
}
