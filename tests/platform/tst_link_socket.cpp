/*
 * Tests LinkSocket, a WebSocket client, against three kinds of peer. RawPeer is a TCP server
 * written byte by byte: it answers the handshake with scripted bytes and records the client's
 * frames. LinkSocketProbe feeds bytes straight into a socket's parser with no network. The real
 * servers are the DevHubFixture hub (plain and TLS) and QWebSocketServer. Heard subscribes to
 * every LinkSocket signal and keeps one ordered log, so a case can compare the whole sequence of
 * connected, text, error and disconnected events rather than counts alone. Linked bundles a peer,
 * a socket with small limits and its Heard, and opens the link. The hub starts once for the run
 * and has its faults cleared before each case.
 */
#include <functional>

#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>
#include <QtEndian>
#include <QtTest>

#include "devhub_fixture.h"
#include "link_socket_probe.h"
#include "platform/link_socket.h"
#include "services/connection.h"

using Json = nlohmann::ordered_json;
// Lets Json serve as a QTest data column type, as the addColumn<Json> calls in the devHub cases
// need.
Q_DECLARE_METATYPE(Json)

namespace {

// A server frame as the hub would write it (never masked); flags go into the first byte (RSV bits).
QByteArray frame(int opcode, const QByteArray &payload, bool fin = true, quint8 flags = 0)
{
    // First byte: FIN in bit 0x80, the RSV flags, then the opcode in the low nibble. A final text
    // frame gives 0x80 | 0x1 = 0x81.
    QByteArray f;
    f += char((fin ? 0x80 : 0) | flags | opcode);
    const quint64 n = quint64(payload.size());
    // The second byte carries no mask bit, so the frame reads as server-sent. Lengths up to 125
    // fit its 7-bit field directly.
    if (n < 126) {
        f += char(n);
    } else if (n <= 0xFFFF) {
        f += char(126);
        f += char(n >> 8);
        f += char(n & 0xFF);
    } else {
        f += char(127);
        for (int i = 7; i >= 0; --i)
            f += char((n >> (8 * i)) & 0xFF);
    }
    return f + payload;
}
QByteArray textFrame(const QByteArray &utf8, bool fin = true) { return frame(0x1, utf8, fin); }
// Two big-endian code bytes, then the reason as given. Code 1000 becomes 0x03 0xE8, and code 4000
// with "bye" makes a five-byte payload.
QByteArray closePayload(quint16 code, const QByteArray &reason = {})
{
    QByteArray p(2, Qt::Uninitialized);
    qToBigEndian<quint16>(code, p.data());
    return p + reason;
}
// Builds a server frame that carries a mask, which a client must treat as a protocol error. The
// payload is XORed with the fixed key 1, 2, 3, 4, repeating every four bytes.
QByteArray maskedFrame(int opcode, const QByteArray &payload)
{
    QByteArray f = frame(opcode, payload);
    // f[1] is always the length byte, including the 126 and 127 markers, so setting 0x80 marks the
    // frame masked whatever the length.
    f[1] = char(f[1] | 0x80);
    const char key[4] = {1, 2, 3, 4};
    QByteArray body = payload;
    for (qsizetype i = 0; i < body.size(); ++i)
        body[i] = char(body[i] ^ key[i % 4]);
    // Puts the header first, then the four key bytes, then the masked payload, which is the order
    // on the wire.
    return f.left(f.size() - payload.size()) + QByteArray(key, 4) + body;
}

// The Sec-WebSocket-Accept value a correct server returns for the client's key, taken from the
// probe so the test and LinkSocket agree on it.
QByteArray acceptFor(const QByteArray &key) { return LinkSocketProbe::acceptFor(key); }

// A frame the client sent, unmasked.
struct ClientFrame {
    bool fin = false;
    int opcode = 0;
    bool masked = false;
    QByteArray mask;
    QByteArray payload;
    // A close frame with no payload reads as code 0 here, so a code of 1000 only shows when the
    // client wrote it explicitly.
    quint16 closeCode() const { return payload.size() >= 2 ? qFromBigEndian<quint16>(payload.constData()) : 0; }
};

// A WebSocket server written byte by byte: it answers the handshake with whatever a case asks
// for, sends raw bytes, and records what the client wrote.
class RawPeer : public QObject {
public:
    QTcpServer server;
    // A QPointer, so conn becomes null if the accepted socket is deleted. Only the latest
    // connection is kept.
    QPointer<QTcpSocket> conn;
    // The handshake request up to and including its blank line. Bytes the client sent after that
    // line are moved into fromClient.
    QByteArray request;
    QByteArray fromClient;
    bool answered = false;
    // Set when the client's TCP connection goes away, so a case can check that the client hung up.
    bool clientGone = false;
    // Answer a client's close with a close, then hang up, as a polite server does.
    bool echoClose = true;
    // The handshake answer for the client's key; the default accepts.
    std::function<QByteArray(const QByteArray &key)> answer = [](const QByteArray &key) {
        // Accepts any key with a correct 101 answer.
        return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Accept: " + acceptFor(key) + "\r\n\r\n";
    };
    // Written together with the answer, as a hub's first frames often are.
    QByteArray withAnswer;

    // Listens on an ephemeral localhost port. Each new connection replaces conn, so every case
    // uses one client per peer.
    RawPeer()
    {
        server.listen(QHostAddress::LocalHost);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            conn = server.nextPendingConnection();
            connect(conn, &QTcpSocket::readyRead, this, [this] { onRead(); });
            connect(conn, &QTcpSocket::disconnected, this, [this] { clientGone = true; });
        });
    }
    // The path and query are appended unchanged, so percent escapes reach the client exactly as
    // written.
    QUrl url(const QString &pathAndQuery = QStringLiteral("/")) const
    {
        return QUrl(QStringLiteral("ws://127.0.0.1:%1%2").arg(server.serverPort()).arg(pathAndQuery));
    }
    void send(const QByteArray &bytes)
    {
        conn->write(bytes);
        // The flush writes the bytes now, so a following wait in the test sees them sent.
        conn->flush();
    }
    // Returns an empty array while no request has arrived, or when the request lacks the header.
    QByteArray key() const
    {
        return QRegularExpression(QStringLiteral("Sec-WebSocket-Key: (\\S+)\r\n"))
            .match(QString::fromLatin1(request)).captured(1).toLatin1();
    }
    // Parses all of fromClient from the start on every call, so each call returns every complete
    // frame the client has ever sent. A frame that has only partly arrived is left out until the
    // rest comes.
    QList<ClientFrame> frames() const
    {
        QList<ClientFrame> out;
        qsizetype at = 0;
        // Two bytes are the smallest header. Fewer leave the loop.
        while (fromClient.size() - at >= 2) {
            const auto *p = reinterpret_cast<const uchar *>(fromClient.constData() + at);
            ClientFrame f;
            f.fin = p[0] & 0x80;
            f.opcode = p[0] & 0x0F;
            f.masked = p[1] & 0x80;
            quint64 n = p[1] & 0x7F;
            qsizetype head = 2;
            // Extended lengths follow the same 126/127 rule as frame(), so the header grows to 4
            // or 10 bytes.
            if (n == 126) {
                n = qFromBigEndian<quint16>(p + 2);
                head = 4;
            } else if (n == 127) {
                n = qFromBigEndian<quint64>(p + 2);
                head = 10;
            }
            const qsizetype maskLen = f.masked ? 4 : 0;
            // Stops at a frame whose header, key or payload has not fully arrived.
            if (quint64(fromClient.size() - at) < head + maskLen + n)
                break;
            f.mask = fromClient.mid(at + head, maskLen);
            f.payload = fromClient.mid(at + head + maskLen, qsizetype(n));
            // Undoes the client's masking with the frame's own key, so payload comparisons use
            // plain bytes.
            for (qsizetype i = 0; f.masked && i < f.payload.size(); ++i)
                f.payload[i] = char(f.payload[i] ^ f.mask[i % 4]);
            out << f;
            at += head + maskLen + qsizetype(n);
        }
        return out;
    }
    // Filters by opcode. The cases ask for 0x8 (close), 0x9 (ping) and 0xA (pong).
    QList<ClientFrame> framesOf(int opcode) const
    {
        QList<ClientFrame> out;
        for (const ClientFrame &f : frames())
            if (f.opcode == opcode)
                out << f;
        return out;
    }

