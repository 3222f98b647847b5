/*
 * Drives timers from simulated time. Each started VirtualTimer is entered in the clock's map,
 * keyed by due time and then insertion order, so timers due at the same moment fire in the order
 * they were scheduled. advanceUs walks that map up to the target, setting now to each timer's due
 * time before firing it and pumping the Qt event loop after every firing. The clock holds
 * QPointers, so a deleted timer leaves a null entry that is skipped and erased; each timer holds a
 * raw clock pointer that the clock's destructor sets to null.
 */
#include "virtual_clock.h"

#include <QCoreApplication>
#include <QEventLoop>

VirtualClock::VirtualClock(qint64 startMs) : m_nowUs(startMs * 1000) {}

VirtualClock::~VirtualClock()
{
    // Timers that outlive the clock still start and stop, but they are no longer scheduled and
    // never fire.
    for (auto &[key, t] : m_due)
        if (t)
            t->m_clock = nullptr;
}

ClockTimer *VirtualClock::createTimer(QObject *parent)
{
    return new VirtualTimer(this, parent);
}

void VirtualClock::schedule(VirtualTimer *t, qint64 dueUs)
{
    // The key is kept on the timer so unschedule can erase exactly this entry, even when other
    // timers share its due time.
    t->m_key = {dueUs, m_order++};
    m_due.emplace(t->m_key, t);
}

void VirtualClock::unschedule(VirtualTimer *t)
{
    m_due.erase(t->m_key);
}

void VirtualClock::drainEvents()
{
    // Several passes: a resumed coroutine may post further work (deleteLater, queued signals).
    for (int i = 0; i < 5; ++i) {
        // Deferred deletes are sent explicitly, since a plain processEvents call does not carry
        // them out.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
}

void VirtualClock::advanceUs(qint64 us)
{
    const qint64 target = m_nowUs + us;
    drainEvents();
    while (true) {
        auto it = m_due.begin();
        while (it != m_due.end() && !it->second)
            it = m_due.erase(it);
        if (it == m_due.end() || it->first.first > target)
            break;
        QPointer<VirtualTimer> t = it->second;
        // now moves to the firing timer's due time, so code run from timeout() reads the time it
        // was due, not the target; std::max keeps now from moving backwards.
        m_nowUs = std::max(m_nowUs, it->first.first);
        // Erased before firing, so a periodic timer can schedule its next entry from fire()
        // without that entry being removed.
        m_due.erase(it);
        // A firing may schedule new timers due before the target; the loop starts again from the
        // earliest entry, so they fire within this same advance. Example: a 30 ms periodic timer
        // and advance(100) fire at 30, 60 and 90 ms and leave now 100 ms later.
        t->fire();
        drainEvents();
    }
    m_nowUs = target;
    drainEvents();
}

void VirtualClock::advance(qint64 ms)
{
    advanceUs(ms * 1000);
}

qint64 VirtualClock::advanceToNextTimer(qint64 maxMs)
{
    auto it = m_due.begin();
    while (it != m_due.end() && !it->second)
        it = m_due.erase(it);
    if (it == m_due.end())
        return 0;
    // Example: next timer due 250 ms ahead, maxMs 100 moves 100 ms and fires nothing; maxMs 1000
    // moves 250 ms and fires it. A timer due at now gives a step of 0 and fires at once, so 0 is
    // returned both for that and for an empty map.
    const qint64 step = std::min(maxMs * 1000, std::max<qint64>(0, it->first.first - m_nowUs));
    advanceUs(step);
    return step / 1000;
}

int VirtualClock::activeTimers() const
{
    int n = 0;
    for (auto &[key, t] : m_due)
        if (t && t->isActive())
            ++n;
    return n;
}

VirtualTimer::VirtualTimer(VirtualClock *clock, QObject *parent) : ClockTimer(parent), m_clock(clock) {}

VirtualTimer::~VirtualTimer()
{
    if (m_active && m_clock)
        m_clock->unschedule(this);
}

void VirtualTimer::start(qint64 intervalMs, bool singleShot)
{
    stop();
    // A negative interval is treated as 0, so a single-shot timer then fires at the next advance.
    m_intervalUs = std::max<qint64>(0, intervalMs) * 1000;
    m_singleShot = singleShot;
    m_active = true;
    if (m_clock)
        m_clock->schedule(this, m_clock->nowUs() + m_intervalUs);
}

void VirtualTimer::stop()
{
    if (m_active && m_clock)
        m_clock->unschedule(this);
    m_active = false;
}

void VirtualTimer::fire()
{
    if (!m_active)
        return;
    if (m_singleShot) {
        m_active = false;
    } else if (m_clock) {
        // Periodic timers fire at fixed multiples, never zero-length loops.
        m_clock->schedule(this, m_clock->nowUs() + std::max<qint64>(m_intervalUs, 1000));
    }
    Q_EMIT timeout();
}
