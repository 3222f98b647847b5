// Secrets laid out over size-limited credentials, as the Windows Credential Manager needs them,
// against an in-memory credential store that refuses oversized blobs and can fail part-way.
#include <cstdlib>
#include <map>

#include <QtTest>

#include "platform/chunked_credentials.h"
#include "platform/secret_store.h"

using namespace chunked_credentials;

namespace {

// Every test in this file stores under this target. The tests expect a value of one piece to
// occupy this target alone, and the head of a long value to sit here with its other pieces under
// suffixed targets.
const QString kTarget = QStringLiteral("com.example.test/senders");

// An in-memory Blobs. Because std::map keeps its keys in order, targets() comes out sorted. Both
// write and remove call change() before touching an entry, so an injected failure leaves the store
// exactly as it was before that call.
class MemoryBlobs final : public Blobs {
public:
    // Tests reach into this map directly to plant, damage or inspect pieces, bypassing the code
    // under test.
    std::map<QString, Stored> entries;
    // Tests lower this to 4 and pass the same piece size to writeValue, so a few bytes already
    // make a multi-piece value.
    qsizetype limit = maxBlobBytes;
    // Writes and removes left before the store starts failing them; negative: never.
    int changesLeft = -1;

    // A read neither counts as a change nor can fail, so a read after a cut-short write sees
    // exactly what landed in the store.
    std::optional<Stored> read(const QString &target) override
    {
        const auto it = entries.find(target);
        if (it == entries.end())
            return std::nullopt;
        return it->second;
    }

    void write(const QString &target, const Stored &stored) override
    {
        // The change is counted before the size check, so an oversized write also uses up a
        // change, and a rejected write never replaces the old entry.
        change();
        if (stored.blob.size() > limit)
            throw SecretStoreError("blob over the credential size limit");
        entries[target] = stored;
    }

    void remove(const QString &target) override
    {
        // Removing a target that is not there still counts as a change and is not an error.
        change();
        entries.erase(target);
    }

    QStringList targets() const
    {
        QStringList out;
        for (const auto &[target, stored] : entries)
            out << target;
        return out;
    }

private:
    // With changesLeft at 2, the first two changes pass (2 to 1 to 0) and the third throws. At -1,
    // nothing is counted and nothing ever throws.
    void change()
    {
        if (changesLeft == 0)
            throw SecretStoreError("the credential store went away");
        if (changesLeft > 0)
            --changesLeft;
    }
};

// Targets a value of `pieces` pieces should occupy under a set, sorted as the map sorts them.
QStringList targetsFor(int pieces, const QString &set = QStringLiteral("a"))
{
    // For example, pieces 3 under set "a" gives pieceTarget for indices 0, 1 and 2. It is sorted
    // because that is how the map lists its keys.
    QStringList out;
    for (int i = 0; i < pieces; ++i)
        out << pieceTarget(kTarget, set, i);
    out.sort();
    return out;
}

// A repeating alphabet, so a piece that is dropped, duplicated or out of place changes the bytes.
// For example, bytes(3) is "abc" and bytes(28) ends in "ab".
QByteArray bytes(qsizetype n)
{
    QByteArray out(n, '\0');
    for (qsizetype i = 0; i < n; ++i)
        out[i] = char('a' + i % 26);
    return out;
}

// Separates "nothing stored" from "stored but refused", which a plain optional could not do.
enum class Read { none, value, refused };

// What a read gives back: none, a value (in `value`), or a refusal.
Read tryRead(MemoryBlobs &blobs, QByteArray *value = nullptr)
{
    try {
        // A SecretStoreError from readValue becomes Read::refused. Any other exception escapes and
        // fails the test.
        const std::optional<QByteArray> read = readValue(blobs, kTarget);
        if (!read)
            return Read::none;
        if (value)
            *value = *read;
        return Read::value;
    } catch (const SecretStoreError &) {
        return Read::refused;
    }
}

} // namespace

