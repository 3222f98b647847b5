/*
 * A WebSocket client over a QTcpSocket, or a QSslSocket for wss. open() resets all state and
 * connects. Once the transport is up (after encryption for wss), onTransportUp sends the upgrade
 * request. Incoming bytes go through receive(), which checks the handshake answer and then parses
 * frames from the m_in buffer. m_phase moves from idle through handshake, open and closing to
 * done, and onTransportGone reports disconnected() once per transport. A listener of an emitted
 * signal may delete the object, so each emit is followed by a QPointer check before any member is
 * touched.
 */
#include "platform/link_socket.h"

#include <limits>
#include <utility>

#include <QCryptographicHash>
#include <QHash>
#include <QRandomGenerator>
#include <QSslSocket>
#include <QStringDecoder>
#include <QTcpSocket>
#include <QTimer>
#include <QtEndian>

namespace {

// Opcode values as the WebSocket protocol numbers them; bit 0x8 marks a control frame.
enum Opcode { continuation = 0x0, text = 0x1, binary = 0x2, closeFrame = 0x8, pingFrame = 0x9, pongFrame = 0xA };

// An outgoing message longer than this is split into several frames: the first carries the message
// opcode, the rest are continuations.
constexpr qsizetype kOutgoingFrameBytes = 512 * 1024;
constexpr qsizetype kMaxControlPayload = 125;

// Strict: an incomplete sequence at the end is as wrong as an invalid one, and a leading
// byte order mark is part of the text.
bool decodeUtf8(const QByteArray &bytes, QString *out)
{
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    *out = decoder.decode(bytes);
    return !decoder.hasError();
}

bool validCloseCode(quint16 code)
{
    // 1012-1014 are registered (restart, try again later, bad gateway) and proxies send them.
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

QByteArray expectedAccept(const QByteArray &key)
{
    // The value the server must return: base64 of the SHA-1 of the key joined with the protocol's
    // fixed GUID.
    return QCryptographicHash::hash(key + QByteArrayLiteral("258EAFA5-E914-47DA-95CA-C5AB0DC85B11"),
                                    QCryptographicHash::Sha1)
        .toBase64();
}

// Used to refuse header names and values that would split the request head into extra lines.
bool hasLineBreak(const QByteArray &b) { return b.contains('\r') || b.contains('\n'); }

} // namespace

LinkSocket::LinkSocket(QObject *parent)
    : QObject(parent), m_closeTimer(new QTimer(this)), m_maxFrame(maxIncomingFrameSize()),
      m_maxMessage(maxIncomingMessageSize())
{
    m_closeTimer->setSingleShot(true);
    // A peer that never answers our close, or stops reading, must not keep the link half open.
    connect(m_closeTimer, &QTimer::timeout, this, [this] {
        m_phase = Phase::done;
        if (m_socket)
            m_socket->abort();
        // Emits disconnected() through onTransportGone, unless that already happened or the
        // transport never came up.
        onTransportGone();
    });
}

LinkSocket::~LinkSocket() { dropTransport(); }

quint64 LinkSocket::maxIncomingFrameSize() { return quint64(std::numeric_limits<int>::max()) - 1; }
quint64 LinkSocket::maxIncomingMessageSize() { return quint64(std::numeric_limits<int>::max()) - 1; }

void LinkSocket::setReadBufferSize(qint64 size)
{
    m_readBufferSize = size;
    // Applied to a live transport at once; open() applies it to each new transport.
    if (m_socket)
        m_socket->setReadBufferSize(size);
}

void LinkSocket::dropTransport()
{
    m_closeTimer->stop();
    if (QTcpSocket *socket = m_socket) {
        m_socket = nullptr;
        // Disconnected first, so the abort below emits nothing into this object.
        QObject::disconnect(socket, nullptr, this, nullptr);
        socket->abort();
        // We may be inside one of its signals.
        socket->setParent(nullptr);
        socket->deleteLater();
    }
}

void LinkSocket::setState(QAbstractSocket::SocketState state)
{
    if (m_state == state)
        return;
    m_state = state;
    Q_EMIT stateChanged(state);
}

void LinkSocket::reportError(QAbstractSocket::SocketError error, const QString &text)
{
    m_error = error;
    m_errorString = text;
    // A listener of error() may delete this object, so errorOccurred() is emitted only if the
    // object survived.
    QPointer<LinkSocket> self(this);
    Q_EMIT this->error(error);
    if (self)
        Q_EMIT errorOccurred(error);
}

void LinkSocket::open(const QUrl &url) { open(QNetworkRequest(url)); }

void LinkSocket::open(const QNetworkRequest &request)
{
    // Any previous transport goes first, so none of its late signals can reach the fresh state
    // reset below.
    dropTransport();
    m_phase = Phase::idle;
    m_error = QAbstractSocket::UnknownSocketError;
    m_errorString.clear();
    m_closeCode = LinkSocketProtocol::CloseCodeNormal;
    m_closeReason.clear();
    m_transportUp = false;
    m_closeSent = false;
    m_disconnectedSaid = false;
    m_in.clear();
    m_inPos = 0;
    m_message.clear();
    m_messageOpcode = 0;
    m_request = request;
    setState(QAbstractSocket::UnconnectedState);

    const QUrl url = request.url();
    const QString scheme = url.scheme().toLower();
    if (!url.isValid()) {
        reportError(QAbstractSocket::ConnectionRefusedError, QStringLiteral("Invalid URL."));
        return;
    }
    if (scheme != QLatin1String("ws") && scheme != QLatin1String("wss")) {
        reportError(QAbstractSocket::UnsupportedSocketOperationError,
                    QStringLiteral("Unsupported WebSocket scheme: ") + url.scheme());
        return;
    }
    if (url.host().isEmpty()) {
        reportError(QAbstractSocket::ConnectionRefusedError, QStringLiteral("Invalid URL."));
        return;
    }
    for (const QByteArray &name : request.rawHeaderList()) {
        if (hasLineBreak(name) || hasLineBreak(request.rawHeader(name))) {
            reportError(QAbstractSocket::UnsupportedSocketOperationError,
                        QStringLiteral("A request header holds a line break."));
            return;
        }
    }
    const bool secure = scheme == QLatin1String("wss");
    if (secure && !QSslSocket::supportsSsl()) {
        reportError(QAbstractSocket::SslInternalError, QStringLiteral("TLS is not available."));
        return;
    }

    // 16 random bytes from the system generator, base64-encoded, make the handshake key that
    // readHandshake checks the server's accept value against.
    quint32 random[4];
    QRandomGenerator::system()->fillRange(random);
    m_key = QByteArray(reinterpret_cast<const char *>(random), sizeof random).toBase64();

    QTcpSocket *socket = secure ? new QSslSocket(this) : new QTcpSocket(this);
    m_socket = socket;
    m_phase = Phase::handshake;
    if (m_readBufferSize > 0)
        socket->setReadBufferSize(m_readBufferSize);
    // For ws the request goes out on connect; for wss it waits for encrypted(), connected below.
    connect(socket, &QAbstractSocket::connected, this, [this, socket, secure] {
        m_transportUp = true;
        // Receipts and pings are small writes that must go now, not when Nagle's timer says.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        if (!secure)
            onTransportUp();
    });
    connect(socket, &QIODevice::readyRead, this, &LinkSocket::onReadyRead);
    connect(socket, &QAbstractSocket::stateChanged, this, &LinkSocket::onTransportState);
    connect(socket, &QAbstractSocket::errorOccurred, this, &LinkSocket::onTransportError);
    connect(socket, &QAbstractSocket::disconnected, this, &LinkSocket::onTransportGone);
    // Without a port in the URL, the scheme's default is used: 443 for wss and 80 for ws.
    const quint16 port = quint16(url.port(secure ? 443 : 80));
    if (secure) {
        auto *ssl = static_cast<QSslSocket *>(socket);
        ssl->setSslConfiguration(m_sslConfiguration);
        connect(ssl, &QSslSocket::encrypted, this, &LinkSocket::onTransportUp);
        connect(ssl, &QSslSocket::sslErrors, this, &LinkSocket::sslErrors);
        ssl->connectToHostEncrypted(url.host(), port);
    } else {
        socket->connectToHost(url.host(), port);
    }
}

void LinkSocket::onTransportUp()
{
    // Ignored unless a handshake is pending, so the request goes out at most once per open().
    if (!m_socket || m_phase != Phase::handshake)
        return;
    const QUrl url = m_request.url();
    QByteArray resource = url.path(QUrl::FullyEncoded).toLatin1();
    if (resource.isEmpty())
        resource = "/";
    if (url.hasQuery())
        resource += '?' + url.query(QUrl::FullyEncoded).toLatin1();
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    // An IPv6 literal contains colons and needs brackets in the Host header, as in [::1].
    if (host.contains(':'))
        host = '[' + host + ']';
    const bool secure = url.scheme().compare(QLatin1String("wss"), Qt::CaseInsensitive) == 0;
    const int port = url.port();
    // The port is named only when it differs from the default: wss on 443 sends just the host,
    // while wss on 8443 sends host:8443.
    if (port != -1 && port != (secure ? 443 : 80))
        host += ':' + QByteArray::number(port);

    QByteArray head = "GET " + resource + " HTTP/1.1\r\nHost: " + host
        + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + m_key
        + "\r\nSec-WebSocket-Version: 13\r\n";
    // The caller's headers follow the fixed ones; open() has already refused any that hold a line
    // break.
    for (const QByteArray &name : m_request.rawHeaderList())
        head += name + ": " + m_request.rawHeader(name) + "\r\n";
    head += "\r\n";
    m_socket->write(head);
}

void LinkSocket::onReadyRead()
{
    if (!m_socket)
        return;
    receive(m_socket->readAll());
}

void LinkSocket::receive(const QByteArray &data)
{
    // Bytes that arrive in idle or done are dropped, for example data read after a close has
    // finished.
    if (m_phase != Phase::handshake && m_phase != Phase::open && m_phase != Phase::closing)
        return;
    m_in.append(data);
    QPointer<LinkSocket> self(this);
    // The bytes after the handshake answer may already hold frames, so readFrames parses the same
    // buffer as soon as the handshake succeeds.
    if (m_phase == Phase::handshake && !readHandshake())
        return;
    if (self)
        readFrames();
}

bool LinkSocket::readHandshake()
{
    // Each refusal ends the link: it sets the phase to done, drops the buffer, reports the error,
    // aborts the transport and emits disconnected() through onTransportGone. It yields false,
    // which the caller returns.
    const auto refuse = [this](const QString &why) {
        m_phase = Phase::done;
        m_in.clear();
        QPointer<LinkSocket> self(this);
        reportError(QAbstractSocket::ConnectionRefusedError, why);
        if (!self)
            return false;
        if (m_socket)
            m_socket->abort();
        onTransportGone();
        return false;
    };
    const qsizetype end = m_in.indexOf("\r\n\r\n");
    // Bytes wait until the blank line that ends the head arrives; more than kMaxHandshakeBytes
    // without it, or before it, is refused.
    if (end < 0 || end > kMaxHandshakeBytes) {
        if (m_in.size() > kMaxHandshakeBytes)
            return refuse(QStringLiteral("The handshake answer is too large."));
        return false;
    }
    const QList<QByteArray> lines = m_in.left(end).split('\n');
    // The head and its terminating blank line leave the buffer; what follows is frame data.
    m_in.remove(0, end + 4);

    const QByteArray statusLine = lines.value(0).trimmed();
    const QList<QByteArray> status = statusLine.split(' ');
    bool numeric = false;
    const int code = status.value(1).toInt(&numeric);
    // The status line must look like "HTTP/1.1 101 ...": a second word of exactly three digits.
    if (!statusLine.startsWith("HTTP/1.") || !numeric || status.value(1).size() != 3)
        return refuse(QStringLiteral("The handshake answer is not a valid response."));
    QHash<QByteArray, QByteArray> headers;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon <= 0)
            return refuse(QStringLiteral("The handshake answer has a malformed header."));
        const QByteArray name = lines[i].left(colon).trimmed().toLower();
        const QByteArray value = lines[i].mid(colon + 1).trimmed();
        QByteArray &slot = headers[name];
        // Repeated headers are joined with ", ", so an "upgrade" token in any copy of Connection
        // still counts.
        slot = slot.isEmpty() ? value : slot + ", " + value;
    }
    if (code != 101) {
        // The reason phrase is cut to 80 characters before it goes into the error text.
        const QString phrase = QString::fromLatin1(status.mid(2).join(' ').left(80));
        return refuse(QStringLiteral("Unhandled http status code: %1 (%2).").arg(code).arg(phrase));
    }
    if (headers.value("upgrade").toLower() != "websocket")
        return refuse(QStringLiteral("The handshake answer does not upgrade to websocket."));
    bool upgrade = false;
    for (const QByteArray &token : headers.value("connection").split(','))
        upgrade = upgrade || token.trimmed().toLower() == "upgrade";
    if (!upgrade)
        return refuse(QStringLiteral("The handshake answer does not upgrade the connection."));
    if (headers.value("sec-websocket-accept") != expectedAccept(m_key))
        return refuse(QStringLiteral("The handshake answer carries a wrong Sec-WebSocket-Accept."));
    // No extension is ever offered, and a subprotocol is offered only if the caller set
    // Sec-WebSocket-Protocol, so the server may not pick either otherwise.
    if (!headers.value("sec-websocket-extensions").isEmpty())
        return refuse(QStringLiteral("The handshake answer picks an extension that was not offered."));
    if (!headers.value("sec-websocket-protocol").isEmpty() && !m_request.hasRawHeader("Sec-WebSocket-Protocol"))
        return refuse(QStringLiteral("The handshake answer picks a subprotocol that was not offered."));

    m_phase = Phase::open;
    QPointer<LinkSocket> self(this);
    setState(QAbstractSocket::ConnectedState);
    if (self)
        Q_EMIT connected();
    // False if a listener of connected() deleted, closed or aborted the socket, so the caller
    // parses no frames then.
    return self && m_phase == Phase::open;
}

