#pragma once

#include <QCoro/QCoroTask>

// Whether the program may ring through the system's do-not-disturb mode. Only phones have
// such a permission; the desktop never has it.
class DndAccess {
public:
    static QCoro::Task<bool> isGranted();
};
