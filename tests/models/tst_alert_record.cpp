/*
 * Tests pin down how an alert record is stored: building one from a ring event, encoding it to
 * JSON in a fixed member order, and decoding it back. Decoding fills in defaults, cuts times
 * toward zero, rejects members of the wrong type and keeps going past bad entries in lists. The
 * state checks show that the alert state is worked out from requiresAck and the two optional
 * dates, so it is never stored. The copy checks show that _copy only adds or replaces dates. The
 * list and dismissal-queue decoders take optional text and give an empty result when the text is
 * absent, is not JSON or is not an array.
 */
#include <QTest>

#include "models/alert_record.h"
#include "models/ring_event.h"

namespace {

// A fixed instant in milliseconds since the epoch, so encoded output can be compared as literal
// text; kAt + 5 encodes with the trailing "005" checked in encodesInOrder.
constexpr qint64 kAt = 1'767'225'600'000;

// Wraps a millisecond count as a QDateTime, so record dates can be compared to values of the same
// type.
QDateTime date(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms);
}

// Gives compact JSON text, so encodings are compared as strings, which also fixes the member order
// they must have.
QString dump(const Json &json)
{
    return QString::fromStdString(json.dump());
}

// Reduces decoded records to their ids in order, so list tests check both which records survived
// and their order.
QStringList ids(const std::vector<AlertRecord> &records)
{
    QStringList out;
    for (const auto &r : records)
        out << r.id;
    return out;
}

} // namespace

class TestAlertRecord : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void fromRingEvent();
    void encodesInOrder();
    void decodes_data();
    void decodes();
    void wrongTypesFail_data();
    void wrongTypesFail();
    void state_data();
    void state();
    void copyNeverRemovesADate();
    void decodeList_data();
    void decodeList();
    void decodeDismissalQueue_data();
    void decodeDismissalQueue();
};

// from copies id, chime, title, at and replay from the event and takes outcome and requiresAck as
// arguments. The body stays empty although the event carries vars. With requiresAck set and no
// dates, the state is waiting.
void TestAlertRecord::fromRingEvent()
{
    RingEvent e;
    e.id = "e1";
    e.chime = "fire";
    e.title = "Fire";
    e.at = date(kAt);
    e.replay = true;
    e.vars = {{"room", "B2"}};

    const AlertRecord r = AlertRecord::from(e, "suppressed", true);
    QCOMPARE(r.id, "e1");
    QCOMPARE(r.chime, "fire");
    QCOMPARE(r.title, "Fire");
    QCOMPARE(r.body, "");
    QCOMPARE(r.at, date(kAt));
    QCOMPARE(r.outcome, "suppressed");
    QCOMPARE(r.replay, true);
    QCOMPARE(r.requiresAck, true);
    QVERIFY(!r.acknowledgedAt);
    QVERIFY(!r.dismissedAt);
    QCOMPARE(r.state(), AlertState::waiting);
    QCOMPARE(AlertRecord::fromJson(r.toJson()), r);
}

void TestAlertRecord::encodesInOrder()
{
    AlertRecord r;
    r.id = "e1";
    r.chime = "fire";
    r.title = "Fire \"A\"";
    r.body = QStringLiteral(u"Zoë");
    r.at = date(kAt);
    r.outcome = "rang";
    r.requiresAck = true;
    // The expected text shows the inner quotes escaped, the non-ASCII body written as is, and both
    // dates null while unset.
    QCOMPARE(dump(r.toJson()),
             QStringLiteral(u"{\"id\":\"e1\",\"chime\":\"fire\",\"title\":\"Fire \\\"A\\\"\",\"body\":\"Zoë\","
                            u"\"at\":1767225600000,\"outcome\":\"rang\",\"replay\":false,\"requiresAck\":true,"
                            u"\"acknowledgedAt\":null,\"dismissedAt\":null}"));

    // Sets acknowledgedAt to kAt + 5 and dismissedAt to kAt + 9; both are encoded as plain
    // millisecond numbers at the end of the object.
    const AlertRecord done = r._copy(date(kAt + 5), date(kAt + 9));
    QVERIFY(dump(done.toJson()).endsWith(R"("acknowledgedAt":1767225600005,"dismissedAt":1767225600009})"));
    QCOMPARE(AlertRecord::fromJson(done.toJson()), done);
    // The list round trip keeps the given order, done before r, rather than sorting by time.
    QCOMPARE(AlertRecord::decodeList(AlertRecord::encodeList({done, r})), (std::vector<AlertRecord>{done, r}));

    // A dismissal entry holds only the id and the time in milliseconds.
    QCOMPARE(dump(dismissalEntry("e1", date(kAt))), R"({"id":"e1","at":1767225600000})");
    QCOMPARE(encodeDismissalQueue({dismissalEntry("a", date(1)), dismissalEntry("b", date(2))}),
             R"([{"id":"a","at":1},{"id":"b","at":2}])");
}

