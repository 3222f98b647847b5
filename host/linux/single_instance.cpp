#include "single_instance.h"

#include <unistd.h>

#include <chrono>

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>

#include <QCoro/QCoroLocalSocket>

#include "platform/diagnostics.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kConnectTimeout = 2s;
constexpr auto kWriteTimeout = 2s;
constexpr auto kRequestTimeout = 5s;
// A request is one short line; anything longer is not from a copy of this program.
constexpr qint64 kMaxRequest = 64;

} // namespace

QString SingleInstance::defaultServerName()
{
    const QString name = QStringLiteral("com.kestrine.vornell.instance-%1").arg(::getuid());
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    const QString dir = !runtime.isEmpty() && QDir(runtime).exists() ? runtime : QDir::tempPath();
    return QDir(dir).filePath(name);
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
    QString failure;
    // A second round covers another copy that started listening between our look and our listen.
    for (int round = 0; round < 2; ++round) {
        QLocalSocket socket;
        // A local connect succeeds or fails at once; it only waits while the server's backlog
        // is full.
        socket.connectToServer(name);
        if (socket.state() == QLocalSocket::ConnectingState)
            co_await qCoro(socket).waitForConnected(kConnectTimeout);
        if (socket.state() == QLocalSocket::ConnectedState) {
            socket.write(kPresentRequest);
            if (socket.bytesToWrite() > 0)
                co_await qCoro(socket).waitForBytesWritten(kWriteTimeout);
            socket.disconnectFromServer();
            co_return Role::second;
        }
        if (!self)
            co_return Role::first;
        const QLocalSocket::LocalSocketError error = socket.error();
        failure = socket.errorString();
        if (error != QLocalSocket::ConnectionRefusedError && error != QLocalSocket::ServerNotFoundError)
            break;
        // A socket file that nobody accepts on was left by a copy that crashed.
        if (error == QLocalSocket::ConnectionRefusedError)
            QLocalServer::removeServer(name);
        if (_listen())
            co_return Role::first;
        failure = _server->errorString();
    }
    diag::line(QStringLiteral("single instance unavailable at %1: %2").arg(name, failure));
    co_return Role::first;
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