void LinkSocket::readFrames()
{
    QPointer<LinkSocket> self(this);
    while (m_phase == Phase::open || m_phase == Phase::closing) {
        const qsizetype available = m_in.size() - m_inPos;
        if (available < 2)
            break;
        // p points at the unread part. m_inPos moves over whole frames, and the buffer is
        // compacted only after the loop, so a burst of frames costs one removal.
        const auto *p = reinterpret_cast<const uchar *>(m_in.constData() + m_inPos);
        const bool fin = p[0] & 0x80;
        const int opcode = p[0] & 0x0F;
        // A 7-bit length up to 125 is the length itself; 126 and 127 announce a 16-bit or a 64-bit
        // big-endian length after the first two bytes.
        quint64 length = p[1] & 0x7F;
        qsizetype head = 2;
        if (length == 126) {
            head = 4;
            if (available < head)
                break;
            length = qFromBigEndian<quint16>(p + 2);
            // Each length must use its shortest form: 100 held in the 16-bit field, or 65535 held
            // in the 64-bit field, is refused.
            if (length < 126)
                return failLink(LinkSocketProtocol::CloseCodeProtocolError, QStringLiteral("Frame length not minimally encoded."));
        } else if (length == 127) {
            head = 10;
            if (available < head)
                break;
            length = qFromBigEndian<quint64>(p + 2);
            if (length >> 63)
                return failLink(LinkSocketProtocol::CloseCodeProtocolError, QStringLiteral("Frame length has its highest bit set."));
            if (length <= 0xFFFF)
                return failLink(LinkSocketProtocol::CloseCodeProtocolError, QStringLiteral("Frame length not minimally encoded."));
        }
        // The three reserved bits need a negotiated extension, and none is ever accepted.
        if (p[0] & 0x70)
            return failLink(LinkSocketProtocol::CloseCodeProtocolError, QStringLiteral("Reserved bits set without an extension."));
        if (p[1] & 0x80)
            return failLink(LinkSocketProtocol::CloseCodeProtocolError, QStringLiteral("Frame from the server is masked."));
        const bool control = opcode & 0x8;
        if (control) {
            if (opcode > pongFrame)
                return failLink(LinkSocketProtocol::CloseCodeProtocolError, QStringLiteral("Reserved control opcode."));
            if (!fin)
                return failLink(LinkSocketProtocol::CloseCodeProtocolError, QStringLiteral("Fragmented control frame."));
            if (length > quint64(kMaxControlPayload))
                return failLink(LinkSocketProtocol::CloseCodeProtocolError, QStringLiteral("Control frame too large."));
        } else {
            if (opcode > binary)
                return failLink(LinkSocketProtocol::CloseCodeProtocolError, QStringLiteral("Reserved data opcode."));
            // m_messageOpcode is nonzero exactly while a fragmented message is open, which decides
            // the data frames that may follow.
            if (opcode == continuation && m_messageOpcode == 0)
                return failLink(LinkSocketProtocol::CloseCodeProtocolError, QStringLiteral("Continuation frame without a message."));
            if (opcode != continuation && m_messageOpcode != 0)
                return failLink(LinkSocketProtocol::CloseCodeProtocolError, QStringLiteral("New message inside a fragmented one."));
            // Judged on the header, before the payload is held in memory.
            if (length > m_maxFrame)
                return failLink(LinkSocketProtocol::CloseCodeTooMuchData, QStringLiteral("Frame too large."));
            // Also checked on each fragment, so many small continuation frames cannot grow
            // m_message past the limit.
            if (quint64(m_message.size()) + length > m_maxMessage)
                return failLink(LinkSocketProtocol::CloseCodeTooMuchData, QStringLiteral("Message too large."));
        }
        // A frame that is not yet whole waits in m_in for the next readyRead, with m_inPos left at
        // its header.
        if (quint64(available - head) < length)
            break;
        const QByteArray payload(m_in.constData() + m_inPos + head, qsizetype(length));
        m_inPos += head + qsizetype(length);

        if (control) {
            // A close frame or a failure returns false and ends the loop; self catches a pong
            // listener that deleted the object.
            if (!handleControl(opcode, payload) || !self)
                return;
            continue;
        }
        if (opcode != continuation)
            m_messageOpcode = opcode;
        m_message += payload;
        if (!fin)
            continue;
        // The message state is cleared before the emit, so a listener sees no half-built message
        // left behind.
        const int kind = std::exchange(m_messageOpcode, 0);
        const QByteArray message = std::exchange(m_message, QByteArray());
        if (kind == text) {
            QString decoded;
            if (!decodeUtf8(message, &decoded))
                return failLink(LinkSocketProtocol::CloseCodeWrongDatatype, QStringLiteral("Invalid UTF-8 in a text message."));
            Q_EMIT textMessageReceived(decoded);
        } else {
            Q_EMIT binaryMessageReceived(message);
        }
        // A listener may delete, close or abort the socket.
        if (!self)
            return;
    }
    // After a failure or a close the buffer has already been cleared, and it is left alone.
    if (m_phase == Phase::open || m_phase == Phase::closing) {
        m_in.remove(0, m_inPos);
        m_inPos = 0;
    }
}

