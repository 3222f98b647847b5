/*
 * Tests how Store keeps the senders list: it lives only in protected storage, round-trips through
 * encodeSenders and decodeSenders, and is moved there from the plain file on open. Reading an
 * unreadable or damaged entry yields an empty list without rewriting it. GatedSecrets holds
 * protected-storage writes at a Gate, so one test can make a second save while the first is still
 * being written. Diagnostic sinks capture log lines to check that a moved URL is redacted and that
 * a damaged entry is reported once.
 */
#include <QtTest>

#include "coro_test.h"
#include "gate.h"
#include "platform/diagnostics.h"
#include "store_fixture.h"

namespace {

// The URL carries a secret-looking path and query; its host "t.test" is searched for in the plain
// file to prove the URL never lands there.
const QString kSecretUrl = QStringLiteral("https://t.test/v1/t/Zq81-secret?k=a+b");

// Every sender made here gets the same secret URL unless a test passes its own, and its name is
// derived from the id.
Sender makeSender(const QString &id, const QString &url = kSecretUrl)
{
    Sender s;
    s.id = id;
    s.name = QStringLiteral("Name ") + id;
    s.url = url;
    return s;
}

QStringList ids(const std::vector<Sender> &list)
{
    QStringList out;
    for (const auto &s : list)
        out << s.id;
    return out;
}

// Protected storage whose writes wait at a gate, so a test can act while one is under way.
class GatedSecrets final : public SecretStore {
public:
    // Writes pass through the gate and then into the inner fake; reads and removals go straight to
    // the inner fake.
    FakeSecretStore inner;
    Gate gate;

    QCoro::Task<std::optional<QString>> read(QString key) override { return inner.read(std::move(key)); }
    QCoro::Task<> write(QString key, QString value) override
    {
        // Suspends while the gate is closed, so the write counts as waiting until gate.open()
        // releases it.
        co_await gate.pass();
        co_await inner.write(std::move(key), std::move(value));
    }
    QCoro::Task<> remove(QString key) override { return inner.remove(std::move(key)); }
};

} // namespace

