#pragma once

#include <stdexcept>

#include "platform/wake_lock.h"

// Counts releases; can be told to fail them.
class FakeWakeLock final : public WakeLock {
public:
    int releases = 0;
    bool failRelease = false;

    void release() override
    {
        ++releases;
        if (failRelease)
            throw std::runtime_error("wake lock service unavailable");
    }
};
