#pragma once

#include <QObject>

// Tells when the network becomes reachable again. A platform that cannot tell never says so.
class NetworkMonitor : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~NetworkMonitor() override = default;

    // Whether a source of reachability is there at all.
    virtual bool isWatching() const = 0;

Q_SIGNALS:
    void reachableAgain();
};