private:
    // Until the handshake's blank line arrives, bytes collect in request and nothing is answered.
    // This copes with a request that comes in several reads.
    void onRead()
    {
        const QByteArray data = conn->readAll();
        if (!answered) {
            request += data;
            const qsizetype end = request.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            // Bytes behind the request in the same read are already frames, so they start
            // fromClient.
            fromClient = request.mid(end + 4);
            request.truncate(end + 4);
            answered = true;
            // The answer and withAnswer go out in one write, so the client usually gets its first
            // frames in the same read as the handshake answer.
            send(answer(key()) + withAnswer);
            return;
        }
        fromClient += data;
        // Echoes the client's first close with the same code, then hangs up. Clearing echoClose
        // first keeps this to one reply.
        if (echoClose && !framesOf(0x8).isEmpty()) {
            echoClose = false;
            send(frame(0x8, closePayload(framesOf(0x8).first().closeCode())));
            conn->disconnectFromHost();
        }
    }
};

// Everything a LinkSocket says, in order.
struct Heard {
    // Texts are cut to 40 characters in the log. Full texts are kept in texts.
    QStringList log; // "connected", "text:<...>", "binary:<n>", "error:<n>", "disconnected"
    QStringList texts;
    QByteArrayList binaries;
    QList<QPair<quint64, QByteArray>> pongs;
    QList<QAbstractSocket::SocketError> errors;
    QList<QSslError> sslErrors;
    int connected = 0;
    int disconnected = 0;

    // Every connection uses the socket as its context object, so the connections end when the
    // socket is destroyed.
    explicit Heard(LinkSocket &s)
    {
        QObject::connect(&s, &LinkSocket::connected, &s, [this] { ++connected; log << "connected"; });
        QObject::connect(&s, &LinkSocket::disconnected, &s, [this] { ++disconnected; log << "disconnected"; });
        QObject::connect(&s, &LinkSocket::textMessageReceived, &s, [this](const QString &t) {
            texts << t;
            log << QStringLiteral("text:") + t.left(40);
        });
        QObject::connect(&s, &LinkSocket::binaryMessageReceived, &s, [this](const QByteArray &b) {
            binaries << b;
            log << QStringLiteral("binary:%1").arg(b.size());
        });
        QObject::connect(&s, &LinkSocket::pong, &s, [this](quint64 ms, const QByteArray &p) { pongs << qMakePair(ms, p); });
        // qOverload picks the error signal that takes a SocketError.
        QObject::connect(&s, qOverload<QAbstractSocket::SocketError>(&LinkSocket::error), &s,
                         [this](QAbstractSocket::SocketError e) {
                             errors << e;
                             log << QStringLiteral("error:%1").arg(int(e));
                         });
        QObject::connect(&s, &LinkSocket::sslErrors, &s, [this](const QList<QSslError> &e) { sslErrors << e; });
    }
    // Also stops waiting on a disconnect or an error, so a refused handshake fails quickly. It
    // returns true only if connected() actually fired.
    bool waitConnected(int ms = 5000)
    {
        return QTest::qWaitFor([&] { return connected > 0 || disconnected > 0 || !errors.isEmpty(); }, ms) && connected > 0;
    }
    bool waitDisconnected(int ms = 5000)
    {
        return QTest::qWaitFor([&] { return disconnected > 0; }, ms);
    }
};

// A frame limit and a message limit small enough to cross in a test, large enough for every
// header length.
constexpr quint64 kFrameLimit = 70000;
// kFrameLimit is above 0xFFFF, so a frame at the limit needs the 64-bit length form. The message
// limit is exactly two such frames, so a two-fragment message can fill it precisely.
constexpr quint64 kMessageLimit = 140000;

// Members are built in declaration order: the peer is listening and Heard is attached before the
// constructor body opens the link, so no early signal is missed.
struct Linked {
    RawPeer peer;
    LinkSocket socket;
    Heard heard{socket};
    Linked(const QByteArray &withAnswer = {})
    {
        socket.setMaxAllowedIncomingFrameSize(kFrameLimit);
        socket.setMaxAllowedIncomingMessageSize(kMessageLimit);
        // withAnswer must be set before open, because onRead sends it together with the handshake
        // answer.
        peer.withAnswer = withAnswer;
        socket.open(peer.url());
    }
};

} // namespace

class TestLinkSocket : public QObject {
    Q_OBJECT
    DevHubFixture hub;

private Q_SLOTS:
    // On failure, the hub's captured output becomes the message.
    void initTestCase() { QVERIFY2(hub.start(), qPrintable(hub.output())); }
    // A fault injected by one case would otherwise still be active in the next.
    void init() { hub.clearFaults(); }

    void handshakeRequest()
    {
        RawPeer peer;
        LinkSocket socket;
        Heard heard(socket);
        // The token holds %26, %3D and %20, which must not be decoded or re-encoded on the request
        // line.
        QNetworkRequest request(peer.url(QStringLiteral("/v1/device/ws?token=a%26b%3Dc%20d&since=7")));
        request.setRawHeader("Authorization", "Bearer s3cret");
        socket.open(request);
        // open() returns before the handshake, so the state is still Connecting.
        QCOMPARE(socket.state(), QAbstractSocket::ConnectingState);
        QVERIFY(heard.waitConnected());
        QCOMPARE(socket.state(), QAbstractSocket::ConnectedState);
        // Splitting on '\n' leaves each line's '\r', which is why the expected first line ends in
        // "\r".
        const QList<QByteArray> lines = peer.request.split('\n');
        // The query reaches the server as written: the token's escapes intact.
        QCOMPARE(lines[0], QByteArray("GET /v1/device/ws?token=a%26b%3Dc%20d&since=7 HTTP/1.1\r"));
        QVERIFY(peer.request.contains("\r\nHost: 127.0.0.1:" + QByteArray::number(peer.server.serverPort()) + "\r\n"));
        QVERIFY(peer.request.contains("\r\nUpgrade: websocket\r\n"));
        QVERIFY(peer.request.contains("\r\nConnection: Upgrade\r\n"));
        QVERIFY(peer.request.contains("\r\nSec-WebSocket-Version: 13\r\n"));
        QVERIFY(peer.request.contains("\r\nAuthorization: Bearer s3cret\r\n"));
        const QByteArray firstKey = peer.key();
        // The key must be base64 of 16 bytes.
        QCOMPARE(QByteArray::fromBase64(firstKey).size(), 16);

        // A second opening brings a key of its own.
        RawPeer second;
        // A second Heard on the same socket counts only from here. The first one stays attached.
        Heard again(socket);
        socket.open(second.url());
        QVERIFY(again.waitConnected());
        QVERIFY(second.key() != firstKey);
    }

