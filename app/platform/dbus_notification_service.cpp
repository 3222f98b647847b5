/*
 * Posts freedesktop notifications over the session bus and keeps the mapping between the caller's
 * ids and the server's ids. init() must succeed first: it subscribes to NotificationClosed and
 * records the unique name of the server that answers, and show() and cancel() throw until then.
 * Replies to show() and cancel() can come back in any order, so m_pendingShow and a per-call
 * counter decide which show reply may set the mapping. m_posted and m_idByServerId are kept as
 * inverses of each other by _remember, cancel and _onClosed.
 */
#include "platform/dbus_notification_service.h"

#include <stdexcept>

#include <QDBusError>
#include <QDBusPendingCall>
#include <QPointer>
#include <QStringList>

#include <QCoro/QCoroDBusPendingCall>

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
// The close reason the server reports when the user dismissed the notification; every other reason
// ends the mapping without a signal.
constexpr uint kReasonDismissedByUser = 2;

std::runtime_error failure(const QString &text)
{
    return std::runtime_error(text.toStdString());
}

QString errorText(const QDBusMessage &reply)
{
    return reply.errorName() + QStringLiteral(": ") + reply.errorMessage();
}

uchar urgencyByte(NotificationUrgency urgency)
{
    switch (urgency) {
    case NotificationUrgency::low:
        return 0;
    case NotificationUrgency::normal:
        return 1;
    case NotificationUrgency::critical:
        return 2;
    }
    // Reached only for a value outside the enum, which then gets normal urgency.
    return 1;
}

} // namespace

DBusNotificationService::DBusNotificationService(QDBusConnection bus, int callTimeoutMs,
                                                 QObject *parent)
    : NotificationService(parent), m_bus(std::move(bus)), m_callTimeoutMs(callTimeoutMs)
{
}

DBusNotificationService::~DBusNotificationService()
{
    if (m_listening) {
        // Same arguments as the connect() in init(), so the same match is removed.
        m_bus.disconnect(QString(), kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                         SLOT(_onClosed(uint, uint, QDBusMessage)));
    }
}

QVariantMap DBusNotificationService::hintsFor(const NotificationRequest &request)
{
    QVariantMap hints;
    // Wrapping the uchar in a QVariant makes QtDBus marshal it as a byte, the type the urgency
    // hint has on the bus.
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(urgencyByte(request.urgency)));
    if (!request.category.isEmpty())
        hints.insert(QStringLiteral("category"), request.category);
    if (request.silent)
        hints.insert(QStringLiteral("suppress-sound"), true);
    return hints;
}

QDBusMessage DBusNotificationService::_methodCall(const QString &method) const
{
    return QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
}

void DBusNotificationService::_requireReady() const
{
    if (!m_ready)
        throw failure(QStringLiteral("notification service not initialised"));
}

QCoro::Task<> DBusNotificationService::init()
{
    if (!m_bus.isConnected()) {
        throw failure(QStringLiteral("no D-Bus session bus: ") + m_bus.lastError().message());
    }
    // No service name here: naming one makes QtDBus look its owner up with a blocking call.
    // Signals are matched to the server by their sender in _onClosed instead.
    if (!m_listening) {
        // m_listening keeps a second init(), after a failed first one, from subscribing twice.
        m_listening = m_bus.connect(QString(), kPath, kInterface,
                                    QStringLiteral("NotificationClosed"), this,
                                    SLOT(_onClosed(uint, uint, QDBusMessage)));
        if (!m_listening) {
            throw failure(QStringLiteral("could not listen for closed notifications: ")
                          + m_bus.lastError().message());
        }
    }

    // The object may be destroyed while the call is pending; self then turns null and the
    // coroutine ends without touching members.
    QPointer<DBusNotificationService> self(this);
    const QDBusPendingCall call =
        m_bus.asyncCall(_methodCall(QStringLiteral("GetServerInformation")), initTimeoutMs);
    const QDBusMessage reply = co_await call;
    if (!self)
        co_return;

    if (reply.type() != QDBusMessage::ReplyMessage) {
        // ServiceUnknown: nobody owns the name and the bus cannot start anybody for it.
        const QString name = reply.errorName();
        if (name == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown")
            || name == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner")) {
            throw failure(QStringLiteral("no notification server on the session bus (")
                          + kService + QStringLiteral(" has no owner)"));
        }
        throw failure(QStringLiteral("notification server did not answer: ") + errorText(reply));
    }
    // The reply's sender is the server's unique name, which _onClosed compares each signal's
    // sender against.
    m_serverOwner = reply.service();
    m_ready = true;
}

