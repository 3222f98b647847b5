#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QHash>
#include <QString>
#include <QVariantMap>

#include "platform/notification_service.h"

// Freedesktop notifications (org.freedesktop.Notifications) over the session bus. Every call
// is asynchronous: a notification server that hangs costs one call time-out, never a frozen loop.
class DBusNotificationService final : public NotificationService {
    Q_OBJECT
public:
    static constexpr const char *appName = "Vornell";
    static constexpr int defaultCallTimeoutMs = 2000;
    // Long enough for the bus to start an activatable notification daemon.
    static constexpr int initTimeoutMs = 10000;

    explicit DBusNotificationService(QDBusConnection bus = QDBusConnection::sessionBus(),
                                     int callTimeoutMs = defaultCallTimeoutMs,
                                     QObject *parent = nullptr);
    ~DBusNotificationService() override;

    QCoro::Task<> init() override;
    QCoro::Task<> show(int id, NotificationRequest request) override;
    QCoro::Task<> cancel(int id) override;

    // The Notify arguments a request turns into.
    static QVariantMap hintsFor(const NotificationRequest &request);

private Q_SLOTS:
    void _onClosed(uint serverId, uint reason, const QDBusMessage &message);

private:
    struct Posted {
        uint serverId = 0;
        QString payload;
    };

    QDBusMessage _methodCall(const QString &method) const;
    void _requireReady() const;
    void _remember(int id, uint serverId, const QString &payload);
    void _closeStray(uint serverId);

    QDBusConnection m_bus;
    int m_callTimeoutMs;
    bool m_listening = false;
    bool m_ready = false;
    // Unique bus name of the server that answered last; closed signals from others are ignored.
    QString m_serverOwner;
    QHash<int, Posted> m_posted;
    QHash<uint, int> m_idByServerId;
    // The latest show of an id still on its way; a show whose entry was replaced or removed
    // meanwhile (a later show, a cancel) must not take over the mapping.
    QHash<int, quint64> m_pendingShow;
    quint64 m_opCounter = 0;
};
