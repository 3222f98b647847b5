#pragma once

#include <unordered_map>

#include <QString>

// Sees every text frame where QWebSocket hands it over (textMessageReceived), through QtCore's
// signal-spy hook, and keeps per ring id the hub's send stamp ("sent_us") and the arrival time.
// A cheap text scan only: the figures must not carry a JSON parse of ours.
namespace frame_probe {

struct Stamp {
    qint64 sentUs = 0;     // hub, just before sending
    qint64 receivedUs = 0; // device, QWebSocket delivers the frame
};

// False when the hook could not be found.
bool install();
const std::unordered_map<QString, Stamp> &stamps();
qint64 wallUs();

} // namespace frame_probe