bool LinkSocket::handleControl(int opcode, const QByteArray &payload)
{
    if (opcode == pingFrame) {
        // Pongs are sent only while open; a ping that arrives while closing is read and dropped.
        if (m_phase == Phase::open)
            writeFrame(pongFrame, payload.constData(), payload.size(), true);
        return true;
    }
    if (opcode == pongFrame) {
        // The time since the last ping() call, or 0 when none was sent; an unsolicited pong is
        // reported the same way.
        Q_EMIT pong(m_pingTimer.isValid() ? quint64(m_pingTimer.elapsed()) : 0, payload);
        return true;
    }
    // A close payload is either empty or at least two bytes long, since one byte cannot hold the
    // code.
    if (payload.size() == 1) {
        failLink(LinkSocketProtocol::CloseCodeProtocolError, QStringLiteral("Close frame with a one-byte payload."));
        return false;
    }
    // An empty close frame counts as a normal close without a reason.
    auto code = LinkSocketProtocol::CloseCodeNormal;
    QString reason;
    if (payload.size() >= 2) {
        const quint16 raw = qFromBigEndian<quint16>(payload.constData());
        if (!validCloseCode(raw)) {
            failLink(LinkSocketProtocol::CloseCodeProtocolError, QStringLiteral("Invalid close code."));
            return false;
        }
        if (!decodeUtf8(payload.mid(2), &reason)) {
            failLink(LinkSocketProtocol::CloseCodeWrongDatatype, QStringLiteral("Invalid UTF-8 in the close reason."));
            return false;
        }
        code = LinkSocketProtocol::CloseCode(raw);
    }
    // The side that closed first names the code.
    if (!m_closeSent) {
        m_closeCode = code;
        m_closeReason = reason;
        // The echo repeats the peer's code and carries no reason.
        sendClose(code, QString());
    }
    finishClosing();
    // Always false, so readFrames stops; the link is now done.
    return false;
}