    // Each row pairs a handshake answer with text that the socket's errorString must contain.
    void handshakeRefused_data()
    {
        QTest::addColumn<QByteArray>("answer"); // "{accept}" becomes the right accept key
        QTest::addColumn<QString>("why");
        const QByteArray upgrade = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
        QTest::newRow("wrong accept key") << upgrade + "Sec-WebSocket-Accept: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"
                                          << "Sec-WebSocket-Accept";
        QTest::newRow("no accept key") << upgrade + "\r\n" << "Sec-WebSocket-Accept";
        QTest::newRow("no upgrade") << QByteArray("HTTP/1.1 101 OK\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: {accept}\r\n\r\n")
                                    << "upgrade to websocket";
        QTest::newRow("connection not upgraded")
            << QByteArray("HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: keep-alive\r\nSec-WebSocket-Accept: {accept}\r\n\r\n")
            << "upgrade the connection";
        QTest::newRow("extension never offered")
            << upgrade + "Sec-WebSocket-Accept: {accept}\r\nSec-WebSocket-Extensions: permessage-deflate\r\n\r\n" << "extension";
        QTest::newRow("unauthorised") << QByteArray("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n")
                                      << "status code: 401 (Unauthorized)";
        QTest::newRow("plain HTTP answer") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi") << "status code: 200";
        QTest::newRow("not HTTP") << QByteArray("SSH-2.0-OpenSSH_9.2\r\n\r\n") << "not a valid response";
        QTest::newRow("header without colon") << upgrade + "Sec-WebSocket-Accept: {accept}\r\nbroken\r\n\r\n" << "malformed header";
        // An answer with no end that grows past kMaxHandshakeBytes must be refused on size rather
        // than waited on.
        QTest::newRow("endless header") << "HTTP/1.1 101 OK\r\nX-Pad: " + QByteArray(LinkSocket::kMaxHandshakeBytes + 10, 'a')
                                        << "too large";
    }
    void handshakeRefused()
    {
        QFETCH(QByteArray, answer);
        QFETCH(QString, why);
        RawPeer peer;
        // Substitutes the correct accept key, so each row is wrong only in the way its name says.
        peer.answer = [answer](const QByteArray &key) { return QByteArray(answer).replace("{accept}", acceptFor(key)); };
        // A frame right behind the answer must not count either.
        peer.withAnswer = textFrame("early");
        LinkSocket socket;
        Heard heard(socket);
        socket.open(peer.url());
        QVERIFY(heard.waitDisconnected());
        // Exactly one ConnectionRefused error and one disconnected, with no connected and no text,
        // so the "early" frame is dropped with the answer.
        QCOMPARE(heard.log, (QStringList{"error:" + QString::number(QAbstractSocket::ConnectionRefusedError), "disconnected"}));
        QVERIFY2(socket.errorString().contains(why), qPrintable(socket.errorString()));
        QCOMPARE(socket.state(), QAbstractSocket::UnconnectedState);
        QVERIFY(QTest::qWaitFor([&] { return peer.clientGone; }, 5000));
        // The client wrote nothing after its request: no WebSocket link existed, so no close frame
        // was sent.
        QVERIFY(peer.fromClient.isEmpty());
    }

