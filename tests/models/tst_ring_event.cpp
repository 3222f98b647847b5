/*
 * Checks how RingEvent::tryParse turns a JSON frame into an event, how render fills text templates
 * from it and how isExpired judges its age. tryParse returns an empty result for anything that is
 * not an object with t equal to "ring" and a string id. For a ring frame it throws DecodeError on
 * a wrongly typed member or a time outside the accepted date range. Missing or null members take
 * defaults, and the event time defaults to the clock's now. Every parse uses a VirtualClock
 * started at kNow, and the expiry rows later advance that clock in microseconds.
 */
#include <limits>

#include <QTest>

#include "models/ring_event.h"
#include "virtual_clock.h"

namespace {

// Shared start for every VirtualClock here. Rows give their times relative to this value.
constexpr qint64 kNow = 1'767'225'600'000; // 2026-01-01T00:00:00Z

// Converts the QString to std::string for Json::parse.
Json parsed(const QString &text)
{
    return Json::parse(text.toStdString());
}

} // namespace

class TestRingEvent : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void minimalFrameTakesDefaults();
    void fullFrame();
    void notARing_data();
    void notARing();
    void wrongTypesFail_data();
    void wrongTypesFail();
    void numbers_data();
    void numbers();
    void sourceName_data();
    void sourceName();
    void varsAsText();
    void render_data();
    void render();
    void expiry_data();
    void expiry();
};

// A frame with only t and id shows every default: chime "default", version 0, no title or body,
// empty vars, at equal to the clock's now in UTC, ttl 300, source "unknown", no source name, seq 0
// and no replay.
void TestRingEvent::minimalFrameTakesDefaults()
{
    VirtualClock clock(kNow);
    const auto e = RingEvent::tryParse(parsed(R"({"t":"ring","id":"e1"})"), clock);
    QVERIFY(e);
    QCOMPARE(e->id, "e1");
    QCOMPARE(e->chime, "default");
    QCOMPARE(e->chimeVersion, 0);
    QVERIFY(!e->title);
    QVERIFY(!e->body);
    QVERIFY(e->vars.empty());
    QCOMPARE(e->at.toMSecsSinceEpoch(), kNow);
    QCOMPARE(e->at.timeSpec(), Qt::UTC);
    QCOMPARE(e->ttl, 300);
    QCOMPARE(e->source, "unknown");
    QVERIFY(!e->sourceName);
    QCOMPARE(e->seq, 0);
    QCOMPARE(e->replay, false);

    // Null members read as absent; an empty id is still an id.
    const auto nulls = RingEvent::tryParse(
        parsed(R"({"t":"ring","id":"","chime":null,"chime_version":null,"title":null,"body":null,)"
               R"("vars":null,"at":null,"ttl":null,"source":null,"source_name":null,"seq":null,"replay":null})"),
        clock);
    QVERIFY(nulls);
    // The all-null frame must equal the minimal frame apart from its empty id, which proves that
    // each null member fell back to its default.
    RingEvent expected = *e;
    expected.id = QString();
    QCOMPARE(*nulls, expected);
}

// Every correctly typed member is taken, source_name is trimmed, and the extra app_was_open member
// is ignored.
void TestRingEvent::fullFrame()
{
    VirtualClock clock(kNow);
    const auto e = RingEvent::tryParse(
        parsed(R"({"t":"ring","id":"evt-7","chime":"fire","chime_version":4,"title":"Fire","body":"Hall B",)"
               R"("vars":{"room":"B2"},"at":1767225500000,"ttl":60,"source":"webhook",)"
               R"("source_name":" Ann ","seq":12,"replay":true,"app_was_open":true})"),
        clock);
    QVERIFY(e);
    QCOMPARE(e->id, "evt-7");
    QCOMPARE(e->chime, "fire");
    QCOMPARE(e->chimeVersion, 4);
    QCOMPARE(e->title, QString("Fire"));
    QCOMPARE(e->body, QString("Hall B"));
    QCOMPARE(e->vars, (std::vector<std::pair<QString, QString>>{{"room", "B2"}}));
    // QDateTime equality compares instants, so the two time specs can differ without breaking this
    // check.
    QCOMPARE(e->at, QDateTime::fromMSecsSinceEpoch(1'767'225'500'000));
    QCOMPARE(e->ttl, 60);
    QCOMPARE(e->source, "webhook");
    QCOMPARE(e->sourceName, QString("Ann"));
    QCOMPARE(e->seq, 12);
    QCOMPARE(e->replay, true);
}