void LinkSocket::failLink(LinkSocketProtocol::CloseCode code, const QString &reason)
{
    // Nothing to fail before open() or after the end, so a second failure changes nothing.
    if (m_phase == Phase::done || m_phase == Phase::idle)
        return;
    if (!m_closeSent) {
        m_closeCode = code;
        // The reason kept is the truncated text that was actually sent.
        m_closeReason = sendClose(code, reason);
    }
    finishClosing();
}

void LinkSocket::finishClosing()
{
    m_phase = Phase::done;
    m_in.clear();
    m_inPos = 0;
    m_message.clear();
    m_messageOpcode = 0;
    if (!m_socket)
        return;
    // Started first: the transport may report its end before disconnectFromHost() returns.
    m_closeTimer->start(kCloseWaitMs);
    m_socket->disconnectFromHost();
}

QString LinkSocket::sendClose(LinkSocketProtocol::CloseCode code, const QString &reason)
{
    QByteArray utf8 = reason.toUtf8();
    // A control frame holds 125 bytes, two of them the code; cut between characters.
    qsizetype keep = qMin<qsizetype>(utf8.size(), kMaxControlPayload - 2);
    // Steps back over UTF-8 continuation bytes so the cut falls before a character's lead byte: a
    // three-byte character at bytes 121 to 123 makes keep fall from 123 to 121, and the whole
    // character is dropped.
    while (keep > 0 && keep < utf8.size() && (uchar(utf8[keep]) & 0xC0) == 0x80)
        --keep;
    utf8.truncate(keep);
    QByteArray payload(2, Qt::Uninitialized);
    qToBigEndian<quint16>(quint16(code), payload.data());
    payload += utf8;
    m_closeSent = true;
    writeFrame(closeFrame, payload.constData(), payload.size(), true);
    // Flushed so the close frame is written out before a disconnectFromHost() or an abort follows.
    if (m_socket)
        m_socket->flush();
    return QString::fromUtf8(utf8);
}

