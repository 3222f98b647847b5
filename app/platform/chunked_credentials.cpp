#include "platform/chunked_credentials.h"

#include <QCryptographicHash>

#include "platform/secret_store.h"

namespace chunked_credentials {

namespace {

const QString kSetA = QStringLiteral("a");
const QString kSetB = QStringLiteral("b");

QByteArray digest(const QByteArray &value)
{
    return QCryptographicHash::hash(value, QCryptographicHash::Sha256).toHex();
}

[[noreturn]] void fail(const QString &text)
{
    throw SecretStoreError(("protected storage: " + text).toStdString());
}

// Continuation pieces are kept contiguous from 1: they are removed from the highest down, so a
// sweep cut short never strands pieces behind a gap.
void removeContinuationsFrom(Blobs &blobs, const QString &target, const QString &set, int first)
{
    int last = first - 1;
    while (last + 1 <= maxPieces && blobs.read(pieceTarget(target, set, last + 1)))
        ++last;
    for (int i = last; i >= first; --i)
        blobs.remove(pieceTarget(target, set, i));
}

// The set the stored head names, or none when there is no readable multi-piece head.
std::optional<QString> currentSet(Blobs &blobs, const QString &target)
{
    const std::optional<Stored> head = blobs.read(target);
    if (!head)
        return std::nullopt;
    try {
        const std::optional<Head> tag = parseTag(head->tag);
        if (tag)
            return tag->set;
    } catch (const SecretStoreError &) {
        // A head nobody can read names no set worth keeping.
    }
    return std::nullopt;
}

} // namespace

QString pieceTarget(const QString &target, const QString &set, int index)
{
    return index == 0 ? target : target + QLatin1Char('#') + set + QString::number(index);
}

QList<Piece> split(const QString &target, const QByteArray &value, const QString &set, qsizetype maxBlob)
{
    Q_ASSERT(maxBlob > 0);
    if (value.size() <= maxBlob)
        return {Piece{target, value, {}}};
    const qsizetype count = (value.size() + maxBlob - 1) / maxBlob;
    if (count > maxPieces)
        fail(QStringLiteral("%1: a value of %2 bytes is too long to store").arg(target).arg(value.size()));
    QList<Piece> pieces;
    for (qsizetype i = 0; i < count; ++i)
        pieces.append(Piece{pieceTarget(target, set, int(i)), value.mid(i * maxBlob, maxBlob), {}});
    pieces.first().tag = QByteArray::number(count) + ':' + digest(value);
    if (!set.isEmpty())
        pieces.first().tag += ':' + set.toLatin1();
    return pieces;
}

std::optional<Head> parseTag(const QByteArray &tag)
{
    if (tag.isEmpty())
        return std::nullopt;
    const QList<QByteArray> parts = tag.split(':');
    bool ok = false;
    const int pieces = parts.size() >= 2 ? parts[0].toInt(&ok) : 0;
    const QByteArray sha = parts.size() >= 2 ? parts[1] : QByteArray();
    const QString set = parts.size() == 3 ? QString::fromLatin1(parts[2]) : legacySet;
    if (!ok || pieces < 2 || pieces > maxPieces || sha.size() != 64 || parts.size() > 3
        || (parts.size() == 3 && set != kSetA && set != kSetB))
        fail(QStringLiteral("unreadable piece tag"));
    return Head{pieces, sha, set};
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
        const std::optional<Stored> piece = blobs.read(pieceTarget(target, tag->set, i));
        if (!piece)
            fail(QStringLiteral("%1: piece %2 of %3 is missing").arg(target).arg(i).arg(tag->pieces));
        value += piece->blob;
    }
    if (digest(value) != tag->sha256)
        fail(QStringLiteral("%1: the stored pieces do not belong together").arg(target));
    return value;
}

void writeValue(Blobs &blobs, const QString &target, const QByteArray &value, qsizetype maxBlob)
{
    // The set the head does not name: its pieces are free to be overwritten.
    const QString set = currentSet(blobs, target) == kSetA ? kSetB : kSetA;
    const QList<Piece> pieces = split(target, value, set, maxBlob);
    for (qsizetype i = 1; i < pieces.size(); ++i)
        blobs.write(pieces[i].target, Stored{pieces[i].blob, {}});
    // The switch: until here a read finds the old value whole.
    blobs.write(target, Stored{pieces.first().blob, pieces.first().tag});
    // What no head names any more, whichever write left it.
    removeContinuationsFrom(blobs, target, set, pieces.size() > 1 ? int(pieces.size()) : 1);
    for (const QString &other : {set == kSetA ? kSetB : kSetA, legacySet})
        removeContinuationsFrom(blobs, target, other, 1);
}

void removeValue(Blobs &blobs, const QString &target)
{
    // The head first: without it the value is gone, whatever pieces stay behind.
    blobs.remove(target);
    for (const QString &set : {kSetA, kSetB, legacySet})
        removeContinuationsFrom(blobs, target, set, 1);
}

} // namespace chunked_credentials
