#pragma once

#include <QDateTime>
#include <QString>

// One event that reached the device too late to ring. Immutable value.
struct MissedAlert {
    QString id;
    QString title; // rendered notification title, may be empty
    QString body;  // rendered notification body, may be empty
    QDateTime at;  // the event's own time

    bool operator==(const MissedAlert &) const = default;
};
