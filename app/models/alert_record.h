#pragma once

#include <optional>
#include <vector>

#include <QDateTime>
#include <QString>

#include "models/json_util.h"

struct RingEvent;

enum class AlertState { waiting, acknowledged, dismissed, none };

// One entry of the local alert history. Immutable value.
struct AlertRecord {
    QString id;
    QString chime;
    QString title;
    QString body;
    QDateTime at;
    QString outcome;
    bool replay = false;
    bool requiresAck = false;
    std::optional<QDateTime> acknowledgedAt;
    std::optional<QDateTime> dismissedAt;

    static AlertRecord from(const RingEvent &event, const QString &outcome, bool requiresAck);
    // Throws DecodeError for a non-object or a mistyped member.
    static AlertRecord fromJson(const Json &json);
    Json toJson() const;

    // A given date replaces the current one; an absent one keeps it.
    AlertRecord _copy(std::optional<QDateTime> acknowledged,
                      std::optional<QDateTime> dismissed) const;
    AlertState state() const;

    // The stored "recent_alerts" text: not JSON or not an array gives an empty list; elements
    // that are not objects or do not decode are skipped.
    static std::vector<AlertRecord> decodeList(const std::optional<QString> &text);
    static QString encodeList(const std::vector<AlertRecord> &records);

    bool operator==(const AlertRecord &) const = default;
};

// The stored "pending_dismissals" text: not JSON or not an array gives an empty list; elements
// that are not objects are skipped.
std::vector<Json> decodeDismissalQueue(const std::optional<QString> &text);
QString encodeDismissalQueue(const std::vector<Json> &entries);
// One queue entry: {"id": id, "at": ms since the epoch}.
Json dismissalEntry(const QString &id, const QDateTime &at);
