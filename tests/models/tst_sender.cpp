/*
 * Checks Sender, a record with an id, name, URL, optional title, optional body and optional last
 * send time, together with the list helpers decodeSenders and encodeSenders. tryParse returns an
 * empty result for a non-object, an empty or non-string id, missing or wrongly typed members, or a
 * time outside the date range. Title and body are trimmed and dropped when blank. toJson writes
 * members in a fixed order and leaves out absent values, so parsing and re-encoding gives one
 * normal form. problemWith checks pasted URL text and returns a message for what is wrong, or
 * nothing for an acceptable https address.
 */
#include <QTest>

#include "models/sender.h"

namespace {

// This value has a non-zero millisecond part, so any loss of milliseconds shows up.
constexpr qint64 kAt = 1'767'225'600'123;

// Produces compact JSON text, so comparisons see member order and the exact form of each number.
QString dump(const Json &json)
{
    return QString::fromStdString(json.dump());
}

// Reduces a list to its ids, so the decodeList rows only have to state which entries survive and
// in what order.
QStringList ids(const std::vector<Sender> &senders)
{
    QStringList out;
    for (const auto &s : senders)
        out << s.id;
    return out;
}

} // namespace

class TestSender : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void parses_data();
    void parses();
    void rejects_data();
    void rejects();
    void roundTrip();
    void lastSentAtIsWholeMilliseconds();
    void problemWith_data();
    void problemWith();
    void decodeList_data();
    void decodeList();
    void encodeListKeepsOrder();
};

// Each row pairs the input JSON with the text that toJson writes after tryParse. The output order
// is id, name, url, title, body, last_sent_at, whatever the input order.
void TestSender::parses_data()
{
    QTest::addColumn<QString>("json");
    // What toJson then writes: trimmed values, absent ones left out.
    QTest::addColumn<QString>("encoded");

    QTest::newRow("minimal") << R"({"id":"a","name":"Ann","url":"https://t.test/x"})"
                             << R"({"id":"a","name":"Ann","url":"https://t.test/x"})";
    // Only id has to be non-empty, so empty name and url are accepted.
    QTest::newRow("empty name and url accepted") << R"({"id":"a","name":"","url":""})"
                                                 << R"({"id":"a","name":"","url":""})";
    QTest::newRow("all members") << R"({"url":"u","name":"n","id":"a","body":"b","title":"t","last_sent_at":1767225600123})"
                                 << R"({"id":"a","name":"n","url":"u","title":"t","body":"b","last_sent_at":1767225600123})";
    QTest::newRow("title and body trimmed") << R"({"id":"a","name":"n","url":"u","title":"  Help \n","body":"\tsoon "})"
                                            << R"({"id":"a","name":"n","url":"u","title":"Help","body":"soon"})";
    QTest::newRow("blank title and body become none") << R"({"id":"a","name":"n","url":"u","title":"   ","body":""})"
                                                      << R"({"id":"a","name":"n","url":"u"})";
    QTest::newRow("null optionals are none") << R"({"id":"a","name":"n","url":"u","title":null,"body":null,"last_sent_at":null})"
                                             << R"({"id":"a","name":"n","url":"u"})";
    // A real value loses its fraction, so 1767225600123.9 is written back as 1767225600123.
    QTest::newRow("fraction dropped") << R"({"id":"a","name":"n","url":"u","last_sent_at":1767225600123.9})"
                                      << R"({"id":"a","name":"n","url":"u","last_sent_at":1767225600123})";
    QTest::newRow("negative fraction cut toward zero") << R"({"id":"a","name":"n","url":"u","last_sent_at":-5.7})"
                                                       << R"({"id":"a","name":"n","url":"u","last_sent_at":-5})";
    QTest::newRow("edge of the date range") << R"({"id":"a","name":"n","url":"u","last_sent_at":8640000000000000})"
                                            << R"({"id":"a","name":"n","url":"u","last_sent_at":8640000000000000})";
    // Unlike title and body, name and url are kept untrimmed.
    QTest::newRow("name and url kept as given") << R"({"id":"a","name":" Ann ","url":" https://t.test "})"
                                                << R"({"id":"a","name":" Ann ","url":" https://t.test "})";
    QTest::newRow("unknown members ignored") << R"({"id":"a","name":"n","url":"u","extra":[1]})"
                                             << R"({"id":"a","name":"n","url":"u"})";
}

void TestSender::parses()
{
    QFETCH(QString, json);
    QFETCH(QString, encoded);
    const std::optional<Sender> s = Sender::tryParse(Json::parse(json.toStdString()));
    QVERIFY(s);
    QCOMPARE(dump(s->toJson()), encoded);
}

