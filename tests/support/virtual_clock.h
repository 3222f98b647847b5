#pragma once

#include <map>
#include <utility>

#include <QPointer>

#include "platform/clock.h"

// A clock that only moves when told to. advance() fires every due timer in time order, letting
// the event loop run between firings so coroutines resumed by a timer can take their next step.
class VirtualClock final : public Clock {
public:
    explicit VirtualClock(qint64 startMs = 1'767'225'600'000); // 2026-01-01T00:00:00Z
    ~VirtualClock() override;

    qint64 nowUs() const override { return m_nowUs; }
    ClockTimer *createTimer(QObject *parent) override;

    void advance(qint64 ms);
    void advanceUs(qint64 us);
    // Moves to the next due timer (if any within maxMs) and fires it; returns the ms moved.
    qint64 advanceToNextTimer(qint64 maxMs);
    int activeTimers() const;

private:
    friend class VirtualTimer;
    void schedule(class VirtualTimer *t, qint64 dueUs);
    void unschedule(class VirtualTimer *t);
    void drainEvents();

    qint64 m_nowUs;
    quint64 m_order = 0;
    // (due time, insertion order) -> timer
    std::map<std::pair<qint64, quint64>, QPointer<class VirtualTimer>> m_due;
};

class VirtualTimer final : public ClockTimer {
    Q_OBJECT
public:
    VirtualTimer(VirtualClock *clock, QObject *parent);
    ~VirtualTimer() override;
    void start(qint64 intervalMs, bool singleShot) override;
    void stop() override;
    bool isActive() const override { return m_active; }

private:
    friend class VirtualClock;
    void fire();

    VirtualClock *m_clock;
    qint64 m_intervalUs = 0;
    bool m_singleShot = true;
    bool m_active = false;
    std::pair<qint64, quint64> m_key{};
};
