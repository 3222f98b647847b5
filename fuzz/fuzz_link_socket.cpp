// The server's side of the hub link as raw bytes, through our WebSocket client's handshake and
// frame parser: the first input byte says whether a valid 101 answer goes first (so that frames
// get explored) and where the bytes are cut into two reads. Whatever the bytes, the outcome must
// not depend on the cut, and no message over the limit may be handed on.
#include <QStringList>

#include "fuzz_support.h"
#include "link_socket_probe.h"

namespace {

const QByteArray kKey = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr quint64 kFrameLimit = 2048;
constexpr quint64 kMessageLimit = 4096;

QStringList outcome(const QList<QByteArray> &pieces)
{
    LinkSocket socket;
    socket.setMaxAllowedIncomingFrameSize(kFrameLimit);
    socket.setMaxAllowedIncomingMessageSize(kMessageLimit);
    QStringList heard;
    bool ended = false;
    QObject::connect(&socket, &LinkSocket::connected, &socket, [&] {
        FUZZ_CHECK(!ended);
        heard << QStringLiteral("connected");
    });
    QObject::connect(&socket, &LinkSocket::textMessageReceived, &socket, [&](const QString &text) {
        FUZZ_CHECK(!ended);
        FUZZ_CHECK(quint64(text.toUtf8().size()) <= kMessageLimit);
        heard << QStringLiteral("text:") + text;
    });
    QObject::connect(&socket, &LinkSocket::binaryMessageReceived, &socket, [&](const QByteArray &data) {
        FUZZ_CHECK(!ended);
        FUZZ_CHECK(quint64(data.size()) <= kMessageLimit);
        heard << QStringLiteral("binary:") + QString::fromLatin1(data.toHex());
    });
    QObject::connect(&socket, &LinkSocket::pong, &socket,
                     [&](quint64, const QByteArray &payload) { heard << QStringLiteral("pong:") + QString::fromLatin1(payload.toHex()); });
    QObject::connect(&socket, qOverload<QAbstractSocket::SocketError>(&LinkSocket::error), &socket,
                     [&](QAbstractSocket::SocketError e) { heard << QStringLiteral("error:%1").arg(int(e)); });
    QObject::connect(&socket, &LinkSocket::disconnected, &socket, [&] {
        FUZZ_CHECK(!ended);
        ended = true;
        heard << QStringLiteral("disconnected");
    });
    LinkSocketProbe::handshakeSent(socket, kKey);
    for (const QByteArray &piece : pieces)
        LinkSocketProbe::receive(socket, piece);
    heard << QStringLiteral("state:%1 close:%2 %3").arg(int(socket.state())).arg(int(socket.closeCode())).arg(socket.closeReason());
    return heard;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::ensureApp();
    if (size < 1)
        return 0;
    const quint8 control = data[0];
    QByteArray stream = fuzz::bytes(data + 1, size - 1);
    if (control & 1)
        stream.prepend("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Accept: " + LinkSocketProbe::acceptFor(kKey) + "\r\n\r\n");
    const QStringList whole = outcome({stream});
    const qsizetype cut = stream.isEmpty() ? 0 : qsizetype(control >> 1) * stream.size() / 128;
    FUZZ_CHECK(outcome({stream.left(cut), stream.mid(cut)}) == whole);
    return 0;
}
