/*
 * Qt Test cases pin down how ChimeSpec and its parts (ChimeAudio, ChimeVisual, ChimeNotify,
 * CachedChime) decode JSON: most members of the wrong type fall back to their defaults, numbers
 * are rounded or cut and then clamped, hex colour text is parsed, and a few notify members throw
 * DecodeError instead. Each `_data` slot declares columns and rows, and its namesake fetches one
 * row at a time with QFETCH. Most bodies wrap the row's fragment in an outer object and decode it
 * through ChimeSpec::fromJson. The helpers in the anonymous namespace flatten decoded vectors into
 * space-joined text, so a failing QCOMPARE shows every element at once.
 */
#include <QTest>

#include "models/chime_spec.h"

namespace {

// Converts the Qt string to std::string for Json::parse. Every row fed through it is well-formed
// JSON; malformed text is only tried through CachedChime::decodeMap.
Json parsed(const QString &text)
{
    return Json::parse(text.toStdString());
}

// Writes each colour in HexArgb form, "#aarrggbb" with alpha first, so an opaque colour starts
// with "#ff". An empty vector gives "".
QString colorNames(const std::vector<QColor> &colors)
{
    QStringList names;
    for (const QColor &c : colors)
        names << c.name(QColor::HexArgb);
    return names.join(' ');
}

// Writes each tone as "hz/ms", so the pair {440, 200} becomes "440/200" and an empty list becomes
// "".
QString pairs(const std::vector<std::pair<qint64, qint64>> &tones)
{
    QStringList out;
    for (const auto &[hz, ms] : tones)
        out << QStringLiteral("%1/%2").arg(hz).arg(ms);
    return out.join(' ');
}

QString ints(const std::vector<qint64> &list)
{
    QStringList out;
    for (qint64 v : list)
        out << QString::number(v);
    return out.join(' ');
}

} // namespace

// QTest runs these private slots in declaration order and calls each `_data` slot before the slot
// of the same name without the suffix.
class TestChimeSpec : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void emptyObjectGivesDefaults();
    void mistypedMembersFallBack();
    void audio_data();
    void audio();
    void tones_data();
    void tones();
    void vibrate_data();
    void vibrate();
    void visual_data();
    void visual();
    void parseHexColor_data();
    void parseHexColor();
    void notify_data();
    void notify();
    void strictNotifyMembersFail_data();
    void strictNotifyMembersFail();
    void builtinAsset_data();
    void builtinAsset();
    void cachedChime();
    void decodeMap_data();
    void decodeMap();
};

// Comparing with both defaults() and a default-constructed ChimeSpec checks that decoding an empty
// object, the factory and the member initialisers all agree. The checks that follow spell out each
// default, so a change to one value shows which one moved.
void TestChimeSpec::emptyObjectGivesDefaults()
{
    const ChimeSpec s = ChimeSpec::fromJson(Json::object());
    QCOMPARE(s, ChimeSpec::defaults());
    QCOMPARE(s, ChimeSpec());

    QCOMPARE(s.audio.source, "builtin:chime");
    QCOMPARE(s.audio.volume, 0.8);
    QCOMPARE(s.audio.loop, 1);
    QCOMPARE(s.audio.gapMs, 300);
    QCOMPARE(s.audio.stream, "alarm");
    QVERIFY(s.audio.tones.empty());
    // The asset path is the name after "builtin:" placed between "sounds/" and ".wav".
    QCOMPARE(s.audio.builtinAsset(), QString("sounds/chime.wav"));
    QCOMPARE(ints(s.vibrate), "0 300 150 300");
    QCOMPARE(s.visual.mode, "flash");
    QCOMPARE(colorNames(s.visual.colors), "#ff1f6feb #ff0d1117");
    QCOMPARE(s.visual.hz, 2.0);
    QCOMPARE(s.visual.durationMs, 4000);
    QCOMPARE(s.visual.text, "{{title}}");
    QCOMPARE(s.visual.wakeScreen, true);
    QCOMPARE(s.visual.fullScreen, false);
    QVERIFY(s.visual.isVisible());
    QCOMPARE(s.notify.title, "{{title}}");
    QCOMPARE(s.notify.body, "{{body}}");
    QCOMPARE(s.notify.persistent, false);
    QCOMPARE(s.notify.requireAck, false);
    QCOMPARE(s.notify.autoExpireSec, 0);
    QCOMPARE(s.notify.ringSeconds, 180);
    QCOMPARE(s.priority, "normal");
    QVERIFY(!s.isCritical());
    QCOMPARE(s.ringWhenStale, false);
}

