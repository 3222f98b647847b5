#pragma once

// The platform's keep-the-screen-awake service. The alarm card only ever lets it go.
class WakeLock {
public:
    virtual ~WakeLock() = default;
    // Stops keeping the screen awake. May throw; callers ignore the failure.
    virtual void release() = 0;
};

// The desktop holds no wake lock (nothing takes one), so there is nothing to let go.
class DesktopWakeLock final : public WakeLock {
public:
    void release() override {}
};
