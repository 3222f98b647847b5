#pragma once

#include <climits>

#include <QString>

enum class NotificationUrgency { low, normal, critical };

// When a posted notification goes away by itself.
enum class NotificationExpiry {
    systemDefault, // the notification server's own time-out
    never,         // stays until closed or dismissed
    after,         // after expireAfterSec seconds
};

// Everything one show needs on every platform; each implementation reads the fields its
// platform has and ignores the rest.
struct NotificationRequest {
    // Freedesktop category of an alarm notification.
    static constexpr const char *categoryDeviceError = "device.error";

    QString title;
    QString body;
    // Handed back with a user dismissal: the event id, empty for the fixed notices.
    QString payload;

    // Phone channel; the desktop computes it the same way but has no channels.
    QString channelId;
    QString channelName;

    NotificationUrgency urgency = NotificationUrgency::normal;
    // Empty: no category.
    QString category;
    NotificationExpiry expiry = NotificationExpiry::systemDefault;
    int expireAfterSec = 0;

    // The program plays its own alarm sound, so the notification must make none.
    bool silent = false;

    // The alarm waits for an acknowledgement: where the platform tells a click on the
    // notification from its dismissal, the click leads to the alarm instead of dismissing it.
    bool requireAck = false;

    // Windows toast only.
    bool longDuration = false;
    QString scenario; // "alarm" or empty

    // An alarm's time-out: its own auto-expiry if it has one, else a persistent notification
    // that needs acknowledgement never expires, else the server decides.
    void setExpiryFor(int autoExpireSec, bool persistent, bool requireAck)
    {
        if (autoExpireSec >= 1) {
            expiry = NotificationExpiry::after;
            expireAfterSec = autoExpireSec;
        } else if (persistent && requireAck) {
            expiry = NotificationExpiry::never;
            expireAfterSec = 0;
        } else {
            expiry = NotificationExpiry::systemDefault;
            expireAfterSec = 0;
        }
    }

    // The time-out in milliseconds as notification systems take it: -1 leaves it to the
    // system, 0 never expires.
    int timeoutMs() const
    {
        switch (expiry) {
        case NotificationExpiry::systemDefault:
            return -1;
        case NotificationExpiry::never:
            return 0;
        case NotificationExpiry::after:
            if (expireAfterSec < 1)
                return -1;
            return expireAfterSec >= INT_MAX / 1000 ? INT_MAX : expireAfterSec * 1000;
        }
        return -1;
    }

    bool operator==(const NotificationRequest &) const = default;
};