// These frames give an empty result without throwing, even when other members are malformed, as in
// the pong row. This means the t and id checks decide before any other member is read.
void TestRingEvent::notARing_data()
{
    QTest::addColumn<QString>("json");
    QTest::newRow("answered") << R"({"t":"answered","id":"e1"})";
    QTest::newRow("no t") << R"({"id":"e1"})";
    QTest::newRow("t not a string") << R"({"t":1,"id":"e1"})";
    // The match on t is case-sensitive.
    QTest::newRow("t differs in case") << R"({"t":"Ring","id":"e1"})";
    QTest::newRow("no id") << R"({"t":"ring"})";
    QTest::newRow("id a number") << R"({"t":"ring","id":7})";
    QTest::newRow("id null") << R"({"t":"ring","id":null})";
    QTest::newRow("other kind with bad members") << R"({"t":"pong","id":"e1","seq":"x"})";
    QTest::newRow("array") << R"([{"t":"ring","id":"e1"}])";
    QTest::newRow("string") << R"("ring")";
    QTest::newRow("null") << "null";
}

void TestRingEvent::notARing()
{
    QFETCH(QString, json);
    VirtualClock clock(kNow);
    QVERIFY(!RingEvent::tryParse(parsed(json), clock));
}

// Each row adds one member to an otherwise valid ring frame. Strings are never coerced to numbers.
// Times outside the accepted range throw instead of saturating, even though other numbers
// saturate.
void TestRingEvent::wrongTypesFail_data()
{
    QTest::addColumn<QString>("members");
    QTest::newRow("chime number") << R"("chime":5)";
    QTest::newRow("title bool") << R"("title":true)";
    QTest::newRow("body array") << R"("body":["b"])";
    QTest::newRow("source object") << R"("source":{})";
    QTest::newRow("source_name number") << R"("source_name":1)";
    QTest::newRow("chime_version string") << R"("chime_version":"2")";
    QTest::newRow("at string") << R"("at":"1767225600000")";
    QTest::newRow("ttl bool") << R"("ttl":false)";
    QTest::newRow("seq digits string") << R"("seq":"12")";
    QTest::newRow("at huge real") << R"("at":1e300)";
    QTest::newRow("at huge negative real") << R"("at":-1e300)";
    QTest::newRow("at beyond int64") << R"("at":18446744073709551615)";
    // This is one millisecond past 8640000000000000, which the numbers rows accept as the last
    // representable date.
    QTest::newRow("at just past the last date") << R"("at":8640000000000001)";
    QTest::newRow("at just before the first date") << R"("at":-8640000000000001)";
    QTest::newRow("at max int64") << R"("at":9223372036854775807)";
    QTest::newRow("at min int64") << R"("at":-9223372036854775808)";
}

void TestRingEvent::wrongTypesFail()
{
    QFETCH(QString, members);
    VirtualClock clock(kNow);
    // The frame is built by concatenation, so each row only has to supply the member under test.
    const Json frame = parsed(R"({"t":"ring","id":"e1",)" + members + "}");
    QVERIFY_THROWS_EXCEPTION(DecodeError, RingEvent::tryParse(frame, clock));
}

// Columns hold the decoded chime version, at in milliseconds, ttl and seq. Rows that omit at
// expect kNow, and rows that omit ttl expect 300.
void TestRingEvent::numbers_data()
{
    QTest::addColumn<QString>("members");
    QTest::addColumn<qint64>("chimeVersion");
    QTest::addColumn<qint64>("atMs");
    QTest::addColumn<qint64>("ttl");
    QTest::addColumn<qint64>("seq");
    const qint64 max = std::numeric_limits<qint64>::max();
    const qint64 min = std::numeric_limits<qint64>::min();
    QTest::newRow("fractions cut") << R"("chime_version":3.99,"at":1767225600123.9,"ttl":2.9,"seq":12.5)"
                                   << 3ll << 1'767'225'600'123ll << 2ll << 12ll;
    // -0.5 cuts to 0 and -1.5 cuts to -1, both toward zero.
    QTest::newRow("negatives cut toward zero") << R"("chime_version":-3.99,"at":-1.5,"ttl":-2.9,"seq":-0.5)"
                                               << -3ll << -1ll << -2ll << 0ll;
    // at is absent in this row, so it stays at kNow. Here 1e300 saturates to max, -1e300 to min,
    // and 18446744073709551615 to max.
    QTest::newRow("huge numbers saturate") << R"("chime_version":1e300,"ttl":-1e300,"seq":18446744073709551615)"
                                           << max << kNow << min << max;
    QTest::newRow("last representable date") << R"("at":8640000000000000)"
                                             << 0ll << 8'640'000'000'000'000ll << 300ll << 0ll;
    // The edge is written as a real to check that the range holds for reals as well as integers.
    QTest::newRow("first representable date") << R"("at":-8640000000000000.0)"
                                              << 0ll << -8'640'000'000'000'000ll << 300ll << 0ll;
    QTest::newRow("epoch") << R"("at":0)" << 0ll << 0ll << 300ll << 0ll;
}

