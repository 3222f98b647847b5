#include "theme/divider.h"

#include <QPainter>

#include "theme/app_colors.h"

Divider::Divider(QWidget *parent)
    : QWidget(parent)
{
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibleName(QStringLiteral("Divider"));
}

void Divider::paintEvent(QPaintEvent *)
{
    QPainter(this).fillRect(rect(), AppTheme::c(this).border);
}
