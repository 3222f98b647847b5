#pragma once

#include <optional>

#include <QString>

#include "models/json_util.h"

enum class LinkState { offline, connecting, live, retrying };

QString linkStateName(LinkState state);

// The user interface's snapshot of the live link, read from a "status" service message.
struct LinkStatus {
    QString state = QStringLiteral("offline");
    std::optional<QString> error;
    qint64 cursor = 0;
    std::optional<qint64> retryIn; // seconds

    // Throws DecodeError when a member has the wrong JSON type.
    static LinkStatus fromMap(const Json &map);
    bool isLive() const { return state == QLatin1String("live"); }
};
