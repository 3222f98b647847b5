/*
 * Breaks the text into word-wrapped lines with QTextLayout and keeps at most m_maxLines of them,
 * the last one eliding whatever text remains. linesFor is the one source of those lines.
 * heightForWidth multiplies their count by the font's line spacing, and paintEvent draws them one
 * line spacing apart, so the height the layout grants matches what is painted. Changes to text,
 * font or role call updateGeometry or update so the layout and the next paint pick them up.
 */
#include "theme/clamped_label.h"

#include <QEvent>
#include <QPainter>
#include <QTextLayout>

#include "theme/accessibility.h"

ClampedLabel::ClampedLabel(const QString &text, int maxLines, QWidget *parent)
    : QWidget(parent)
    , m_maxLines(qMax(1, maxLines))
{
    a11y::setRole(this, QAccessible::StaticText);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Lets a parent layout ask heightForWidth for the height at the width it offers.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setText(text);
}

void ClampedLabel::setText(const QString &text)
{
    // A null m_text never short-cuts. The constructor's first call therefore always sets the
    // accessible name and geometry, even for a null text.
    if (text == m_text && !m_text.isNull())
        return;
    m_text = text;
    setAccessibleName(text);
    updateGeometry();
    update();
}

void ClampedLabel::setRole(AppColorRole role)
{
    m_role = role;
    update();
}

QStringList ClampedLabel::linesFor(int width) const
{
    QStringList lines;
    if (m_text.isEmpty() || width <= 0)
        return lines;
    const QFontMetrics fm(font());
    // Line breaks in the text count as the paragraph's end; a body is one paragraph here.
    QString flat = m_text;
    flat.replace(QLatin1Char('\n'), QLatin1Char(' '));
    QTextLayout layout(flat, font());
    QTextOption option;
    // A single word wider than the line breaks mid-word rather than overflowing the width.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        // With m_maxLines 2, the first line is kept as laid out. When the second line starts
        // (lines.size() == 1), it takes everything from its start onward, elided to the width. If
        // that remainder fits, elidedText returns it unchanged.
        if (lines.size() == m_maxLines - 1) {
            // The last line allowed takes the rest of the text, elided.
            lines << fm.elidedText(flat.mid(line.textStart()).trimmed(), Qt::ElideRight, width);
            break;
        }
        // trimmed drops the space at which the line broke.
        lines << flat.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return lines;
}

int ClampedLabel::heightForWidth(int width) const
{
    // Three lines at a line spacing of 17 give 51. Empty text or a width of 0 gives 0.
    return int(linesFor(width).size()) * QFontMetrics(font()).lineSpacing();
}

QSize ClampedLabel::sizeHint() const
{
    const QFontMetrics fm(font());
    const int oneLine = fm.horizontalAdvance(m_text);
    // The preferred width is the unwrapped text width, capped at 320 px. The height is that of the
    // text wrapped at that width.
    return QSize(qMin(oneLine, 320), heightForWidth(qMin(oneLine, 320)));
}

QSize ClampedLabel::minimumSizeHint() const
{
    // Width 0 lets the label shrink freely. Any text keeps it at least one line tall.
    return QSize(0, m_text.isEmpty() ? 0 : QFontMetrics(font()).lineSpacing());
}

void ClampedLabel::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setFont(font());
    // The colour is looked up on each paint, so a theme change shows on the next repaint.
    p.setPen(AppTheme::c(this).get(m_role));
    const QFontMetrics fm(font());
    int y = 0;
    for (const QString &line : linesFor(width())) {
        p.drawText(QRect(0, y, width(), fm.lineSpacing()), Qt::AlignLeft | Qt::AlignVCenter, line);
        y += fm.lineSpacing();
    }
}

void ClampedLabel::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // A new font changes the line breaks and spacing, so the layout must ask heightForWidth again.
    if (event->type() == QEvent::FontChange)
        updateGeometry();
}
