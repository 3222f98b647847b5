/*
 * Each call is first recorded in calls and then may throw its preset error. Only a call that does
 * not throw changes the shown state. press and choose emit the signals that a person's clicks
 * would, and only when listening has succeeded or the menu holds a matching item.
 */
#include "fake_tray_icon_service.h"

#include <stdexcept>

namespace {

void failIf(const QString &error)
{
    if (!error.isEmpty())
        throw std::runtime_error(error.toStdString());
}

} // namespace

QCoro::Task<> FakeTrayIconService::listen()
{
    calls << QStringLiteral("listen");
    failIf(listenError);
    listening = true;
    co_return;
}

QCoro::Task<> FakeTrayIconService::setIcon(QString assetPath)
{
    calls << QStringLiteral("setIcon ") + assetPath;
    failIf(iconError);
    icon = assetPath;
    co_return;
}

QCoro::Task<> FakeTrayIconService::setToolTip(QString text)
{
    calls << QStringLiteral("setToolTip ") + text;
    // Checked before toolTipError, so with both set the call throws TrayNotImplemented.
    if (toolTipsNotImplemented)
        throw TrayNotImplemented("tooltips are not implemented on this platform");
    failIf(toolTipError);
    toolTip = text;
    co_return;
}

QCoro::Task<> FakeTrayIconService::setContextMenu(QList<TrayMenuItem> items)
{
    QStringList labels;
    for (const TrayMenuItem &item : items)
        labels << (item.type == TrayMenuItem::Type::separator ? QStringLiteral("-") : item.label);
    // Items Open, a separator and Quit are recorded as "setContextMenu Open|-|Quit".
    calls << QStringLiteral("setContextMenu ") + labels.join(QLatin1Char('|'));
    failIf(menuError);
    int id = 0;
    // On success ids run 1, 2, 3 in menu order, separators included.
    for (TrayMenuItem &item : items)
        item.id = ++id;
    menu = items;
    co_return;
}

QCoro::Task<> FakeTrayIconService::popUpContextMenu()
{
    calls << QStringLiteral("popUpContextMenu");
    // Never fails and shows nothing; only the count tells a test it was asked.
    ++popUps;
    co_return;
}

QCoro::Task<> FakeTrayIconService::destroy()
{
    calls << QStringLiteral("destroy");
    failIf(destroyError);
    // Nothing else is cleared, so the last icon, tooltip and menu remain readable.
    destroyed = true;
    co_return;
}

void FakeTrayIconService::press(TrayMouseEvent event)
{
    // Events before a successful listen() are dropped without a signal.
    if (listening)
        Q_EMIT mouseEvent(event);
}

bool FakeTrayIconService::choose(const QString &key)
{
    for (const TrayMenuItem &item : std::as_const(menu)) {
        // The first normal item with the key wins; a disabled one is passed over, and if no other
        // item matches, the call returns false.
        if (item.type == TrayMenuItem::Type::normal && item.key == key && !item.disabled) {
            Q_EMIT menuItemChosen(item);
            return true;
        }
    }
    return false;
}

QString FakeTrayIconService::label(const QString &key) const
{
    for (const TrayMenuItem &item : menu) {
        // Unlike choose, disabled items count here, so their label is still returned.
        if (item.type == TrayMenuItem::Type::normal && item.key == key)
            return item.label;
    }
    return {};
}
