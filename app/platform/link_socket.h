#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslError>
#include <QString>
#include <QUrl>

class QTcpSocket;
class QTimer;

// The close codes, spelled as QWebSocketProtocol spells them so code written against either reads the same.
namespace LinkSocketProtocol {
// A fixed type: the hub may send any code from 1000 to 4999, not only the named ones.
enum CloseCode : int {
    CloseCodeNormal = 1000,
    CloseCodeGoingAway = 1001,
    CloseCodeProtocolError = 1002,
    CloseCodeDatatypeNotSupported = 1003,
    CloseCodeReserved1004 = 1004,
    CloseCodeMissingStatusCode = 1005,
    CloseCodeAbnormalDisconnection = 1006,
    CloseCodeWrongDatatype = 1007,
    CloseCodePolicyViolated = 1008,
    CloseCodeTooMuchData = 1009,
    CloseCodeMissingExtension = 1010,
    CloseCodeBadOperation = 1011,
    CloseCodeTlsHandshakeFailed = 1015
};
} // namespace LinkSocketProtocol

// A WebSocket client (RFC 6455) on QtNetwork alone, for builds whose Qt has no QtWebSockets.
// It offers the part of QWebSocket's interface the hub link uses, under the same names, and
// behaves the same way where that part can tell: e.g. a frame or message over the limit closes
// the link with CloseCodeTooMuchData and no error() signal, and disconnected() follows once.
// Text and binary messages, fragmentation, pings and the close handshake; no extensions,
// subprotocols, proxies or redirects.
class LinkSocket : public QObject {
    Q_OBJECT
public:
    explicit LinkSocket(QObject *parent = nullptr);
    ~LinkSocket() override;

    void open(const QUrl &url);
    // The request's raw headers go out with the handshake (e.g. Authorization).
    void open(const QNetworkRequest &request);
    void close(LinkSocketProtocol::CloseCode closeCode = LinkSocketProtocol::CloseCodeNormal,
               const QString &reason = QString());
    void abort();
    void ping(const QByteArray &payload = QByteArray());

    qint64 sendTextMessage(const QString &message);
    qint64 sendBinaryMessage(const QByteArray &data);

    QAbstractSocket::SocketState state() const { return m_state; }
    QAbstractSocket::SocketError error() const { return m_error; }
    QString errorString() const { return m_errorString; }
    LinkSocketProtocol::CloseCode closeCode() const { return m_closeCode; }
    QString closeReason() const { return m_closeReason; }
    QUrl requestUrl() const { return m_request.url(); }
    QNetworkRequest request() const { return m_request; }
    bool isValid() const { return m_state == QAbstractSocket::ConnectedState; }

    void setMaxAllowedIncomingFrameSize(quint64 size) { m_maxFrame = qMin(size, maxIncomingFrameSize()); }
    quint64 maxAllowedIncomingFrameSize() const { return m_maxFrame; }
    void setMaxAllowedIncomingMessageSize(quint64 size) { m_maxMessage = qMin(size, maxIncomingMessageSize()); }
    quint64 maxAllowedIncomingMessageSize() const { return m_maxMessage; }
    static quint64 maxIncomingFrameSize();
    static quint64 maxIncomingMessageSize();
    // Of the transport underneath: how much one read takes in at most (0: no bound).
    void setReadBufferSize(qint64 size);
    qint64 readBufferSize() const { return m_readBufferSize; }
    void setSslConfiguration(const QSslConfiguration &configuration) { m_sslConfiguration = configuration; }
    QSslConfiguration sslConfiguration() const { return m_sslConfiguration; }

    // How long the peer gets to answer our close before the link is cut.
    static constexpr int kCloseWaitMs = 5000;
    // Largest handshake answer read; a peer sending more is refused.
    static constexpr qsizetype kMaxHandshakeBytes = 16 * 1024;

Q_SIGNALS:
    void connected();
    void disconnected();
    void stateChanged(QAbstractSocket::SocketState state);
    void aboutToClose();
    void textMessageReceived(const QString &message);
    void binaryMessageReceived(const QByteArray &message);
    void error(QAbstractSocket::SocketError error);
    void errorOccurred(QAbstractSocket::SocketError error); // the name Qt 6.5 gave error()
    void pong(quint64 elapsedTime, const QByteArray &payload);
    void sslErrors(const QList<QSslError> &errors);

private:
    // Tests and the fuzz harness feed the parser bytes directly, split wherever they like.
    friend struct LinkSocketProbe;
    enum class Phase { idle, handshake, open, closing, done };

    void setState(QAbstractSocket::SocketState state);
    void reportError(QAbstractSocket::SocketError error, const QString &text);
    void onTransportUp();
    void onReadyRead();
    void receive(const QByteArray &data);
    void onTransportState(QAbstractSocket::SocketState state);
    void onTransportError(QAbstractSocket::SocketError error);
    void onTransportGone();
    bool readHandshake();
    void readFrames();
    // Returns false when the frame ended the link.
    bool handleControl(int opcode, const QByteArray &payload);
    void failLink(LinkSocketProtocol::CloseCode code, const QString &reason);
    // Returns the reason as sent, cut to fit the frame.
    QString sendClose(LinkSocketProtocol::CloseCode code, const QString &reason);
    void finishClosing();
    qint64 writeFrame(int opcode, const char *data, qsizetype size, bool fin);
    qint64 sendMessage(int opcode, const QByteArray &payload);
    void dropTransport();

    QPointer<QTcpSocket> m_socket;
    QTimer *m_closeTimer = nullptr;
    Phase m_phase = Phase::idle;
    QAbstractSocket::SocketState m_state = QAbstractSocket::UnconnectedState;
    QAbstractSocket::SocketError m_error = QAbstractSocket::UnknownSocketError;
    QString m_errorString;
    LinkSocketProtocol::CloseCode m_closeCode = LinkSocketProtocol::CloseCodeNormal;
    QString m_closeReason;
    QNetworkRequest m_request;
    QSslConfiguration m_sslConfiguration = QSslConfiguration::defaultConfiguration();
    QByteArray m_key;
    bool m_transportUp = false;
    bool m_closeSent = false;
    bool m_disconnectedSaid = false;
    QByteArray m_in;
    qsizetype m_inPos = 0;
    // The message being put together from its fragments; opcode 0 while none is.
    int m_messageOpcode = 0;
    QByteArray m_message;
    quint64 m_maxFrame;
    quint64 m_maxMessage;
    qint64 m_readBufferSize = 0;
    QElapsedTimer m_pingTimer;
};
