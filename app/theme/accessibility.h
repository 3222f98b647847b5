#pragma once

#include <QAccessible>
#include <QString>

class QWidget;

// Roles and announcements for the widgets we paint ourselves. Qt describes a plain QWidget to
// assistive technology as a nameless "client" pane; these give it what it is instead.
namespace a11y {

// Describes widget with role from now on (call it in the widget's constructor).
void setRole(QWidget *widget, QAccessible::Role role);

// The role given with setRole, or NoRole.
QAccessible::Role roleOf(const QWidget *widget);

// Tells assistive technology that widget has just appeared with something urgent to say (its
// accessible name). Where the platform can speak a text (Qt 6.8 and later) text is announced
// assertively; everywhere an alert event is raised on widget.
void announce(QWidget *widget, const QString &text);

} // namespace a11y