// tryParse returns nothing instead of throwing for each of these. A wrongly typed optional member
// rejects the whole record, not just that member.
void TestSender::rejects_data()
{
    QTest::addColumn<QString>("json");
    QTest::newRow("not an object") << R"(["a","n","u"])";
    QTest::newRow("string") << R"("a")";
    QTest::newRow("null") << "null";
    QTest::newRow("id missing") << R"({"name":"n","url":"u"})";
    QTest::newRow("id empty") << R"({"id":"","name":"n","url":"u"})";
    QTest::newRow("id a number") << R"({"id":1,"name":"n","url":"u"})";
    QTest::newRow("id null") << R"({"id":null,"name":"n","url":"u"})";
    QTest::newRow("name missing") << R"({"id":"a","url":"u"})";
    QTest::newRow("name a bool") << R"({"id":"a","name":true,"url":"u"})";
    QTest::newRow("url missing") << R"({"id":"a","name":"n"})";
    QTest::newRow("url an object") << R"({"id":"a","name":"n","url":{}})";
    QTest::newRow("title a number") << R"({"id":"a","name":"n","url":"u","title":3})";
    QTest::newRow("body an array") << R"({"id":"a","name":"n","url":"u","body":["x"]})";
    QTest::newRow("time a string") << R"({"id":"a","name":"n","url":"u","last_sent_at":"1767225600123"})";
    QTest::newRow("time a bool") << R"({"id":"a","name":"n","url":"u","last_sent_at":true})";
    // Values one millisecond either side of the accepted edge are rejected rather than clamped.
    QTest::newRow("time past the range") << R"({"id":"a","name":"n","url":"u","last_sent_at":8640000000000001})";
    QTest::newRow("time before the range") << R"({"id":"a","name":"n","url":"u","last_sent_at":-8640000000000001})";
    QTest::newRow("time huge real") << R"({"id":"a","name":"n","url":"u","last_sent_at":1e300})";
    QTest::newRow("time huge unsigned") << R"({"id":"a","name":"n","url":"u","last_sent_at":18446744073709551615})";
}

void TestSender::rejects()
{
    QFETCH(QString, json);
    QVERIFY(!Sender::tryParse(Json::parse(json.toStdString())));
}

// Quotes, non-ASCII letters, an em dash and & in the URL check that toJson and tryParse keep text
// exactly.
void TestSender::roundTrip()
{
    Sender s;
    s.id = QStringLiteral("lzx8k2");
    s.name = QStringLiteral(u"Zoë \"Z\"");
    s.url = QStringLiteral("https://t.test/v1/t/abc?k=1&k=2");
    s.title = QStringLiteral(u"Kettle — now");
    s.lastSentAt = QDateTime::fromMSecsSinceEpoch(kAt, Qt::UTC);
    const std::optional<Sender> back = Sender::tryParse(s.toJson());
    QVERIFY(back);
    QCOMPARE(*back, s);
    // A decoded time comes back in UTC.
    QCOMPARE(back->lastSentAt->timeSpec(), Qt::UTC);
    QVERIFY(!back->body);
    // An absent body is left out of the JSON, not written as null.
    QVERIFY(!s.toJson().contains("body"));
}

// withLastSentAt returns a copy with the time converted to UTC and leaves the original without a
// time. The input here is in local time, so the UTC check is meaningful.
void TestSender::lastSentAtIsWholeMilliseconds()
{
    Sender s;
    s.id = QStringLiteral("a");
    const Sender sent = s.withLastSentAt(QDateTime::fromMSecsSinceEpoch(kAt));
    QCOMPARE(sent.lastSentAt->toMSecsSinceEpoch(), kAt);
    QCOMPARE(sent.lastSentAt->timeSpec(), Qt::UTC);
    // The encoded time is the millisecond count, stored as an integer.
    QCOMPARE(sent.toJson()["last_sent_at"].get<qint64>(), kAt);
    // The rest of the record is kept.
    QCOMPARE(sent.id, s.id);
    QVERIFY(!s.lastSentAt);
}

