#pragma once

#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <QColor>
#include <QString>

#include "models/json_util.h"

// The hub's chime definitions. Decoding is lenient: a mistyped member falls back to its
// default; only ChimeNotify's two durations and the map's "slug" are strict.

// "#RGB", "RRGGBB", " #RRGGBB " and the like; none for anything else. Always opaque.
std::optional<QColor> parseHexColor(const QString &text);

struct ChimeAudio {
    QString source = QStringLiteral("builtin:chime");
    double volume = 0.8;   // 0.0 to 1.0
    qint64 loop = 1;       // 1 to 20
    qint64 gapMs = 300;    // 0 to 10000
    QString stream = QStringLiteral("alarm");
    std::vector<std::pair<qint64, qint64>> tones; // (hertz, 0 = rest; milliseconds)

    static ChimeAudio fromJson(const Json &json);
    // "sounds/<name>.wav" for a "builtin:<name>" source.
    std::optional<QString> builtinAsset() const;
    bool isTones() const;
    bool isSilent() const;

    bool operator==(const ChimeAudio &) const = default;
};

struct ChimeVisual {
    QString mode = QStringLiteral("flash");
    std::vector<QColor> colors = defaultColors();
    double hz = 2.0;         // 0.2 to 10.0
    qint64 durationMs = 4000; // 0 to 60000
    QString text = QStringLiteral("{{title}}");
    bool wakeScreen = true;
    bool fullScreen = false;

    static ChimeVisual fromJson(const Json &json);
    static std::vector<QColor> defaultColors();
    bool isVisible() const;

    bool operator==(const ChimeVisual &) const = default;
};

struct ChimeNotify {
    QString title = QStringLiteral("{{title}}");
    QString body = QStringLiteral("{{body}}");
    bool persistent = false;
    bool requireAck = false;
    qint64 autoExpireSec = 0; // 0 = never
    qint64 ringSeconds = 180; // 1 to 1800

    // Throws DecodeError when "autoExpireSec" or "ringSeconds" is neither a number nor null.
    static ChimeNotify fromJson(const Json &json);

    bool operator==(const ChimeNotify &) const = default;
};

struct ChimeSpec {
    ChimeAudio audio;
    std::vector<qint64> vibrate = {0, 300, 150, 300};
    ChimeVisual visual;
    ChimeNotify notify;
    QString priority = QStringLiteral("normal");
    bool ringWhenStale = false;

    static ChimeSpec fromJson(const Json &json);
    // What an empty object decodes to; stands in for a chime that is not cached.
    static ChimeSpec defaults();
    bool isCritical() const;

    bool operator==(const ChimeSpec &) const = default;
};

struct CachedChime {
    QString slug;
    QString name;
    qint64 version = 1;
    ChimeSpec spec;

    static CachedChime fromJson(const Json &json);
    // The stored "chimes" text keyed by slug; any failure gives an empty map.
    static std::map<QString, CachedChime> decodeMap(const std::optional<QString> &text);

    bool operator==(const CachedChime &) const = default;
};
