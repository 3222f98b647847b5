#pragma once

#include <chrono>
#include <optional>

#include <QString>

#include "models/json_util.h"

class Clock;

// Which palette the application uses: always light, always dark, or whatever the desktop prefers.
enum class ThemeMode { system, light, dark };

// The person's own choices for this device. Immutable value; clamps apply when decoding.
struct DeviceSettings {
    double masterVolume = 1.0;
    bool audioEnabled = true;
    bool visualEnabled = true;
    bool vibrationEnabled = true;
    qint64 checkInSeconds = 60;
    qint64 mutedUntilMs = 0;
    ThemeMode themeMode = ThemeMode::system;

    // Throws DecodeError for a non-object or a mistyped number member.
    static DeviceSettings fromJson(const Json &json);
    // The stored "settings" text; the defaults for anything unreadable.
    static DeviceSettings fromText(const std::optional<QString> &jsonText);
    Json toJson() const;
    QString toText() const;

    struct Changes {
        std::optional<bool> audioEnabled = std::nullopt;
        std::optional<qint64> checkInSeconds = std::nullopt;
        std::optional<double> masterVolume = std::nullopt;
        std::optional<qint64> mutedUntilMs = std::nullopt;
        std::optional<bool> visualEnabled = std::nullopt;
    };
    // No clamping here: out-of-range values are clamped when read back.
    DeviceSettings copyWith(const Changes &changes) const;

    bool isMuted(const Clock &clock) const;
    std::chrono::milliseconds muteRemaining(const Clock &clock) const;

    bool operator==(const DeviceSettings &) const = default;
};
