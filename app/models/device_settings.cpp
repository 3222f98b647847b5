/*
 * Decodes and encodes the device settings as JSON, and answers mute questions against a supplied
 * clock. fromText is the forgiving entry point: absent, unparsable or mistyped text gives the
 * default settings, while fromJson throws DecodeError. Ranges are enforced only in fromJson, so
 * values set through copyWith are brought back into range only after a round trip through toText
 * and fromText.
 */
#include "models/device_settings.h"

#include <algorithm>
#include <cmath>

#include "platform/clock.h"

using namespace json_util;

namespace {

// Far enough for any real mute, small enough that no caller's arithmetic overflows.
constexpr qint64 kMaxMuteRemainingMs = qint64(100) * 366 * 24 * 60 * 60 * 1000;

} // namespace

DeviceSettings DeviceSettings::fromJson(const Json &json)
{
    if (!json.is_object())
        throw DecodeError("settings must be a JSON object");
    DeviceSettings s;
    if (const Json *v = member(json, "master_volume"); !isAbsent(v)) {
        if (!v->is_number())
            throw DecodeError("\"master_volume\" must be a number");
        const double volume = v->get<double>();
        // NaN compares false both ways, so std::clamp would pass it through; it becomes the
        // default 1.0 instead. Example: 1.7 becomes 1.0, -0.2 becomes 0.0.
        s.masterVolume = std::isnan(volume) ? 1.0 : std::clamp(volume, 0.0, 1.0);
    }
    // Each switch turns off only for a literal JSON false; absent, null, true or a value of
    // another type all leave it on.
    s.audioEnabled = !falseOnly(json, "audio_enabled");
    s.visualEnabled = !falseOnly(json, "visual_enabled");
    s.vibrationEnabled = !falseOnly(json, "vibration_enabled");
    // The value is cut toward zero, then held to 15..3600 seconds: 5 becomes 15, 7200 becomes
    // 3600, 90.9 becomes 90, and absent or null gives 60.
    s.checkInSeconds = std::clamp<qint64>(strictInt(json, "check_in_seconds", 60), 15, 3600);
    // Not clamped: 0 or any past instant simply means not muted.
    s.mutedUntilMs = strictInt(json, "muted_until_ms", 0);
    s.themeMode = ThemeMode::system;
    return s;
}

DeviceSettings DeviceSettings::fromText(const std::optional<QString> &jsonText)
{
    if (!jsonText)
        return {};
    const std::optional<Json> json = parse(*jsonText);
    if (!json || !json->is_object())
        return {};
    try {
        return fromJson(*json);
    } catch (const DecodeError &) {
        return {};
    }
}

Json DeviceSettings::toJson() const
{
    Json j = Json::object();
    j["master_volume"] = masterVolume;
    j["audio_enabled"] = audioEnabled;
    j["visual_enabled"] = visualEnabled;
    j["vibration_enabled"] = vibrationEnabled;
    j["check_in_seconds"] = checkInSeconds;
    j["muted_until_ms"] = mutedUntilMs;
    return j;
}

QString DeviceSettings::toText() const
{
    return dumpText(toJson());
}

DeviceSettings DeviceSettings::copyWith(const Changes &changes) const
{
    DeviceSettings s = *this;
    if (changes.audioEnabled)
        s.audioEnabled = *changes.audioEnabled;
    if (changes.checkInSeconds)
        s.checkInSeconds = *changes.checkInSeconds;
    if (changes.masterVolume)
        s.masterVolume = *changes.masterVolume;
    if (changes.mutedUntilMs)
        s.mutedUntilMs = *changes.mutedUntilMs;
    if (changes.visualEnabled)
        s.visualEnabled = *changes.visualEnabled;
    return s;
}

bool DeviceSettings::isMuted(const Clock &clock) const
{
    // Muted strictly before mutedUntilMs; at that exact millisecond the mute is over.
    return clock.nowMs() < mutedUntilMs;
}

std::chrono::milliseconds DeviceSettings::muteRemaining(const Clock &clock) const
{
    // Saturating keeps a far-past or far-future deadline from overflowing. The clamp then turns a
    // past deadline into zero. Example: until 10000, now 4000 gives 6000 ms.
    const qint64 remaining = saturatingSub(mutedUntilMs, clock.nowMs());
    return std::chrono::milliseconds(std::clamp<qint64>(remaining, 0, kMaxMuteRemainingMs));
}
