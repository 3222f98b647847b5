/*
 * Flattens a widget's accessibility tree into a list of nodes and flags the nodes a screen reader
 * could not use. a11yTree walks depth first from the root's interface, and a11yProblems and
 * findNode then read that list. findNode returns a pointer into it, valid only while the list
 * lives unchanged.
 */
#include "a11y_tree.h"

#include <QAbstractScrollArea>
#include <QMetaEnum>
#include <QWidget>

namespace {

// Pre-order recursion; an invalid or invisible node is dropped with its whole subtree, so each
// kept node's depth is its depth in the full tree.
void walk(QAccessibleInterface *iface, int depth, QList<A11yNode> &out)
{
    if (!iface || !iface->isValid() || iface->state().invisible)
        return;
    A11yNode node;
    node.object = iface->object();
    node.className = node.object ? QString::fromLatin1(node.object->metaObject()->className()) : QString();
    node.role = iface->role();
    node.name = iface->text(QAccessible::Name);
    node.description = iface->text(QAccessible::Description);
    node.state = iface->state();
    node.depth = depth;
    out << node;
    for (int i = 0; i < iface->childCount(); ++i)
        walk(iface->child(i), depth + 1, out);
}

QString roleName(QAccessible::Role role)
{
    const QMetaEnum e = QMetaEnum::fromType<QAccessible::Role>();
    const char *key = e.valueToKey(role);
    // Role names come from Qt's meta-enum; a value without a key is shown in hex.
    return key ? QString::fromLatin1(key) : QString::number(int(role), 16);
}

} // namespace

QString A11yNode::toString() const
{
    // Indents two spaces per level, so depth 2 gives four spaces before the class name, then the
    // role in brackets and the quoted name.
    return QStringLiteral("%1%2 [%3] \"%4\"").arg(QString(depth * 2, QLatin1Char(' ')), className, roleName(role), name);
}

QList<A11yNode> a11yTree(QWidget *root)
{
    QList<A11yNode> out;
    walk(QAccessible::queryAccessibleInterface(root), 0, out);
    return out;
}

bool isControlRole(QAccessible::Role role)
{
    switch (role) {
    case QAccessible::PushButton:
    case QAccessible::CheckBox:
    case QAccessible::RadioButton:
    case QAccessible::EditableText:
    case QAccessible::Slider:
    case QAccessible::SpinBox:
    case QAccessible::ComboBox:
    case QAccessible::Link:
    case QAccessible::ButtonMenu:
    case QAccessible::ButtonDropDown:
        return true;
    default:
        return false;
    }
}

QStringList a11yProblems(const QList<A11yNode> &tree)
{
    QStringList problems;
    for (const A11yNode &node : tree) {
        auto *widget = qobject_cast<QWidget *>(node.object);
        // Focusable means it takes Tab focus and is enabled; such a widget is judged as a control
        // whatever its role.
        const bool focusable = widget && (widget->focusPolicy() & Qt::TabFocus) && widget->isEnabled();
        const bool bare = node.role == QAccessible::Client || node.role == QAccessible::NoRole;
        // Scroll areas take the keyboard to scroll and are panes by nature; they need a name only.
        const bool scroller = qobject_cast<QAbstractScrollArea *>(node.object) != nullptr;
        // The branches are tried in order, so each node gets at most one problem; since NoRole is
        // caught first, bare means Client in the later branches.
        if (node.role == QAccessible::NoRole)
            problems << QStringLiteral("no role: ") + node.toString();
        else if ((isControlRole(node.role) || focusable) && node.name.trimmed().isEmpty())
            problems << QStringLiteral("control without a name: ") + node.toString();
        else if ((isControlRole(node.role) || focusable) && bare && !scroller)
            problems << QStringLiteral("control without a role: ") + node.toString();
        else if (!node.name.isEmpty() && bare && !scroller)
            problems << QStringLiteral("named element without a role: ") + node.toString();
    }
    return problems;
}

const A11yNode *findNode(const QList<A11yNode> &tree, QAccessible::Role role, const QString &name)
{
    for (const A11yNode &node : tree) {
        if (node.role == role && node.name == name)
            return &node;
    }
    return nullptr;
}
