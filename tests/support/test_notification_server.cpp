/*
 * Runs a fake freedesktop notification server on a bus connection of its own. start() connects,
 * exports this object's scriptable slots and signals at the standard path, then claims the
 * well-known name; stop() undoes each step and is also what start() calls when a step fails.
 * Notify records every call in notifies and, depending on notifyAnswer, returns an id, a D-Bus
 * error, a reply of the wrong type, or holds the message unanswered. Ids it hands out stay in
 * shown until close() removes them and emits NotificationClosed; CloseNotification records the id
 * and goes through close() as well.
 */
#include "test_notification_server.h"

#include <chrono>

#include <QDBusConnectionInterface>

namespace {

// The well-known bus name and object path that notification clients address; start() claims both
// and stop() releases both.
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");

} // namespace

TestNotificationServer::TestNotificationServer(QObject *parent) : QObject(parent)
{
    // A process-wide counter gives each instance its own named connection, so a second server, or
    // a fresh one after an earlier one, does not reuse a name that QDBusConnection still holds.
    static int instances = 0;
    m_connectionName = QStringLiteral("vornell-test-notification-server-%1").arg(++instances);
}

TestNotificationServer::~TestNotificationServer()
{
    stop();
}

bool TestNotificationServer::start(const QString &busAddress)
{
    if (busAddress.isEmpty() && qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        m_lastError = QStringLiteral("no session bus (DBUS_SESSION_BUS_ADDRESS is not set)");
        return false;
    }
    // An empty address means the session bus; an explicit address lets a test run the server on a
    // bus of its own.
    m_bus = busAddress.isEmpty() ? QDBusConnection::connectToBus(QDBusConnection::SessionBus, m_connectionName)
                                 : QDBusConnection::connectToBus(busAddress, m_connectionName);
    if (!m_bus->isConnected()) {
        m_lastError = QStringLiteral("cannot connect to the session bus: ")
                      + m_bus->lastError().message();
        // stop() drops the unusable connection and releases its name, so a later start() begins
        // from nothing.
        stop();
        return false;
    }
    if (!m_bus->registerObject(kPath, this,
                               QDBusConnection::ExportScriptableSlots
                                   | QDBusConnection::ExportScriptableSignals)) {
        m_lastError = QStringLiteral("cannot register the notification object");
        stop();
        return false;
    }
    // The object is exported before the name is claimed, so clients that see the name can reach
    // the interface at once; a name already owned by another connection makes this fail.
    if (!m_bus->registerService(kService)) {
        m_lastError = kService + QStringLiteral(" is already owned: ")
                      + m_bus->lastError().message();
        stop();
        return false;
    }
    // Set only after the name was won, so stop() never releases a name that another process owns.
    m_ownsName = true;
    return true;
}

void TestNotificationServer::stop()
{
    if (!m_bus)
        return;
    if (m_ownsName)
        m_bus->unregisterService(kService);
    m_ownsName = false;
    m_bus->unregisterObject(kPath);
    // Calls held by Answer::never are dropped here without any reply being sent.
    m_unanswered.clear();
    m_bus.reset();
    // Releases the named connection, so the same name can be connected again by a later start().
    QDBusConnection::disconnectFromBus(m_connectionName);
}

QString TestNotificationServer::uniqueName() const
{
    return m_bus ? m_bus->baseService() : QString();
}

bool TestNotificationServer::close(uint serverId, uint reason)
{
    if (!shown.remove(serverId))
        return false;
    Q_EMIT NotificationClosed(serverId, reason);
    return true;
}

uint TestNotificationServer::Notify(const QString &app_name, uint replaces_id,
                                    const QString &app_icon, const QString &summary,
                                    const QString &body, const QStringList &actions,
                                    const QVariantMap &hints, int expire_timeout)
{
    // returnedId starts at 0 and stays 0 for every answer other than Answer::normally; arrivedUs
    // is wall-clock microseconds since the epoch.
    NotifyCall call{app_name, replaces_id, app_icon, summary, body, actions, hints,
                    expire_timeout, 0,
                    std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count()};
    switch (notifyAnswer) {
    case Answer::withError:
        notifies.append(call);
        // With an error reply sent through QDBusContext, the returned 0 is not sent to the caller.
        sendErrorReply(QString::fromLatin1(notifyErrorName), QStringLiteral("refused for the test"));
        return 0;
    case Answer::withWrongType:
        notifies.append(call);
        // The delayed reply stops Qt from sending the uint result; the hand-made reply carries a
        // string, so the caller receives a reply whose argument type does not match.
        setDelayedReply(true);
        connection().send(message().createReply(QStringLiteral("not an id")));
        return 0;
    case Answer::never:
        notifies.append(call);
        setDelayedReply(true);
        // The call message is kept, so the caller gets no answer while the server runs; stop()
        // drops these messages.
        m_unanswered.append(message());
        return 0;
    case Answer::normally:
        break;
    }
    // As the protocol says: replacing a notification that is still shown keeps its id;
    // anything else gets a fresh one.
    call.returnedId = (replaces_id != 0 && shown.contains(replaces_id)) ? replaces_id : m_nextId++;
    notifies.append(call);
    // For a replacement, the new call overwrites the shown entry under the same id.
    shown.insert(call.returnedId, call);
    return call.returnedId;
}

void TestNotificationServer::CloseNotification(uint id)
{
    closeCalls.append(id);
    // An id that is not shown is still recorded in closeCalls; close() then returns false and no
    // signal is emitted.
    close(id, reasonClosedByCall);
}

QStringList TestNotificationServer::GetCapabilities()
{
    // Only the body capability is advertised, so clients should not expect actions, icons or
    // markup to be shown.
    return {QStringLiteral("body")};
}

QString TestNotificationServer::GetServerInformation(QString &vendor, QString &version,
                                                     QString &spec_version)
{
    vendor = QStringLiteral("Vornell tests");
    version = QStringLiteral("1.0");
    spec_version = QStringLiteral("1.2");
    return QStringLiteral("test-notification-server");
}
