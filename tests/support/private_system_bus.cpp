/*
 * Runs a dbus-daemon of the test's own and exposes objects under logind and NetworkManager names
 * on it. PrivateSystemBus makes a temporary directory, writes a config into it and forks the
 * daemon. It reads the daemon's address from a pipe and exports it as the system bus address. The
 * destructor ends and reaps the daemon and removes the directory. SystemServicesStandIn opens a
 * named connection to that address, exports a StandInNetworkManager and a bare QObject and serves
 * them on their own thread. Tests then send PrepareForSleep and PropertiesChanged signals through
 * it.
 */
#include "private_system_bus.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDBusMessage>
#include <QVariantMap>

namespace {

const QString kLogindService = QStringLiteral("org.freedesktop.login1");
const QString kLogindPath = QStringLiteral("/org/freedesktop/login1");
const QString kLogindInterface = QStringLiteral("org.freedesktop.login1.Manager");
const QString kNmService = QStringLiteral("org.freedesktop.NetworkManager");
const QString kNmPath = QStringLiteral("/org/freedesktop/NetworkManager");

// Anyone may own any name and send anything: the test is the only client.
const char *kConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:dir=@DIR@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
)";

// Stops at a newline or end of file; a daemon that closed the pipe without writing gives an empty
// string.
std::string readLine(FILE *f)
{
    std::string line;
    for (int c = std::fgetc(f); c != EOF && c != '\n'; c = std::fgetc(f))
        line.push_back(char(c));
    return line;
}

} // namespace

PrivateSystemBus::PrivateSystemBus()
{
    // mkdtemp replaces the six Xs in place, so tmpl afterwards holds the directory it created.
    char tmpl[] = "/tmp/vornell-sysbus.XXXXXX";
    if (!mkdtemp(tmpl)) {
        m_failure = "no temporary directory";
        return;
    }
    m_dir = tmpl;
    std::string config = kConfig;
    // 5 is the length of "@DIR@"; the daemon then listens on a socket inside the temporary
    // directory.
    config.replace(config.find("@DIR@"), 5, m_dir);
    const std::string configPath = m_dir + "/system.conf";
    std::ofstream(configPath) << config;
    int out[2];
    if (pipe(out) != 0) {
        m_failure = "no pipe";
        return;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // The daemon ends with the test, even one that crashes.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The daemon's standard output becomes the pipe, where --print-address=1 writes the
        // address.
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        execlp("dbus-daemon", "dbus-daemon", "--nofork", "--print-address=1", ("--config-file=" + configPath).c_str(),
               static_cast<char *>(nullptr));
        // Reached only if exec fails; the parent then reads an empty line and reports no address.
        _exit(127);
    }
    // The parent closes its write end so that reading sees end of file once the child's copy is
    // gone.
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        m_failure = "could not fork";
        return;
    }
    // Kept even if no address arrives below, so the destructor still ends and reaps the child.
    m_pid = pid;
    FILE *f = fdopen(out[0], "r");
    const std::string address = readLine(f);
    fclose(f);
    // Accepted only if the line starts with "unix:"; anything else, empty included, is kept in the
    // failure text.
    if (address.rfind("unix:", 0) != 0) {
        m_failure = "dbus-daemon gave no address: " + address;
        return;
    }
    m_address = address;
    // The 1 overwrites any system bus address already in the environment.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", m_address.c_str(), 1);
}

PrivateSystemBus::~PrivateSystemBus()
{
    if (m_pid > 0) {
        kill(pid_t(m_pid), SIGTERM);
        // Waiting reaps the child so that no zombie is left behind.
        waitpid(pid_t(m_pid), nullptr, 0);
    }
    if (!m_dir.empty())
        std::system(("rm -rf '" + m_dir + "'").c_str());
}

SystemServicesStandIn::SystemServicesStandIn(const QString &busAddress)
    : m_bus(QDBusConnection::connectToBus(busAddress, QStringLiteral("vornell-standins")))
{
    // Without a connection no objects are made and isUp() stays false.
    if (!m_bus.isConnected())
        return;
    m_nm = new StandInNetworkManager;
    m_logind = new QObject;
    // Registering gives the objects helpers of their own, which move with them; the names
    // come last, so nothing is called before the objects are on their thread.
    m_up = m_bus.registerObject(kNmPath, m_nm, QDBusConnection::ExportAllProperties)
        && m_bus.registerObject(kLogindPath, m_logind, QDBusConnection::ExportAllContents);
    m_thread.start();
    m_nm->moveToThread(&m_thread);
    m_logind->moveToThread(&m_thread);
    m_up = m_up && m_bus.registerService(kNmService) && m_bus.registerService(kLogindService);
}

SystemServicesStandIn::~SystemServicesStandIn()
{
    if (m_bus.isConnected()) {
        // Names are given up before the objects are unregistered.
        m_bus.unregisterService(kNmService);
        m_bus.unregisterService(kLogindService);
        m_bus.unregisterObject(kNmPath);
        m_bus.unregisterObject(kLogindPath);
    }
    // Deleted on their own thread, which runs the deferred deletions as it finishes.
    if (m_nm)
        m_nm->deleteLater();
    if (m_logind)
        m_logind->deleteLater();
    // quit and wait come after deleteLater, so the thread runs the deletions before it ends.
    m_thread.quit();
    m_thread.wait();
    // Drops the named connection so that a later instance can connect under the same name.
    QDBusConnection::disconnectFromBus(QStringLiteral("vornell-standins"));
}

void SystemServicesStandIn::prepareForSleep(bool sleeping)
{
    // Sent from the connection that owns the logind name, unlike sendForeignPrepareForSleep.
    QDBusMessage signal = QDBusMessage::createSignal(kLogindPath, kLogindInterface, QStringLiteral("PrepareForSleep"));
    signal << sleeping;
    m_bus.send(signal);
}

void SystemServicesStandIn::setNetwork(bool connected)
{
    // true gives State 70 and Connectivity 4; false gives 20 and 1.
    const uint state = connected ? StandInNetworkManager::stateConnectedGlobal : StandInNetworkManager::stateDisconnected;
    const uint connectivity = connected ? StandInNetworkManager::connectivityFull : StandInNetworkManager::connectivityNone;
    // Written from the test thread while the objects' thread may read them; the fields are
    // atomics.
    m_nm->set(state, connectivity);
    QDBusMessage signal = QDBusMessage::createSignal(kNmPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                     QStringLiteral("PropertiesChanged"));
    const QVariantMap changed{{QStringLiteral("State"), QVariant::fromValue(state)},
                              {QStringLiteral("Connectivity"), QVariant::fromValue(connectivity)}};
    // The arguments are the interface name, the changed properties and an empty list of
    // invalidated ones.
    signal << kNmService << changed << QStringList();
    m_bus.send(signal);
}

void sendForeignPrepareForSleep(const QString &busAddress, bool sleeping)
{
    // Left open for the rest of the run: closing it at once could lose the signal unsent.
    QDBusConnection bus = QDBusConnection::connectToBus(busAddress, QStringLiteral("vornell-foreign"));
    QDBusMessage signal = QDBusMessage::createSignal(kLogindPath, kLogindInterface, QStringLiteral("PrepareForSleep"));
    signal << sleeping;
    bus.send(signal);
}