// Every top-level member here has the wrong JSON type, and "extra" is unknown, so the whole spec
// must come out as the defaults.
void TestChimeSpec::mistypedMembersFallBack()
{
    const Json wrong = parsed(
        R"({"audio":5,"visual":[],"notify":"x","vibrate":7,"priority":3,"ringWhenStale":"true","extra":{}})");
    QCOMPARE(ChimeSpec::fromJson(wrong), ChimeSpec::defaults());

    // Here each inner member has the wrong type and falls back on its own: the string "5" is not
    // read as a number, and 0 and 1 are not read as booleans. The notify object leaves out
    // ringSeconds and autoExpireSec, which throw instead of falling back (see
    // strictNotifyMembersFail).
    const Json inner = parsed(
        R"({"audio":{"source":1,"volume":"1","loop":"5","gapMs":null,"stream":[],"tones":"440"},)"
        R"("visual":{"mode":false,"colors":"#fff","hz":"3","durationMs":{},"text":7,"wakeScreen":0,"fullScreen":1},)"
        R"("notify":{"title":null,"body":2,"persistent":"yes","requireAck":1},"priority":""})");
    QCOMPARE(ChimeSpec::fromJson(inner), ChimeSpec::defaults());

    const Json set = parsed(R"({"priority":"critical","ringWhenStale":true})");
    const ChimeSpec s = ChimeSpec::fromJson(set);
    QVERIFY(s.isCritical());
    QVERIFY(s.ringWhenStale);
    // The priority match is case-sensitive: "Critical" is not critical.
    QVERIFY(!ChimeSpec::fromJson(parsed(R"({"priority":"Critical"})")).isCritical());
}

// The rows show that loop is rounded half up and clamped to 1..20, volume is clamped to 0..1, and
// gapMs is rounded and clamped to 0..10000. 1e300 and -1e300 land on the bounds, and an empty
// source or stream keeps its default.
void TestChimeSpec::audio_data()
{
    QTest::addColumn<QString>("json");
    QTest::addColumn<QString>("source");
    QTest::addColumn<double>("volume");
    QTest::addColumn<qint64>("loop");
    QTest::addColumn<qint64>("gapMs");
    QTest::addColumn<QString>("stream");
    QTest::newRow("loop 0") << R"({"loop":0})" << "builtin:chime" << 0.8 << 1ll << 300ll << "alarm";
    QTest::newRow("loop 99") << R"({"loop":99})" << "builtin:chime" << 0.8 << 20ll << 300ll << "alarm";
    // 2.5 rounds to 3 while 2.49 on the next row gives 2, which places the rounding boundary at
    // .5.
    QTest::newRow("loop 2.5 rounds up") << R"({"loop":2.5})" << "builtin:chime" << 0.8 << 3ll << 300ll << "alarm";
    QTest::newRow("loop 2.49") << R"({"loop":2.49})" << "builtin:chime" << 0.8 << 2ll << 300ll << "alarm";
    QTest::newRow("loop huge") << R"({"loop":1e300})" << "builtin:chime" << 0.8 << 20ll << 300ll << "alarm";
    // A numeric string is not converted, so loop keeps its default of 1.
    QTest::newRow("loop as string") << R"({"loop":"5"})" << "builtin:chime" << 0.8 << 1ll << 300ll << "alarm";
    QTest::newRow("volume 1.5") << R"({"volume":1.5})" << "builtin:chime" << 1.0 << 1ll << 300ll << "alarm";
    QTest::newRow("volume -1") << R"({"volume":-1})" << "builtin:chime" << 0.0 << 1ll << 300ll << "alarm";
    QTest::newRow("volume integer") << R"({"volume":1})" << "builtin:chime" << 1.0 << 1ll << 300ll << "alarm";
    QTest::newRow("gap -5") << R"({"gapMs":-5})" << "builtin:chime" << 0.8 << 1ll << 0ll << "alarm";
    QTest::newRow("gap 20000") << R"({"gapMs":20000})" << "builtin:chime" << 0.8 << 1ll << 10000ll << "alarm";
    QTest::newRow("gap -0.5 rounds away") << R"({"gapMs":-0.5})" << "builtin:chime" << 0.8 << 1ll << 0ll << "alarm";
    QTest::newRow("gap 10.5") << R"({"gapMs":10.5})" << "builtin:chime" << 0.8 << 1ll << 11ll << "alarm";
    QTest::newRow("gap -1e300") << R"({"gapMs":-1e300})" << "builtin:chime" << 0.8 << 1ll << 0ll << "alarm";
    QTest::newRow("empty source") << R"({"source":""})" << "builtin:chime" << 0.8 << 1ll << 300ll << "alarm";
    QTest::newRow("tones source") << R"({"source":"tones","stream":"notification"})"
                                  << "tones" << 0.8 << 1ll << 300ll << "notification";
    QTest::newRow("empty stream") << R"({"stream":""})" << "builtin:chime" << 0.8 << 1ll << 300ll << "alarm";
}