QCoro::Task<> DBusNotificationService::show(int id, NotificationRequest request)
{
    _requireReady();
    // Each show takes a fresh number and overwrites the id's entry, so on return this call can
    // tell whether a later show or a cancel of the same id came after it.
    const quint64 op = ++m_opCounter;
    m_pendingShow.insert(id, op);
    // Zero when nothing is posted under id, which asks the server for a new notification rather
    // than replacing one.
    const uint replacesId = m_posted.value(id).serverId;

    QDBusMessage message = _methodCall(QStringLiteral("Notify"));
    // Notify arguments in protocol order: app name, replaces id, empty icon, summary, body, no
    // actions, hints, expire timeout.
    message << QString::fromLatin1(appName) << replacesId << QString() << request.title
            << request.body << QStringList() << hintsFor(request) << request.timeoutMs();

    QPointer<DBusNotificationService> self(this);
    const QDBusPendingCall call = m_bus.asyncCall(message, m_callTimeoutMs);
    const QDBusMessage reply = co_await call;
    if (!self)
        co_return;

    const bool current = m_pendingShow.value(id) == op;
    if (current)
        m_pendingShow.remove(id);

    if (reply.type() != QDBusMessage::ReplyMessage)
        throw failure(QStringLiteral("Notify failed: ") + errorText(reply));
    if (reply.signature() != QLatin1String("u")) {
        throw failure(QStringLiteral("Notify failed: the notification server answered with \"")
                      + reply.signature() + QStringLiteral("\" instead of an id"));
    }
    const uint serverId = reply.arguments().constFirst().toUInt();
    // Every successful show refreshes the owner, so signals from a server that came back under a
    // new unique name are matched again.
    m_serverOwner = reply.service();

    if (!current) {
        // A later show or a cancel of this id went out while this one was on its way. If this
        // show made a notification of its own (rather than updating the one the later call
        // targets), nobody else will ever close it.
        if (serverId != replacesId)
            _closeStray(serverId);
        co_return;
    }
    _remember(id, serverId, request.payload);
}

void DBusNotificationService::_remember(int id, uint serverId, const QString &payload)
{
    const auto previous = m_posted.constFind(id);
    // When the server answered with a different id, the reverse entry of the old server id is
    // dropped so it cannot resolve to this id any more.
    if (previous != m_posted.cend() && previous->serverId != serverId)
        m_idByServerId.remove(previous->serverId);
    // A server id we still hold for another of our ids: that notification is gone.
    const auto other = m_idByServerId.constFind(serverId);
    if (other != m_idByServerId.cend() && other.value() != id)
        m_posted.remove(other.value());

    m_posted.insert(id, Posted{serverId, payload});
    m_idByServerId.insert(serverId, id);
}

void DBusNotificationService::_closeStray(uint serverId)
{
    QDBusMessage message = _methodCall(QStringLiteral("CloseNotification"));
    message << serverId;
    // send() waits for no reply, so a close that fails goes unreported.
    m_bus.send(message);
}

QCoro::Task<> DBusNotificationService::cancel(int id)
{
    _requireReady();
    // A show of this id still on its way closes its own notification when it lands.
    m_pendingShow.remove(id);
    // take() yields a default Posted with server id 0 when nothing is posted under id, and then
    // there is nothing to close.
    const Posted posted = m_posted.take(id);
    if (posted.serverId == 0)
        co_return;
    // Both mappings are dropped before the call, so a NotificationClosed for this server id that
    // arrives meanwhile finds nothing and emits no signal.
    m_idByServerId.remove(posted.serverId);

    QDBusMessage message = _methodCall(QStringLiteral("CloseNotification"));
    message << posted.serverId;
    QPointer<DBusNotificationService> self(this);
    const QDBusPendingCall call = m_bus.asyncCall(message, m_callTimeoutMs);
    const QDBusMessage reply = co_await call;
    if (!self)
        co_return;
    if (reply.type() != QDBusMessage::ReplyMessage)
        throw failure(QStringLiteral("CloseNotification failed: ") + errorText(reply));
}

void DBusNotificationService::_onClosed(uint serverId, uint reason, const QDBusMessage &message)
{
    // Signals from every sender reach this slot, since init() subscribes without a service name;
    // only the server that last answered counts.
    if (message.service() != m_serverOwner)
        return;
    const auto it = m_idByServerId.constFind(serverId);
    if (it == m_idByServerId.cend())
        return;
    const int id = it.value();
    m_idByServerId.erase(it);
    const Posted posted = m_posted.take(id);
    // Notifications that expired or were closed by a call are forgotten without any signal.
    if (reason == kReasonDismissedByUser)
        Q_EMIT dismissedByUser(id, posted.payload);
}
