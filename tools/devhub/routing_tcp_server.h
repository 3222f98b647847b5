#pragma once

#include <QByteArray>
#include <QTcpServer>

class QTcpSocket;

// One listening port for both plain HTTP and WebSocket upgrades. Each new connection's request
// head is peeked (nothing consumed): an "Upgrade: websocket" request is offered through
// upgradeRequested(), everything else is queued as a pending connection for QHttpServer, which
// binds to this server. The socket then still holds the whole request for whoever takes it.
class RoutingTcpServer : public QTcpServer {
    Q_OBJECT
public:
    explicit RoutingTcpServer(QObject *parent = nullptr);

    // Re-announces bytes that are already buffered to a new reader of the socket.
    static void replayBuffered(QTcpSocket *socket);

Q_SIGNALS:
    // The receiver owns the socket from here on (it is still parented to this server).
    void upgradeRequested(QTcpSocket *socket, const QByteArray &target);

protected:
    void incomingConnection(qintptr handle) override;
    // Routes the socket once its request head is in; hooked to readyRead until then.
    void inspect(QTcpSocket *socket);
};
