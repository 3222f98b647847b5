#pragma once

#include <QAccessible>
#include <QList>
#include <QString>
#include <QStringList>

class QWidget;

// One node of a widget's accessibility tree, as assistive technology is told about it.
struct A11yNode {
    QString className;
    QAccessible::Role role = QAccessible::NoRole;
    QString name;
    QString description;
    QAccessible::State state;
    QObject *object = nullptr;
    int depth = 0;

    QString toString() const;
};

// The shown part of root's accessibility tree, root first, depth first.
QList<A11yNode> a11yTree(QWidget *root);

// Roles a person acts on: buttons, switches, fields, sliders.
bool isControlRole(QAccessible::Role role);

// What a screen reader could not make sense of: a node without a role, a control or focusable
// widget without a name or without a real role, a named element reported as a bare pane.
QStringList a11yProblems(const QList<A11yNode> &tree);

// The first shown node with this role and name, or none.
const A11yNode *findNode(const QList<A11yNode> &tree, QAccessible::Role role, const QString &name);
