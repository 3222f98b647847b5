#include "routing_tcp_server.h"

#include <QTcpSocket>

namespace {
constexpr qint64 maxHeadBytes = 64 * 1024;
}

RoutingTcpServer::RoutingTcpServer(QObject *parent) : QTcpServer(parent) {}

void RoutingTcpServer::replayBuffered(QTcpSocket *socket)
{
    if (socket->bytesAvailable() > 0)
        Q_EMIT socket->readyRead();
}

void RoutingTcpServer::incomingConnection(qintptr handle)
{
    auto *socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(handle)) {
        delete socket;
        return;
    }
    // As hubs commonly do: a frame goes out at once, not after the peer's delayed ACK of the
    // last one (Nagle held a ring behind an unacknowledged pong for tens of milliseconds).
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { inspect(socket); });
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
}

void RoutingTcpServer::inspect(QTcpSocket *socket)
{
    const QByteArray head = socket->peek(maxHeadBytes);
    const qsizetype end = head.indexOf("\r\n\r\n");
    if (end < 0) {
        if (head.size() >= maxHeadBytes)
            socket->abort();
        return; // wait for the rest of the head
    }
    // From here on someone else reads this socket.
    disconnect(socket, nullptr, this, nullptr);
    disconnect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);

    const QList<QByteArray> lines = head.left(end).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    const QByteArray target = requestLine.value(1);
    bool upgrade = false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon < 0)
            continue;
        if (line.left(colon).trimmed().toLower() == "upgrade"
            && line.mid(colon + 1).trimmed().toLower().contains("websocket"))
            upgrade = true;
    }
    if (upgrade) {
        Q_EMIT upgradeRequested(socket, target);
        return;
    }
    addPendingConnection(socket);
    Q_EMIT newConnection();
    // Queued, so the HTTP server has hooked readyRead whichever way it listens for sockets.
    QMetaObject::invokeMethod(socket, [socket] { replayBuffered(socket); }, Qt::QueuedConnection);
}