void LinkSocket::close(LinkSocketProtocol::CloseCode closeCode, const QString &reason)
{
    // During the handshake no frame can be sent yet, so the link is aborted instead.
    if (m_phase == Phase::handshake) {
        m_closeCode = closeCode;
        m_closeReason = reason;
        abort();
        return;
    }
    if (m_phase != Phase::open)
        return;
    m_closeCode = closeCode;
    m_closeReason = sendClose(closeCode, reason);
    // Closing still reads frames until the peer's close arrives or the timer ends the link.
    m_phase = Phase::closing;
    m_closeTimer->start(kCloseWaitMs);
    QPointer<LinkSocket> self(this);
    setState(QAbstractSocket::ClosingState);
    if (self)
        Q_EMIT aboutToClose();
}

void LinkSocket::abort()
{
    // Unlike close(), the disconnect and the state change happen before abort() returns, unless a
    // listener deletes the object on the way.
    m_phase = Phase::done;
    m_in.clear();
    m_inPos = 0;
    QPointer<LinkSocket> self(this);
    if (m_socket)
        m_socket->abort();
    if (self)
        onTransportGone();
    if (self)
        setState(QAbstractSocket::UnconnectedState);
}

void LinkSocket::onTransportState(QAbstractSocket::SocketState state)
{
    switch (state) {
    case QAbstractSocket::HostLookupState:
    case QAbstractSocket::ConnectingState:
        setState(state);
        break;
    case QAbstractSocket::ClosingState:
        // Keeps a transport that closes after our own end from moving the public state back out of
        // unconnected.
        if (m_state != QAbstractSocket::UnconnectedState)
            setState(state);
        break;
    case QAbstractSocket::UnconnectedState:
        // A transport that had connected ends through onTransportGone. One that never connected,
        // after a failed lookup or connect, only drops to unconnected and emits no disconnected().
        if (m_transportUp) {
            onTransportGone();
        } else {
            m_phase = Phase::done;
            setState(state);
        }
        break;
    default:
        break;
    }
}

