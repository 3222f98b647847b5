#pragma once

#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include "platform/notification_request.h"

// The system's notification list. Ids are the program's own (an event's 31-bit hash, 1001,
// 1002); an implementation maps them to whatever the system uses, so that showing an id that
// is already shown replaces that notification and cancel removes it.
class NotificationService : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~NotificationService() override = default;

    // Throws when there is no usable notification system; the other operations need it done.
    virtual QCoro::Task<> init() = 0;
    // Posts, or replaces the notification with the same id. Throws on failure.
    virtual QCoro::Task<> show(int id, NotificationRequest request) = 0;
    // Removes the notification with that id if it is still there. Throws on failure.
    virtual QCoro::Task<> cancel(int id) = 0;

Q_SIGNALS:
    // The person dismissed notification id; payload is the one it was shown with.
    void dismissedByUser(int id, const QString &payload);
};
