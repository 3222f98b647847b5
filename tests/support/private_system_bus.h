#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QObject>
#include <QString>
#include <QThread>

// A dbus-daemon of the test's own, put where the system bus is looked for. Make it before the
// QCoreApplication (Qt reads DBUS_SYSTEM_BUS_ADDRESS once, on first use). Plain C++: no Qt
// object may exist yet.
class PrivateSystemBus {
public:
    PrivateSystemBus();
    ~PrivateSystemBus();
    PrivateSystemBus(const PrivateSystemBus &) = delete;
    PrivateSystemBus &operator=(const PrivateSystemBus &) = delete;

    bool isRunning() const { return !m_address.empty(); }
    QString address() const { return QString::fromStdString(m_address); }
    std::string failure() const { return m_failure; }

private:
    std::string m_dir;
    std::string m_address;
    std::string m_failure;
    long m_pid = 0;
};

// What NetworkManager clients read: the manager's State, Connectivity, Metered and
// PrimaryConnection, announced through org.freedesktop.DBus.Properties.PropertiesChanged.
class StandInNetworkManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.NetworkManager")
    Q_PROPERTY(uint State READ state)
    Q_PROPERTY(uint Connectivity READ connectivity)
    Q_PROPERTY(uint Metered READ metered)
    Q_PROPERTY(QDBusObjectPath PrimaryConnection READ primaryConnection)
public:
    // NetworkManager's own numbers (NMState, NMConnectivityState).
    enum : uint { stateDisconnected = 20, stateConnectedGlobal = 70 };
    enum : uint { connectivityNone = 1, connectivityFull = 4 };

    uint state() const { return m_state; }
    uint connectivity() const { return m_connectivity; }
    uint metered() const { return 4; } // NM_METERED_GUESS_NO
    QDBusObjectPath primaryConnection() const { return QDBusObjectPath(QStringLiteral("/")); }

    void set(uint state, uint connectivity)
    {
        m_state = state;
        m_connectivity = connectivity;
    }

private:
    std::atomic<uint> m_state{stateConnectedGlobal};
    std::atomic<uint> m_connectivity{connectivityFull};
};

// The stand-in logind and NetworkManager on one connection of their own. Their objects live
// on a thread of their own, so that a client in the test's thread may call them blocking (as
// Qt's network backend does) without waiting on itself.
class SystemServicesStandIn {
public:
    explicit SystemServicesStandIn(const QString &busAddress);
    ~SystemServicesStandIn();

    bool isUp() const { return m_up; }
    // logind's signal: true before sleeping, false on waking.
    void prepareForSleep(bool sleeping);
    // Sets the manager's State and Connectivity and announces them.
    void setNetwork(bool connected);

private:
    QDBusConnection m_bus;
    QThread m_thread;
    StandInNetworkManager *m_nm = nullptr;
    QObject *m_logind = nullptr;
    bool m_up = false;
};

// Sends a look-alike of logind's signal from a client that is not logind.
void sendForeignPrepareForSleep(const QString &busAddress, bool sleeping);
