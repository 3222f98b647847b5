/*
 * Tests Store through its asynchronous API against a StoreFixture that supplies an in-memory
 * preference file and protected storage, checking what each call leaves in memory, in the file and
 * in the secret entries. Each test opens a handle with runTask(Store::open()) and then either
 * awaits each call in turn or starts several tasks before awaiting any of them. It then inspects
 * fx.file (bytes, writes, keptAside, slow) and fx.secrets (entries, available). Handles opened in
 * one process share one view, so tests call Store::resetProcessStore() before an open that must
 * read the stored data again. HistoryStep and runStep turn a list of history calls into text
 * results, so a one-at-a-time run and a batched run can be compared.
 */
#include <limits>

#include <QtTest>

#include "coro_test.h"
#include "models/ring_event.h"
#include "platform/clock.h"
#include "platform/diagnostics.h"
#include "store_fixture.h"

using Json = Store::Json;

namespace {

// Builds a minimal alert with a fixed chime and outcome; the default time keeps every record equal
// apart from its id unless a test passes its own atMs.
AlertRecord record(const QString &id, qint64 atMs = 1'700'000'000'000)
{
    AlertRecord r;
    r.id = id;
    r.chime = QStringLiteral("default");
    r.at = QDateTime::fromMSecsSinceEpoch(atMs);
    r.outcome = QStringLiteral("rang");
    return r;
}

QStringList ids(const std::vector<AlertRecord> &list)
{
    QStringList out;
    for (const auto &r : list)
        out << r.id;
    return out;
}

// Lists the receipt id of each queued delivery in outbox order, so tests can compare the outbox
// with a plain string list.
QStringList outboxIds(const Store &store)
{
    QStringList out;
    for (const Delivery::Queued &q : store.receiptOutbox())
        out << q.receipt.id;
    return out;
}

// One history call of a mixed sequence; its result as text, so both runs compare. "queue" is a
// dismissal that also queues its receipt.
struct HistoryStep {
    enum Kind { ring, ack, dismiss, clear, queue } kind;
    QString id;
    qint64 atMs = 0;
};

// Takes the Store by value, so each step holds its own handle on the shared view while its task is
// pending; ack steps report "found" or "missing", and all other kinds report an empty string.
QCoro::Task<QString> runStep(Store store, HistoryStep step)
{
    const QDateTime at = QDateTime::fromMSecsSinceEpoch(step.atMs);
    switch (step.kind) {
    case HistoryStep::ring: {
        AlertRecord r = record(step.id, step.atMs);
        // Alternates the acknowledgement flag by time: in the history-cap data below, e1 at 1001
        // needs no ack and e2 at 1002 does.
        r.requiresAck = step.atMs % 2 == 0;
        co_await store.addAlert(r);
        co_return QString();
    }
    case HistoryStep::ack: {
        const bool found = co_await store.markAlertAcknowledged(step.id, at);
        co_return found ? QStringLiteral("found") : QStringLiteral("missing");
    }
    case HistoryStep::dismiss:
        co_await store.markAlertDismissed(step.id, at);
        co_return QString();
    case HistoryStep::clear:
        co_await store.clearAlerts();
        co_return QString();
    case HistoryStep::queue:
        // The third argument true also queues a dismissal receipt in the outbox; the plain dismiss
        // step passes no third argument.
        co_await store.markAlertDismissed(step.id, at, true);
        co_return QString();
    }
    co_return QString();
}

using HistorySteps = std::vector<HistoryStep>;

} // namespace

// Lets a QTest data column hold a vector of steps, which QFETCH in batchedHistoryMatchesOneAtATime
// needs.
Q_DECLARE_METATYPE(HistorySteps)

