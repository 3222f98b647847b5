#pragma once

#include <QSslConfiguration>
#include <QTcpServer>

// A listening port that speaks TLS: each connection is queued for QHttpServer (which binds to
// this server) only once its handshake has succeeded, so a client that does not trust the
// certificate never gets as far as an HTTP request. Failed handshakes are reported and dropped.
class TlsTcpServer : public QTcpServer {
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
