#pragma once

#include <memory>

#include <QDateTime>
#include <QObject>

#include <QCoro/QCoroTask>

// A timer handed out by a Clock. Fires timeout() once (single shot) or every interval.
class ClockTimer : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~ClockTimer() override = default;

    virtual void start(qint64 intervalMs, bool singleShot) = 0;
    virtual void stop() = 0;
    virtual bool isActive() const = 0;

Q_SIGNALS:
    void timeout();
};

// Every reading of "now" and every timer goes through a Clock, so tests can drive time.
class Clock {
public:
    virtual ~Clock() = default;

    // Microseconds since the Unix epoch.
    virtual qint64 nowUs() const = 0;
    qint64 nowMs() const { return floorDiv(nowUs(), 1000); }
    // In UTC: an instant; a local time would consult the time zone files on every conversion.
    QDateTime now() const { return QDateTime::fromMSecsSinceEpoch(nowMs(), Qt::UTC); }

    // The timer belongs to parent (may be null: then the caller owns it).
    virtual ClockTimer *createTimer(QObject *parent) = 0;

    // One-shot timer owned by parent that calls fn once and deletes itself.
    template <typename Fn>
    ClockTimer *singleShot(qint64 ms, QObject *parent, Fn fn)
    {
        ClockTimer *t = createTimer(parent);
        QObject::connect(t, &ClockTimer::timeout, t, [t, fn = std::move(fn)]() mutable {
            fn();
            t->deleteLater();
        });
        t->start(ms, true);
        return t;
    }

    QCoro::Task<> sleep(qint64 ms);

    // The wall clock, for wiring the product together; components take a Clock& instead.
    static Clock &system();

private:
    static qint64 floorDiv(qint64 a, qint64 b) { return a / b - ((a % b) < 0 ? 1 : 0); }
};

// Wall clock with precise Qt timers (coarse timers drift up to 5 %).
class RealClock final : public Clock {
public:
    qint64 nowUs() const override;
    ClockTimer *createTimer(QObject *parent) override;
};
