#pragma once

#include "gate.h"
#include "platform/preference_file.h"

// Preference file held in memory. With `slow` set, each read and write yields to the event loop
// first, so concurrent store operations really interleave.
class MemoryPreferenceFile final : public PreferenceFile {
public:
    std::optional<QByteArray> bytes;
    std::optional<QByteArray> keptAside;
    bool slow = false;
    int writes = 0;
    // Closed: writes wait here until it opens.
    Gate writeGate;
    // Every write fails (a full disk).
    bool failWrites = false;

    QCoro::Task<std::optional<QByteArray>> read() override;
    QCoro::Task<> write(QByteArray bytes) override;
    QCoro::Task<> keepAside(QByteArray bytes) override;
};
