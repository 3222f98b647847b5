#pragma once

#include <QObject>

// Tells when the machine wakes from sleep. A platform without the facility never says so.
class SleepMonitor : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~SleepMonitor() override = default;

    // Whether wake-ups can be heard at all.
    virtual bool isWatching() const = 0;

Q_SIGNALS:
    void resumed();
};

// For a platform whose wake-ups are not watched.
class NoSleepMonitor final : public SleepMonitor {
    Q_OBJECT
public:
    using SleepMonitor::SleepMonitor;
    bool isWatching() const override { return false; }
};