class TestStore : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // An empty fixture file must open to built-in defaults and must not be written just by
    // opening.
    void freshStoreDefaults()
    {
        StoreFixture fx;
        Store s = runTask(Store::open());
        QVERIFY(!s.isPaired());
        QCOMPARE(s.baseUrl(), Store::defaultBaseUrl);
        QVERIFY(Store::defaultBaseUrl.startsWith(QLatin1String("https://")));
        QCOMPARE(s.deviceName(), QStringLiteral("device"));
        QCOMPARE(s.deviceId(), std::nullopt);
        QCOMPARE(s.cursor(), 0);
        QVERIFY(s.settings() == DeviceSettings{});
        QVERIFY(s.chimes().empty());
        QVERIFY(s.recentAlerts().empty());
        QVERIFY(s.receiptOutbox().empty());
        QCOMPARE(s.newestHandledSeq(), 0);
        QCOMPARE(s.sendersText(), std::nullopt);
        QCOMPARE(fx.file->writes, 0);
    }

    void setBaseUrl_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("stored");
        // Leading and trailing spaces and every trailing slash go; "/" trims down to an empty URL,
        // while slashes inside the path stay.
        QTest::newRow("spaces and three slashes") << "  https://hub.example.com/// " << "https://hub.example.com";
        QTest::newRow("only a slash") << "/" << "";
        QTest::newRow("inner slash kept") << "http://h/x/" << "http://h/x";
        QTest::newRow("unchanged") << "https://a.b" << "https://a.b";
    }
    void setBaseUrl()
    {
        QFETCH(QString, typed);
        QFETCH(QString, stored);
        StoreFixture fx;
        Store s = runTask(Store::open());
        runTask(s.setBaseUrl(typed));
        QCOMPARE(s.baseUrl(), stored);
        // fileObject is indexed by the key without its "vornell." prefix, so the stored text must
        // equal the trimmed value exactly.
        QCOMPARE(fx.fileObject()["base_url"], Json(stored.toStdString()));
    }

    void cursorNeverGoesDown()
    {
        StoreFixture fx;
        Store s = runTask(Store::open());
        // Setting the cursor to the value it already holds (0 on a fresh store) must not write the
        // file.
        runTask(s.setCursor(0));
        QCOMPARE(fx.file->writes, 0);
        runTask(s.setCursor(9));
        // 5 is below the stored 9, so the call neither changes the cursor nor undoes the earlier
        // write of 9.
        runTask(s.setCursor(5));
        QCOMPARE(s.cursor(), 9);
        QCOMPARE(fx.fileObject()["cursor"], Json(9));
    }

    void storedCursorReadsSaturated_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<qint64>("expected");
        // Any stored integer at or above the signed 64-bit maximum reads as that maximum, and a
        // real number is truncated, so 12.9 reads as 12.
        QTest::newRow("above the signed range") << QByteArray("18446744073709551615") << std::numeric_limits<qint64>::max();
        QTest::newRow("just above") << QByteArray("9223372036854775808") << std::numeric_limits<qint64>::max();
        QTest::newRow("largest signed") << QByteArray("9223372036854775807") << std::numeric_limits<qint64>::max();
        QTest::newRow("real cut toward zero") << QByteArray("12.9") << qint64(12);
    }
    void storedCursorReadsSaturated()
    {
        QFETCH(QByteArray, value);
        QFETCH(qint64, expected);
        StoreFixture fx;
        // The value is spliced in as raw JSON number text, so the parser sees the large integer or
        // the real number itself rather than a string.
        fx.file->bytes = "{\"vornell.cursor\": " + value + "}";
        Store s = runTask(Store::open());
        QCOMPARE(s.cursor(), expected);
        // The cursor never goes down, also from a huge stored value.
        runTask(s.setCursor(5));
        QCOMPARE(s.cursor(), expected);
    }

    // A handle deleted while its write waits (the Ringer or the core stopped mid-write): the
    // write completes on the shared view and nothing touches the freed handle.
    void writeOutlivesItsHandle()
    {
        StoreFixture fx;
        fx.file->slow = true;
        // The handle is a heap copy so it can be deleted while its three tasks are still waiting
        // on the slow file.
        auto *s = new Store(runTask(Store::open()));
        QCoro::Task<> add = s->addAlert(record(QStringLiteral("a")));
        QCoro::Task<bool> mark = s->markAlertAcknowledged(QStringLiteral("a"), QDateTime::fromMSecsSinceEpoch(5));
        QCoro::Task<> queue = s->markAlertDismissed(QStringLiteral("b"), QDateTime::fromMSecsSinceEpoch(6), true);
        // Only the handle goes here; the tasks are awaited afterwards and must still finish their
        // writes.
        delete s;
        runTask(std::move(add));
        QVERIFY(runTask(std::move(mark)));
        runTask(std::move(queue));
        Store again = runTask(Store::open());
        // A fresh open shows all three changes persisted: the alert, its acknowledgement, and the
        // queued receipt for "b", which has no history record.
        QCOMPARE(ids(again.recentAlerts()), QStringList{QStringLiteral("a")});
        QVERIFY(again.recentAlerts().front().acknowledgedAt.has_value());
        QCOMPARE(outboxIds(again), QStringList{QStringLiteral("b")});
    }

    void adoptDeviceName_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("offered");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("writes");
        QTest::newRow("blank ignored") << "desk" << "   " << "desk" << false;
        QTest::newRow("trimmed") << "desk" << "  Study  " << "Study" << true;
        // A 70-character name is cut to its first 60 characters.
        QTest::newRow("cut to 60") << "desk" << QString(70, QLatin1Char('n')) << QString(60, QLatin1Char('n')) << true;
        QTest::newRow("same name no write") << "desk" << "desk" << "desk" << false;
        // 59 letters and an emoji: the cut lands inside the pair, so the half is dropped.
        const QString emoji = QString::fromUtf8("\xF0\x9F\x94\x94");
        const QString split = QString(59, QLatin1Char('a')) + emoji;
        QTest::newRow("cut never splits a pair") << "desk" << split << QString(59, QLatin1Char('a')) << true;
        // Here the stored name is already the 59 'a's that the cut produces, so the adopted name
        // equals it and nothing is written.
        QTest::newRow("pair cut at the stored name: no write")
            << QString(59, QLatin1Char('a')) << split << QString(59, QLatin1Char('a')) << false;
        // 58 letters plus the two UTF-16 units of the pair make exactly 60 units, so the whole
        // character is kept.
        QTest::newRow("whole pair inside the limit") << "desk" << QString(58, QLatin1Char('a')) + emoji
                                                     << QString(58, QLatin1Char('a')) + emoji << true;
    }
    void adoptDeviceName()
    {
        QFETCH(QString, stored);
        QFETCH(QString, offered);
        QFETCH(QString, expected);
        QFETCH(bool, writes);
        StoreFixture fx;
        // Seeds the file with only the stored name, under its prefixed key.
        fx.file->bytes = QByteArray::fromStdString(Json{{"vornell.device_name", stored.toStdString()}}.dump());
        Store s = runTask(Store::open());
        runTask(s.adoptDeviceName(offered));
        QCOMPARE(s.deviceName(), expected);
        // Exactly one write when the name changes and none when it doesn't; this is how "no write"
        // rows are told apart.
        QCOMPARE(fx.file->writes, writes ? 1 : 0);
    }

    void emptyStoredNameStaysEmpty()
    {
        StoreFixture fx;
        fx.file->bytes = R"({"vornell.device_name": ""})";
        Store s = runTask(Store::open());
        // A stored empty name is read as it is and is not replaced by the "device" default that a
        // missing key gives.
        QCOMPARE(s.deviceName(), QString());
    }

    // Fills every kind of value (URL, pairing, settings, chimes, cursor, history, outbox, ledger,
    // senders, generation, DND flag) so clearPairing can be checked against all of them.
    void clearPairingKeepsExactlyTheRightKeys()
    {
        StoreFixture fx;
        Store s = runTask(Store::open());
        runTask(s.setBaseUrl(QStringLiteral("https://hub.test")));
        runTask(s.savePairing(QStringLiteral("dev-1"), QStringLiteral("Desk"), QStringLiteral("tok")));
        runTask(s.saveSettings(DeviceSettings{}.copyWith({.checkInSeconds = 90})));
        runTask(s.saveChimes(Json::parse(R"([{"slug":"a"}])")));
        runTask(s.setCursor(4));
        runTask(s.addAlert(record(QStringLiteral("e1"))));
        runTask(s.markAlertDismissed(QStringLiteral("e1"), QDateTime::fromMSecsSinceEpoch(5), true));
        // A receipt with seq 9 also creates a ledger entry and an outbox entry, which clearPairing
        // has to remove.
        runTask(s.addAlert(record(QStringLiteral("e2")), Receipt{QStringLiteral("e2"), QStringLiteral("rang"), {}, {}, 9}));
        runTask(s.saveSendersText(QStringLiteral("[]")));
        runTask(s.setServiceGeneration());
        runTask(s.setDndBypassReady(true));

        runTask(s.clearPairing());
        QVERIFY(!s.isPaired());
        // The token is removed from protected storage, but the senders list there stays.
        QVERIFY(!fx.secrets->entries.count(QStringLiteral("device_token")));
        QCOMPARE(fx.secrets->entries.at(QStringLiteral("senders")), QStringLiteral("[]"));
        QStringList keys;
        const Json onDisk = fx.fileObject();
        for (const auto &[k, v] : onDisk.items())
            keys << QString::fromStdString(k);
        keys.sort();
        // Sorted so the comparison doesn't depend on the order of the JSON keys; these four keys
        // are all that remain in the file.
        QCOMPARE(keys, (QStringList{"base_url", "dnd_bypass_ready", "service_generation", "settings"}));
        QCOMPARE(s.baseUrl(), QStringLiteral("https://hub.test"));
        QCOMPARE(s.settings().checkInSeconds, 90);
    }

    void unreadableSettingsGiveDefaultsAndStay()
    {
        StoreFixture fx;
        // The stored settings value is a string that is not valid JSON, alongside a readable
        // cursor.
        fx.file->bytes = R"({"vornell.settings": "not json", "vornell.cursor": 3})";
        Store s = runTask(Store::open());
        QVERIFY(s.settings() == DeviceSettings{});
        runTask(s.setCursor(4));
        // Writing another key leaves the unreadable settings text as it was stored, while the
        // defaults are only used in memory.
        QCOMPARE(fx.fileObject()["settings"], Json("not json"));
    }

    void unreadableFile_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("keptAside");
        // Content that is not a JSON object is set aside on the first write; an empty file has
        // nothing to keep, so nothing is set aside.
        QTest::newRow("array") << QByteArray("[1,2]") << true;
        QTest::newRow("garbage") << QByteArray("\xff\x00{{ not json", 14) << true;
        QTest::newRow("truncated") << QByteArray(R"({"vornell.cursor": 4)") << true;
        QTest::newRow("empty") << QByteArray("") << false;
    }
    void unreadableFile()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, keptAside);
        StoreFixture fx;
        fx.file->bytes = bytes;
        Store s = runTask(Store::open());
        QCOMPARE(s.cursor(), 0);
        QVERIFY(!s.isPaired());
        // Opening alone never sets anything aside; that only happens when the first write replaces
        // the file.
        QVERIFY(!fx.file->keptAside);
        runTask(s.setCursor(1));
        QCOMPARE(fx.file->keptAside.has_value(), keptAside);
        if (keptAside)
            QCOMPARE(*fx.file->keptAside, bytes);
        // After the write the file is a fresh object holding the new cursor.
        QCOMPARE(fx.fileObject()["cursor"], Json(1));
    }

    void keysWithoutPrefixAreIgnored()
    {
        StoreFixture fx;
        // Only keys with the "vornell." prefix are read: cursor stays 0 despite the bare "cursor"
        // and "other.cursor" keys, while the prefixed device id is picked up.
        fx.file->bytes = R"({"cursor": 7, "other.cursor": 8, "vornell.device_id": "d"})";
        Store s = runTask(Store::open());
        QCOMPARE(s.cursor(), 0);
        QCOMPARE(s.deviceId(), QStringLiteral("d"));
    }

    void handlesShareOneView()
    {
        StoreFixture fx;
        fx.file->slow = true;
        Store a = runTask(Store::open());
        Store b = runTask(Store::open());
        // With the slow file this write is still pending, yet the other handle already sees 12, so
        // the in-memory view is updated before the file write finishes.
        auto pending = a.setCursor(12); // not awaited yet
        QCOMPARE(b.cursor(), 12);
        runTask(std::move(pending));
        QCOMPARE(fx.fileObject()["cursor"], Json(12));
    }

    void historyKeepsFiftyUniqueNewestFirst()
    {
        StoreFixture fx;
        Store s = runTask(Store::open());
        for (int i = 1; i <= 51; ++i)
            runTask(s.addAlert(record(QStringLiteral("e%1").arg(i))));
        auto list = s.recentAlerts();
        QCOMPARE(list.size(), size_t(50));
        QCOMPARE(list.front().id, QStringLiteral("e51"));
        // 51 adds against a cap of 50: e51 is newest and e2 oldest, and e1 has been pushed out.
        QCOMPARE(list.back().id, QStringLiteral("e2"));

        AlertRecord again = record(QStringLiteral("e30"));
        again.title = QStringLiteral("new content");
        // Re-adding an id already in the list replaces that record and moves it to the front
        // instead of adding a second copy.
        runTask(s.addAlert(again));
        list = s.recentAlerts();
        QCOMPARE(list.size(), size_t(50));
        QCOMPARE(list.front().title, QStringLiteral("new content"));
        QCOMPARE(ids(list).count(QStringLiteral("e30")), 1);
    }

    void markingAlerts()
    {
        StoreFixture fx;
        Store s = runTask(Store::open());
        AlertRecord r = record(QStringLiteral("e1"));
        r.requiresAck = true;
        runTask(s.addAlert(r));
        const int writes = fx.file->writes;
        // Marks for an id that is not in the history report false or do nothing, and must not
        // write the file.
        QCOMPARE(runTask(s.markAlertAcknowledged(QStringLiteral("nope"), QDateTime::fromMSecsSinceEpoch(1))), false);
        runTask(s.markAlertDismissed(QStringLiteral("nope"), QDateTime::fromMSecsSinceEpoch(1)));
        QCOMPARE(fx.file->writes, writes);

        runTask(s.markAlertDismissed(QStringLiteral("e1"), QDateTime::fromMSecsSinceEpoch(100)));
        // The record needs an acknowledgement, so a dismissal alone leaves it in the waiting
        // state.
        QCOMPARE(s.recentAlerts().front().state(), AlertState::waiting);
        QVERIFY(runTask(s.markAlertAcknowledged(QStringLiteral("e1"), QDateTime::fromMSecsSinceEpoch(200))));
        QVERIFY(runTask(s.markAlertAcknowledged(QStringLiteral("e1"), QDateTime::fromMSecsSinceEpoch(300))));
        const AlertRecord got = s.recentAlerts().front();
        QCOMPARE(got.state(), AlertState::acknowledged);
        // A second acknowledgement overwrites the time to 300, while the earlier dismissal time of
        // 100 is kept.
        QCOMPARE(got.acknowledgedAt->toMSecsSinceEpoch(), 300);
        QCOMPARE(got.dismissedAt->toMSecsSinceEpoch(), 100);
    }

    void unreadableHistoryElementIsSkippedThenDropped()
    {
        StoreFixture fx;
        const Json good = record(QStringLiteral("old")).toJson();
        // Stored history holds one readable record, a bare number and an object whose id is not a
        // string.
        const Json stored = Json::array({good, 7, Json{{"id", 5}}});
        fx.file->bytes = QByteArray::fromStdString(Json{{"vornell.recent_alerts", stored.dump()}}.dump());
        Store s = runTask(Store::open());
        // Only the readable record is returned on open; the other two elements are skipped.
        QCOMPARE(ids(s.recentAlerts()), QStringList{"old"});
        runTask(s.addAlert(record(QStringLiteral("new"))));
        const Json written = Json::parse(fx.fileObject()["recent_alerts"].get<std::string>());
        QCOMPARE(written.size(), size_t(2));
        // The next write keeps just the new record and the readable one; the old record's JSON is
        // written back unchanged.
        QCOMPARE(written[1].dump(), good.dump());
    }

    // Calls that pile up on a key share one read-modify-write; the result must be what calling
    // them one at a time leaves, byte for byte, and every caller must get its own answer.
    void batchedHistoryMatchesOneAtATime_data()
    {
        QTest::addColumn<HistorySteps>("steps");
        // What the history and the queue hold afterwards.
        QTest::addColumn<QString>("alerts");
        QTest::addColumn<int>("queued");
        using S = HistoryStep;
        // 60 rings e1..e60 at times 1001..1060, with an ack of e(i-3) after every seventh ring and
        // a dismiss of e(i-1) after every ninth: 74 steps before the tail.
        HistorySteps caps;
        for (int i = 1; i <= 60; ++i) {
            caps.push_back({S::ring, QStringLiteral("e%1").arg(i), 1000 + i});
            if (i % 7 == 0)
                caps.push_back({S::ack, QStringLiteral("e%1").arg(i - 3), 5000 + i});
            if (i % 9 == 0)
                caps.push_back({S::dismiss, QStringLiteral("e%1").arg(i - 1), 6000 + i});
        }
        // Acknowledging what the cap of 50 pushed out finds nothing; a repeat moves to the front.
        caps.push_back({S::ack, QStringLiteral("e3"), 7000});
        // Ringing e30 again moves it ahead of e60, and the two acks that follow must both find it.
        caps.push_back({S::ring, QStringLiteral("e30"), 7001});
        caps.push_back({S::ack, QStringLiteral("e30"), 7002});
        caps.push_back({S::ack, QStringLiteral("e30"), 7003});
        // i % 110 gives d1..d109, then d0, then d1..d10 again: 110 distinct ids among 120 queued
        // dismissals.
        for (int i = 1; i <= 120; ++i)
            caps.push_back({S::queue, QStringLiteral("d%1").arg(i % 110), 8000 + i});
        // The expected history is e30, then e60 down to e11 without e30: 50 records, with e1..e10
        // and the starting "old" record pushed out.
        QStringList kept{QStringLiteral("e30")};
        for (int i = 60; i >= 11; --i)
            if (i != 30)
                kept << QStringLiteral("e%1").arg(i);
        // The outbox holds every dismissal's receipt, a repeated id once; and the one an
        // earlier version queued.
        QTest::newRow("history cap and dismissals in one batch") << caps << kept.join(QLatin1Char(',')) << 111;

        // More than one read-modify-write takes: the overflow waits for the next, in order.
        HistorySteps many;
        QStringList newest;
        // 600 rings plus an ack every fifth ring make 720 steps, so this row exercises the two
        // full batches that 720 / 256 gives.
        for (int i = 1; i <= 600; ++i) {
            many.push_back({S::ring, QStringLiteral("r%1").arg(i), 10000 + i});
            if (i % 5 == 0)
                many.push_back({S::ack, QStringLiteral("r%1").arg(i - 2), 20000 + i});
        }
        for (int i = 600; i > 550; --i)
            newest << QStringLiteral("r%1").arg(i);
        // Only the 50 newest rings r600..r551 remain, and the outbox keeps just the starting entry
        // "q".
        QTest::newRow("more operations than one batch takes") << many << newest.join(QLatin1Char(',')) << 1;

        // Ends with two clears and an ack that finds nothing, so the history key is gone from the
        // file, which the check shows as "(removed)".
        QTest::newRow("clear between writes") << HistorySteps{
            {S::ring, "a", 10}, {S::ring, "b", 11}, {S::clear, {}, 0}, {S::ack, "a", 12},   {S::dismiss, "b", 13},
            {S::ring, "c", 14}, {S::ack, "c", 15},  {S::clear, {}, 0}, {S::clear, {}, 0},   {S::ack, "c", 16}}
                                               << QStringLiteral("(removed)") << 1;
        // Queued ids x, y, z and w plus the starting q make 5 outbox entries, with x queued once
        // despite two queue steps; the plain dismiss of x queues nothing.
        QTest::newRow("dismissals with and without receipts") << HistorySteps{
            {S::queue, "x", 1}, {S::queue, "y", 2}, {S::queue, "x", 3}, {S::queue, "z", 4},
            {S::ring, "x", 5},  {S::dismiss, "x", 6}, {S::queue, "w", 7}} << QStringLiteral("x,old") << 5;
        // "nope" is never in the history, while "old" is, so only the last step finds a record.
        QTest::newRow("marks that find nothing write nothing") << HistorySteps{
            {S::ack, "nope", 1}, {S::dismiss, "nope", 2}, {S::ack, "old", 3}} << QStringLiteral("old") << 1;
    }
    void batchedHistoryMatchesOneAtATime()
    {
        QFETCH(HistorySteps, steps);
        QFETCH(QString, alerts);
        QFETCH(int, queued);
        // The same starting files for both runs: a paired device whose history holds one
        // unreadable element, which the first write drops.
        const Json old = record(QStringLiteral("old")).toJson();
        // Both runs start from identical bytes: history with "old" and an unreadable 7, and a
        // pending_dismissals list whose entry "q" becomes the outbox entry counted in each row.
        const QByteArray start = QByteArray::fromStdString(
            Json{{"vornell.recent_alerts", Json::array({old, 7}).dump()},
                 {"vornell.pending_dismissals", R"([{"id":"q","at":1}])"}}
                .dump());

        QStringList alone;
        QByteArray aloneBytes;
        std::map<QString, QString> aloneSecrets;
        int aloneWrites = 0;
        {
            StoreFixture fx;
            fx.file->bytes = start;
            fx.secrets->entries[QStringLiteral("device_token")] = QStringLiteral("tok");
            Store s = runTask(Store::open());
            for (const HistoryStep &step : steps)
                alone << runTask(runStep(s, step));
            aloneBytes = fx.file->bytes.value_or(QByteArray());
            aloneSecrets = fx.secrets->entries;
            aloneWrites = fx.file->writes;
        }

        StoreFixture fx;
        fx.file->bytes = start;
        fx.secrets->entries[QStringLiteral("device_token")] = QStringLiteral("tok");
        Store s = runTask(Store::open());
        std::vector<QCoro::Task<QString>> started;
        for (const HistoryStep &step : steps)
            started.push_back(runStep(s, step));
        QStringList batched;
        for (auto &task : started)
            batched << runTask(std::move(task));

        QCOMPARE(batched, alone);
        // Byte-for-byte equality with the sequential run, including the order of keys and records
        // in the file.
        QCOMPARE(fx.file->bytes.value_or(QByteArray()), aloneBytes);
        QVERIFY(fx.secrets->entries == aloneSecrets);
        const Json file = fx.fileObject();
        QCOMPARE(file.contains("recent_alerts") ? ids(s.recentAlerts()).join(QLatin1Char(',')) : QStringLiteral("(removed)"), alerts);
        QCOMPARE(int(s.receiptOutbox().size()), queued);
        // The pending_dismissals key is always rewritten into the outbox and dropped from the
        // file.
        QVERIFY(!file.contains("pending_dismissals"));
        // The first call of each key runs alone; the others wait and share a write per full batch.
        const int batches = int(steps.size() / 256);
        QVERIFY2(fx.file->writes <= std::min(aloneWrites, 4 + 2 * batches),
                 qPrintable(QStringLiteral("%1 writes, %2 alone").arg(fx.file->writes).arg(aloneWrites)));
    }

    // The history record of a ring, its ledger entry and its receipt reach the file in one
    // write; the ledger lets an event go once the cursor passes it, in the cursor's write.
    void ledgerAndOutboxTravelWithTheHistory()
    {
        StoreFixture fx;
        Store s = runTask(Store::open());
        const int before = fx.file->writes;
        // One addAlert call carrying a receipt with seq 41 must cost exactly one write for the
        // history, the ledger and the outbox together.
        runTask(s.addAlert(record(QStringLiteral("e1")), Receipt{QStringLiteral("e1"), QStringLiteral("silent"), QStringLiteral("expired"), {}, 41}));
        QCOMPARE(fx.file->writes, before + 1);
        Json file = fx.fileObject();
        QVERIFY(file.contains("recent_alerts"));
        // The ledger entry stores id, seq, outcome and reason, while the outbox receipt omits seq;
        // both are JSON text stored under one key each.
        QCOMPARE(file["handled_events"], Json(R"([{"id":"e1","seq":41,"outcome":"silent","reason":"expired"}])"));
        QCOMPARE(file["receipt_outbox"], Json(R"([{"id":"e1","outcome":"silent","reason":"expired"}])"));
        QCOMPARE(s.newestHandledSeq(), 41);

        // Acknowledged here: the latest state replaces the ring's, in the ledger and the outbox.
        QVERIFY(runTask(s.markAlertAcknowledged(QStringLiteral("e1"), QDateTime::fromMSecsSinceEpoch(900), true)));
        QCOMPARE(s.handledEvent(QStringLiteral("e1"))->outcome, QStringLiteral("acknowledged"));
        QCOMPARE(s.handledEvent(QStringLiteral("e1"))->seq, 41);
        QCOMPARE(s.receiptOutbox().size(), size_t(1));
        // The outbox frame carries the acknowledgement time of 900 as given to
        // markAlertAcknowledged.
        QCOMPARE(s.receiptOutbox().front().receipt.frame(), QStringLiteral(R"({"t":"ack","id":"e1","outcome":"acknowledged","at":900})"));

        // Read back by another start.
        Store::resetProcessStore();
        Store again = runTask(Store::open());
        QCOMPARE(again.handledEvent(QStringLiteral("e1"))->outcome, QStringLiteral("acknowledged"));
        QCOMPARE(outboxIds(again), QStringList{"e1"});

        // Confirmed: gone from the outbox, kept in the ledger until the cursor passes it.
        const quint64 revision = again.receiptOutbox().front().revision;
        // Confirmation names the id together with the outbox revision it read, so only that
        // version of the receipt is removed.
        runTask(again.confirmReceipts({{QStringLiteral("e1"), revision}}));
        QVERIFY(again.receiptOutbox().empty());
        QVERIFY(again.handledEvent(QStringLiteral("e1")));
        const int writes = fx.file->writes;
        // A cursor of 41 reaches the entry's seq, so the entry goes in the same single write that
        // stores the cursor.
        runTask(again.setCursor(41));
        QCOMPARE(fx.file->writes, writes + 1);
        QVERIFY(!again.handledEvent(QStringLiteral("e1")));
        file = fx.fileObject();
        // With nothing left, both keys are removed from the file rather than written as empty
        // lists.
        QVERIFY(!file.contains("handled_events"));
        QVERIFY(!file.contains("receipt_outbox"));
    }

    // A cursor that jumps past thousands of ledger entries: they go a slice per turn of the
    // event loop, the lowest first, and the file ends up holding only those above it.
    void cursorPassingThousandsLetsTheLedgerGo()
    {
        StoreFixture fx;
        Store s = runTask(Store::open());
        // Receipts p1..p2500 get seq 1..2500, so the cursor of 2000 set below passes the first
        // 2000 of them.
        const int count = 2500;
        std::vector<QCoro::Task<>> recorded;
        for (int i = 1; i <= count; ++i)
            recorded.push_back(s.recordReceipt(Receipt{QStringLiteral("p%1").arg(i), QStringLiteral("rang"), {}, {}, i}));
        // recordReceipt tasks are only started here; QTRY_VERIFY keeps the event loop turning
        // until every one is ready.
        QTRY_VERIFY(std::all_of(recorded.begin(), recorded.end(), [](const QCoro::Task<> &t) { return t.isReady(); }));
        runTask(s.setCursor(2000));
        // The ledger is trimmed across several turns of the event loop, so this waits until the
        // 2000th entry is gone.
        QTRY_VERIFY(!s.handledEvent(QStringLiteral("p2000")));
        QVERIFY(s.handledEvent(QStringLiteral("p2001")));
        // Removing entries below the cursor doesn't change the highest seq recorded, which stays
        // 2500.
        QCOMPARE(s.newestHandledSeq(), count);
        const auto storedSeqs = [&fx] {
            QList<qint64> seqs;
            const Json file = fx.fileObject();
            if (!file.contains("handled_events"))
                return seqs;
            for (const Json &entry : Json::parse(file["handled_events"].get<std::string>()))
                seqs << entry["seq"].get<qint64>();
            return seqs;
        };
        // Settled only once the last slice is written.
        RealClock clock;
        // settle must report true, meaning the last slice reached the file, before the stored
        // ledger is counted.
        QVERIFY(runTask(Store::settle(clock, 5000)));
        // 2500 - 2000 = 500 entries remain in the file, lowest first, starting at 2001.
        QCOMPARE(storedSeqs().size(), count - 2000);
        QCOMPARE(storedSeqs().front(), 2001);
    }

    // A preference file as the previous release wrote it (its dismissal queue among it) opens
    // with nothing lost: every key stays, and the queued dismissals become outbox receipts.
    void previousReleaseFileOpensWhole()
    {
        StoreFixture fx;
        // All keys carry the "vornell." prefix; one pending dismissal has no id and d1 appears
        // twice, at 10 and at 40.
        const Json previous = {
            {"vornell.base_url", "https://hub.test"},
            {"vornell.device_id", "dev-1"},
            {"vornell.device_name", "Desk"},
            {"vornell.settings", R"({"master_volume":0.5})"},
            {"vornell.cursor", 17},
            {"vornell.recent_alerts", Json::array({record(QStringLiteral("e9")).toJson()}).dump()},
            {"vornell.pending_dismissals", R"([{"id":"d1","at":10},{"id":"d2","at":20},{"at":30},{"id":"d1","at":40}])"},
            {"vornell.service_generation", "dev-unversioned"}};
        fx.file->bytes = QByteArray::fromStdString(previous.dump());
        fx.secrets->entries[QStringLiteral("device_token")] = QStringLiteral("tok");
        Store s = runTask(Store::open());
        QVERIFY(s.isPaired());
        QCOMPARE(s.cursor(), 17);
        QCOMPARE(ids(s.recentAlerts()), QStringList{"e9"});
        QCOMPARE(s.settings().masterVolume, 0.5);
        // The entry without an id is dropped, and the repeated d1 keeps only its later time, so it
        // comes after d2.
        QCOMPARE(outboxIds(s), (QStringList{"d2", "d1"}));
        // The surviving d1 receipt carries the later time of 40 and the outcome "dismissed".
        QCOMPARE(s.receiptOutbox().back().receipt.frame(), QStringLiteral(R"({"t":"ack","id":"d1","outcome":"dismissed","at":40})"));
        // Written straight away in the new form; every other key as it was.
        const Json file = fx.fileObject();
        QVERIFY(!file.contains("pending_dismissals"));
        QVERIFY(file.contains("receipt_outbox"));
        for (const auto &[key, value] : previous.items()) {
            // Strips the prefix to find each key's place in fileObject, which is indexed by bare
            // keys.
            const std::string bare = key.substr(std::string("vornell.").size());
            if (bare != "pending_dismissals")
                QCOMPARE(file[bare], value);
        }
    }

    void interleavedWritesAllSurvive()
    {
        StoreFixture fx;
        fx.file->slow = true;
        Store a = runTask(Store::open());
        Store b = runTask(Store::open());
        // Started together: each reloads, reads and writes while the others wait on the file.
        auto t1 = a.addAlert(record(QStringLiteral("x")));
        auto t2 = b.addAlert(record(QStringLiteral("y")));
        auto t3 = a.markAlertDismissed(QStringLiteral("x"), QDateTime::fromMSecsSinceEpoch(1), true);
        auto t4 = b.markAlertDismissed(QStringLiteral("y"), QDateTime::fromMSecsSinceEpoch(2), true);
        auto t5 = a.setCursor(3);
        runTask(std::move(t1));
        runTask(std::move(t2));
        runTask(std::move(t3));
        runTask(std::move(t4));
        runTask(std::move(t5));
        Store::resetProcessStore();
        Store c = runTask(Store::open());
        // History is newest first, so y (added after x) leads, and each handle's add survives the
        // other's.
        QCOMPARE(ids(c.recentAlerts()), (QStringList{"y", "x"}));
        // The outbox keeps the order in which the dismissals were queued.
        QCOMPARE(outboxIds(c), (QStringList{"x", "y"}));
        QCOMPARE(c.cursor(), 3);
    }

    void tokenLivesOnlyInProtectedStorage()
    {
        StoreFixture fx;
        QStringList lines;
        // The diagnostics sink captures every line emitted while it is set, both from qWarning and
        // from diag::line.
        diag::install();
        diag::setSink([&](const QString &l) { lines << l; });
        Store s = runTask(Store::open());
        // The token holds characters that percent-encoding changes, so the check can cover both
        // its plain and its encoded form.
        const QString token = QStringLiteral("tok&en=+ secret");
        runTask(s.savePairing(QStringLiteral("dev-1"), QStringLiteral("Desk"), token));
        QVERIFY(s.isPaired());
        QCOMPARE(fx.secrets->entries.at(QStringLiteral("device_token")), token);
        // The plain file never holds the token; it exists only in protected storage.
        QVERIFY(!fx.file->bytes->contains(token.toUtf8()));
        qWarning() << "echo" << token;
        diag::line(QStringLiteral("url ?token=") + QString::fromLatin1(QUrl::toPercentEncoding(token)));
        diag::setSink({});
        // Both emitted lines reach the sink, and each must show "[redacted]" in place of either
        // form of the token.
        QCOMPARE(lines.size(), 2);
        for (const QString &l : lines) {
            QVERIFY2(!l.contains(token) && !l.contains(QString::fromLatin1(QUrl::toPercentEncoding(token))), qPrintable(l));
            QVERIFY(l.contains(QLatin1String("[redacted]")));
        }
    }

    void valuesInTheFileMoveToProtectedStorage()
    {
        StoreFixture fx;
        // Both values start in the plain file and must be moved into protected storage on open.
        fx.file->bytes = R"({"vornell.device_token": "legacy", "vornell.senders": "[]", "vornell.cursor": 2})";
        Store s = runTask(Store::open());
        QCOMPARE(s.deviceToken(), QStringLiteral("legacy"));
        QCOMPARE(fx.secrets->entries.at(QStringLiteral("device_token")), QStringLiteral("legacy"));
        QCOMPARE(fx.secrets->entries.at(QStringLiteral("senders")), QStringLiteral("[]"));
        // After the move, neither value is left in the file, and the unrelated cursor key is kept.
        QVERIFY(!fx.fileObject().contains("device_token"));
        QVERIFY(!fx.fileObject().contains("senders"));
        QCOMPARE(fx.fileObject()["cursor"], Json(2));
    }

    // Protected storage not ready (a keyring still locked at login): the open fails, nothing is
    // cached as unpaired, and the next open reads the token.
    void protectedStorageNotReadyFailsTheOpenUntilItIs()
    {
        StoreFixture fx;
        fx.secrets->entries[QStringLiteral("device_token")] = QStringLiteral("tok");
        fx.file->bytes = R"({"vornell.device_id": "d1"})";
        fx.secrets->available = false;
        // Two failing opens in a row show that the failure is not cached as an unpaired store.
        QVERIFY_THROWS_EXCEPTION(SecretStoreError, runTask(Store::open()));
        QVERIFY_THROWS_EXCEPTION(SecretStoreError, runTask(Store::open()));
        // A failed open writes nothing to the file.
        QCOMPARE(fx.file->writes, 0);
        fx.secrets->available = true;
        // Once storage is available, the next open reads the token it couldn't reach before,
        // together with the device id from the file.
        Store s = runTask(Store::open());
        QVERIFY(s.isPaired());
        QCOMPARE(s.deviceToken(), QStringLiteral("tok"));
        QCOMPARE(s.deviceId(), QStringLiteral("d1"));
    }

    void withoutProtectedStorage()
    {
        StoreFixture fx;
        fx.file->bytes = R"({"vornell.device_token": "legacy"})";
        fx.secrets->available = false;
        // The legacy token stays in the file: moving it nowhere would lose it.
        QVERIFY_THROWS_EXCEPTION(SecretStoreError, runTask(Store::open()));
        QCOMPARE(fx.file->writes, 0);
        fx.secrets->available = true;
        Store s = runTask(Store::open());
        QCOMPARE(s.deviceToken(), QStringLiteral("legacy"));
        fx.secrets->available = false;

        bool threw = false;
        try {
            // With storage unavailable again, savePairing throws a SecretStoreError instead of
            // falling back to the file.
            runTask(s.savePairing(QStringLiteral("d"), QStringLiteral("n"), QStringLiteral("fresh")));
        } catch (const SecretStoreError &e) {
            threw = true;
            QVERIFY(QString::fromUtf8(e.what()).contains(QLatin1String("protected storage unavailable")));
        }
        QVERIFY(threw);
        // The failed save leaves the in-memory token as it was and never puts the new one into the
        // plain file.
        QCOMPARE(s.deviceToken(), QStringLiteral("legacy"));
        QVERIFY(!fx.file->bytes->contains("fresh"));
    }

    void failedLoadIsRetried()
    {
        // A preference file whose first read throws and whose later reads return a stored cursor
        // of 5; its writes and keepAside calls do nothing.
        struct FailingOnce final : PreferenceFile {
            int reads = 0;
            QCoro::Task<std::optional<QByteArray>> read() override
            {
                if (++reads == 1)
                    throw PreferenceFileError("disk on fire");
                co_return QByteArray(R"({"vornell.cursor": 5})");
            }
            QCoro::Task<> write(QByteArray) override { co_return; }
            QCoro::Task<> keepAside(QByteArray) override { co_return; }
        };
        // The shared view is reset first so that open goes through the newly configured file and
        // secret store.
        Store::resetProcessStore();
        Store::configure(std::make_shared<FailingOnce>(), std::make_shared<FakeSecretStore>());
        QVERIFY_THROWS_EXCEPTION(PreferenceFileError, runTask(Store::open()));
        // The throw from the first open isn't kept: the second open reads again and gets cursor 5.
        QCOMPARE(runTask(Store::open()).cursor(), 5);
        Store::resetProcessStore();
        // Resets the process store and the configuration again once the test is done with the
        // failing file.
        Store::configure(nullptr, nullptr);
    }
};

QTEST_GUILESS_MAIN(TestStore)
#include "tst_store.moc"
