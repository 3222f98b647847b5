#include "platform/chunked_credentials.h"

#include <QCryptographicHash>

#include "platform/secret_store.h"

namespace chunked_credentials {

namespace {

QByteArray digest(const QByteArray &value)
{
    return QCryptographicHash::hash(value, QCryptographicHash::Sha256).toHex();
}

[[noreturn]] void fail(const QString &text)
{
    throw SecretStoreError(("protected storage: " + text).toStdString());
}

// Continuation pieces are kept contiguous from #1: they are removed from the highest down, so
// a sweep cut short never strands pieces behind a gap.
void removeContinuationsFrom(Blobs &blobs, const QString &target, int first)
{
    int last = first - 1;
    while (last + 1 <= maxPieces && blobs.read(pieceTarget(target, last + 1)))
        ++last;
    for (int i = last; i >= first; --i)
        blobs.remove(pieceTarget(target, i));
}

} // namespace

QString pieceTarget(const QString &target, int index)
{
    return index == 0 ? target : target + QLatin1Char('#') + QString::number(index);
}

QList<Piece> split(const QString &target, const QByteArray &value, qsizetype maxBlob)
{
    Q_ASSERT(maxBlob > 0);
    if (value.size() <= maxBlob)
        return {Piece{target, value, {}}};
    const qsizetype count = (value.size() + maxBlob - 1) / maxBlob;
    if (count > maxPieces)
        fail(QStringLiteral("%1: a value of %2 bytes is too long to store").arg(target).arg(value.size()));
    QList<Piece> pieces;
    for (qsizetype i = 0; i < count; ++i)
        pieces.append(Piece{pieceTarget(target, int(i)), value.mid(i * maxBlob, maxBlob), {}});
    pieces.first().tag = QByteArray::number(count) + ':' + digest(value);
    return pieces;
}

std::optional<Head> parseTag(const QByteArray &tag)
{
    if (tag.isEmpty())
        return std::nullopt;
    const qsizetype colon = tag.indexOf(':');
    bool ok = false;
    const int pieces = colon > 0 ? tag.left(colon).toInt(&ok) : 0;
    const QByteArray sha = colon > 0 ? tag.mid(colon + 1) : QByteArray();
    if (!ok || pieces < 2 || pieces > maxPieces || sha.size() != 64)
        fail(QStringLiteral("unreadable piece tag"));
    return Head{pieces, sha};
}

std::optional<QByteArray> readValue(Blobs &blobs, const QString &target)
{
    const std::optional<Stored> head = blobs.read(target);
    if (!head)
        return std::nullopt;
    const std::optional<Head> tag = parseTag(head->tag);
    if (!tag)
        return head->blob;
    QByteArray value = head->blob;
    for (int i = 1; i < tag->pieces; ++i) {
        const std::optional<Stored> piece = blobs.read(pieceTarget(target, i));
        if (!piece)
            fail(QStringLiteral("%1: piece %2 of %3 is missing").arg(target).arg(i).arg(tag->pieces));
        value += piece->blob;
    }
    // A write cut short leaves new pieces behind an old head.
    if (digest(value) != tag->sha256)
        fail(QStringLiteral("%1: the stored pieces do not belong together").arg(target));
    return value;
}

void writeValue(Blobs &blobs, const QString &target, const QByteArray &value, qsizetype maxBlob)
{
    const QList<Piece> pieces = split(target, value, maxBlob);
    // The head last: until it is written, a read finds an old one-piece value whole, and an old
    // head's digest refuses the new pieces.
    for (qsizetype i = 1; i < pieces.size(); ++i)
        blobs.write(pieces[i].target, Stored{pieces[i].blob, {}});
    blobs.write(target, Stored{pieces.first().blob, pieces.first().tag});
    removeContinuationsFrom(blobs, target, int(pieces.size()));
}

void removeValue(Blobs &blobs, const QString &target)
{
    // The head first: without it the value is gone, whatever pieces stay behind.
    blobs.remove(target);
    removeContinuationsFrom(blobs, target, 1);
}

} // namespace chunked_credentials
