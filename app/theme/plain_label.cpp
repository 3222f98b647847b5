#include "theme/plain_label.h"

PlainLabel::PlainLabel(QWidget *parent) : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
}

PlainLabel::PlainLabel(const QString &text, QWidget *parent) : QLabel(parent)
{
    // The format first: a text set as markup would already have been laid out (and its images
    // loaded) by the time the format changed.
    setTextFormat(Qt::PlainText);
    setText(text);
}

QString plainToolTip(const QString &text)
{
    if (text.isEmpty())
        return text;
    // Marked as rich text so Qt does not guess, with the text itself escaped.
    return QStringLiteral("<qt>") + text.toHtmlEscaped() + QStringLiteral("</qt>");
}