void TestChimeSpec::audio()
{
    QFETCH(QString, json);
    QFETCH(QString, source);
    QFETCH(double, volume);
    QFETCH(qint64, loop);
    QFETCH(qint64, gapMs);
    QFETCH(QString, stream);
    // Through ChimeSpec, as the cache reads it.
    const ChimeAudio a = ChimeSpec::fromJson(parsed(R"({"audio":)" + json + "}")).audio;
    QCOMPARE(a.source, source);
    QCOMPARE(a.volume, volume);
    QCOMPARE(a.loop, loop);
    QCOMPARE(a.gapMs, gapMs);
    QCOMPARE(a.stream, stream);
}

// Only arrays of exactly two elements become tones. Longer, shorter, object and string entries are
// skipped, and the order of the kept entries is preserved.
void TestChimeSpec::tones_data()
{
    QTest::addColumn<QString>("tones");
    QTest::addColumn<QString>("expected");
    QTest::newRow("pair, triple, string") << R"([[440,200],[1,2,3],"x"])" << "440/200";
    // Each element falls back on its own. [2.5,"x"] gives hz 3 with the default ms 100. ["a",-2.5]
    // gives the default hz 0 with ms -3, rounded away from zero and not clamped. [null,null] gives
    // both defaults, 0/100.
    QTest::newRow("rounded, defaults") << R"([[2.5,"x"],["a",-2.5],[null,null]])" << "3/100 0/-3 0/100";
    QTest::newRow("rest and order") << R"([[0,50],[880,100]])" << "0/50 880/100";
    QTest::newRow("short arrays skipped") << R"([[440],[],{"0":1,"1":2}])" << "";
    QTest::newRow("empty") << "[]" << "";
    // A "tones" value that is not an array gives no tones at all, rather than any default tone.
    QTest::newRow("not an array") << R"({"a":[440,200]})" << "";
    QTest::newRow("number") << "440" << "";
}

void TestChimeSpec::tones()
{
    QFETCH(QString, tones);
    QFETCH(QString, expected);
    // Calls ChimeAudio::fromJson directly, without the ChimeSpec wrapper the audio rows use.
    QCOMPARE(pairs(ChimeAudio::fromJson(parsed(R"({"tones":)" + tones + "}")).tones), expected);
}

void TestChimeSpec::vibrate_data()
{
    QTest::addColumn<QString>("vibrate");
    QTest::addColumn<QString>("expected");
    // An explicit empty array is kept empty, which differs from a non-array value, where the
    // default pattern is used.
    QTest::newRow("empty array stays empty") << "[]" << "";
    QTest::newRow("number gives default") << "5" << "0 300 150 300";
    QTest::newRow("null gives default") << "null" << "0 300 150 300";
    // 1.5 gives 2, 2 stays 2 and -0.5 gives -1. The string, null, nested array and true are all
    // dropped, so booleans do not count as numbers.
    QTest::newRow("numbers rounded, others skipped") << R"([1.5,"x",2,null,-0.5,[3],true])" << "2 2 -1";
}