    // Failures open() knows of at once are reported before it returns, as QWebSocket does;
    // a caller waiting for a later signal would wait forever.
    void openFailsAtOnce_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<int>("error");
        QTest::newRow("unsupported scheme") << "ftp://127.0.0.1:9/x" << int(QAbstractSocket::UnsupportedSocketOperationError);
        QTest::newRow("no scheme") << "hub.example.com/v1/device/ws" << int(QAbstractSocket::UnsupportedSocketOperationError);
        QTest::newRow("invalid address") << "ws://[::1/v1/device/ws" << int(QAbstractSocket::ConnectionRefusedError);
        QTest::newRow("no host") << "ws:///v1" << int(QAbstractSocket::ConnectionRefusedError);
    }
    void openFailsAtOnce()
    {
        QFETCH(QString, url);
        QFETCH(int, error);
        LinkSocket socket;
        Heard heard(socket);
        socket.open(QUrl(url));
        // Checked before any event loop runs, so the error must have been emitted inside open().
        QCOMPARE(heard.errors, (QList<QAbstractSocket::SocketError>{QAbstractSocket::SocketError(error)}));
        QCOMPARE(socket.state(), QAbstractSocket::UnconnectedState);
        // The pause lets any queued signal arrive. The log size then shows that no disconnected
        // followed the error.
        QTest::qWait(50);
        QCOMPARE(heard.log.size(), 1);
    }

    void refusedPortIsAnErrorWithoutDisconnect()
    {
        // Listening and then closing yields a localhost port where a connect is refused.
        QTcpServer closed;
        closed.listen(QHostAddress::LocalHost);
        const quint16 port = closed.serverPort();
        closed.close();
        LinkSocket socket;
        Heard heard(socket);
        socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(port)));
        QVERIFY(QTest::qWaitFor([&] { return !heard.errors.isEmpty(); }, 5000));
        QCOMPARE(heard.errors.first(), QAbstractSocket::ConnectionRefusedError);
        QTest::qWait(50);
        // No disconnected, because the link was never connected.
        QCOMPARE(heard.disconnected, 0);
        QCOMPARE(socket.state(), QAbstractSocket::UnconnectedState);
    }

    // However the server's bytes are cut into reads, the outcome is the same: every split of one
    // stream in two, at each byte boundary, against the stream in one piece. Deep inside the
    // 64 KiB payload every cut leaves the parser waiting the same way, so there only one in 257
    // is taken (each of the 64 Ki cuts copies the payload several times: minutes under ASan).
    void splitAnywhere_data()
    {
        QTest::addColumn<QByteArray>("stream");
        // A fixed key stands in for the one the socket would send. handshakeSent records it, so
        // the answer's accept value matches.
        const QByteArray key = "dGhlIHNhbXBsZSBub25jZQ==";
        const QByteArray answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                  "Sec-WebSocket-Accept: " + LinkSocketProbe::acceptFor(key) + "\r\n\r\n";
        // Covers a 7-bit, a 16-bit and a 64-bit length (0x10000 bytes), pings between frames, and
        // a fragmented text whose two-byte character is split across fragments.
        const QByteArray messages = textFrame("first") + textFrame(QByteArray(300, 'm'))
                                    + textFrame(QByteArray(0x10000, 'l')) + frame(0x9, "ping")
                                    + textFrame("caf\xC3", false) + frame(0x9, "") + frame(0x0, "\xA9 ", false)
                                    + frame(0x0, "end");
        QTest::newRow("messages, then the server closes") << answer + messages + frame(0x8, closePayload(4000, "bye"));
        // After the masked frame nothing further may be delivered, so "never" must not appear.
        QTest::newRow("messages, then a masked frame") << answer + messages + maskedFrame(0x1, "no") + textFrame("never");
        QTest::newRow("a refused answer") << QByteArray("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n") + textFrame("never");
    }
    void splitAnywhere()
    {
        QFETCH(QByteArray, stream);
        const QByteArray key = "dGhlIHNhbXBsZSBub25jZQ==";
        // Each run uses a fresh socket that is driven only through the probe. Log, texts, close
        // code, reason and state are turned into strings so two runs compare as one list.
        const auto outcome = [&key](const QList<QByteArray> &pieces) {
            LinkSocket socket;
            Heard heard(socket);
            QStringList texts;
            QObject::connect(&socket, &LinkSocket::textMessageReceived, &socket, [&texts](const QString &t) { texts << t; });
            LinkSocketProbe::handshakeSent(socket, key);
            for (const QByteArray &piece : pieces)
                LinkSocketProbe::receive(socket, piece);
            return QStringList{heard.log.join('|'), texts.join('|'), QString::number(socket.closeCode()),
                               socket.closeReason(), QString::number(int(socket.state()))};
        };
        const QStringList whole = outcome({stream});
        // Searching for 512 'l' bytes finds the start of the 64 KiB payload, since no other part
        // of the stream has such a run.
        const qsizetype longStart = stream.indexOf(QByteArray(512, 'l'));
        for (qsizetype at = 1; at < stream.size(); ++at) {
            // Skips cuts more than 256 bytes inside that payload except every 257th. With the
            // payload at offset 400, cuts 657 to 65679 are skipped unless (at - 400) % 257 == 0,
            // so 657, 914 and so on are kept.
            if (longStart >= 0 && at > longStart + 256 && at < longStart + 0x10000 - 256 && (at - longStart) % 257 != 0)
                continue;
            const QStringList split = outcome({stream.left(at), stream.mid(at)});
            if (split != whole)
                QFAIL(qPrintable(QStringLiteral("split at byte %1 of %2: %3\nwhole: %4")
                                     .arg(at).arg(stream.size()).arg(split.join(" / ").left(300), whole.join(" / ").left(300))));
        }
        // The stream was read as meant, not merely the same way every time.
        if (QByteArray(QTest::currentDataTag()).startsWith("messages"))
            QVERIFY2(whole[1].startsWith(QLatin1String("first|mmm")) && whole[1].endsWith(QString::fromUtf8("|caf\xC3\xA9 end")),
                     qPrintable(whole.join(" / ").left(300)));
    }

    void wellFormedInput_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<QByteArrayList>("pongs"); // what the client must answer server pings with
        const QString e = QString::fromUtf8("\xC3\xA9");
        QTest::newRow("one frame") << textFrame("hello") << QStringList{"hello"} << QByteArrayList{};
        QTest::newRow("empty message") << textFrame("") << QStringList{""} << QByteArrayList{};
        QTest::newRow("arrives with the handshake") << textFrame("a") + textFrame("b") << QStringList{"a", "b"} << QByteArrayList{};
        QTest::newRow("three fragments") << textFrame("one ", false) + frame(0x0, "two ", false) + frame(0x0, "three")
                                         << QStringList{"one two three"} << QByteArrayList{};
        // The pings must be answered in order, including the empty one, without breaking the text
        // being reassembled around them.
        QTest::newRow("ping between fragments")
            << textFrame("x", false) + frame(0x9, "are you there") + frame(0x0, "y") + frame(0x9, "")
            << QStringList{"xy"} << QByteArrayList{"are you there", ""};
        // Only the whole message has to be valid UTF-8.
        QTest::newRow("character split across fragments")
            << textFrame("caf\xC3", false) + frame(0x0, "\xA9") << QStringList{"caf" + e} << QByteArrayList{};
        // The byte order mark must be delivered as U+FEFF, not stripped.
        QTest::newRow("byte order mark kept") << textFrame("\xEF\xBB\xBFhi") << QStringList{QChar(0xFEFF) + QStringLiteral("hi")}
                                              << QByteArrayList{};
        QTest::newRow("16-bit length") << textFrame(QByteArray(300, 'm')) << QStringList{QString(300, QLatin1Char('m'))} << QByteArrayList{};
        // 70000 bytes equals kFrameLimit, so the frame must pass.
        QTest::newRow("64-bit length, frame at the limit")
            << textFrame(QByteArray(kFrameLimit, 'l')) << QStringList{QString(kFrameLimit, QLatin1Char('l'))} << QByteArrayList{};
        // 70000 + 70000 bytes equals kMessageLimit exactly.
        QTest::newRow("message at the limit in fragments")
            << textFrame(QByteArray(kFrameLimit, 'f'), false) + frame(0x0, QByteArray(kMessageLimit - kFrameLimit, 'f'))
            << QStringList{QString(kMessageLimit, QLatin1Char('f'))} << QByteArrayList{};
        // An unasked pong is dropped without effect, and the text after it still arrives.
        QTest::newRow("unasked pong ignored") << frame(0xA, "late") + textFrame("on") << QStringList{"on"} << QByteArrayList{};
    }
    void wellFormedInput()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QStringList, texts);
        QFETCH(QByteArrayList, pongs);
        Linked l;
        QVERIFY(l.heard.waitConnected());
        l.peer.send(bytes);
        // Waits until enough texts and pongs have arrived. The short pause afterwards lets any
        // extra delivery show before comparing.
        QVERIFY(QTest::qWaitFor([&] { return l.heard.texts.size() >= texts.size(); }, 5000));
        QVERIFY(QTest::qWaitFor([&] { return l.peer.framesOf(0xA).size() >= pongs.size(); }, 5000));
        QTest::qWait(50);
        QCOMPARE(l.heard.texts, texts);
        QByteArrayList answered;
        for (const ClientFrame &f : l.peer.framesOf(0xA)) {
            // Pongs are client frames, so each must be masked.
            QVERIFY(f.masked);
            answered << f.payload;
        }
        QCOMPARE(answered, pongs);
        QCOMPARE(l.socket.state(), QAbstractSocket::ConnectedState);
        // A well-formed stream must never bring a close from the client.
        QVERIFY(l.peer.framesOf(0x8).isEmpty());
        QCOMPARE(l.heard.disconnected, 0);
    }

    // Whatever the hub sends wrong ends the link the same way: one close frame naming the fault,
    // the close code and reason to read, one disconnected(), nothing delivered after the fault.
    void badInput_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("code");
        QTest::addColumn<QStringList>("texts"); // delivered before the fault
        // The expected close code for each row, taken from the protocol constants.
        const int protocol = LinkSocketProtocol::CloseCodeProtocolError;
        const int tooBig = LinkSocketProtocol::CloseCodeTooMuchData;
        const int badData = LinkSocketProtocol::CloseCodeWrongDatatype;
        QTest::newRow("masked frame") << maskedFrame(0x1, "hidden") << protocol << QStringList{};
        // 0x40 is RSV1 and 0x10 is RSV3. Neither may be set when no extension was agreed.
        QTest::newRow("RSV1 without extension") << frame(0x1, "x", true, 0x40) << protocol << QStringList{};
        QTest::newRow("RSV3 on a control frame") << frame(0x9, "x", true, 0x10) << protocol << QStringList{};
        // Opcode 0x3 is a reserved data opcode and 0xB a reserved control opcode.
        QTest::newRow("reserved data opcode") << frame(0x3, "x") << protocol << QStringList{};
        QTest::newRow("reserved control opcode") << frame(0xB, "x") << protocol << QStringList{};
        QTest::newRow("continuation without a message") << frame(0x0, "x") << protocol << QStringList{};
        QTest::newRow("new message inside a fragmented one") << textFrame("a", false) + textFrame("b") << protocol << QStringList{};
        QTest::newRow("fragmented ping") << frame(0x9, "x", false) << protocol << QStringList{};
        // Control frames may carry at most 125 bytes, so 126 must fail.
        QTest::newRow("control frame over 125 bytes") << frame(0x9, QByteArray(126, 'p')) << protocol << QStringList{};
        // 0x7E announces a 16-bit length, but that length is 5, which fits the 7-bit field and so
        // is not minimal.
        QTest::newRow("length not minimally encoded") << QByteArray("\x81\x7E\x00\x05hello", 9) << protocol << QStringList{};
        QTest::newRow("64-bit length with the top bit set")
            << QByteArray("\x81\x7F\x80\x00\x00\x00\x00\x00\x00\x05hello", 15) << protocol << QStringList{};
        QTest::newRow("good message, then a bad frame") << textFrame("fine") + frame(0x4, "") << protocol << QStringList{"fine"};
        // Judged on the header alone: the payload never has to arrive.
        QTest::newRow("frame over the limit") << frame(0x1, QByteArray(kFrameLimit + 1, 'x')).left(20) << tooBig << QStringList{};
        // 70000 + 70000 + 1 = 140001 bytes. Each frame is within the frame limit, but the message
        // passes 140000.
        QTest::newRow("message over the limit in fragments")
            << textFrame(QByteArray(kFrameLimit, 'x'), false) + frame(0x0, QByteArray(kFrameLimit, 'x'), false)
                   + frame(0x0, "x")
            << tooBig << QStringList{};
        QTest::newRow("binary message over the limit") << frame(0x2, QByteArray(kFrameLimit + 1, 'b')) << tooBig << QStringList{};
        QTest::newRow("invalid UTF-8") << textFrame("bad \xC3\x28") << badData << QStringList{};
        QTest::newRow("UTF-8 cut short at the end") << textFrame("cut \xE2\x82") << badData << QStringList{};
        QTest::newRow("encoded surrogate") << textFrame("\xED\xA0\x80") << badData << QStringList{};
        QTest::newRow("overlong encoding") << textFrame("\xC0\xAF") << badData << QStringList{};
        QTest::newRow("invalid UTF-8 in fragments") << textFrame("ok", false) + frame(0x0, "\xFF") << badData << QStringList{};
        QTest::newRow("invalid UTF-8 in the close reason") << frame(0x8, closePayload(1000, "\xFF")) << badData << QStringList{};
        // One byte cannot hold a two-byte close code.
        QTest::newRow("close payload of one byte") << frame(0x8, "\x03") << protocol << QStringList{};
        // 1005 means "no code given" and must not appear in a frame.
        QTest::newRow("close code 1005 on the wire") << frame(0x8, closePayload(1005)) << protocol << QStringList{};
        QTest::newRow("close code below 1000") << frame(0x8, closePayload(999)) << protocol << QStringList{};
        QTest::newRow("close code 5000") << frame(0x8, closePayload(5000)) << protocol << QStringList{};
    }
    void badInput()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, code);
        QFETCH(QStringList, texts);
        Linked l;
        QVERIFY(l.heard.waitConnected());
        // A good frame behind the bad one is never heard.
        l.peer.send(bytes + textFrame("after"));
        QVERIFY(l.heard.waitDisconnected());
        QVERIFY(QTest::qWaitFor([&] { return l.peer.clientGone; }, 5000));
        QTest::qWait(50);

        // The expected log has no error entry: a protocol fault ends the link with a close rather
        // than an error signal.
        QStringList log{"connected"};
        for (const QString &t : texts)
            log << "text:" + t;
        log << "disconnected";
        QCOMPARE(l.heard.log, log);
        QCOMPARE(int(l.socket.closeCode()), code);
        QVERIFY(!l.socket.closeReason().isEmpty());
        QCOMPARE(l.socket.state(), QAbstractSocket::UnconnectedState);
        const QList<ClientFrame> sent = l.peer.frames();
        // Exactly one frame went out: a masked close whose code and reason match what the socket
        // reports.
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent[0].opcode, 0x8);
        QVERIFY(sent[0].masked);
        QCOMPARE(int(sent[0].closeCode()), code);
        QCOMPARE(QString::fromUtf8(sent[0].payload.mid(2)), l.socket.closeReason());
        // Once the link is closed, sends write nothing and return 0.
        QCOMPARE(l.socket.sendTextMessage(QStringLiteral("late")), 0);
    }

    void serverCloseIsEchoed_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("reason");
        QTest::newRow("code and reason") << closePayload(1001, "going down \xE2\x9C\x93") << 1001
                                         << QString::fromUtf8("going down \xE2\x9C\x93");
        // An empty close reports 1000. The echo must carry 1000 explicitly, since ClientFrame
        // reads a missing code as 0.
        QTest::newRow("no payload") << QByteArray() << 1000 << QString();
        QTest::newRow("application code") << closePayload(4001, "revoked") << 4001 << "revoked";
        QTest::newRow("try again later") << closePayload(1013) << 1013 << QString();
    }
    void serverCloseIsEchoed()
    {
        QFETCH(QByteArray, payload);
        QFETCH(int, code);
        QFETCH(QString, reason);
        Linked l;
        QVERIFY(l.heard.waitConnected());
        // The text sent ahead of the close must still be delivered before the disconnect.
        l.peer.send(textFrame("last words") + frame(0x8, payload));
        QVERIFY(l.heard.waitDisconnected());
        QVERIFY(QTest::qWaitFor([&] { return l.peer.clientGone; }, 5000));
        QTest::qWait(50);
        QCOMPARE(l.heard.log, (QStringList{"connected", "text:last words", "disconnected"}));
        QCOMPARE(int(l.socket.closeCode()), code);
        QCOMPARE(l.socket.closeReason(), reason);
        const QList<ClientFrame> sent = l.peer.frames();
        // The client's only frame is its echo of the server's close, with the same code.
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent[0].opcode, 0x8);
        QCOMPARE(int(sent[0].closeCode()), code);
    }

    void clientClose_data()
    {
        QTest::addColumn<QString>("reason");
        QTest::addColumn<bool>("peerEchoes");
        QTest::addColumn<QByteArray>("sentReason");
        QTest::newRow("peer echoes") << "bye" << true << QByteArray("bye");
        // 100 two-byte characters do not fit in 123 bytes; the cut falls between characters.
        QTest::newRow("long reason cut to fit")
            << QString(100, QChar(0xE9)) << true << QString(61, QChar(0xE9)).toUtf8();
        // With no echo, the client must give up after kCloseWaitMs and drop the link itself.
        QTest::newRow("peer never answers") << "bye" << false << QByteArray("bye");
    }
    void clientClose()
    {
        QFETCH(QString, reason);
        QFETCH(bool, peerEchoes);
        QFETCH(QByteArray, sentReason);
        Linked l;
        l.peer.echoClose = peerEchoes;
        QVERIFY(l.heard.waitConnected());
        l.socket.close(LinkSocketProtocol::CloseCodeGoingAway, reason);
        // close() moves to Closing at once, and sends are then refused with 0.
        QCOMPARE(l.socket.state(), QAbstractSocket::ClosingState);
        QCOMPARE(l.socket.sendTextMessage(QStringLiteral("after close")), 0);
        QVERIFY(QTest::qWaitFor([&] { return !l.peer.framesOf(0x8).isEmpty(); }, 5000));
        const ClientFrame sent = l.peer.framesOf(0x8).first();
        QCOMPARE(sent.closeCode(), quint16(1001));
        QCOMPARE(sent.payload.mid(2), sentReason);
        // Without an echo the wait must outlast kCloseWaitMs, so 3 s are added to it.
        QVERIFY(l.heard.waitDisconnected(peerEchoes ? 2000 : LinkSocket::kCloseWaitMs + 3000));
        QTest::qWait(50);
        // Even when the peer never answers, only connected and disconnected appear, with no error.
        QCOMPARE(l.heard.log, (QStringList{"connected", "disconnected"}));
        QCOMPARE(l.socket.closeCode(), LinkSocketProtocol::CloseCodeGoingAway);
        QCOMPARE(l.socket.closeReason(), QString::fromUtf8(sentReason));
        QCOMPARE(l.peer.frames().size(), 1);
        QCOMPARE(l.socket.state(), QAbstractSocket::UnconnectedState);
    }

    void abruptDropIsAnErrorAndOneDisconnect()
    {
        Linked l;
        QVERIFY(l.heard.waitConnected());
        // A text with FIN clear, so a message is left unfinished.
        l.peer.send(textFrame("partial", false)); // a message never finished
        QTest::qWait(50);
        // abort() resets the TCP connection without any close frame.
        l.peer.conn->abort();
        QVERIFY(l.heard.waitDisconnected());
        QTest::qWait(50);
        // An abrupt drop gives one RemoteHostClosed error, then one disconnected.
        QCOMPARE(l.heard.log, (QStringList{"connected", "error:" + QString::number(QAbstractSocket::RemoteHostClosedError),
                                           "disconnected"}));
        QCOMPARE(l.socket.closeCode(), LinkSocketProtocol::CloseCodeAbnormalDisconnection);
        QCOMPARE(l.socket.state(), QAbstractSocket::UnconnectedState);
        QCOMPARE(l.socket.sendTextMessage(QStringLiteral("late")), 0);
    }

    void pingIsAnsweredWithPong()
    {
        Linked l;
        QVERIFY(l.heard.waitConnected());
        // The ping's payload must reach the peer unchanged.
        l.socket.ping("probe");
        QVERIFY(QTest::qWaitFor([&] { return !l.peer.framesOf(0x9).isEmpty(); }, 5000));
        QCOMPARE(l.peer.framesOf(0x9).first().payload, QByteArray("probe"));
        l.peer.send(frame(0xA, "probe"));
        QVERIFY(QTest::qWaitFor([&] { return !l.heard.pongs.isEmpty(); }, 5000));
        QCOMPARE(l.heard.pongs.first().second, QByteArray("probe"));
        // The first value is the round-trip time in milliseconds, so it must be below the 5 s
        // wait.
        QVERIFY(l.heard.pongs.first().first < 5000);
    }

    void everyClientFrameIsMaskedWithAFreshKey()
    {
        Linked l;
        QVERIFY(l.heard.waitConnected());
        // 600 Ki characters are more than one outgoing frame, so the socket has to split this
        // message.
        const QString big(600 * 1024, QLatin1Char('z')); // over one outgoing frame
        QCOMPARE(l.socket.sendTextMessage(QStringLiteral("one")), 3);
        QCOMPARE(l.socket.sendTextMessage(big), qint64(big.size()));
        QCOMPARE(l.socket.sendBinaryMessage(QByteArray(5, '\0')), 5);
        l.socket.ping();
        // Five frames: "one", the big message in two frames, the binary message and the ping.
        QVERIFY(QTest::qWaitFor([&] { return l.peer.frames().size() == 5; }, 5000));
        const QList<ClientFrame> sent = l.peer.frames();
        QSet<QByteArray> masks;
        for (const ClientFrame &f : sent) {
            QVERIFY(f.masked);
            masks << f.mask;
        }
        // Five distinct keys, so each frame got its own mask, the continuation included.
        QCOMPARE(masks.size(), 5);
        QCOMPARE(sent[0].payload, QByteArray("one"));
        // The big message goes out in two frames, the second a final continuation.
        QCOMPARE(sent[1].opcode, 0x1);
        QVERIFY(!sent[1].fin);
        QCOMPARE(sent[2].opcode, 0x0);
        QVERIFY(sent[2].fin);
        QCOMPARE(sent[1].payload + sent[2].payload, big.toUtf8());
        QCOMPARE(sent[3].opcode, 0x2);
        QCOMPARE(sent[3].payload, QByteArray(5, '\0'));
        QCOMPARE(sent[4].opcode, 0x9);
    }

    // A listener may end the link while a burst is still being read.
    void listenerAbortsMidBurst()
    {
        Linked l;
        QVERIFY(l.heard.waitConnected());
        // This connection is made after Heard's, so Heard logs "text:1" before abort() runs.
        QObject::connect(&l.socket, &LinkSocket::textMessageReceived, &l.socket, [&] { l.socket.abort(); });
        // The whole burst comes in one write, so the abort happens while the socket is still
        // working through one read.
        l.peer.send(textFrame("1") + textFrame("2") + frame(0x9, "p") + textFrame("3"));
        QVERIFY(l.heard.waitDisconnected());
        QTest::qWait(100);
        // After the abort nothing else may be delivered: no "2" or "3" and no pong.
        QCOMPARE(l.heard.log, (QStringList{"connected", "text:1", "disconnected"}));
        // No pong and no close went out, because abort sends nothing.
        QVERIFY(l.peer.frames().isEmpty());
    }

    // The dev hub, a real peer: what the hub link relies on, with the link's own limits.
    void devHubLink()
    {
        const Json device = hub.addDevice(QStringLiteral("Socket"));
        const QString token = QString::fromStdString(device["device_token"].get<std::string>());
        LinkSocket socket;
        Heard heard(socket);
        // The hub link's own limits are used. The read buffer is 64 KiB above the message limit.
        socket.setMaxAllowedIncomingFrameSize(OstrelConnection::kMaxIncomingBytes);
        socket.setMaxAllowedIncomingMessageSize(OstrelConnection::kMaxIncomingBytes);
        socket.setReadBufferSize(OstrelConnection::kMaxIncomingBytes + 64 * 1024);
        socket.open(QUrl(hub.linkUrl(token, 1000000)));
        QVERIFY(heard.waitConnected());
        QVERIFY(QTest::qWaitFor([&] { return !heard.texts.isEmpty(); }, 5000));
        QVERIFY2(heard.texts.first().contains(QLatin1String("\"hello\"")), qPrintable(heard.texts.first()));
        // Small writes go at once, not behind Nagle's wait for the last one's ACK.
        auto *transport = socket.findChild<QTcpSocket *>();
        QVERIFY(transport);
        QCOMPARE(transport->socketOption(QAbstractSocket::LowDelayOption).toInt(), 1);

        // The hub unmasks what we send and answers.
        QCOMPARE(socket.sendTextMessage(QStringLiteral(R"({"t":"ping"})")), 12);
        QVERIFY(QTest::qWaitFor([&] { return heard.texts.contains(QStringLiteral(R"({"t":"pong"})")); }, 5000));
        const Json ring = hub.ring({{"title", "through LinkSocket"}});
        QVERIFY(QTest::qWaitFor([&] { return heard.texts.last().contains(QLatin1String("through LinkSocket")); }, 5000));

        // A large message cut into many frames by the hub arrives whole.
        const QString large = QStringLiteral("{\"t\":\"pad\",\"p\":\"") + QString(300000, QLatin1Char('p')) + QStringLiteral("\"}");
        // Arrives in many small frames, as the comment above says, and must come back whole as the
        // last text.
        hub.sendRaw(large, false, 4096);
        QVERIFY(QTest::qWaitFor([&] { return heard.texts.last() == large; }, 5000));
        hub.sendRaw(QStringLiteral("bytes"), true);
        QVERIFY(QTest::qWaitFor([&] { return heard.binaries == QByteArrayList{"bytes"}; }, 5000));

        socket.close();
        QVERIFY(heard.waitDisconnected());
        // The hub must also see the link as closed, not just the client.
        QVERIFY(hub.waitForOpenLinks(0));
        QCOMPARE(socket.closeCode(), LinkSocketProtocol::CloseCodeNormal);
        QCOMPARE(heard.disconnected, 1);
        QVERIFY(heard.errors.isEmpty());
        const Json frames = hub.frames();
        bool pingSeen = false;
        for (const Json &f : frames)
            pingSeen = pingSeen || f.value("text", "") == R"({"t":"ping"})";
        // The hub's frame record must contain the ping, so it decoded the client's masked frame.
        QVERIFY2(pingSeen, frames.dump().c_str());
    }

    void devHubOversized_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<qint64>("frameSize");
        QTest::addColumn<bool>("dropped");
        const qint64 limit = OstrelConnection::kMaxIncomingBytes;
        // 2 * limit as the frame size keeps the text in one frame, so the frame limit trips. The
        // second row uses 64 KiB frames, so only the message limit can trip.
        QTest::newRow("one frame over the limit") << limit + 1 << 2 * limit << true;
        QTest::newRow("a message over the limit in small frames") << limit + limit / 2 << qint64(64 * 1024) << true;
        // Exactly the limit must pass.
        QTest::newRow("exactly the limit") << limit << 2 * limit << false;
    }
    void devHubOversized()
    {
        QFETCH(qint64, bytes);
        QFETCH(qint64, frameSize);
        QFETCH(bool, dropped);
        const Json device = hub.addDevice(QStringLiteral("Socket"));
        LinkSocket socket;
        Heard heard(socket);
        socket.setMaxAllowedIncomingFrameSize(OstrelConnection::kMaxIncomingBytes);
        socket.setMaxAllowedIncomingMessageSize(OstrelConnection::kMaxIncomingBytes);
        socket.setReadBufferSize(OstrelConnection::kMaxIncomingBytes + 64 * 1024);
        socket.open(QUrl(hub.linkUrl(QString::fromStdString(device["device_token"].get<std::string>()), 1000000)));
        QVERIFY(heard.waitConnected());
        QVERIFY(hub.waitForOpenLinks(1));
        // The two quotes make the ASCII text exactly `bytes` long.
        const QString text = QStringLiteral("\"") + QString(bytes - 2, QLatin1Char('x')) + QStringLiteral("\"");
        hub.sendRaw(text, false, frameSize);
        if (dropped) {
            QVERIFY(heard.waitDisconnected());
            QCOMPARE(socket.closeCode(), LinkSocketProtocol::CloseCodeTooMuchData);
            QVERIFY(!socket.closeReason().isEmpty());
            QVERIFY(hub.waitForOpenLinks(0));
            QTest::qWait(50);
            QCOMPARE(heard.disconnected, 1);
            QVERIFY(heard.errors.isEmpty());
            // The oversized text must never be delivered, even in part.
            QVERIFY(!heard.texts.contains(text));
        } else {
            QVERIFY(QTest::qWaitFor([&] { return heard.texts.contains(text); }, 5000));
            QCOMPARE(socket.state(), QAbstractSocket::ConnectedState);
            socket.close();
            QVERIFY(heard.waitDisconnected());
        }
    }

    void devHubEndsTheLink_data()
    {
        QTest::addColumn<Json>("fault");
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("error");
        QTest::newRow("close with a code") << Json{{"kind", "close"}, {"code", 4001}} << 4001 << false;
        // A close without a code must read as GoingAway, and an abort as an abnormal disconnection
        // with one error.
        QTest::newRow("close") << Json{{"kind", "close"}} << int(LinkSocketProtocol::CloseCodeGoingAway) << false;
        QTest::newRow("abort") << Json{{"kind", "close"}, {"abort", true}}
                               << int(LinkSocketProtocol::CloseCodeAbnormalDisconnection) << true;
    }
    void devHubEndsTheLink()
    {
        QFETCH(Json, fault);
        QFETCH(int, code);
        QFETCH(bool, error);
        const Json device = hub.addDevice(QStringLiteral("Socket"));
        LinkSocket socket;
        Heard heard(socket);
        socket.open(QUrl(hub.linkUrl(QString::fromStdString(device["device_token"].get<std::string>()), 1000000)));
        QVERIFY(heard.waitConnected());
        QVERIFY(hub.waitForOpenLinks(1));
        hub.fault(fault);
        QVERIFY(heard.waitDisconnected());
        QTest::qWait(100);
        QCOMPARE(int(socket.closeCode()), code);
        QCOMPARE(heard.disconnected, 1);
        QCOMPARE(heard.errors.size(), error ? 1 : 0);
    }

    void devHubRefusesTheHandshake_data()
    {
        // A null fault row revokes the device instead of injecting a fault.
        QTest::addColumn<Json>("fault"); // null: the device is revoked
        QTest::addColumn<QString>("why");
        QTest::newRow("revoked device") << Json() << "status code: 401";
        QTest::newRow("service unavailable") << Json{{"kind", "refuse"}, {"status", 503}, {"count", 1}} << "status code: 503";
    }
    void devHubRefusesTheHandshake()
    {
        QFETCH(Json, fault);
        QFETCH(QString, why);
        const Json device = hub.addDevice(QStringLiteral("Socket"));
        if (fault.is_null())
            hub.revoke(QString::fromStdString(device["device_id"].get<std::string>()));
        else
            hub.fault(fault);
        LinkSocket socket;
        Heard heard(socket);
        socket.open(QUrl(hub.linkUrl(QString::fromStdString(device["device_token"].get<std::string>()))));
        QVERIFY(QTest::qWaitFor([&] { return !heard.errors.isEmpty(); }, 5000));
        QCOMPARE(heard.errors.first(), QAbstractSocket::ConnectionRefusedError);
        QVERIFY2(socket.errorString().contains(why), qPrintable(socket.errorString()));
        QCOMPARE(heard.connected, 0);
    }

    // wss:// checks the certificate and the name in it, and never looks away; over a trusted
    // link, frames go both ways as over ws://.
    void secureLink()
    {
        const Json device = hub.addDevice(QStringLiteral("Secure"));
        // Percent-encoded because the token is placed into the query by string formatting.
        const QString token = QString::fromUtf8(QUrl::toPercentEncoding(QString::fromStdString(device["device_token"].get<std::string>())));
        const auto address = [&](const QString &host, quint16 port) {
            return QUrl(QStringLiteral("wss://%1:%2/v1/device/ws?token=%3&since=1000000").arg(host).arg(port).arg(token));
        };
        LinkSocket untrusting;
        Heard refused(untrusting);
        // With the default configuration the hub's certificate is not trusted, so the TLS
        // handshake fails and the SSL errors are reported.
        untrusting.open(address(QStringLiteral("127.0.0.1"), hub.triggerPort()));
        QVERIFY(QTest::qWaitFor([&] { return !refused.errors.isEmpty(); }, 5000));
        QCOMPARE(refused.errors.first(), QAbstractSocket::SslHandshakeFailedError);
        QVERIFY(!refused.sslErrors.isEmpty());
        QCOMPARE(refused.connected, 0);

        LinkSocket trusting;
        // The SSL configuration is set before open so the TLS handshake uses it.
        trusting.setSslConfiguration(hub.trustingSslConfiguration());
        Heard heard(trusting);
        trusting.open(address(QStringLiteral("127.0.0.1"), hub.triggerPort()));
        QVERIFY(heard.waitConnected());
        QVERIFY(heard.sslErrors.isEmpty());
        QVERIFY(QTest::qWaitFor([&] { return !heard.texts.isEmpty(); }, 5000));
        QVERIFY2(heard.texts.first().contains(QLatin1String("\"hello\"")), qPrintable(heard.texts.first()));
        QCOMPARE(trusting.sendTextMessage(QStringLiteral(R"({"t":"ping"})")), 12);
        QVERIFY(QTest::qWaitFor([&] { return heard.texts.contains(QStringLiteral(R"({"t":"pong"})")); }, 5000));
        hub.ring({{"title", "over TLS"}, {"device_id", device["device_id"]}});
        QVERIFY(QTest::qWaitFor([&] { return heard.texts.last().contains(QLatin1String("over TLS")); }, 5000));
        trusting.close();
        QVERIFY(heard.waitDisconnected());
        QCOMPARE(trusting.closeCode(), LinkSocketProtocol::CloseCodeNormal);

        // The same CA, but a name its certificate does not carry: a hub on every address,
        // reached as 127.0.0.2, is refused.
        DevHubFixture anyAddress;
        QVERIFY2(anyAddress.start({QStringLiteral("--host"), QStringLiteral("0.0.0.0")}), qPrintable(anyAddress.output()));
        LinkSocket misnamed;
        misnamed.setSslConfiguration(anyAddress.trustingSslConfiguration());
        Heard mismatch(misnamed);
        misnamed.open(address(QStringLiteral("127.0.0.2"), anyAddress.triggerPort()));
        QVERIFY(QTest::qWaitFor([&] { return !mismatch.errors.isEmpty(); }, 5000));
        QCOMPARE(mismatch.errors.first(), QAbstractSocket::SslHandshakeFailedError);
        // At least one of the reported errors must be a host name mismatch.
        QVERIFY(std::any_of(mismatch.sslErrors.begin(), mismatch.sslErrors.end(),
                            [](const QSslError &e) { return e.error() == QSslError::HostNameMismatch; }));
        QCOMPARE(mismatch.connected, 0);
    }

    // Qt's own server as the other end: messages both ways, pings both ways, closes both ways.
    void roundTripWithQWebSocketServer()
    {
        QWebSocketServer server(QStringLiteral("peer"), QWebSocketServer::NonSecureMode);
        QVERIFY(server.listen(QHostAddress::LocalHost));
        QPointer<QWebSocket> peer;
        QByteArrayList serverPongs;
        connect(&server, &QWebSocketServer::newConnection, this, [&] {
            peer = server.nextPendingConnection();
            // Nobody owns a socket the server hands out: it goes with the server.
            peer->setParent(&server);
            // The server echoes each message, so whatever the client sends comes back to it.
            connect(peer, &QWebSocket::textMessageReceived, peer, [&](const QString &t) { peer->sendTextMessage(t); });
            connect(peer, &QWebSocket::binaryMessageReceived, peer, [&](const QByteArray &b) { peer->sendBinaryMessage(b); });
            connect(peer, &QWebSocket::pong, peer, [&](quint64, const QByteArray &p) { serverPongs << p; });
        });
        LinkSocket socket;
        Heard heard(socket);
        socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(server.serverPort())));
        QVERIFY(heard.waitConnected());
        QVERIFY(QTest::qWaitFor([&] { return !peer.isNull(); }, 5000));

        // Over a megabyte each way: split into frames by both ends.
        const QString text = QString::fromUtf8("\xE2\x9C\x93 ") + QString(1200000, QLatin1Char('t'));
        socket.sendTextMessage(text);
        socket.sendBinaryMessage(QByteArray(700000, '\x7F'));
        // A longer timeout is allowed for the two large messages.
        QVERIFY(QTest::qWaitFor([&] { return heard.texts.size() == 1 && heard.binaries.size() == 1; }, 10000));
        QCOMPARE(heard.texts.first(), text);
        QCOMPARE(heard.binaries.first(), QByteArray(700000, '\x7F'));

        peer->ping("from the server");
        QVERIFY(QTest::qWaitFor([&] { return !serverPongs.isEmpty(); }, 5000));
        QCOMPARE(serverPongs.first(), QByteArray("from the server"));
        socket.ping("from the client");
        QVERIFY(QTest::qWaitFor([&] { return !heard.pongs.isEmpty(); }, 5000));
        QCOMPARE(heard.pongs.first().second, QByteArray("from the client"));

        socket.close(LinkSocketProtocol::CloseCodeGoingAway, QStringLiteral("client leaves"));
        QVERIFY(heard.waitDisconnected());
        // The server's side must end too, with the client's code and reason.
        QVERIFY(QTest::qWaitFor([&] { return peer->state() == QAbstractSocket::UnconnectedState; }, 5000));
        QCOMPARE(peer->closeCode(), QWebSocketProtocol::CloseCodeGoingAway);
        QCOMPARE(peer->closeReason(), QStringLiteral("client leaves"));
        QVERIFY(heard.errors.isEmpty());

        // And the server closing first.
        Heard again(socket);
        socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(server.serverPort())));
        QVERIFY(again.waitConnected());
        // peer is reassigned on newConnection, so the wait is for the new server-side socket.
        QVERIFY(QTest::qWaitFor([&] { return peer && peer->state() == QAbstractSocket::ConnectedState; }, 5000));
        peer->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("server says no"));
        QVERIFY(again.waitDisconnected());
        QTest::qWait(50);
        // The server's close code and reason must reach the client unchanged, with no error.
        QCOMPARE(socket.closeCode(), LinkSocketProtocol::CloseCodePolicyViolated);
        QCOMPARE(socket.closeReason(), QStringLiteral("server says no"));
        QCOMPARE(again.disconnected, 1);
        QVERIFY(again.errors.isEmpty());
    }
};

// Runs the tests with a core application, since nothing here needs a GUI.
QTEST_GUILESS_MAIN(TestLinkSocket)
#include "tst_link_socket.moc"
