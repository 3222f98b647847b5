#include "tls_tcp_server.h"

#include <QSslSocket>
#include <QTimer>

#include "routing_tcp_server.h"

namespace {
// A client that connects and never completes the handshake must not hold a socket forever.
constexpr int handshakeTimeoutMs = 10000;
}

TlsTcpServer::TlsTcpServer(QSslConfiguration configuration, QObject *parent)
    : QTcpServer(parent), m_configuration(std::move(configuration))
{
}

void TlsTcpServer::incomingConnection(qintptr handle)
{
    auto *socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(handle)) {
        delete socket;
        return;
    }
    socket->setSslConfiguration(m_configuration);
    connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QSslSocket::encrypted, this, [this, socket] {
        // From here on the HTTP server reads and closes this socket.
        disconnect(socket, nullptr, this, nullptr);
        disconnect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
        addPendingConnection(socket);
        Q_EMIT newConnection();
        // Queued, so the HTTP server has hooked readyRead before it hears of the request.
        QMetaObject::invokeMethod(socket, [socket] { RoutingTcpServer::replayBuffered(socket); },
                                  Qt::QueuedConnection);
    });
    connect(socket, &QSslSocket::errorOccurred, this, [this, socket] {
        ++m_failed;
        Q_EMIT handshakeFailed(socket->errorString());
        disconnect(socket, nullptr, this, nullptr);
        socket->abort();
    });
    QTimer::singleShot(handshakeTimeoutMs, socket, [socket] {
        if (!socket->isEncrypted())
            socket->abort();
    });
    socket->startServerEncryption();
}
