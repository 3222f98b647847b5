#include "single_instance.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QPointer>
#include <QStandardPaths>
#include <QTimer>

#include <QCoro/QCoroLocalSocket>
#include <QCoro/QCoroTimer>

#include "platform/diagnostics.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kConnectTimeout = 2s;
constexpr auto kWriteTimeout = 2s;
constexpr auto kRequestTimeout = 5s;
// The holder of the lock may not be listening yet: it took the lock an instant ago.
constexpr int kConnectRounds = 50;
constexpr auto kConnectPause = 100ms;
// A request is one short line; anything longer is not from a copy of this program.
constexpr qint64 kMaxRequest = 64;

// The user id at the other end of a local socket, or -1 when it cannot be told.
qint64 peerUid(QLocalSocket &socket)
{
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return -1;
    return qint64(credentials.uid);
}

} // namespace

bool isPrivateDirectory(const QString &path, bool repair, QString *problem)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat info {};
    if (::lstat(native.constData(), &info) != 0) {
        *problem = QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        *problem = QStringLiteral("%1 is not a directory").arg(path);
        return false;
    }
    if (info.st_uid != ::getuid()) {
        *problem = QStringLiteral("%1 belongs to another user").arg(path);
        return false;
    }
    if ((info.st_mode & 077) != 0) {
        if (repair && ::chmod(native.constData(), 0700) == 0)
            return true;
        *problem = QStringLiteral("%1 is open to other users").arg(path);
        return false;
    }
    return true;
}

QString SingleInstance::defaultServerName(QString *problem)
{
    const QString name = QStringLiteral("com.kestrine.vornell.instance-%1").arg(::getuid());
    QString why;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && isPrivateDirectory(runtime, false, &why))
        return QDir(runtime).filePath(name);
    // Not the shared temporary directory: anyone can make the name there first and answer as us.
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (cache.isEmpty()) {
        why = QStringLiteral("no runtime directory and no home directory");
    } else {
        const QString dir = QDir(cache).filePath(QStringLiteral("vornell"));
        QDir().mkpath(cache);
        ::mkdir(QFile::encodeName(dir).constData(), 0700);
        if (isPrivateDirectory(dir, true, &why))
            return QDir(dir).filePath(name);
    }
    if (problem)
        *problem = QStringLiteral("no private place for the single-instance socket (%1); set XDG_RUNTIME_DIR").arg(why);
    return {};
}

SingleInstance::SingleInstance(QString serverName, QObject *parent)
    : QObject(parent), _serverName(std::move(serverName))
{
}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::isListening() const
{
    return _server && _server->isListening();
}

QCoro::Task<SingleInstance::Role> SingleInstance::claim()
{
    QPointer<SingleInstance> self(this);
    const QString name = _serverName;
    auto lock = std::make_unique<QLockFile>(name + QStringLiteral(".lock"));
    // Only a holder that is no longer running gives its lock up; time alone never does.
    lock->setStaleLockTime(0);
    if (lock->tryLock(0)) {
        _lock = std::move(lock);
        // A socket file left by a copy that crashed: the lock says nobody serves it.
        QLocalServer::removeServer(name);
        if (_listen())
            co_return Role::first;
        diag::line(QStringLiteral("single instance unavailable at %1: %2").arg(name, _server->errorString()));
        co_return Role::first;
    }
    if (lock->error() != QLockFile::LockFailedError) {
        diag::line(QStringLiteral("single instance unavailable at %1: cannot take the lock (error %2)")
                       .arg(name)
                       .arg(int(lock->error())));
        co_return Role::first;
    }

    // Another copy holds the name. It may only now be starting to listen.
    QString failure;
    for (int round = 0; round < kConnectRounds; ++round) {
        QLocalSocket socket;
        socket.connectToServer(name);
        if (socket.state() == QLocalSocket::ConnectingState)
            co_await qCoro(socket).waitForConnected(kConnectTimeout);
        if (!self)
            co_return Role::second;
        if (socket.state() == QLocalSocket::ConnectedState) {
            // The request goes only to a copy run by this same user.
            if (peerUid(socket) != qint64(::getuid())) {
                diag::line(QStringLiteral("single instance at %1 is served by another user; not asking it").arg(name));
                co_return Role::second;
            }
            socket.write(kPresentRequest);
            if (socket.bytesToWrite() > 0)
                co_await qCoro(socket).waitForBytesWritten(kWriteTimeout);
            socket.disconnectFromServer();
            co_return Role::second;
        }
        failure = socket.errorString();
        QTimer pause;
        pause.setSingleShot(true);
        pause.start(kConnectPause);
        co_await pause;
        if (!self)
            co_return Role::second;
    }
    // Two copies must never run: the holder is alive but does not answer.
    diag::line(QStringLiteral("single instance at %1 is held by a copy that does not answer: %2").arg(name, failure));
    co_return Role::second;
}

bool SingleInstance::_listen()
{
    delete _server;
    _server = new QLocalServer(this);
    _server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!_server->listen(_serverName))
        return false;
    connect(_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *socket = _server->nextPendingConnection())
            _serve(socket);
    });
    return true;
}

void SingleInstance::_serve(QLocalSocket *socket)
{
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    if (peerUid(*socket) != qint64(::getuid())) {
        socket->abort();
        return;
    }
    // A client that connects and says nothing does not keep its socket for ever.
    QTimer::singleShot(kRequestTimeout, socket, [socket] { socket->abort(); });
    auto handle = [this, socket] {
        if (!socket->canReadLine()) {
            if (socket->bytesAvailable() > kMaxRequest)
                socket->abort();
            return;
        }
        const QByteArray line = socket->readLine(kMaxRequest + 1);
        socket->disconnectFromServer();
        if (line == kPresentRequest)
            Q_EMIT presentRequested();
    };
    connect(socket, &QLocalSocket::readyRead, this, handle);
    // The request may be buffered already.
    handle();
}
