#pragma once

#include <optional>

#include <QByteArray>
#include <QList>
#include <QString>

// A credential store holds one small blob per target name (Windows keeps at most 2560 bytes).
// A longer secret is laid out over several targets: the head "<target>" holds the first piece
// and a tag "<pieces>:<sha-256 of the whole value>:<set>", the rest go to "<target>#<set>1",
// "<target>#<set>2", ... The set alternates between "a" and "b" from one write to the next: the
// new pieces never overwrite the ones the head still names, and the head is written last, so a
// write cut short anywhere still reads back as the old value or the new one. A value that fits
// is stored as it is, untagged. Heads tagged "<pieces>:<sha-256>" (continuations "<target>#1",
// ...), as earlier versions wrote them, are still read.
namespace chunked_credentials {

// CRED_MAX_CREDENTIAL_BLOB_SIZE.
constexpr qsizetype maxBlobBytes = 5 * 512;
// Bounds what a corrupt tag can make a read walk through.
constexpr int maxPieces = 256;

struct Piece {
    QString target;
    QByteArray blob;
    // Head only, and only when there is more than one piece.
    QByteArray tag;

    bool operator==(const Piece &) const = default;
};

// The sets continuation pieces are written under; the empty one is the earlier layout's.
inline const QString legacySet;
QString pieceTarget(const QString &target, const QString &set, int index);

// The pieces of a value under a set, head first. Throws SecretStoreError when even maxPieces
// cannot hold it.
QList<Piece> split(const QString &target, const QByteArray &value, const QString &set,
                   qsizetype maxBlob = maxBlobBytes);

struct Head {
    int pieces = 1;
    QByteArray sha256;
    QString set;
};
// The head's tag read back; none for an untagged (whole) value. Throws SecretStoreError when
// the tag is not one split() writes.
std::optional<Head> parseTag(const QByteArray &tag);

// One stored blob and its tag, as the credential store gives them back.
struct Stored {
    QByteArray blob;
    QByteArray tag;
};

// The single-blob operations of a credential store. Each throws SecretStoreError on failure.
class Blobs {
public:
    virtual ~Blobs() = default;
    virtual std::optional<Stored> read(const QString &target) = 0;
    virtual void write(const QString &target, const Stored &stored) = 0;
    // Absent is not a failure.
    virtual void remove(const QString &target) = 0;
};

// Whole values over Blobs. A write or remove cut short leaves either the old value, the new
// one, or a read that throws; never a mix of the two read back as a value.
std::optional<QByteArray> readValue(Blobs &blobs, const QString &target);
void writeValue(Blobs &blobs, const QString &target, const QByteArray &value,
                qsizetype maxBlob = maxBlobBytes);
void removeValue(Blobs &blobs, const QString &target);

} // namespace chunked_credentials
