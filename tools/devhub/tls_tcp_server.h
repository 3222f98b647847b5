#pragma once

#include <QSslConfiguration>

#include "routing_tcp_server.h"

// A listening port that speaks TLS, routed as the plain port is (HTTP requests to QHttpServer,
// WebSocket upgrades through upgradeRequested()), but only once its handshake has succeeded:
// a client that does not trust the certificate never gets as far as a request. Failed
// handshakes are reported and dropped.
class TlsTcpServer : public RoutingTcpServer {
    Q_OBJECT
public:
    explicit TlsTcpServer(QSslConfiguration configuration, QObject *parent = nullptr);

    int failedHandshakes() const { return m_failed; }

Q_SIGNALS:
    void handshakeFailed(const QString &error);

protected:
    void incomingConnection(qintptr handle) override;

private:
    QSslConfiguration m_configuration;
    int m_failed = 0;
};
