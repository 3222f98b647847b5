/*
 * Places its visible items left to right in rows, starting a new row when the next item would
 * overflow the width. _doLayout serves both heightForWidth (measure only) and setGeometry (measure
 * and apply), so the height reported for a width is the one used when placing. Each row is shifted
 * by its free space according to m_right and m_centred, and items are centred vertically in their
 * row. The layout owns its items and deletes them when destroyed.
 */
#include "theme/flow_layout.h"

#include <QWidget>

FlowLayout::FlowLayout(QWidget *parent, int hSpacing, int vSpacing)
    : QLayout(parent)
    , m_hSpacing(hSpacing)
    , m_vSpacing(vSpacing)
{
    // Margins start at zero. _doLayout subtracts contentsMargins, and the size hints add them
    // back.
    setContentsMargins(0, 0, 0, 0);
}

FlowLayout::~FlowLayout()
{
    // takeAt(0) returns null once the list is empty, which ends the loop. Each removed item is
    // deleted.
    while (QLayoutItem *item = takeAt(0))
        delete item;
}

void FlowLayout::setCentred(bool centred)
{
    m_centred = centred;
    invalidate();
}

void FlowLayout::setRightAligned(bool right)
{
    m_right = right;
    invalidate();
}

void FlowLayout::addItem(QLayoutItem *item)
{
    m_items.append(item);
}

QLayoutItem *FlowLayout::itemAt(int index) const
{
    // Out-of-range indices give nullptr, which QLayout treats as the end of the items.
    return index >= 0 && index < m_items.size() ? m_items.at(index) : nullptr;
}

QLayoutItem *FlowLayout::takeAt(int index)
{
    return index >= 0 && index < m_items.size() ? m_items.takeAt(index) : nullptr;
}

int FlowLayout::heightForWidth(int width) const
{
    // Only the width matters. apply is false, so no item is moved.
    return _doLayout(QRect(0, 0, width, 0), false);
}

QSize FlowLayout::minimumSize() const
{
    // Each item may end up on a row of its own, so the minimum is the largest single item minimum.
    QSize size;
    for (const QLayoutItem *item : m_items)
        size = size.expandedTo(item->minimumSize());
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

QSize FlowLayout::sizeHint() const
{
    // One row of everything.
    int w = 0, h = 0, n = 0;
    for (const QLayoutItem *item : m_items) {
        if (item->isEmpty())
            continue;
        const QSize s = item->sizeHint();
        // n++ adds spacing only before the second and later items.
        w += s.width() + (n++ ? m_hSpacing : 0);
        h = qMax(h, s.height());
    }
    const QMargins m = contentsMargins();
    return QSize(w + m.left() + m.right(), h + m.top() + m.bottom());
}

void FlowLayout::setGeometry(const QRect &rect)
{
    QLayout::setGeometry(rect);
    _doLayout(rect, true);
}

int FlowLayout::_doLayout(const QRect &rect, bool apply) const
{
    const QMargins m = contentsMargins();
    const QRect area = rect.marginsRemoved(m);
    // At least 1, so a zero or negative area still lays out one item per row.
    const int maxWidth = qMax(1, area.width());

    struct Row {
        QList<std::pair<QLayoutItem *, QSize>> items;
        int width = 0;
        int height = 0;
    };
    QList<Row> rows(1);
    for (QLayoutItem *item : m_items) {
        if (item->isEmpty())
            continue;
        QSize s = item->sizeHint();
        // An item wider than the row is clamped to the row's width. It then sits alone on its row,
        // squeezed rather than overflowing.
        s.setWidth(qMin(s.width(), maxWidth));
        Row *row = &rows.last();
        const int needed = row->items.isEmpty() ? s.width() : row->width + m_hSpacing + s.width();
        // With maxWidth 200, spacing 8 and a row already 120 wide, an 80-wide item needs 208 > 200
        // and starts a new row. An empty row always accepts the item.
        if (!row->items.isEmpty() && needed > maxWidth) {
            rows.append(Row());
            row = &rows.last();
        }
        row->width = row->items.isEmpty() ? s.width() : row->width + m_hSpacing + s.width();
        row->height = qMax(row->height, s.height());
        row->items.append({item, s});
    }

    int y = area.y();
    bool firstRow = true;
    for (const Row &row : rows) {
        // Only the initial row can be empty, when there are no visible items. The height is then
        // just the margins.
        if (row.items.isEmpty())
            continue;
        if (!firstRow)
            y += m_vSpacing;
        firstRow = false;
        const int free = qMax(0, maxWidth - row.width);
        // m_right takes precedence over m_centred. With maxWidth 200 and a row 150 wide, centring
        // shifts the row by 25 and right alignment by 50.
        int x = area.x() + (m_right ? free : m_centred ? free / 2 : 0);
        for (const auto &[item, s] : row.items) {
            if (apply)
                item->setGeometry(QRect(QPoint(x, y + (row.height - s.height()) / 2), s));
            x += s.width() + m_hSpacing;
        }
        y += row.height;
    }
    // Height from the rect's top through the last row, plus the bottom margin. With zero margins,
    // two rows of 20 and spacing 8 give 48.
    return y - rect.y() + m.bottom();
}
