#pragma once

#include <functional>
#include <memory>

#include <QObject>

#include <QCoro/QCoroTask>

#include "models/json_util.h"
#include "services/alarm_services.h"

// The user interface's handle on the service core: start and stop it, send it messages and
// listen to its messages.
class AlarmRuntime : public QObject {
    Q_OBJECT
public:
    using Listener = std::function<void(const Json &message)>;
    using ListenerId = quint64;

    using QObject::QObject;
    ~AlarmRuntime() override = default;

    virtual QCoro::Task<> start() = 0;
    virtual QCoro::Task<> stop() = 0;
    // Dropped silently while there is no core.
    virtual void toAlarm(Json message) = 0;
    // Listeners stay registered across stops and starts; the id removes one again.
    virtual ListenerId listen(Listener callback) = 0;
    virtual void unlisten(ListenerId id) = 0;
};

// A new in-process runtime, not started, with no listeners.
std::unique_ptr<AlarmRuntime> createAlarmRuntime(AlarmServices services);
