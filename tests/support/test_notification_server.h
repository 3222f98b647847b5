#pragma once

#include <optional>

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

// A freedesktop notification server for tests: owns org.freedesktop.Notifications on the
// session bus through a bus connection of its own, so the program's calls really cross the
// bus. Records every call and plays the person dismissing, or the server expiring, a
// notification.
class TestNotificationServer : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct NotifyCall {
        QString appName;
        uint replacesId = 0;
        QString appIcon;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
        int expireTimeout = 0;
        uint returnedId = 0; // 0 when the call got no id back
        qint64 arrivedUs = 0; // wall clock when the call reached this server
    };

    enum class Answer { normally, withError, withWrongType, never };

    static constexpr uint reasonExpired = 1;
    static constexpr uint reasonDismissed = 2;
    static constexpr uint reasonClosedByCall = 3;

    explicit TestNotificationServer(QObject *parent = nullptr);
    ~TestNotificationServer() override;

    // False, with lastError() telling why, when the bus is missing or the name is taken. On the
    // session bus, or on the bus at busAddress.
    bool start(const QString &busAddress = {});
    void stop();
    QString lastError() const { return m_lastError; }
    // The server's unique name on the bus (what the program sees as the signals' sender).
    QString uniqueName() const;

    // Closes a shown notification with that reason and announces it; false if not shown.
    bool close(uint serverId, uint reason);
    bool dismiss(uint serverId) { return close(serverId, reasonDismissed); }

    // How the next Notify calls are answered.
    Answer notifyAnswer = Answer::normally;
    static constexpr const char *notifyErrorName = "org.freedesktop.Notifications.Error.Test";

    QList<NotifyCall> notifies;
    QList<uint> closeCalls;
    // The notifications on screen, by server id.
    QMap<uint, NotifyCall> shown;

public Q_SLOTS:
    Q_SCRIPTABLE uint Notify(const QString &app_name, uint replaces_id, const QString &app_icon,
                             const QString &summary, const QString &body,
                             const QStringList &actions, const QVariantMap &hints,
                             int expire_timeout);
    Q_SCRIPTABLE void CloseNotification(uint id);
    Q_SCRIPTABLE QStringList GetCapabilities();
    Q_SCRIPTABLE QString GetServerInformation(QString &vendor, QString &version,
                                              QString &spec_version);

Q_SIGNALS:
    Q_SCRIPTABLE void NotificationClosed(uint id, uint reason);
    Q_SCRIPTABLE void ActionInvoked(uint id, const QString &action_key);

private:
    QString m_connectionName;
    std::optional<QDBusConnection> m_bus;
    bool m_ownsName = false;
    QString m_lastError;
    uint m_nextId = 1;
    QList<QDBusMessage> m_unanswered;
};
