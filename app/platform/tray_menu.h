#pragma once

#include <functional>

#include <QList>

#include "platform/tray_icon_service.h"

class QMenu;

// The tray's context menu as a QMenu, numbering the items (TrayMenuItem::id) in order; `chosen`
// runs with the item a person picks. The caller owns the menu.
QMenu *buildTrayMenu(QList<TrayMenuItem> items, std::function<void(const TrayMenuItem &)> chosen);
