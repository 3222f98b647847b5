/*
 * Supplies the wall clock. Readings come from the system clock in microseconds, and timers are
 * precise Qt timers wrapped as ClockTimer. sleep() works with any Clock: it awaits one single-shot
 * timer that Clock creates.
 */
#include "platform/clock.h"

#include <chrono>

#include <QPointer>
#include <QTimer>

#include <QCoro/QCoroSignal>

namespace {

class RealTimer final : public ClockTimer {
public:
    explicit RealTimer(QObject *parent) : ClockTimer(parent)
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        connect(&m_timer, &QTimer::timeout, this, &ClockTimer::timeout);
    }
    void start(qint64 intervalMs, bool singleShot) override
    {
        m_timer.setSingleShot(singleShot);
        // A negative interval is clamped to zero, so a deadline already past fires on the next
        // pass of the event loop.
        m_timer.start(std::chrono::milliseconds(std::max<qint64>(0, intervalMs)));
    }
    void stop() override { m_timer.stop(); }
    bool isActive() const override { return m_timer.isActive(); }

private:
    QTimer m_timer;
};

} // namespace

qint64 RealClock::nowUs() const
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

ClockTimer *RealClock::createTimer(QObject *parent)
{
    return new RealTimer(parent);
}

QCoro::Task<> Clock::sleep(qint64 ms)
{
    // Created without a parent, so the unique_ptr owns the timer and deletes it when the coroutine
    // finishes or is destroyed.
    std::unique_ptr<ClockTimer> timer(createTimer(nullptr));
    timer->start(ms, true);
    co_await qCoro(timer.get(), &ClockTimer::timeout);
}

Clock &Clock::system()
{
    static RealClock real;
    return real;
}