void TestAlertRecord::decodes_data()
{
    QTest::addColumn<QString>("json");
    QTest::addColumn<QString>("encoded"); // what toJson gives for the decoded record
    // This is what toJson gives for a record decoded from nothing: empty strings, at 0, outcome
    // "rang", false flags and null dates. A missing member and a null member both decode to these
    // defaults.
    const QString empty = R"({"id":"","chime":"","title":"","body":"","at":0,"outcome":"rang",)"
                          R"("replay":false,"requiresAck":false,"acknowledgedAt":null,"dismissedAt":null})";
    QTest::newRow("empty object") << "{}" << empty;
    QTest::newRow("nulls") << R"({"id":null,"chime":null,"title":null,"body":null,"at":null,"outcome":null,)"
                              R"("replay":null,"requiresAck":null,"acknowledgedAt":null,"dismissedAt":null})"
                           << empty;
    QTest::newRow("full") << R"({"id":"e1","chime":"fire","title":"T","body":"B","at":1767225600000,)"
                             R"("outcome":"silent","replay":true,"requiresAck":true,"acknowledgedAt":1767225601000,)"
                             R"("dismissedAt":1767225602000})"
                          << R"({"id":"e1","chime":"fire","title":"T","body":"B","at":1767225600000,)"
                             R"("outcome":"silent","replay":true,"requiresAck":true,"acknowledgedAt":1767225601000,)"
                             R"("dismissedAt":1767225602000})";
    QTest::newRow("members reordered, extras ignored")
        << R"({"dismissedAt":7,"extra":[1],"outcome":"suppressed","id":"x"})"
        << R"({"id":"x","chime":"","title":"","body":"","at":0,"outcome":"suppressed",)"
           R"("replay":false,"requiresAck":false,"acknowledgedAt":null,"dismissedAt":7})";
    // Times are truncated toward zero, not floored: 1500.9 becomes 1500, -2.5 becomes -2 and 0.2
    // becomes 0.
    QTest::newRow("times cut toward zero") << R"({"at":1500.9,"acknowledgedAt":-2.5,"dismissedAt":0.2})"
                                           << R"({"id":"","chime":"","title":"","body":"","at":1500,"outcome":"rang",)"
                                              R"("replay":false,"requiresAck":false,"acknowledgedAt":-2,"dismissedAt":0})";
    // A flag is set only by JSON true; the string "true" and the number 1 leave it false instead
    // of failing.
    QTest::newRow("flags true only when true") << R"({"replay":"true","requiresAck":1})" << empty;
}

void TestAlertRecord::decodes()
{
    QFETCH(QString, json);
    QFETCH(QString, encoded);
    const AlertRecord r = AlertRecord::fromJson(Json::parse(json.toStdString()));
    QCOMPARE(dump(r.toJson()), encoded);
    // Decoded times come back in UTC, whatever the local zone is.
    QCOMPARE(r.at.timeSpec(), Qt::UTC);
}

void TestAlertRecord::wrongTypesFail_data()
{
    QTest::addColumn<QString>("json");
    QTest::newRow("id number") << R"({"id":5})";
    QTest::newRow("chime array") << R"({"chime":[]})";
    QTest::newRow("title bool") << R"({"title":true})";
    QTest::newRow("body object") << R"({"body":{}})";
    QTest::newRow("at string") << R"({"at":"0"})";
    QTest::newRow("outcome number") << R"({"outcome":1})";
    QTest::newRow("acknowledgedAt string") << R"({"acknowledgedAt":"x"})";
    QTest::newRow("dismissedAt bool") << R"({"dismissedAt":true})";
    // A number too large for a millisecond time throws DecodeError, just as a wrong type does.
    QTest::newRow("at out of range") << R"({"at":1e300})";
    QTest::newRow("acknowledgedAt out of range") << R"({"acknowledgedAt":9000000000000000})";
    QTest::newRow("not an object") << R"(["e1"])";
}

void TestAlertRecord::wrongTypesFail()
{
    QFETCH(QString, json);
    QVERIFY_THROWS_EXCEPTION(DecodeError, AlertRecord::fromJson(Json::parse(json.toStdString())));
}

void TestAlertRecord::state_data()
{
    QTest::addColumn<bool>("requiresAck");
    QTest::addColumn<bool>("acknowledged");
    QTest::addColumn<bool>("dismissed");
    QTest::addColumn<AlertState>("expected");
    // acknowledgedAt wins over everything else. Without it, requiresAck gives waiting even when
    // the record is dismissed. Otherwise dismissedAt gives dismissed, and no dates give none.
    QTest::newRow("plain") << false << false << false << AlertState::none;
    QTest::newRow("dismissed") << false << false << true << AlertState::dismissed;
    QTest::newRow("acknowledged") << false << true << false << AlertState::acknowledged;
    QTest::newRow("acknowledged beats dismissed") << false << true << true << AlertState::acknowledged;
    QTest::newRow("needs ack") << true << false << false << AlertState::waiting;
    QTest::newRow("needs ack, only dismissed") << true << false << true << AlertState::waiting;
    QTest::newRow("needs ack, acknowledged") << true << true << false << AlertState::acknowledged;
    QTest::newRow("needs ack, both") << true << true << true << AlertState::acknowledged;
}