void TestChimeSpec::vibrate()
{
    QFETCH(QString, vibrate);
    QFETCH(QString, expected);
    QCOMPARE(ints(ChimeSpec::fromJson(parsed(R"({"vibrate":)" + vibrate + "}")).vibrate), expected);
}

// The rows show hz clamped to 0.2..10 and durationMs rounded and clamped to 0..60000. Mode "none"
// or a duration of 0 makes isVisible() false, whatever the other members hold.
void TestChimeSpec::visual_data()
{
    QTest::addColumn<QString>("json");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("colors");
    QTest::addColumn<double>("hz");
    QTest::addColumn<qint64>("durationMs");
    QTest::addColumn<bool>("wake");
    QTest::addColumn<bool>("full");
    QTest::addColumn<bool>("visible");
    const QString def = "#ff1f6feb #ff0d1117";
    QTest::newRow("hz 50") << R"({"hz":50})" << "flash" << def << 10.0 << 4000ll << true << false << true;
    QTest::newRow("hz 0") << R"({"hz":0})" << "flash" << def << 0.2 << 4000ll << true << false << true;
    QTest::newRow("duration above") << R"({"durationMs":70000})" << "flash" << def << 2.0 << 60000ll << true << false << true;
    // -1 clamps to 0, so this visual is not visible even though its mode is still "flash".
    QTest::newRow("duration negative") << R"({"durationMs":-1})" << "flash" << def << 2.0 << 0ll << true << false << false;
    QTest::newRow("duration 0") << R"({"mode":"pulse","durationMs":0})" << "pulse" << def << 2.0 << 0ll << true << false << false;
    QTest::newRow("duration 0.5 rounds to 1") << R"({"durationMs":0.5})" << "flash" << def << 2.0 << 1ll << true << false << true;
    QTest::newRow("mode none") << R"({"mode":"none"})" << "none" << def << 2.0 << 4000ll << true << false << false;
    QTest::newRow("empty mode") << R"({"mode":""})" << "flash" << def << 2.0 << 4000ll << true << false << true;
    QTest::newRow("switches") << R"({"wakeScreen":false,"fullScreen":true})" << "flash" << def << 2.0 << 4000ll << false << true << true;
    QTest::newRow("switches not bool") << R"({"wakeScreen":"false","fullScreen":1})" << "flash" << def << 2.0 << 4000ll << true << false << true;
    // "#fff" and "00ff00" parse and keep their order; "ab" is too short and 7 is not a string, so
    // both are dropped.
    QTest::newRow("colours mixed") << R"({"colors":["#fff","ab","00ff00",7]})"
                                   << "flash" << "#ffffffff #ff00ff00" << 2.0 << 4000ll << true << false << true;
    // Once no entry parses, the default pair is used, just as for an empty array or a non-array
    // value.
    QTest::newRow("colours all invalid") << R"({"colors":["zz","#12",null]})" << "flash" << def << 2.0 << 4000ll << true << false << true;
    QTest::newRow("colours empty") << R"({"colors":[]})" << "flash" << def << 2.0 << 4000ll << true << false << true;
    QTest::newRow("colours not an array") << R"({"colors":"#fff"})" << "flash" << def << 2.0 << 4000ll << true << false << true;
}

void TestChimeSpec::visual()
{
    QFETCH(QString, json);
    QFETCH(QString, mode);
    QFETCH(QString, colors);
    QFETCH(double, hz);
    QFETCH(qint64, durationMs);
    QFETCH(bool, wake);
    QFETCH(bool, full);
    QFETCH(bool, visible);
    const ChimeVisual v = ChimeSpec::fromJson(parsed(R"({"visual":)" + json + "}")).visual;
    QCOMPARE(v.mode, mode);
    QCOMPARE(colorNames(v.colors), colors);
    QCOMPARE(v.hz, hz);
    QCOMPARE(v.durationMs, durationMs);
    QCOMPARE(v.text, "{{title}}");
    QCOMPARE(v.wakeScreen, wake);
    QCOMPARE(v.fullScreen, full);
    QCOMPARE(v.isVisible(), visible);
}

