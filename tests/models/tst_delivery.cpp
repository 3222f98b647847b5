// The delivery ledger and the receipt outbox: latest state per event, confirmation by revision,
// pruning by the cursor, the bounds, and the stored form read leniently.
#include <QtTest>

#include "models/delivery.h"

namespace {

Receipt rang(const QString &id, qint64 seq)
{
    return Receipt{id, QStringLiteral("rang"), std::nullopt, std::nullopt, seq};
}

QStringList ids(const std::vector<Delivery::Queued> &queued)
{
    QStringList out;
    for (const Delivery::Queued &q : queued)
        out << q.receipt.id;
    return out;
}

} // namespace

class TestDelivery : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void frame_data()
    {
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<qint64>("at");
        QTest::addColumn<QString>("frame");
        QTest::newRow("rang") << "rang" << QString() << qint64(-1) << R"({"t":"ack","id":"e1","outcome":"rang"})";
        QTest::newRow("silent") << "silent" << "expired" << qint64(-1)
                                << R"({"t":"ack","id":"e1","outcome":"silent","reason":"expired"})";
        QTest::newRow("acknowledged") << "acknowledged" << QString() << qint64(1234)
                                      << R"({"t":"ack","id":"e1","outcome":"acknowledged","at":1234})";
    }
    void frame()
    {
        QFETCH(QString, outcome);
        QFETCH(QString, reason);
        QFETCH(qint64, at);
        QFETCH(QString, frame);
        Receipt r{QStringLiteral("e1"), outcome};
        if (!reason.isNull())
            r.reason = reason;
        if (at >= 0)
            r.atMs = at;
        QCOMPARE(r.frame(), frame);
    }

    // The latest state of an event wins everywhere, and a confirmation of an older one does not
    // take the newer away: never "rang" after "acknowledged".
    void latestStateAndConfirmation()
    {
        Delivery d;
        QVERIFY(d.record(rang(QStringLiteral("a"), 5)));
        QVERIFY(d.record(rang(QStringLiteral("b"), 6)));
        const quint64 sentA = d.outbox().front().revision;
        QVERIFY(d.record(Receipt{QStringLiteral("a"), QStringLiteral("acknowledged"), std::nullopt, 99}));
        QCOMPARE(ids(d.outbox()), (QStringList{"b", "a"}));
        QCOMPARE(d.handled(QStringLiteral("a"))->outcome, QStringLiteral("acknowledged"));
        QCOMPARE(d.handled(QStringLiteral("a"))->seq, 5);
        // The hub read the "rang" sent before: the acknowledgement still waits.
        QVERIFY(!d.confirm({{QStringLiteral("a"), sentA}}));
        QCOMPARE(ids(d.outbox()), (QStringList{"b", "a"}));
        QVERIFY(d.confirm({{QStringLiteral("a"), d.outbox().back().revision}}));
        QCOMPARE(ids(d.outbox()), QStringList{"b"});
        // The same state again is nothing new while it waits, and queued anew once confirmed.
        QVERIFY(!d.record(rang(QStringLiteral("b"), 6)));
        QVERIFY(d.confirm({{QStringLiteral("b"), d.outbox().front().revision}}));
        QVERIFY(d.record(rang(QStringLiteral("b"), 6)));
        QCOMPARE(ids(d.outbox(d.outbox().front().revision)), QStringList());
        // A dismissal of an event the ledger never knew goes out, but is not remembered as handled.
        QVERIFY(d.record(Receipt{QStringLiteral("old"), QStringLiteral("dismissed"), std::nullopt, 7}));
        QVERIFY(!d.handled(QStringLiteral("old")));
    }

    void cursorAndBounds()
    {
        Delivery d;
        for (int i = 1; i <= int(Delivery::maxHandled) + 5; ++i)
            d.record(rang(QStringLiteral("e%1").arg(i), i));
        // The lowest sequence numbers go first, and the oldest receipts.
        QCOMPARE(d.handledCount(), Delivery::maxHandled);
        QVERIFY(!d.handled(QStringLiteral("e5")));
        QVERIFY(d.handled(QStringLiteral("e6")));
        QCOMPARE(d.outboxSize(), Delivery::maxOutbox);
        QCOMPARE(d.outbox().front().receipt.id, QStringLiteral("e6"));
        QCOMPARE(d.newestHandledSeq(), qint64(Delivery::maxHandled) + 5);

        // In slices: the lowest go first, and what is left still counts as passed.
        QVERIFY(d.prune(100, 10));
        QVERIFY(!d.handled(QStringLiteral("e15")));
        QVERIFY(d.handled(QStringLiteral("e16")));
        QVERIFY(d.passedBy(100));
        QVERIFY(d.prune(100));
        QVERIFY(!d.passedBy(100));
        QVERIFY(!d.handled(QStringLiteral("e100")));
        QVERIFY(d.handled(QStringLiteral("e101")));
        QVERIFY(!d.prune(100));
        // The outbox keeps what the hub has not confirmed, whatever the cursor.
        QCOMPARE(d.outbox().front().receipt.id, QStringLiteral("e6"));
    }

    // The ledger's and the outbox's texts are kept up to date as they change rather than made
    // again each time; after every kind of change they must equal the texts made from scratch
    // (a copy makes them afresh).
    void storedFormFollowsEveryChange()
    {
        Delivery d;
        const auto same = [&d](const char *step) {
            const Delivery fresh(d);
            const bool handled = d.encodeHandled() == fresh.encodeHandled();
            const bool outbox = d.encodeOutbox() == fresh.encodeOutbox();
            if (!handled || !outbox)
                qWarning("after %s: %s %s", step, d.encodeHandled().c_str(), d.encodeOutbox().c_str());
            return handled && outbox;
        };
        const auto confirmOne = [&d](const QString &id) {
            for (const Delivery::Queued &q : d.outbox())
                if (q.receipt.id == id)
                    return d.confirm({{id, q.revision}});
            return false;
        };
        QVERIFY(same("nothing"));
        d.record(rang(QStringLiteral("e10"), 10));
        QVERIFY(same("the first entry"));
        d.record(rang(QStringLiteral("e12"), 12));
        d.record(rang(QStringLiteral("e14"), 14));
        QVERIFY(same("entries above the newest"));
        d.record(rang(QStringLiteral("e11"), 11));
        QVERIFY(same("an entry in the middle"));
        d.record(rang(QStringLiteral("e0"), 1));
        QVERIFY(same("an entry below the lowest"));
        d.record(Receipt{QStringLiteral("e14"), QStringLiteral("acknowledged"), std::nullopt, 5});
        QVERIFY(same("a newer state"));
        QVERIFY(confirmOne(QStringLiteral("e10")));
        QVERIFY(same("the oldest receipt confirmed"));
        QVERIFY(confirmOne(QStringLiteral("e0")));
        QVERIFY(same("a receipt in the middle confirmed"));
        d.record(rang(QStringLiteral("e15"), 15));
        d.prune(11, 1);
        QVERIFY(same("the lowest let go"));
        d.prune(12);
        QVERIFY(same("more let go"));
        for (const QString id : {"e12", "e11", "e14", "e15"})
            QVERIFY(confirmOne(id));
        d.prune(15);
        QVERIFY(same("all let go and confirmed"));
        QCOMPARE(d.encodeHandled(), std::string("[]"));
        QCOMPARE(d.encodeOutbox(), std::string("[]"));
        d.record(rang(QStringLiteral("e20"), 20));
        QVERIFY(same("an entry after all went"));
        for (int i = 0; i < int(Delivery::maxHandled); ++i)
            d.record(rang(QStringLiteral("b%1").arg(i), 100 + i));
        QVERIFY(same("the oldest dropped past the bounds"));
        QVERIFY(!d.handled(QStringLiteral("e20")));
        QCOMPARE(d.outbox().front().receipt.id, QStringLiteral("b0"));
    }

    void storedFormRoundTripsAndIsReadLeniently()
    {
        Delivery d;
        d.record(Receipt{QStringLiteral("s"), QStringLiteral("silent"), QStringLiteral("expired"), std::nullopt, 3});
        d.record(rang(QStringLiteral("r"), 2));
        d.record(Receipt{QStringLiteral("r"), QStringLiteral("acknowledged"), std::nullopt, 50});
        const Delivery back = Delivery::decode(QString::fromStdString(d.encodeHandled()), QString::fromStdString(d.encodeOutbox()));
        QCOMPARE(back.encodeHandled(), d.encodeHandled());
        QCOMPARE(back.encodeOutbox(), d.encodeOutbox());
        QCOMPARE(ids(back.outbox()), (QStringList{"s", "r"}));

        // Ids and reasons are the hub's text: whatever they hold is written as JSON and read back.
        const QString strange = QStringLiteral("q\"b\\n\nt\tc\x01\x1f u\u00e9\u2713");
        Delivery text;
        text.record(Receipt{strange, QStringLiteral("silent"), strange, std::nullopt, 7});
        text.record(Receipt{QStringLiteral("d"), QStringLiteral("dismissed"), std::nullopt, -12, 0});
        const Json handled = Json::parse(text.encodeHandled());
        const std::string escaped = "\"q\\\"b\\\\n\\nt\\tc\\u0001\\u001f u\\u00e9\\u2713\"";
        QCOMPARE(handled, Json::parse("[{\"id\":" + escaped + ",\"seq\":7,\"outcome\":\"silent\",\"reason\":" + escaped + "}]"));
        const Json outbox = Json::parse(text.encodeOutbox());
        QCOMPARE(outbox.back(), Json::parse("{\"id\":\"d\",\"outcome\":\"dismissed\",\"at\":-12}"));
        QCOMPARE(Delivery::decode(QString::fromStdString(text.encodeHandled()), std::nullopt).handled(strange)->reason, strange);

        // A copy keeps its own order: changing the original leaves what the copy writes alone.
        Delivery copy = text;
        const std::string before = copy.encodeHandled();
        text.prune(100);
        QCOMPARE(copy.encodeHandled(), before);
        copy = back;
        QCOMPARE(copy.encodeHandled(), back.encodeHandled());

        const Delivery odd = Delivery::decode(
            QStringLiteral(R"([{"id":"a","seq":4,"outcome":"rang"},{"id":"b","outcome":"rang"},7,{"id":5},)"
                           R"({"id":"c","seq":"x","outcome":"rang"},{"id":"a","seq":9,"outcome":"silent"}])"),
            QStringLiteral(R"({"not":"a list"})"));
        QCOMPARE(odd.handledCount(), size_t(1));
        QCOMPARE(odd.handled(QStringLiteral("a"))->seq, 9);
        QCOMPARE(odd.outboxSize(), size_t(0));
        QCOMPARE(Delivery::decode(QStringLiteral("[{"), std::nullopt).handledCount(), size_t(0));
    }
};

QTEST_GUILESS_MAIN(TestDelivery)
#include "tst_delivery.moc"