// An empty expected problem means problemWith returns nothing. The text is trimmed first, as the
// padded https row shows. Blank text asks for a paste, text without a host is "not like" a web
// address, http gets the https warning, and any other scheme is "not web". The scheme is matched
// case-insensitively.
void TestSender::problemWith_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("problem"); // empty: acceptable

    const QString paste = QStringLiteral("Paste the trigger URL you were given.");
    const QString notLike = QStringLiteral("That does not look like a web address.");
    const QString https = QStringLiteral("Use https. This URL is the whole credential, and http sends it in the clear.");
    const QString notWeb = QStringLiteral("That is not a web address.");

    QTest::newRow("empty") << "" << paste;
    QTest::newRow("blank") << " \t\n " << paste;
    QTest::newRow("no scheme") << "t.test/v1/t/abc" << notLike;
    QTest::newRow("words") << "call me maybe" << notLike;
    QTest::newRow("scheme without host") << "https://" << notLike;
    // mailto has a scheme but no host, so it counts as not looking like a web address.
    QTest::newRow("mailto has no host") << "mailto:ann@t.test" << notLike;
    QTest::newRow("bad host") << "https://t test/x" << notLike;
    // A port outside the valid range makes the address unreadable.
    QTest::newRow("bad port") << "https://t.test:99999999/x" << notLike;
    QTest::newRow("http") << "http://t.test/v1/t/abc" << https;
    QTest::newRow("HTTP upper case") << "HTTP://t.test/x" << https;
    QTest::newRow("ftp") << "ftp://t.test/x" << notWeb;
    QTest::newRow("wss") << "wss://t.test/x" << notWeb;
    QTest::newRow("https") << "https://t.test/v1/t/abc?x=1" << "";
    QTest::newRow("HTTPS upper case") << "HTTPS://T.TEST/x" << "";
    QTest::newRow("https with spaces around") << "  https://t.test/x \n" << "";
    QTest::newRow("https with port and ip") << "https://127.0.0.1:8443/t" << "";
}

void TestSender::problemWith()
{
    QFETCH(QString, text);
    QFETCH(QString, problem);
    // value_or maps an empty result to the empty text that the table uses for an acceptable
    // address.
    QCOMPARE(Sender::problemWith(text).value_or(QString()), problem);
}

// decodeSenders gives an empty list for absent, empty or unparseable text and for any root that is
// not an array. Inside an array it skips non-objects and entries that tryParse rejects, and it
// keeps the rest in order.
void TestSender::decodeList_data()
{
    QTest::addColumn<std::optional<QString>>("text");
    QTest::addColumn<QStringList>("ids");

    const QString good = QStringLiteral(R"({"id":"%1","name":"n","url":"u"})");
    QTest::newRow("absent") << std::optional<QString>() << QStringList();
    QTest::newRow("empty text") << std::optional<QString>(QString()) << QStringList();
    QTest::newRow("not json") << std::optional<QString>("[{") << QStringList();
    QTest::newRow("an object") << std::optional<QString>(good.arg("a")) << QStringList();
    QTest::newRow("a string") << std::optional<QString>(R"("[]")") << QStringList();
    QTest::newRow("empty array") << std::optional<QString>("[]") << QStringList();
    QTest::newRow("order kept") << std::optional<QString>("[" + good.arg("b") + "," + good.arg("a") + "]")
                                << QStringList{"b", "a"};
    QTest::newRow("non-objects skipped")
        << std::optional<QString>("[1,\"x\",null,[]," + good.arg("a") + ",true]") << QStringList{"a"};
    // The two middle entries fail on an empty id and on a numeric title, so only a and d remain.
    QTest::newRow("rejected entries skipped")
        << std::optional<QString>("[" + good.arg("a") + R"(,{"id":"","name":"n","url":"u"},{"id":"c","name":"n","url":"u","title":1},)"
                                  + good.arg("d") + "]")
        << QStringList{"a", "d"};
}

void TestSender::decodeList()
{
    QFETCH(std::optional<QString>, text);
    QFETCH(QStringList, ids);
    // The :: prefix is needed because the local ids declared by QFETCH hides the namespace-level
    // helper.
    QCOMPARE(::ids(decodeSenders(text)), ids);
}

// encodeSenders writes a compact JSON array in list order, with each entry as toJson writes it.
// Decoding that text gives back an equal list.
void TestSender::encodeListKeepsOrder()
{
    std::vector<Sender> list(2);
    list[0].id = QStringLiteral("z");
    list[0].name = QStringLiteral("Zed");
    list[0].url = QStringLiteral("https://t.test/1");
    list[1].id = QStringLiteral("a");
    list[1].name = QStringLiteral("Ann");
    list[1].url = QStringLiteral("https://t.test/2");
    list[1].body = QStringLiteral("b");
    const QString text = encodeSenders(list);
    const char *expected = R"([{"id":"z","name":"Zed","url":"https://t.test/1"},)"
                           R"({"id":"a","name":"Ann","url":"https://t.test/2","body":"b"}])";
    QCOMPARE(text, QString::fromUtf8(expected));
    QCOMPARE(decodeSenders(text), list);
    // An empty list encodes as [] rather than as empty text.
    QCOMPARE(encodeSenders({}), QStringLiteral("[]"));
}

QTEST_GUILESS_MAIN(TestSender)
#include "tst_sender.moc"