class TestChunkedCredentials : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Piece counts are the bytes divided by maxBlobBytes, rounded up, with a minimum of one. For
    // example, empty gives 1, max+1 gives 2 and 2*max+1 gives 3. maxPieces*max is the largest
    // value a write accepts.
    void roundTrip_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<int>("pieces");
        const qsizetype max = maxBlobBytes;
        QTest::newRow("empty") << QByteArray() << 1;
        QTest::newRow("one byte") << bytes(1) << 1;
        QTest::newRow("one short of the limit") << bytes(max - 1) << 1;
        QTest::newRow("exactly the limit") << bytes(max) << 1;
        QTest::newRow("one over the limit") << bytes(max + 1) << 2;
        QTest::newRow("exactly two pieces") << bytes(2 * max) << 2;
        QTest::newRow("one over two pieces") << bytes(2 * max + 1) << 3;
        QTest::newRow("most pieces allowed") << bytes(maxPieces * max) << maxPieces;
        // A two-byte character cut in half at the limit comes back whole.
        QTest::newRow("character across the cut") << (bytes(max - 1) + QStringLiteral("é€").toUtf8()) << 2;
    }

    void roundTrip()
    {
        QFETCH(QByteArray, value);
        QFETCH(int, pieces);
        MemoryBlobs blobs;
        // The expected counts assume that this call, without a piece size, splits at maxBlobBytes.
        writeValue(blobs, kTarget, value);

        // The whole target list is compared, so a stray extra entry fails the test as surely as a
        // missing one.
        QCOMPARE(blobs.targets(), targetsFor(pieces));
        // A value that fits stays a plain blob another program can read.
        QCOMPARE(blobs.entries[kTarget].tag.isEmpty(), pieces == 1);
        QByteArray back;
        QCOMPARE(tryRead(blobs, &back), Read::value);
        QCOMPARE(back, value);
        // Comparing the decoded text checks the UTF-8 row: the two bytes of "é", split across
        // pieces, must rejoin in order.
        QCOMPARE(QString::fromUtf8(back), QString::fromUtf8(value));
    }

    // One byte past maxPieces*maxBlobBytes must throw and leave "old" readable under its single
    // target. This shows the size is checked before the store is touched.
    void tooLongIsRefusedBeforeAnythingIsWritten()
    {
        MemoryBlobs blobs;
        writeValue(blobs, kTarget, "old");
        QVERIFY_THROWS_EXCEPTION(SecretStoreError, writeValue(blobs, kTarget, bytes(maxPieces * maxBlobBytes + 1)));
        QCOMPARE(blobs.targets(), targetsFor(1));
        QByteArray back;
        QCOMPARE(tryRead(blobs, &back), Read::value);
        QCOMPARE(back, QByteArray("old"));
    }

    void overwriteLeavesOnlyTheNewPieces_data()
    {
        QTest::addColumn<int>("before");
        QTest::addColumn<int>("after");
        // The pieces of a long value go under the set the head does not name.
        QTest::addColumn<QString>("set");
        QTest::newRow("long to short") << 5 << 1 << "b";
        QTest::newRow("long to shorter long") << 5 << 2 << "b";
        QTest::newRow("short to long") << 1 << 4 << "a";
        QTest::newRow("long to longer") << 2 << 6 << "b";
    }

    void overwriteLeavesOnlyTheNewPieces()
    {
        QFETCH(int, before);
        QFETCH(int, after);
        QFETCH(QString, set);
        MemoryBlobs blobs;
        // With limit and piece size both 4, before*4 bytes make exactly `before` pieces. For
        // example, 5 gives 20 bytes in 5 pieces.
        blobs.limit = 4;
        writeValue(blobs, kTarget, bytes(before * 4), 4);
        // The 'z' filling differs from bytes(), so reading back any old piece would break the
        // comparison.
        const QByteArray next = QByteArray(after * 4, 'z');
        writeValue(blobs, kTarget, next, 4);
        // Matching the exact list proves that old pieces beyond the new count were removed, for
        // example the last four pieces when going from long to short.
        QCOMPARE(blobs.targets(), targetsFor(after, set));
        QByteArray back;
        QCOMPARE(tryRead(blobs, &back), Read::value);
        QCOMPARE(back, next);
    }

    void removeTakesEveryPiece()
    {
        MemoryBlobs blobs;
        // An unrelated plain blob with an empty tag must survive removal of kTarget.
        blobs.entries[QStringLiteral("com.example.test/device_token")] = Stored{"other", {}};
        writeValue(blobs, kTarget, bytes(3 * maxBlobBytes));
        // 3*maxBlobBytes is stored as three pieces, and all of them must go.
        removeValue(blobs, kTarget);
        QCOMPARE(blobs.targets(), QStringList{"com.example.test/device_token"});
        QCOMPARE(tryRead(blobs), Read::none);
        // Nothing stored is no failure either.
        removeValue(blobs, kTarget);
    }

    // Each damage string is parsed below. "remove X" and "change X" name a suffix appended to
    // kTarget. "count N" rewrites the piece count in front of the head tag's colon. "tag" replaces
    // the whole tag.
    void damagedLayoutIsRefused_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::newRow("middle piece gone") << "remove #a1";
        QTest::newRow("last piece gone") << "remove #a2";
        QTest::newRow("piece changed") << "change #a2";
        QTest::newRow("tag unreadable") << "tag";
        QTest::newRow("tag counts one piece") << "count 1";
        QTest::newRow("tag counts too many") << "count 100000";
    }

    void damagedLayoutIsRefused()
    {
        QFETCH(QString, damage);
        MemoryBlobs blobs;
        // Three pieces: the head at kTarget plus "#a1" and "#a2", the suffixes the damage rows
        // name.
        writeValue(blobs, kTarget, bytes(3 * maxBlobBytes));
        // A reference into the map. Erasing other keys leaves it valid, because std::map
        // invalidates only the erased element.
        Stored &head = blobs.entries[kTarget];
        // Keeps the tag from the colon onward, so "count N" changes only the count and leaves the
        // digest intact.
        const QByteArray digest = head.tag.mid(head.tag.indexOf(':'));
        // mid(7) drops "remove " or "change ", and mid(6) drops "count ".
        if (damage.startsWith("remove "))
            blobs.entries.erase(kTarget + damage.mid(7));
        else if (damage.startsWith("change "))
            blobs.entries[kTarget + damage.mid(7)].blob[0] = '!';
        else if (damage == "tag")
            head.tag = "garbage";
        else
            head.tag = damage.mid(6).toLatin1() + digest;
        // Every kind of damage must be a refusal, never a wrong value and never "nothing stored".
        QCOMPARE(tryRead(blobs), Read::refused);
    }

    // The store failing at any step of a write or remove: a read gives the old value, the new
    // one or nothing (remove), never a refusal or a mix; and the next whole write leaves no stray
    // piece behind.
    void cutShort_data()
    {
        QTest::addColumn<int>("oldPieces");
        QTest::addColumn<int>("newPieces"); // 0: remove
        QTest::newRow("short to long") << 1 << 3;
        QTest::newRow("long to long") << 3 << 3;
        QTest::newRow("long to longer") << 2 << 5;
        QTest::newRow("long to short") << 4 << 1;
        QTest::newRow("long removed") << 4 << 0;
        // The earlier layout: pieces "#1", "#2" under a head tagged without a set.
        QTest::newRow("earlier layout to long") << -3 << 4;
        QTest::newRow("earlier layout to short") << -3 << 1;
        QTest::newRow("earlier layout removed") << -3 << 0;
    }

    // Each pass builds a fresh store and lets `allowed` more changes succeed, so the failure lands
    // on each successive store call in turn. The first pass that completes is the uncut run, and
    // it ends the loop.
    void cutShort()
    {
        QFETCH(int, oldPieces);
        QFETCH(int, newPieces);
        // Negative rows seed the earlier layout, and the absolute value is the piece count.
        const bool earlier = oldPieces < 0;
        oldPieces = std::abs(oldPieces);
        // The fillings differ ('o' and 'n') and fill whole 4-byte pieces, so any mix of old and
        // new pieces matches neither value.
        const QByteArray oldValue = QByteArray(oldPieces * 4, 'o');
        const QByteArray newValue = QByteArray(newPieces * 4, 'n');
        for (int allowed = 0;; ++allowed) {
            MemoryBlobs blobs;
            blobs.limit = 4;
            if (earlier) {
                // Planting the pieces produced by split with legacySet reproduces the earlier
                // layout without going through writeValue.
                for (const Piece &piece : split(kTarget, oldValue, legacySet, 4))
                    blobs.entries[piece.target] = Stored{piece.blob, piece.tag};
            } else {
                writeValue(blobs, kTarget, oldValue, 4);
            }
            // This is set only after seeding, so the seeding itself can never fail.
            blobs.changesLeft = allowed;
            bool finished = true;
            try {
                if (newPieces == 0)
                    removeValue(blobs, kTarget);
                else
                    writeValue(blobs, kTarget, newValue, 4);
            } catch (const SecretStoreError &) {
                finished = false;
            }

            QByteArray back;
            const Read read = tryRead(blobs, &back);
            const QString at = QStringLiteral("after %1 changes").arg(allowed);
            QVERIFY2(read != Read::refused, qPrintable(at));
            if (read == Read::value)
                QVERIFY2(back == oldValue || (newPieces > 0 && back == newValue), qPrintable(at));
            // A write never takes the value away, even for a moment.
            if (newPieces > 0)
                QVERIFY2(read == Read::value, qPrintable(at));
            if (finished) {
                QCOMPARE(read, newPieces == 0 ? Read::none : Read::value);
                if (newPieces > 0)
                    QCOMPARE(back, newValue);
            }

            // The clean-up write runs with no failure limit. Because "x" fits one piece, any stray
            // piece left by the cut must be gone afterwards.
            blobs.changesLeft = -1;
            writeValue(blobs, kTarget, "x", 4);
            QVERIFY2(blobs.targets() == targetsFor(1), qPrintable(at + ": " + blobs.targets().join(' ')));
            if (finished)
                break;
        }
    }

    // 3*maxBlobBytes+5 bytes make four pieces under legacySet, which readValue must still
    // assemble.
    void earlierLayoutIsRead()
    {
        MemoryBlobs blobs;
        const QByteArray value = bytes(3 * maxBlobBytes + 5);
        for (const Piece &piece : split(kTarget, value, legacySet))
            blobs.entries[piece.target] = Stored{piece.blob, piece.tag};
        QCOMPARE(blobs.targets(), targetsFor(4, legacySet));
        QByteArray back;
        QCOMPARE(tryRead(blobs, &back), Read::value);
        QCOMPARE(back, value);
    }

    // With changesLeft at 0, the first store change throws. Because remove must also throw on an
    // empty store, removeValue reaches write or remove even with nothing stored.
    void storeFailuresReachTheCaller()
    {
        MemoryBlobs blobs;
        blobs.changesLeft = 0;
        QVERIFY_THROWS_EXCEPTION(SecretStoreError, writeValue(blobs, kTarget, "token"));
        QVERIFY_THROWS_EXCEPTION(SecretStoreError, removeValue(blobs, kTarget));
    }
};

QTEST_GUILESS_MAIN(TestChunkedCredentials)
#include "tst_chunked_credentials.moc"
