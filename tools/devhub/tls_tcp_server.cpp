#include "tls_tcp_server.h"

#include <QSslSocket>
#include <QTimer>

#include "routing_tcp_server.h"

namespace {
// A client that connects and never completes the handshake must not hold a socket forever.
constexpr int handshakeTimeoutMs = 10000;
}

TlsTcpServer::TlsTcpServer(QSslConfiguration configuration, QObject *parent)
    : RoutingTcpServer(parent), m_configuration(std::move(configuration))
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
        disconnect(socket, nullptr, this, nullptr);
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        // From here on as on the plain port: the request head decides who reads the socket.
        connect(socket, &QSslSocket::readyRead, this, [this, socket] { inspect(socket); });
        inspect(socket);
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
