#pragma once

#include <QObject>

#include <QCoro/QCoroTask>

#include "models/json_util.h"

// The service core's handle on the user interface: where its messages go, and whether the
// user interface is in front.
class AlarmHost : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~AlarmHost() override = default;

    // Hands a service message (an object with a string "t") to the user interface. Returns at
    // once; the message arrives later.
    virtual void toUi(Json message) = 0;
    virtual QCoro::Task<bool> uiIsInFront() = 0;
};
