#pragma once

#include <QList>
#include <QMap>
#include <QString>

#include "gate.h"
#include "platform/notification_service.h"

// Records what the program posts and removes; a test plays the person dismissing one.
class FakeNotificationService final : public NotificationService {
    Q_OBJECT
public:
    struct Shown {
        int id = 0;
        NotificationRequest request;
    };

    using NotificationService::NotificationService;

    QCoro::Task<> init() override;
    QCoro::Task<> show(int id, NotificationRequest request) override;
    QCoro::Task<> cancel(int id) override;

    // Emits dismissedByUser with the payload id was shown with; false if id is not shown.
    bool dismissByUser(int id);

    bool isShown(int id) const { return m_visible.contains(id); }
    // The request id is shown with now, or a default one.
    NotificationRequest visible(int id) const { return m_visible.value(id); }
    QList<int> visibleIds() const { return m_visible.keys(); }

    // Non-empty: the next calls of that kind throw this text.
    QString initError;
    QString showError;
    QString cancelError;

    // Closed: init, show and cancel wait at their gate until it opens (a slow server).
    Gate initGate;
    Gate showGate;
    Gate cancelGate;

    int initCalls = 0;
    bool ready = false;
    // Every show and cancel that reached the service, failed ones included.
    QList<Shown> shows;
    QList<int> cancels;

private:
    QMap<int, NotificationRequest> m_visible;
};
