#pragma once

#include <functional>
#include <memory>

class AudioPlayer;
class Clock;
class NetworkMonitor;
class NotificationService;
class SleepMonitor;

// The platform pieces the alarm side runs on, handed down from whoever wires the process
// together (the shell in the product, a test fixture in tests).
struct AlarmServices {
    Clock *clock = nullptr;
    // Process-wide; outlives every Ringer.
    NotificationService *notifications = nullptr;
    // Each Ringer makes its one player with this.
    std::function<std::unique_ptr<AudioPlayer>()> makePlayer;
    // Process-wide, optional: a wake-up restarts the live link at once, and a network that
    // comes back cuts a pending reconnect short.
    SleepMonitor *sleep = nullptr;
    NetworkMonitor *network = nullptr;
};
