#pragma once

#include <optional>
#include <vector>

#include <QDateTime>
#include <QString>

#include "models/json_util.h"

// Someone else's trigger URL, shared with this device's user. Ringing it sets off the alarm on
// that person's devices. Immutable value.
struct Sender {
    QString id;
    QString name;
    QString url;
    std::optional<QString> title;
    std::optional<QString> body;
    // UTC, whole milliseconds.
    std::optional<QDateTime> lastSentAt;

    // None for anything but an object with text "id" (not empty), "name" and "url", optional
    // text "title"/"body" and an optional numeric "last_sent_at" within the range of dates.
    static std::optional<Sender> tryParse(const Json &json);
    Json toJson() const;

    // Why the text is not a usable trigger URL, ready to show; none when it is acceptable.
    static std::optional<QString> problemWith(const QString &text);

    Sender withLastSentAt(const QDateTime &at) const;

    bool operator==(const Sender &) const = default;
};

// The stored senders list: absent, not JSON or not an array gives an empty list; elements that
// are not objects or that tryParse rejects are skipped.
std::vector<Sender> decodeSenders(const std::optional<QString> &text);
QString encodeSenders(const std::vector<Sender> &senders);