// The expected results show that the first '#' is removed wherever it stands and that whitespace
// around the digits is ignored, even right after that hash. What is left must be three or six hex
// digits, and three digits are each doubled.
void TestChimeSpec::parseHexColor_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected"); // "" for none
    QTest::newRow("six with hash") << "#1F6FEB" << "#ff1f6feb";
    QTest::newRow("six without hash") << "0d1117" << "#ff0d1117";
    QTest::newRow("three doubled") << "#abc" << "#ffaabbcc";
    QTest::newRow("white") << "#fff" << "#ffffffff";
    QTest::newRow("spaces around") << "  #00ff00 \t" << "#ff00ff00";
    // "# abc" is accepted although "12 456" further down is not, so only surrounding whitespace is
    // ignored, never a space between digits.
    QTest::newRow("space after hash") << "# abc" << "#ffaabbcc";
    QTest::newRow("hash anywhere") << "ab#c" << "#ffaabbcc";
    QTest::newRow("trailing hash") << "123456#" << "#ff123456";
    // Only one hash is dropped, which leaves "#abc", and the remaining '#' is not a hex digit.
    QTest::newRow("only first hash removed") << "##abc" << "";
    QTest::newRow("two characters") << "ab" << "";
    // Eight digits are rejected, so text cannot carry an alpha value and every parsed colour is
    // opaque.
    QTest::newRow("eight digits, no alpha") << "#ff112233" << "";
    QTest::newRow("seven") << "#1234567" << "";
    QTest::newRow("not hex") << "#12345g" << "";
    QTest::newRow("0x prefix") << "0x1234" << "";
    QTest::newRow("inner space") << "12 456" << "";
    QTest::newRow("empty") << "" << "";
    QTest::newRow("hash only") << "#" << "";
    // Full-width letters are rejected: only ASCII hex digits count.
    QTest::newRow("full-width digits") << QStringLiteral(u"ＡＢＣ") << "";
    // Read as a signed base-16 integer; the colour takes the low 24 bits.
    QTest::newRow("signed") << "-00001" << "#ffffffff";
}

void TestChimeSpec::parseHexColor()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    // The leading :: reaches the free function; unqualified, the name would refer to this very
    // slot.
    const std::optional<QColor> c = ::parseHexColor(text);
    // A failed parse becomes a null QString, which compares equal to the "" in the expected
    // column.
    QCOMPARE(c ? c->name(QColor::HexArgb) : QString(), expected);
}

// ringSeconds is cut toward zero and clamped to 1..1800, with null falling back to 180.
// autoExpireSec is cut toward zero but not clamped, and an empty title falls back to "{{title}}".
void TestChimeSpec::notify_data()
{
    QTest::addColumn<QString>("json");
    QTest::addColumn<QString>("title");
    QTest::addColumn<bool>("persistent");
    QTest::addColumn<bool>("requireAck");
    QTest::addColumn<qint64>("autoExpireSec");
    QTest::addColumn<qint64>("ringSeconds");
    QTest::newRow("ring 0") << R"({"ringSeconds":0})" << "{{title}}" << false << false << 0ll << 1ll;
    QTest::newRow("ring 5000") << R"({"ringSeconds":5000})" << "{{title}}" << false << false << 0ll << 1800ll;
    QTest::newRow("ring 2.5 cut") << R"({"ringSeconds":2.5})" << "{{title}}" << false << false << 0ll << 2ll;
    QTest::newRow("ring 1799.9 cut") << R"({"ringSeconds":1799.9})" << "{{title}}" << false << false << 0ll << 1799ll;
    QTest::newRow("ring huge") << R"({"ringSeconds":1e300})" << "{{title}}" << false << false << 0ll << 1800ll;
    QTest::newRow("nulls") << R"({"ringSeconds":null,"autoExpireSec":null})" << "{{title}}" << false << false << 0ll << 180ll;
    // -5.9 gives -5, not -6, which shows truncation toward zero rather than flooring.
    QTest::newRow("expiry cut, not clamped") << R"({"autoExpireSec":-5.9})" << "{{title}}" << false << false << -5ll << 180ll;
    QTest::newRow("expiry large") << R"({"autoExpireSec":86400.7})" << "{{title}}" << false << false << 86400ll << 180ll;
    QTest::newRow("flags") << R"({"persistent":true,"requireAck":true,"title":"Alarm: {{title}}"})"
                           << "Alarm: {{title}}" << true << true << 0ll << 180ll;
    QTest::newRow("flags not bool") << R"({"persistent":"true","requireAck":1,"title":""})"
                                    << "{{title}}" << false << false << 0ll << 180ll;
}

