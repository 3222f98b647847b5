#pragma once

#include <optional>
#include <utility>
#include <vector>

#include <QDateTime>
#include <QString>

#include "models/json_util.h"

class Clock;

// One alarm the hub asks this device to ring: from a "ring" frame or a "ring" service message.
struct RingEvent {
    QString id;
    QString chime = QStringLiteral("default");
    qint64 chimeVersion = 0;
    std::optional<QString> title;
    std::optional<QString> body;
    // In the frame's order: the card shows the first few as the hub listed them.
    std::vector<std::pair<QString, QString>> vars;
    QDateTime at;
    qint64 ttl = 300; // seconds
    QString source = QStringLiteral("unknown");
    std::optional<QString> sourceName;
    qint64 seq = 0;
    bool replay = false;

    // None for anything but an object with "t" == "ring" and a string "id". Throws DecodeError
    // for a member of the wrong JSON type or an "at" that is not a representable date.
    static std::optional<RingEvent> tryParse(const Json &json, const Clock &clock);

    // Fills {{title}}, {{body}} and {{vars.name}} placeholders; other placeholders stay.
    QString render(const QString &tmpl) const;
    // The variable's value, or none.
    std::optional<QString> var(const QString &name) const;
    bool isExpired(const Clock &clock) const;

    bool operator==(const RingEvent &) const = default;
};
