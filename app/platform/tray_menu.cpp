/*
 * Builds a new QMenu from the tray's items in list order, numbering them from 1 and wiring each
 * action that is not a separator to report its numbered item.
 */
#include "platform/tray_menu.h"

#include <QAction>
#include <QMenu>

QMenu *buildTrayMenu(QList<TrayMenuItem> items, std::function<void(const TrayMenuItem &)> chosen)
{
    auto *menu = new QMenu;
    int id = 0;
    for (TrayMenuItem item : items) {
        // Separators take a number too, so each id matches the item's 1-based position in the
        // list.
        item.id = ++id;
        QAction *action = item.type == TrayMenuItem::Type::separator ? menu->addSeparator() : menu->addAction(item.label);
        action->setEnabled(!item.disabled);
        if (item.type == TrayMenuItem::Type::separator)
            continue;
        QObject::connect(action, &QAction::triggered, menu, [chosen, item] { chosen(item); });
    }
    return menu;
}
