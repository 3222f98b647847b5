/*
 * Reports do-not-disturb access as never granted on the desktop.
 */
#include "services/dnd_access.h"

QCoro::Task<bool> DndAccess::isGranted()
{
    co_return false;
}
