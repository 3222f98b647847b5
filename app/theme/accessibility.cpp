#include "theme/accessibility.h"

#include <QAccessibleWidget>
#include <QVariant>
#include <QWidget>

namespace {

constexpr const char *kRoleProperty = "_a11yRole";

// A plain widget with the role it was given. A busy indicator says it is busy, so a reader
// does not wait for a value that never comes.
class RoledWidget final : public QAccessibleWidget {
public:
    RoledWidget(QWidget *widget, QAccessible::Role role)
        : QAccessibleWidget(widget, role)
    {
    }

    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        if (role() == QAccessible::ProgressBar)
            s.busy = true;
        return s;
    }
};

QAccessibleInterface *roledFactory(const QString &className, QObject *object)
{
    auto *widget = qobject_cast<QWidget *>(object);
    if (!widget)
        return nullptr;
    // Only for the class that was given the role, not for the Qt classes below it.
    if (className != QLatin1String(object->metaObject()->className()))
        return nullptr;
    const QVariant role = widget->property(kRoleProperty);
    if (!role.isValid())
        return nullptr;
    return new RoledWidget(widget, QAccessible::Role(role.toInt()));
}

} // namespace

namespace a11y {

void setRole(QWidget *widget, QAccessible::Role role)
{
    static const bool installed = [] {
        QAccessible::installFactory(roledFactory);
        return true;
    }();
    Q_UNUSED(installed);
    widget->setProperty(kRoleProperty, int(role));
    // Qt keeps the first description it made of a widget, and making children (or naming the
    // widget) already asks for one: replace that one.
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(widget);
    if (iface && iface->role() != role) {
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(iface));
        QAccessible::queryAccessibleInterface(widget);
    }
}

QAccessible::Role roleOf(const QWidget *widget)
{
    const QVariant role = widget->property(kRoleProperty);
    return role.isValid() ? QAccessible::Role(role.toInt()) : QAccessible::NoRole;
}

void announce(QWidget *widget, const QString &text)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
    QAccessibleAnnouncementEvent spoken(widget, text);
    spoken.setPoliteness(QAccessible::AnnouncementPoliteness::Assertive);
    QAccessible::updateAccessibility(&spoken);
#else
    Q_UNUSED(text);
#endif
    QAccessibleEvent alert(widget, QAccessible::Alert);
    QAccessible::updateAccessibility(&alert);
}

} // namespace a11y