void TestChimeSpec::notify()
{
    QFETCH(QString, json);
    QFETCH(QString, title);
    QFETCH(bool, persistent);
    QFETCH(bool, requireAck);
    QFETCH(qint64, autoExpireSec);
    QFETCH(qint64, ringSeconds);
    const ChimeNotify n = ChimeSpec::fromJson(parsed(R"({"notify":)" + json + "}")).notify;
    QCOMPARE(n.title, title);
    QCOMPARE(n.body, "{{body}}");
    QCOMPARE(n.persistent, persistent);
    QCOMPARE(n.requireAck, requireAck);
    QCOMPARE(n.autoExpireSec, autoExpireSec);
    QCOMPARE(n.ringSeconds, ringSeconds);
}

// Unlike the other members, ringSeconds and autoExpireSec of a non-number, non-null type throw
// DecodeError instead of falling back.
void TestChimeSpec::strictNotifyMembersFail_data()
{
    QTest::addColumn<QString>("notify");
    QTest::newRow("ringSeconds string") << R"({"ringSeconds":"60"})";
    QTest::newRow("ringSeconds bool") << R"({"ringSeconds":true})";
    QTest::newRow("autoExpireSec array") << R"({"autoExpireSec":[]})";
    QTest::newRow("autoExpireSec object") << R"({"autoExpireSec":{}})";
}

void TestChimeSpec::strictNotifyMembersFail()
{
    QFETCH(QString, notify);
    // The error must escape at every level: the notify part alone, the whole spec, and a cached
    // chime holding that spec.
    QVERIFY_THROWS_EXCEPTION(DecodeError, ChimeNotify::fromJson(parsed(notify)));
    QVERIFY_THROWS_EXCEPTION(DecodeError, ChimeSpec::fromJson(parsed(R"({"notify":)" + notify + "}")));
    QVERIFY_THROWS_EXCEPTION(DecodeError, CachedChime::fromJson(parsed(R"({"slug":"a","spec":{"notify":)" + notify + "}}")));
}

// The "builtin:" prefix must match exactly, including case, and any remainder becomes the asset
// name, even an empty one. isTones() and isSilent() need the exact words "tones" and "silent".
void TestChimeSpec::builtinAsset_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<std::optional<QString>>("asset");
    QTest::addColumn<bool>("tones");
    QTest::addColumn<bool>("silent");
    QTest::newRow("chime") << "builtin:chime" << std::optional<QString>("sounds/chime.wav") << false << false;
    QTest::newRow("other sound") << "builtin:bell-2" << std::optional<QString>("sounds/bell-2.wav") << false << false;
    QTest::newRow("empty name") << "builtin:" << std::optional<QString>("sounds/.wav") << false << false;
    QTest::newRow("tones") << "tones" << std::optional<QString>() << true << false;
    QTest::newRow("silent") << "silent" << std::optional<QString>() << false << true;
    QTest::newRow("case differs") << "Builtin:chime" << std::optional<QString>() << false << false;
    QTest::newRow("url") << "https://example.org/a.wav" << std::optional<QString>() << false << false;
    QTest::newRow("tones with space") << "tones " << std::optional<QString>() << false << false;
}