void LinkSocket::onTransportError(QAbstractSocket::SocketError error)
{
    // Once our close is out, the peer hanging up is the expected end, not a fault.
    if (error == QAbstractSocket::RemoteHostClosedError && m_closeSent)
        return;
    reportError(error, m_socket ? m_socket->errorString() : QString());
}

void LinkSocket::onTransportGone()
{
    // Runs once per transport, although disconnected(), onTransportState, abort and the close
    // timer can all lead here.
    if (!m_transportUp || m_disconnectedSaid)
        return;
    m_disconnectedSaid = true;
    m_closeTimer->stop();
    if (!m_closeSent) {
        // No close frame either way: the link was cut.
        m_closeCode = LinkSocketProtocol::CloseCodeAbnormalDisconnection;
        m_closeReason.clear();
    }
    m_phase = Phase::done;
    m_in.clear();
    m_inPos = 0;
    QPointer<LinkSocket> self(this);
    setState(QAbstractSocket::UnconnectedState);
    if (self)
        Q_EMIT disconnected();
}

qint64 LinkSocket::writeFrame(int opcode, const char *data, qsizetype size, bool fin)
{
    if (!m_socket)
        return -1;
    QByteArray frame;
    // Room for the longest header: 2 bytes, 8 of extended length and 4 of mask.
    frame.reserve(size + 14);
    frame += char((fin ? 0x80 : 0) | opcode);
    if (size < 126) {
        // 0x80 sets the mask bit that every client frame carries.
        frame += char(0x80 | size);
    } else if (size <= 0xFFFF) {
        frame += char(0x80 | 126);
        char length[2];
        qToBigEndian<quint16>(quint16(size), length);
        frame.append(length, 2);
    } else {
        frame += char(0x80 | 127);
        char length[8];
        qToBigEndian<quint64>(quint64(size), length);
        frame.append(length, 8);
    }
    // A fresh key per frame, from the system source: a predictable one lets a script poison proxy caches.
    const quint32 key = QRandomGenerator::system()->generate();
    char mask[4];
    memcpy(mask, &key, 4);
    frame.append(mask, 4);
    const qsizetype start = frame.size();
    frame.resize(start + size);
    char *out = frame.data() + start;
    for (qsizetype i = 0; i < size; ++i)
        out[i] = char(data[i] ^ mask[i & 3]);
    // A partial write counts as failure and returns -1; otherwise the result is the payload size,
    // not the frame size.
    return m_socket->write(frame) == frame.size() ? size : -1;
}

