/*
 * Checks how DeviceSettings decodes, encodes and copies its values and how it answers mute
 * queries, using Qt Test data-driven slots. Each *_data slot fills a table, and the slot with the
 * same name runs once per row, reading the row with QFETCH. Decoding runs through fromJson on
 * parsed JSON and through fromText on stored text, and the tests require the two to agree.
 * fromJson throws DecodeError on wrongly typed members, while fromText falls back to defaults.
 * Mute checks read a VirtualClock fixed at one instant, so the results never depend on real time.
 */
#include <limits>

#include <QTest>

#include "models/device_settings.h"
#include "virtual_clock.h"

// QTEST_GUILESS_MAIN runs every private slot. A slot whose name ends in _data supplies the rows
// for the slot without that suffix, so each pair must keep matching names.
class TestDeviceSettings : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void decodes_data();
    void decodes();
    void unreadableTextGivesDefaults_data();
    void unreadableTextGivesDefaults();
    void strictMembersThrow();
    void encodesInOrder();
    void roundTripsWithinClamps();
    void copyWithReplacesOnlyGivenFields();
    void mute_data();
    void mute();
};

// Each row gives the expected volume, the three switches, the check-in seconds and the mute end.
// The defaults seen here are volume 1.0, all switches on, a 60 s check-in and a mute end of 0.
// Volume is clamped to [0, 1]. Check-in is cut toward zero and then clamped to [15, 3600].
// mutedUntilMs is cut and saturated to the qint64 range but never clamped.
void TestDeviceSettings::decodes_data()
{
    QTest::addColumn<QString>("json");
    QTest::addColumn<double>("volume");
    QTest::addColumn<bool>("audio");
    QTest::addColumn<bool>("visual");
    QTest::addColumn<bool>("vibration");
    QTest::addColumn<qint64>("checkIn");
    QTest::addColumn<qint64>("mutedUntil");

    // These limits are the saturation results for mute rows whose real value lies beyond qint64.
    const qint64 max = std::numeric_limits<qint64>::max();
    const qint64 min = std::numeric_limits<qint64>::min();
    QTest::newRow("empty object") << "{}" << 1.0 << true << true << true << 60ll << 0ll;
    QTest::newRow("all null") << R"({"master_volume":null,"audio_enabled":null,"check_in_seconds":null,"muted_until_ms":null})"
                              << 1.0 << true << true << true << 60ll << 0ll;
    QTest::newRow("volume above 1") << R"({"master_volume":1.7})" << 1.0 << true << true << true << 60ll << 0ll;
    QTest::newRow("volume below 0") << R"({"master_volume":-0.2})" << 0.0 << true << true << true << 60ll << 0ll;
    QTest::newRow("volume inside") << R"({"master_volume":0.35})" << 0.35 << true << true << true << 60ll << 0ll;
    QTest::newRow("volume integer") << R"({"master_volume":0})" << 0.0 << true << true << true << 60ll << 0ll;
    // Only a JSON false turns a switch off. The next row shows that "no", 0 and "false" all leave
    // the switch on.
    QTest::newRow("switches off only by false")
        << R"({"audio_enabled":false,"visual_enabled":false,"vibration_enabled":false})"
        << 1.0 << false << false << false << 60ll << 0ll;
    QTest::newRow("switch string no") << R"({"audio_enabled":"no","visual_enabled":0,"vibration_enabled":"false"})"
                                      << 1.0 << true << true << true << 60ll << 0ll;
    QTest::newRow("switch true") << R"({"audio_enabled":true})" << 1.0 << true << true << true << 60ll << 0ll;
    QTest::newRow("check-in below") << R"({"check_in_seconds":5})" << 1.0 << true << true << true << 15ll << 0ll;
    QTest::newRow("check-in above") << R"({"check_in_seconds":7200})" << 1.0 << true << true << true << 3600ll << 0ll;
    // 59.9 is cut to 59 before the clamp, and the clamp keeps it because 15 <= 59 <= 3600.
    QTest::newRow("check-in fraction cut") << R"({"check_in_seconds":59.9})" << 1.0 << true << true << true << 59ll << 0ll;
    // 1e300 first saturates to qint64 max and then clamps to 3600. Likewise, -1e300 saturates to
    // min and clamps to 15.
    QTest::newRow("check-in huge real") << R"({"check_in_seconds":1e300})" << 1.0 << true << true << true << 3600ll << 0ll;
    QTest::newRow("check-in huge negative") << R"({"check_in_seconds":-1e300})" << 1.0 << true << true << true << 15ll << 0ll;
    // 18446744073709551615 is larger than any qint64, so it saturates to max before the clamp
    // brings it down to 3600.
    QTest::newRow("check-in beyond int64") << R"({"check_in_seconds":18446744073709551615})"
                                           << 1.0 << true << true << true << 3600ll << 0ll;
    QTest::newRow("mute cut toward zero") << R"({"muted_until_ms":1500.9})" << 1.0 << true << true << true << 60ll << 1500ll;
    // Cutting toward zero turns -2.7 into -2, not into the floor value -3.
    QTest::newRow("negative mute cut toward zero") << R"({"muted_until_ms":-2.7})" << 1.0 << true << true << true << 60ll << -2ll;
    // A millisecond value far above any check-in bound comes back exactly, which shows that mute
    // has no clamp.
    QTest::newRow("mute not clamped") << R"({"muted_until_ms":99999999999999})" << 1.0 << true << true << true << 60ll << 99999999999999ll;
    QTest::newRow("mute saturates high") << R"({"muted_until_ms":1e300})" << 1.0 << true << true << true << 60ll << max;
    QTest::newRow("mute saturates low") << R"({"muted_until_ms":-1e300})" << 1.0 << true << true << true << 60ll << min;
    QTest::newRow("unknown members ignored") << R"({"theme":"dark","master_volume":0.5})" << 0.5 << true << true << true << 60ll << 0ll;
}