class TestStoreSenders : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void savedListReadsBackAndLivesOnlyInProtectedStorage()
    {
        StoreFixture fx;
        Store s = runTask(Store::open());
        QVERIFY(s.senders().empty());

        Sender a = makeSender(QStringLiteral("a"));
        a.title = QStringLiteral("Kettle");
        // The last-sent time is kept to the millisecond, so a round trip must preserve the 123 ms
        // part.
        a = a.withLastSentAt(QDateTime::fromMSecsSinceEpoch(1'767'225'600'123));
        Sender b = makeSender(QStringLiteral("b"), QStringLiteral("https://other.test/t/2"));
        b.body = QStringLiteral(u"Zoë");
        runTask(s.saveSenders({a, b}));
        QCOMPARE(s.senders(), (std::vector<Sender>{a, b}));

        const QString stored = fx.secrets->entries.at(QStringLiteral("senders"));
        QCOMPARE(decodeSenders(stored), (std::vector<Sender>{a, b}));
        // The plain file may not exist yet; if it does, it must not contain the URL's host.
        QVERIFY(!fx.file->bytes || !fx.file->bytes->contains("t.test"));

        // A fresh process reads the list from protected storage.
        Store::resetProcessStore();
        Store again = runTask(Store::open());
        QCOMPARE(again.senders(), (std::vector<Sender>{a, b}));

        runTask(again.saveSenders({b}));
        QCOMPARE(ids(again.senders()), QStringList{"b"});
        // Saving an empty list stores "[]" rather than removing the entry.
        runTask(again.saveSenders({}));
        QVERIFY(again.senders().empty());
        QCOMPARE(fx.secrets->entries.at(QStringLiteral("senders")), QStringLiteral("[]"));
    }

    void listInThePlainFileMovesToProtectedStorage()
    {
        StoreFixture fx;
        const Sender a = makeSender(QStringLiteral("a"));
        // Seeds the plain file with an encoded list next to an unrelated cursor that must survive
        // the move.
        const Json file = {{"vornell.senders", encodeSenders({a}).toStdString()}, {"vornell.cursor", 7}};
        fx.file->bytes = QByteArray::fromStdString(file.dump());
        QStringList lines;
        diag::setSink([&](const QString &l) { lines << l; });
        Store s = runTask(Store::open());
        diag::line(QStringLiteral("echo ") + kSecretUrl);
        diag::setSink({});

        QCOMPARE(s.senders(), std::vector<Sender>{a});
        QCOMPARE(decodeSenders(fx.secrets->entries.at(QStringLiteral("senders"))), std::vector<Sender>{a});
        QVERIFY(!fx.fileObject().contains("senders"));
        QVERIFY(!fx.file->bytes->contains("t.test"));
        QCOMPARE(fx.fileObject()["cursor"].get<int>(), 7);
        // The moved URL is known to the redaction filter from the start.
        QCOMPARE(lines, QStringList{QStringLiteral("echo [redacted]")});
    }

    void unreadableStoredListReadsEmpty_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QStringList>("ids");
        // Text that is not JSON, or JSON that is not an array, gives no senders; inside an array,
        // a number or an entry with an empty id is skipped.
        QTest::newRow("not json") << "[{" << QStringList();
        QTest::newRow("an object") << R"({"id":"a","name":"n","url":"u"})" << QStringList();
        QTest::newRow("bad entries skipped") << R"([7,{"id":"a","name":"n","url":"u"},{"id":"","name":"n","url":"u"}])"
                                             << QStringList{"a"};
    }
    void unreadableStoredListReadsEmpty()
    {
        QFETCH(QString, stored);
        QFETCH(QStringList, ids);
        StoreFixture fx;
        fx.secrets->entries[QStringLiteral("senders")] = stored;
        Store s = runTask(Store::open());
        // The global helper is qualified because the fetched column named ids hides it in this
        // scope.
        QCOMPARE(::ids(s.senders()), ids);
        // Reading never rewrites what is stored.
        QCOMPARE(fx.secrets->entries.at(QStringLiteral("senders")), stored);
    }

    // An entry protected storage cannot read back (pieces of a save cut short): the store opens,
    // paired, with no senders, and says why once.
    void damagedStoredListOpensPairedWithNone()
    {
        StoreFixture fx;
        fx.secrets->entries[QStringLiteral("device_token")] = QStringLiteral("tok");
        fx.secrets->entries[QStringLiteral("senders")] = QStringLiteral("[]");
        // Marks the senders entry as one protected storage cannot read back, even though it holds
        // "[]".
        fx.secrets->damaged.insert(QStringLiteral("senders"));
        QStringList lines;
        diag::setSink([&](const QString &line) { lines << line; });
        Store s = runTask(Store::open());
        diag::setSink({});
        QVERIFY(s.isPaired());
        QVERIFY(s.senders().empty());
        // Exactly one diagnostic line, with a fixed prefix, is emitted for the damaged entry.
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().startsWith(QStringLiteral("store: the senders list cannot be read; showing none: ")),
                 qPrintable(lines.first()));
    }

    // Two read-change-saves, the second made while the first is still being written: neither
    // change is lost, and protected storage ends with the last list.
    void saveWhileAnotherIsWrittenKeepsBoth()
    {
        StoreFixture fx;
        auto secrets = std::make_shared<GatedSecrets>();
        Store::resetProcessStore();
        Store::configure(fx.file, secrets);
        Store s = runTask(Store::open());

        // Closing the gate before the first save keeps its storage write pending.
        secrets->gate.closed = true;
        std::vector<Sender> list = s.senders();
        list.push_back(makeSender(QStringLiteral("a")));
        auto first = s.saveSenders(list);
        // One write is held at the gate, so the first save is still under way.
        QCOMPARE(secrets->gate.waiting, 1);

        // Reading the list again already shows "a", so the second save builds on the first one's
        // change.
        list = s.senders();
        list.push_back(makeSender(QStringLiteral("b")));
        auto second = s.saveSenders(list);
        QCOMPARE(ids(s.senders()), (QStringList{"a", "b"}));

        // Opening releases the held write; the second save's write is also allowed through
        // afterwards.
        secrets->gate.open();
        runTask(std::move(first));
        runTask(std::move(second));
        // Protected storage ends with the later list, which holds both senders.
        QCOMPARE(ids(decodeSenders(secrets->inner.entries.at(QStringLiteral("senders")))), (QStringList{"a", "b"}));
        QCOMPARE(ids(s.senders()), (QStringList{"a", "b"}));
    }

    void failedSaveKeepsTheStoredList()
    {
        StoreFixture fx;
        Store s = runTask(Store::open());
        runTask(s.saveSenders({makeSender(QStringLiteral("a"))}));
        // From here every protected-storage call fails, so the next save throws.
        fx.secrets->available = false;
        QVERIFY_THROWS_EXCEPTION(SecretStoreError, runTask(s.saveSenders({})));
        // A failed save leaves the in-memory list as it was and puts nothing about senders into
        // the plain file.
        QCOMPARE(ids(s.senders()), QStringList{"a"});
        QVERIFY(!fx.file->bytes || !fx.file->bytes->contains("senders"));
    }
};

QTEST_GUILESS_MAIN(TestStoreSenders)
#include "tst_store_senders.moc"