qint64 LinkSocket::sendMessage(int opcode, const QByteArray &payload)
{
    if (m_phase != Phase::open)
        return 0;
    qint64 sent = 0;
    qsizetype at = 0;
    // A do-while, so an empty payload still goes out as one final frame of zero length.
    do {
        const qsizetype chunk = qMin(kOutgoingFrameBytes, payload.size() - at);
        const bool last = at + chunk == payload.size();
        const qint64 n = writeFrame(at == 0 ? opcode : continuation, payload.constData() + at, chunk, last);
        // When a frame fails, the bytes of the frames before it are still reported as sent.
        if (n < 0)
            return sent;
        sent += n;
        at += chunk;
    } while (at < payload.size());
    return sent;
}

qint64 LinkSocket::sendTextMessage(const QString &message) { return sendMessage(text, message.toUtf8()); }

qint64 LinkSocket::sendBinaryMessage(const QByteArray &data) { return sendMessage(binary, data); }

void LinkSocket::ping(const QByteArray &payload)
{
    if (m_phase != Phase::open)
        return;
    // Cut to the 125-byte control frame limit. The timer restarts on each call, so a pong is timed
    // from the latest ping.
    const QByteArray body = payload.left(kMaxControlPayload);
    m_pingTimer.start();
    writeFrame(pingFrame, body.constData(), body.size(), true);
}