void TestDeviceSettings::decodes()
{
    QFETCH(QString, json);
    QFETCH(double, volume);
    QFETCH(bool, audio);
    QFETCH(bool, visual);
    QFETCH(bool, vibration);
    QFETCH(qint64, checkIn);
    QFETCH(qint64, mutedUntil);

    // fromJson only ever sees an already parsed value, so every row must hold valid JSON.
    const DeviceSettings s = DeviceSettings::fromJson(Json::parse(json.toStdString()));
    QCOMPARE(s.masterVolume, volume);
    QCOMPARE(s.audioEnabled, audio);
    QCOMPARE(s.visualEnabled, visual);
    QCOMPARE(s.vibrationEnabled, vibration);
    QCOMPARE(s.checkInSeconds, checkIn);
    QCOMPARE(s.mutedUntilMs, mutedUntil);
    // The "theme" member in the unknown-members row is ignored, so every row leaves themeMode at
    // system.
    QVERIFY(s.themeMode == ThemeMode::system);
    // The stored text takes the same road.
    QCOMPARE(DeviceSettings::fromText(json), s);
}

// These rows cover absent or empty text, invalid or truncated JSON, a root that is not an object,
// wrongly typed members and very deep nesting. The wrongly typed rows also set audio_enabled to
// false, so a partial decode that kept the valid member would fail the comparison.
void TestDeviceSettings::unreadableTextGivesDefaults_data()
{
    QTest::addColumn<std::optional<QString>>("text");
    QTest::newRow("absent") << std::optional<QString>();
    QTest::newRow("empty text") << std::optional<QString>(QString());
    QTest::newRow("not JSON") << std::optional<QString>("volume=0.2");
    QTest::newRow("truncated") << std::optional<QString>(R"({"master_volume":0.2)");
    QTest::newRow("array") << std::optional<QString>(R"([{"master_volume":0.2}])");
    QTest::newRow("string") << std::optional<QString>(R"("{}")");
    QTest::newRow("null") << std::optional<QString>("null");
    QTest::newRow("volume as string") << std::optional<QString>(R"({"master_volume":"0.5","audio_enabled":false})");
    QTest::newRow("volume as bool") << std::optional<QString>(R"({"master_volume":true})");
    QTest::newRow("check-in as string") << std::optional<QString>(R"({"check_in_seconds":"60","audio_enabled":false})");
    QTest::newRow("mute as object") << std::optional<QString>(R"({"muted_until_ms":{},"audio_enabled":false})");
    // Text nested 100000 levels deep must still come back as plain defaults.
    QTest::newRow("deep nesting") << std::optional<QString>(QString(100000, '[') + QString(100000, ']'));
}