void TestRingEvent::numbers()
{
    QFETCH(QString, members);
    QFETCH(qint64, chimeVersion);
    QFETCH(qint64, atMs);
    QFETCH(qint64, ttl);
    QFETCH(qint64, seq);
    VirtualClock clock(kNow);
    const auto e = RingEvent::tryParse(parsed(R"({"t":"ring","id":"e1",)" + members + "}"), clock);
    QVERIFY(e);
    QCOMPARE(e->chimeVersion, chimeVersion);
    // at must be a valid QDateTime, checked before its millisecond value is compared.
    QVERIFY(e->at.isValid());
    QCOMPARE(e->at.toMSecsSinceEpoch(), atMs);
    QCOMPARE(e->ttl, ttl);
    QCOMPARE(e->seq, seq);
}

// source_name is trimmed. When nothing is left, the field is absent rather than an empty string.
void TestRingEvent::sourceName_data()
{
    QTest::addColumn<QString>("member");
    QTest::addColumn<std::optional<QString>>("expected");
    QTest::newRow("three spaces") << R"("   ")" << std::optional<QString>();
    QTest::newRow("empty") << R"("")" << std::optional<QString>();
    // Inside the raw string, \t and \n are JSON escapes, so the parsed value is a tab, a newline
    // and a space, all of which trim away.
    QTest::newRow("tabs and newlines") << R"("\t\n ")" << std::optional<QString>();
    QTest::newRow("padded") << R"("  Ann Lee \n")" << std::optional<QString>("Ann Lee");
    QTest::newRow("non-ASCII") << R"("Zoë ✓")" << std::optional<QString>(QStringLiteral(u"Zoë ✓"));
}

void TestRingEvent::sourceName()
{
    QFETCH(QString, member);
    QFETCH(std::optional<QString>, expected);
    VirtualClock clock(kNow);
    const auto e = RingEvent::tryParse(parsed(R"({"t":"ring","id":"e1","source_name":)" + member + "}"), clock);
    QVERIFY(e);
    QCOMPARE(e->sourceName, expected);
}

// vars values are all stored as text: strings as they are, null as empty text, and every other
// value as compact JSON such as [1,"x"] or {"k":1}. An empty key is kept as a variable.
void TestRingEvent::varsAsText()
{
    VirtualClock clock(kNow);
    const auto e = RingEvent::tryParse(
        parsed(R"({"t":"ring","id":"e1","vars":{"s":"text","n":3,"z":null,"f":2.5,"neg":-7,)"
               R"("yes":true,"no":false,"list":[1,"x"],"obj":{"k":1},"":"empty key"}})"),
        clock);
    QVERIFY(e);
    // In the frame's order, not sorted: the card shows the first six as the hub listed them.
    const std::vector<std::pair<QString, QString>> expected{
        {"s", "text"}, {"n", "3"}, {"z", ""}, {"f", "2.5"}, {"neg", "-7"}, {"yes", "true"},
        {"no", "false"}, {"list", R"([1,"x"])"}, {"obj", R"({"k":1})"}, {"", "empty key"}};
    QCOMPARE(e->vars, expected);

    // A name given twice is one variable: the last value, at the first place.
    const auto twice = RingEvent::tryParse(parsed(R"({"t":"ring","id":"e1","vars":{"b":"1","a":"2","b":"3"}})"), clock);
    QVERIFY(twice);
    QCOMPARE(twice->vars, (std::vector<std::pair<QString, QString>>{{"b", "3"}, {"a", "2"}}));
    // render finds the single kept value, 3.
    QCOMPARE(twice->render(QStringLiteral("{{vars.b}}")), QStringLiteral("3"));

    // A vars member that is not an object is dropped and leaves vars empty, whereas other wrongly
    // typed members throw.
    for (const char *vars : {R"([["a","b"]])", R"("a=b")", "7"}) {
        const auto other = RingEvent::tryParse(
            parsed(QStringLiteral(R"({"t":"ring","id":"e1","vars":%1})").arg(QLatin1String(vars))), clock);
        QVERIFY(other);
        // The vars text is the failure message, so it names the input that broke.
        QVERIFY2(other->vars.empty(), vars);
    }
}

