#pragma once

#include <optional>

#include "services/missed_alert.h"

// Collects late events between two missed-alert notices.
class MissedBurst {
public:
    struct Taken {
        int count = 0;
        std::optional<MissedAlert> newest;
    };

    // The newest is the alert with the latest time; of equal times the one added last.
    void add(MissedAlert alert);
    // Hands out what was collected and starts over empty.
    Taken take();

    int count() const { return m_count; }
    const std::optional<MissedAlert> &newest() const { return m_newest; }

private:
    int m_count = 0;
    std::optional<MissedAlert> m_newest;
};