void TestChimeSpec::builtinAsset()
{
    QFETCH(QString, source);
    QFETCH(std::optional<QString>, asset);
    QFETCH(bool, tones);
    QFETCH(bool, silent);
    // Starts from a default ChimeAudio and changes only source, so each row tests source alone.
    ChimeAudio a;
    a.source = source;
    QCOMPARE(a.builtinAsset(), asset);
    QCOMPARE(a.isTones(), tones);
    QCOMPARE(a.isSilent(), silent);
}

// Without members, a cached chime has an empty slug and name, version 1 and the default spec.
void TestChimeSpec::cachedChime()
{
    const CachedChime empty = CachedChime::fromJson(Json::object());
    QCOMPARE(empty.slug, "");
    QCOMPARE(empty.name, "");
    QCOMPARE(empty.version, 1);
    QCOMPARE(empty.spec, ChimeSpec::defaults());

    const CachedChime c = CachedChime::fromJson(
        parsed(R"({"slug":"fire","name":"Fire alarm","version":2.5,"spec":{"priority":"critical"}})"));
    QCOMPARE(c.slug, "fire");
    QCOMPARE(c.name, "Fire alarm");
    QCOMPARE(c.version, 3);
    QVERIFY(c.spec.isCritical());

    // Every member here has the wrong type, including a spec that is an array, so the result
    // equals the empty chime.
    const CachedChime lenient = CachedChime::fromJson(parsed(R"({"slug":5,"name":[],"version":"2","spec":[1]})"));
    QCOMPARE(lenient, empty);
}

// Absent text, text that is not JSON and a top-level object all give an empty map. Inside the
// array, entries that are not objects or have no slug, an empty slug or a null slug are skipped,
// and a later entry with the same slug replaces an earlier one.
void TestChimeSpec::decodeMap_data()
{
    QTest::addColumn<std::optional<QString>>("text");
    QTest::addColumn<QString>("expected"); // slug:version, in key order
    QTest::newRow("absent") << std::optional<QString>() << "";
    QTest::newRow("not JSON") << std::optional<QString>("[{") << "";
    QTest::newRow("object") << std::optional<QString>(R"({"slug":"a"})") << "";
    QTest::newRow("later slug replaces, others skipped")
        << std::optional<QString>(R"([{"slug":"a","version":2},7,{"name":"no slug"},{"slug":"a","version":3}])")
        << "a:3";
    // The expected "a:4 b:1" follows key order, not input order; b had no version and so reads as
    // 1.
    QTest::newRow("several") << std::optional<QString>(R"([{"slug":"b"},{"slug":"a","version":4}])") << "a:4 b:1";
    QTest::newRow("empty and null slugs dropped")
        << std::optional<QString>(R"([{"slug":""},{"slug":null},{"slug":"c"}])") << "c:1";
    QTest::newRow("lenient member does not spoil")
        << std::optional<QString>(R"([{"slug":"a","spec":{"audio":{"loop":"x"}}}])") << "a:1";
    // A slug of the wrong type, or a strict notify member on the next row, fails the whole decode,
    // so entries that were already read are lost too.
    QTest::newRow("slug of wrong type empties all")
        << std::optional<QString>(R"([{"slug":"a"},{"slug":5}])") << "";
    QTest::newRow("strict notify member empties all")
        << std::optional<QString>(R"([{"slug":"a"},{"slug":"b","spec":{"notify":{"ringSeconds":"60"}}}])") << "";
}

void TestChimeSpec::decodeMap()
{
    QFETCH(std::optional<QString>, text);
    QFETCH(QString, expected);
    QStringList got;
    // Each entry's key must equal the slug stored in its chime.
    for (const auto &[slug, chime] : CachedChime::decodeMap(text)) {
        QCOMPARE(chime.slug, slug);
        got << QStringLiteral("%1:%2").arg(slug).arg(chime.version);
    }
    QCOMPARE(got.join(' '), expected);
}

// QTEST_GUILESS_MAIN creates a QCoreApplication rather than a GUI application, so these tests run
// without a display.
QTEST_GUILESS_MAIN(TestChimeSpec)
#include "tst_chime_spec.moc"