void TestAlertRecord::state()
{
    QFETCH(bool, requiresAck);
    QFETCH(bool, acknowledged);
    QFETCH(bool, dismissed);
    QFETCH(AlertState, expected);
    AlertRecord r;
    r.requiresAck = requiresAck;
    r = r._copy(acknowledged ? std::optional(date(kAt)) : std::nullopt,
                dismissed ? std::optional(date(kAt)) : std::nullopt);
    QCOMPARE(r.state(), expected);
    // The state is derived, never stored: it survives a round trip.
    QCOMPARE(AlertRecord::fromJson(r.toJson()).state(), expected);
}

// A nullopt argument keeps the existing date and a value replaces it, as 20 becomes 30. _copy
// returns a new record and leaves its source unchanged.
void TestAlertRecord::copyNeverRemovesADate()
{
    AlertRecord r;
    r.id = "e1";
    const AlertRecord dismissed = r._copy(std::nullopt, date(10));
    QCOMPARE(dismissed.dismissedAt, date(10));
    QVERIFY(!dismissed.acknowledgedAt);

    const AlertRecord acked = dismissed._copy(date(20), std::nullopt);
    QCOMPARE(acked.acknowledgedAt, date(20));
    QCOMPARE(acked.dismissedAt, date(10));

    const AlertRecord ackedAgain = acked._copy(date(30), std::nullopt);
    QCOMPARE(ackedAgain.acknowledgedAt, date(30));
    QCOMPARE(ackedAgain._copy(std::nullopt, std::nullopt), ackedAgain);
    QCOMPARE(r.dismissedAt, std::nullopt); // the original is untouched
}

void TestAlertRecord::decodeList_data()
{
    QTest::addColumn<std::optional<QString>>("text");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("absent") << std::optional<QString>() << QStringList();
    QTest::newRow("not JSON") << std::optional<QString>("[{") << QStringList();
    QTest::newRow("object") << std::optional<QString>(R"({"id":"a"})") << QStringList();
    QTest::newRow("empty array") << std::optional<QString>("[]") << QStringList();
    QTest::newRow("order kept") << std::optional<QString>(R"([{"id":"c"},{"id":"a"},{"id":"b"}])")
                                << QStringList{"c", "a", "b"};
    // Only top-level objects are decoded; the nested array is skipped like any other non-object,
    // even though it holds an object.
    QTest::newRow("non-objects skipped") << std::optional<QString>(R"([{"id":"a"},7,"b",null,[{"id":"x"}],{"id":"c"}])")
                                         << QStringList{"a", "c"};
    // A record that fails to decode drops only itself. The string "at", the numeric id and the
    // out-of-range dismissedAt each cost one entry, which leaves only b.
    QTest::newRow("undecodable skipped")
        << std::optional<QString>(R"([{"id":"a","at":"yesterday"},{"id":"b"},{"id":3},{"id":"d","dismissedAt":1e300}])")
        << QStringList{"b"};
}

void TestAlertRecord::decodeList()
{
    QFETCH(std::optional<QString>, text);
    QFETCH(QStringList, expected);
    QCOMPARE(ids(AlertRecord::decodeList(text)), expected);
}

void TestAlertRecord::decodeDismissalQueue_data()
{
    QTest::addColumn<std::optional<QString>>("text");
    QTest::addColumn<QString>("expected"); // the entries kept, as a JSON array
    QTest::newRow("absent") << std::optional<QString>() << "[]";
    QTest::newRow("not JSON") << std::optional<QString>("nope") << "[]";
    QTest::newRow("object") << std::optional<QString>(R"({"id":"a","at":1})") << "[]";
    QTest::newRow("entries in order")
        << std::optional<QString>(R"([{"id":"a","at":1},{"id":"b","at":2}])")
        << R"([{"id":"a","at":1},{"id":"b","at":2}])";
    // The dismissal queue checks only that each entry is an object, so {"id":5} is kept even
    // though its id is a number.
    QTest::newRow("non-objects skipped, odd objects kept")
        << std::optional<QString>(R"([1,{"id":"a","at":1},"x",{"id":5},null])")
        << R"([{"id":"a","at":1},{"id":5}])";
}

void TestAlertRecord::decodeDismissalQueue()
{
    QFETCH(std::optional<QString>, text);
    QFETCH(QString, expected);
    // Qualified with :: so it calls the free function, not the test slot of the same name.
    const std::vector<Json> entries = ::decodeDismissalQueue(text);
    QCOMPARE(dump(Json(entries)), expected);
}

QTEST_GUILESS_MAIN(TestAlertRecord)
#include "tst_alert_record.moc"