void TestDeviceSettings::unreadableTextGivesDefaults()
{
    QFETCH(std::optional<QString>, text);
    const DeviceSettings s = DeviceSettings::fromText(text);
    // Comparing against a default-constructed value checks every field at once. The two checks
    // after it pin down what those defaults are.
    QCOMPARE(s, DeviceSettings());
    QCOMPARE(s.masterVolume, 1.0);
    QVERIFY(s.audioEnabled);
}

// Unlike fromText, fromJson throws DecodeError for a wrongly typed member or a non-object root, so
// any caller of fromJson has to handle that exception.
void TestDeviceSettings::strictMembersThrow()
{
    QVERIFY_THROWS_EXCEPTION(DecodeError, DeviceSettings::fromJson(Json::parse(R"({"master_volume":"0.5"})")));
    QVERIFY_THROWS_EXCEPTION(DecodeError, DeviceSettings::fromJson(Json::parse(R"({"check_in_seconds":[]})")));
    QVERIFY_THROWS_EXCEPTION(DecodeError, DeviceSettings::fromJson(Json::parse(R"({"muted_until_ms":"1"})")));
    QVERIFY_THROWS_EXCEPTION(DecodeError, DeviceSettings::fromJson(Json::parse("[]")));
}

// toJson writes the six members in a fixed order. Volume is written as a real (1.0) and the
// integers carry no decimals. themeMode is set to dark below, but it never appears in the output.
void TestDeviceSettings::encodesInOrder()
{
    QCOMPARE(QString::fromStdString(DeviceSettings().toJson().dump()),
             QStringLiteral(R"({"master_volume":1.0,"audio_enabled":true,"visual_enabled":true,)"
                            R"("vibration_enabled":true,"check_in_seconds":60,"muted_until_ms":0})"));
    DeviceSettings s;
    s.masterVolume = 0.25;
    s.audioEnabled = false;
    s.checkInSeconds = 900;
    s.mutedUntilMs = 1'767'225'600'000;
    s.themeMode = ThemeMode::dark;
    QCOMPARE(s.toText(),
             QStringLiteral(R"({"master_volume":0.25,"audio_enabled":false,"visual_enabled":true,)"
                            R"("vibration_enabled":true,"check_in_seconds":900,"muted_until_ms":1767225600000})"));
}

// Values sitting on the clamp edges, such as a check-in of exactly 15 and a negative mute end,
// must come back unchanged through both fromJson and fromText.
void TestDeviceSettings::roundTripsWithinClamps()
{
    DeviceSettings s;
    s.masterVolume = 0.1;
    s.audioEnabled = false;
    s.visualEnabled = false;
    s.vibrationEnabled = false;
    s.checkInSeconds = 15;
    s.mutedUntilMs = -5;
    QCOMPARE(DeviceSettings::fromJson(s.toJson()), s);
    QCOMPARE(DeviceSettings::fromText(s.toText()), s);
    QCOMPARE(DeviceSettings::fromText(DeviceSettings().toText()), DeviceSettings());
}