// Placeholders are {{name}}, with optional whitespace around the name. title, body and vars.<key>
// are filled in, and any other name stays exactly as written. A missing value becomes empty text,
// and the whole result is trimmed.
void TestRingEvent::render_data()
{
    QTest::addColumn<bool>("withTexts");
    QTest::addColumn<QString>("tmpl");
    QTest::addColumn<QString>("expected");
    QTest::newRow("title, word, var") << true << "{{ title }} in {{vars.room}}" << "Fire in B2";
    QTest::newRow("body") << true << "{{body}}" << "Hall B";
    QTest::newRow("unknown name stays") << true << "{{ other }} {{title}}" << "{{ other }} Fire";
    QTest::newRow("dotted unknown stays") << true << "{{a.b}}" << "{{a.b}}";
    QTest::newRow("missing var is empty") << true << "[{{vars.none}}]" << "[]";
    QTest::newRow("empty var name") << true << "{{vars.}}" << "empty key";
    QTest::newRow("no title") << false << "{{title}}" << "";
    // With no texts the template becomes ": " before trimming, and trimming leaves ":".
    QTest::newRow("no body") << false << "{{title}}: {{body}}" << ":";
    QTest::newRow("trimmed") << true << "  \n {{title}}  " << "Fire";
    QTest::newRow("inner text kept") << true << "a  {{title}}  b" << "a  Fire  b";
    // The loop var holds {{title}}. render does a single pass, so the inserted text is not
    // expanded again.
    QTest::newRow("replacement not searched again") << true << "{{vars.loop}}" << "{{title}}";
    // With three braces the inner {{title}} matches and the outer pair stays, which gives {Fire}.
    QTest::newRow("three braces") << true << "{{{title}}}" << "{Fire}";
    // A space inside the name stops it from being a placeholder, so the text stays as written.
    QTest::newRow("space inside name") << true << "{{ti tle}}" << "{{ti tle}}";
    QTest::newRow("empty placeholder") << true << "{{}}" << "{{}}";
    // U+00A0 counts as whitespace around the name, so the placeholder still matches title.
    QTest::newRow("non-breaking spaces") << true << QStringLiteral(u"{{\u00a0title\u00a0}}") << "Fire";
    QTest::newRow("repeated") << true << "{{title}}{{title}}" << "FireFire";
    QTest::newRow("no placeholders") << true << "plain" << "plain";
}

void TestRingEvent::render()
{
    QFETCH(bool, withTexts);
    QFETCH(QString, tmpl);
    QFETCH(QString, expected);
    // The event is built directly rather than parsed, because render needs no clock.
    RingEvent e;
    e.vars = {{"room", "B2"}, {"", "empty key"}, {"loop", "{{title}}"}};
    if (withTexts) {
        e.title = "Fire";
        e.body = "Hall B";
    }
    QCOMPARE(e.render(tmpl), expected);
}

// The rows show that an event expires only once the clock is strictly past at plus ttl seconds.
// Exactly at the end it is still live, and one microsecond later it is expired. A negative ttl
// expires at once, and a future at with ttl 0 is live.
void TestRingEvent::expiry_data()
{
    const qint64 max = std::numeric_limits<qint64>::max();
    const qint64 min = std::numeric_limits<qint64>::min();
    QTest::addColumn<qint64>("atOffsetMs"); // relative to the clock's start
    QTest::addColumn<qint64>("ttl");
    QTest::addColumn<qint64>("advanceUs");
    QTest::addColumn<bool>("expired");
    QTest::newRow("ttl 0, no time passed") << 0ll << 0ll << 0ll << false;
    QTest::newRow("ttl 0, 1 us passed") << 0ll << 0ll << 1ll << true;
    QTest::newRow("ten minutes ago, default ttl") << -600'000ll << 300ll << 0ll << true;
    QTest::newRow("exactly ttl ago") << -300'000ll << 300ll << 0ll << false;
    QTest::newRow("ttl and 1 us ago") << -300'000ll << 300ll << 1ll << true;
    QTest::newRow("in the future, ttl 0") << 3'600'000ll << 0ll << 0ll << false;
    QTest::newRow("negative ttl") << 0ll << -1ll << 0ll << true;
    // The at here is the first accepted time and ttl is qint64 max seconds, which is far beyond
    // qint64 once turned into milliseconds. The row expects the event to stay live, so that end
    // must be treated as still ahead of now.
    QTest::newRow("huge ttl, first date") << -kNow - 8'640'000'000'000'000 << max << 0ll << false;
    // Likewise, a ttl of qint64 min counted from the last accepted time must count as long past.
    QTest::newRow("most negative ttl, last date") << 8'640'000'000'000'000 - kNow << min << 0ll << true;
}

void TestRingEvent::expiry()
{
    QFETCH(qint64, atOffsetMs);
    QFETCH(qint64, ttl);
    QFETCH(qint64, advanceUs);
    QFETCH(bool, expired);
    VirtualClock clock(kNow);
    // The frame is an in-memory Json rather than text, with at set to kNow plus the row's offset.
    Json frame = {{"t", "ring"}, {"id", "e1"}, {"at", kNow + atOffsetMs}, {"ttl", ttl}};
    const auto e = RingEvent::tryParse(frame, clock);
    QVERIFY(e);
    // Advancing in microseconds shows that expiry is judged more finely than whole milliseconds.
    clock.advanceUs(advanceUs);
    QCOMPARE(e->isExpired(clock), expired);
}

QTEST_GUILESS_MAIN(TestRingEvent)
#include "tst_ring_event.moc"