// copyWith takes a struct of fields named with designated initialisers. Fields left out keep the
// source value, and fields that are given are stored without clamping. Designated initialisers
// must follow that struct's declaration order, so their order below cannot be rearranged freely.
void TestDeviceSettings::copyWithReplacesOnlyGivenFields()
{
    DeviceSettings muted;
    muted.vibrationEnabled = false;
    muted.mutedUntilMs = 5'000;

    const DeviceSettings unmuted = muted.copyWith({.mutedUntilMs = 0});
    QCOMPARE(unmuted.mutedUntilMs, 0);
    QCOMPARE(unmuted.vibrationEnabled, false);
    // An empty patch gives back an equal copy.
    QCOMPARE(unmuted.copyWith({}), unmuted);

    const DeviceSettings changed = muted.copyWith({.audioEnabled = false, .checkInSeconds = 5,
                                                   .masterVolume = 3.0, .visualEnabled = false});
    QCOMPARE(changed.audioEnabled, false);
    QCOMPARE(changed.visualEnabled, false);
    QCOMPARE(changed.checkInSeconds, 5); // kept as given...
    QCOMPARE(changed.masterVolume, 3.0);
    QCOMPARE(changed.mutedUntilMs, 5'000);
    QCOMPARE(changed.vibrationEnabled, false);
    // Reading the text back applies the decode clamps: a check-in of 5 rises to 15 and a volume of
    // 3.0 falls to 1.0.
    const DeviceSettings readBack = DeviceSettings::fromText(changed.toText());
    QCOMPARE(readBack.checkInSeconds, 15); // ...and clamped when read back
    QCOMPARE(readBack.masterVolume, 1.0);
}

// now must equal the VirtualClock start used in mute(). The rows show that isMuted is true only
// while mutedUntil is strictly after now. muteRemaining is mutedUntil minus now, it is 0 when not
// muted, and it is capped for very distant ends.
void TestDeviceSettings::mute_data()
{
    const qint64 now = 1'767'225'600'000;
    QTest::addColumn<qint64>("mutedUntil");
    QTest::addColumn<bool>("muted");
    QTest::addColumn<qint64>("remainingMs");
    QTest::newRow("never muted") << 0ll << false << 0ll;
    QTest::newRow("ends in 90 s") << now + 90'000 << true << 90'000ll;
    QTest::newRow("ends in 1 ms") << now + 1 << true << 1ll;
    // An end that equals now already counts as unmuted.
    QTest::newRow("ends now") << now << false << 0ll;
    QTest::newRow("ended") << now - 60'000 << false << 0ll;
    // qint64 min lies far in the past, and the remaining time must still be 0, not a negative or
    // wrapped difference.
    QTest::newRow("far past") << std::numeric_limits<qint64>::min() << false << 0ll;
    // Bounded at a century or so, far below anything that overflows a caller.
    QTest::newRow("far future") << std::numeric_limits<qint64>::max() << true << 3'162'240'000'000ll;
}

void TestDeviceSettings::mute()
{
    QFETCH(qint64, mutedUntil);
    QFETCH(bool, muted);
    QFETCH(qint64, remainingMs);
    // The clock starts at the same instant as now in mute_data, and every row relies on the two
    // matching.
    VirtualClock clock(1'767'225'600'000);
    // Patching only the mute end onto defaults means no other field can affect the result.
    const DeviceSettings s = DeviceSettings().copyWith({.mutedUntilMs = mutedUntil});
    QCOMPARE(s.isMuted(clock), muted);
    // count() is compared in the table's unit, milliseconds. For example, an end of now + 90'000
    // gives 90'000.
    QCOMPARE(s.muteRemaining(clock).count(), remainingMs);
}

// Builds a main function without a GUI application, which runs the slots of TestDeviceSettings.
QTEST_GUILESS_MAIN(TestDeviceSettings)
#include "tst_device_settings.moc"
